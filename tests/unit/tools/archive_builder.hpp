// Release archives built in memory for the tools tests: gzip-compressed tar
// and zip, with whatever members a case needs (links, folders, odd names).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/support/test_env.hpp"

namespace tools_test {

// One entry to be written, shared by both builders. For a Folder only the path counts. zip_of
// gives special handling to Folder and Symlink alone, so any other type goes into a zip as a
// regular member holding its bytes.
struct Member {
  enum class Type { File, Folder, Symlink, HardLink };
  std::string path;
  std::string bytes;  // a link's target for links
  Type type = Type::File;
  // A size written without giving the bytes (tar only): the writer pads the
  // member with zeros, so a huge member costs no memory here.
  std::int64_t claimed_size = -1;
};

inline Member file(std::string path, std::string bytes) {
  return {std::move(path), std::move(bytes), Member::Type::File};
}
inline Member folder(std::string path) {
  return {std::move(path), "", Member::Type::Folder};
}
inline Member symlink(std::string path, std::string target) {
  return {std::move(path), std::move(target), Member::Type::Symlink};
}
inline Member hard_link(std::string path, std::string target) {
  return {std::move(path), std::move(target), Member::Type::HardLink};
}

namespace detail {

// libarchive's write callback. The out pointer is the client data handed to archive_write_open,
// here the string being grown, and returning n tells libarchive that the whole block was taken.
inline la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace detail

// A pax tar compressed with gzip.
inline std::string tar_gz(const std::vector<Member>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // With 1 the last block is not padded to the full block size, so the string ends where the gzip
  // stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, detail::append_to_string, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (m.type) {
      case Member::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        // Any claim from 0 up wins over the bytes; the default of -1 falls back to bytes.size().
        archive_entry_set_size(
            e, m.claimed_size >= 0 ? m.claimed_size : static_cast<la_int64_t>(m.bytes.size()));
        break;
      case Member::Type::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, m.bytes.c_str());
        break;
      case Member::Type::HardLink:
        // A tar hard link is a regular entry that also names its target. It carries no data of its
        // own, hence the size of 0.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_hardlink(e, m.bytes.c_str());
        archive_entry_set_size(e, 0);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // A claimed size skips this write, and libarchive fills the missing data with zeros when the
    // entry is finished.
    if (m.type == Member::Type::File && m.claimed_size < 0 && !m.bytes.empty())
      archive_write_data(a, m.bytes.data(), m.bytes.size());
    archive_entry_free(e);
  }
  // Closing sends the end of the tar and of the gzip stream through the callback, so the string is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A zip made by libzip; names are stored as given (invalid UTF-8 included).
inline std::string zip_of(const std::vector<Member>& members) {
  kestrun_test::TempDir dir;
  const std::string path = (dir / "a.zip").string();
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    zip_int64_t index = -1;
    if (m.type == Member::Type::Folder) {
      index = zip_dir_add(z, m.path.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      // The 0 means libzip neither copies nor frees the buffer: it reads m.bytes during zip_close,
      // so the members must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
      index = zip_file_add(z, m.path.c_str(), source, ZIP_FL_ENC_GUESS);
      // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
      // to the caller.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(zip_strerror(z));
    // For Unix entries the file mode sits in the upper 16 bits of the external attributes: 0120777
    // is 0xA1FF, stored as 0xA1FF0000. This is all that marks the member as a link.
    if (m.type == Member::Type::Symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // libzip writes the archive here, so the file can be read back only after a successful close.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return kestrun_test::read_file(path);
}

}  // namespace tools_test
