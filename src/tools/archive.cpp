/*
 * Pulls chosen files out of a gzip-compressed tar or a zip held in memory and returns their bytes.
 * TarReader and ZipReader wrap libarchive and libzip; each needs a successful open() before its
 * other calls, and both pass member data through read_member, which applies one size limit
 * whatever the header says. The single-program path demands that every member be a plainly named
 * regular file and keeps the one the asset names, while the graft path maps member paths to
 * install paths and keeps several. Any failure abandons the whole archive, so a caller gets no
 * partial result.
 */
#include "src/tools/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/text/utf8.hpp"

namespace kestrun::tools {

namespace {

// Size of read_member's stack buffer, and so the most that one read call asks for.
constexpr std::size_t kReadPiece = 65536;

std::string too_big(const std::string& member) {
  return member + " passa de " + std::to_string(kMaxMemberBytes) + " bytes";
}

std::string not_regular(const std::string& member) {
  return "o pacote traz algo que não é um arquivo comum: " + member;
}

std::string refused(const std::string& member) {
  return "nome recusado no pacote: " + member;
}

// Accepts null because libarchive's error string can be null.
std::string invalid(const char* error) {
  return std::string("pacote inválido: ") + (error != nullptr ? error : "erro desconhecido");
}

// Pulls at most kMaxMemberBytes + 1 bytes through `read_piece` (which gives
// the bytes read, 0 at the end, or a negative count on error).
// `expected` is the size the header announced (already checked against the
// limit), reserved up front; the header may lie, so the limit still holds.
template <class ReadPiece, class ErrorText>
Result<std::string> read_member(const std::string& member, std::uint64_t expected,
                                ReadPiece read_piece, ErrorText error_text) {
  std::string bytes;
  // An unknown size arrives as 0 and reserves nothing; the string then grows as data comes in.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kMaxMemberBytes + 1)));
  std::array<char, kReadPiece> buffer;
  // Reading one byte past the limit is what tells a member that exactly fits from one that is too
  // big. If the limit were 100000, the calls would ask for 65536 and then 34465 bytes, and a total
  // of 100001 would fail below.
  while (bytes.size() <= kMaxMemberBytes) {
    const std::size_t want = std::min(buffer.size(), kMaxMemberBytes + 1 - bytes.size());
    const std::int64_t got = read_piece(buffer.data(), want);
    if (got < 0) return fail("falha ao ler " + member + ": " + error_text());
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxMemberBytes) return fail(too_big(member));
  return bytes;
}

// ---- gzip-compressed tar, through libarchive ---------------------------

class TarReader {
 public:
  TarReader() = default;
  // archive_ is set before the steps of open() that can fail, so a half-opened reader is released
  // here too.
  ~TarReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Only gzip around tar: the reader would otherwise take a bare tar too.
  Result<void> open(std::string_view bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
        static_cast<unsigned char>(bytes[1]) != 0x8b)
      return fail(invalid("invalid gzip header"));
    archive_ = archive_read_new();
    if (archive_ == nullptr) return fail(invalid("out of memory"));
    archive_read_support_filter_gzip(archive_);
    archive_read_support_format_tar(archive_);
    // libarchive reads straight from this memory without copying it, so the caller's bytes must
    // outlive the reader.
    if (archive_read_open_memory(archive_, bytes.data(), bytes.size()) != ARCHIVE_OK)
      return fail(invalid(archive_error_string(archive_)));
    return Ok{};
  }

  // The next member's header, or null after the last one. Long-name and pax
  // records are consumed by the reader and never show up here.
  Result<archive_entry*> next() {
    // The entry belongs to the archive handle and is reused, so the pointer is good only until the
    // following next() call.
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive_, &entry);
    if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // A warning still leaves a usable header; every other status ends the unpacking.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return fail(invalid(archive_error_string(archive_)));
    return entry;
  }

  // Reads the data of the member that next() last returned, so it must run before next() moves on.
  // An unset or negative size counts as 0, and the limit is then enforced during the read.
  Result<std::string> read(const std::string& member, archive_entry* entry) {
    std::uint64_t size = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // A member that announces too much is refused before any of its data is decompressed into
    // memory.
    if (size > kMaxMemberBytes) return fail(too_big(member));
    return read_member(
        member, size,
        [&](char* into, std::size_t n) -> std::int64_t {
          return archive_read_data(archive_, into, n);
        },
        [&] {
          const char* error = archive_error_string(archive_);
          return std::string(error != nullptr ? error : "erro desconhecido");
        });
  }

 private:
  struct archive* archive_ = nullptr;
};

// The member's path as text (invalid UTF-8 replaced).
std::string tar_member_path(archive_entry* entry) {
  // The plain form can be null when the name does not convert to the current locale, so the UTF-8
  // form is tried next. If both are null the path is empty, which is_plain_name and
  // graft_archive_path both refuse.
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) path = archive_entry_pathname_utf8(entry);
  return utf8_lossy(path != nullptr ? path : "");
}

// A hard link in a tar can carry the regular file type, so the type alone does not reveal it. Both
// forms are asked because either can be null on a failed conversion.
bool tar_is_hard_link(archive_entry* entry) {
  return archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_utf8(entry) != nullptr;
}

bool tar_is_regular(archive_entry* entry) {
  return !tar_is_hard_link(entry) && archive_entry_filetype(entry) == AE_IFREG;
}

bool tar_is_folder(archive_entry* entry) {
  return !tar_is_hard_link(entry) && archive_entry_filetype(entry) == AE_IFDIR;
}

// ---- zip, through libzip ------------------------------------------------

class ZipReader {
 public:
  ZipReader() = default;
  ~ZipReader() {
    // Discarding frees the handle without trying to write anything back, unlike zip_close.
    if (zip_ != nullptr) zip_discard(zip_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Reads the central directory (the member count comes from it).
  Result<void> open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which stays the caller's. It is not copied
    // either, so it must outlive the reader.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) return fail_with(error);
    zip_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (zip_ == nullptr) {
      // Opening takes over the source only when it succeeds; on failure it is still ours to free,
      // and after success freeing it here would release it twice.
      zip_source_free(source);
      return fail_with(error);
    }
    return Ok{};
  }

  // Needs a successful open(): for a null handle libzip answers -1, which the cast would turn into
  // a huge count.
  std::uint64_t count() const { return static_cast<std::uint64_t>(zip_get_num_entries(zip_, 0)); }

  struct Member {
    std::string name;  // raw bytes, as stored
    // Empty when libzip reports no size, which differs from a known size of 0.
    std::optional<std::uint64_t> size;
    bool symlink = false;
  };

  Result<Member> member(std::uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The raw flag stops libzip from converting the name, so callers test it for UTF-8 themselves
    // before using it.
    if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0 || stat.name == nullptr)
      return fail(invalid(zip_strerror(zip_)));
    Member m;
    m.name = stat.name;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) m.size = stat.size;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_, index, 0, &system, &attributes) != 0)
      return fail(invalid(zip_strerror(zip_)));
    // Archives made on Unix keep the file mode in the upper 16 bits. Attributes of 0xA1FF0000
    // shift to 0xA1FF, and masking with S_IFMT leaves 0xA000, a symbolic link. For other systems
    // those bits are not read as a mode, and the flag stays false.
    m.symlink = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
    return m;
  }

  Result<std::string> read(std::uint64_t index, const Member& m) {
    if (m.size && *m.size > kMaxMemberBytes) return fail(too_big(m.name));
    zip_file_t* file = zip_fopen_index(zip_, index, 0);
    if (file == nullptr) return fail("falha ao ler " + m.name + ": " + zip_strerror(zip_));
    // The result is held rather than returned at once so that the file is closed on success and
    // failure alike. read_member has already copied the error text by then, while `file` was still
    // open.
    auto bytes = read_member(
        m.name, m.size.value_or(0),
        [&](char* into, std::size_t n) -> std::int64_t { return zip_fread(file, into, n); },
        [&] { return std::string(zip_file_strerror(file)); });
    zip_fclose(file);
    return bytes;
  }

 private:
  static Result<void> fail_with(zip_error_t& error) {
    // The text is copied before zip_error_fini, which frees the string that zip_error_strerror
    // returned.
    std::string text = invalid(zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(text));
  }

  zip_t* zip_ = nullptr;
};

// Goes by the name alone, where a trailing separator marks a folder; a backslash counts as well as
// a slash.
bool zip_is_folder(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// ---- single program -----------------------------------------------------

std::string missing(const ReleaseAsset& asset) {
  return asset.file + " não está no pacote";
}

std::string too_many_members() {
  return "pacote com mais de " + std::to_string(kMaxProgramArchiveMembers) + " entradas";
}

// Does not stop at the wanted program: the remaining members are still checked, and one bad entry
// after it fails the whole archive.
Result<std::string> single_from_tar(std::string_view archive, const ReleaseAsset& asset) {
  TarReader tar;
  if (auto opened = tar.open(archive); !opened) return fail(std::move(opened).error());
  std::optional<std::string> kept;
  std::size_t members = 0;
  for (;;) {
    auto entry = tar.next();
    if (!entry) return fail(std::move(entry).error());
    if (*entry == nullptr) break;
    // A tar has no member count up front, so members are counted as they come. Exactly
    // kMaxProgramArchiveMembers entries pass and the next one fails.
    if (++members > kMaxProgramArchiveMembers) return fail(too_many_members());
    const std::string path = tar_member_path(*entry);
    // Folders fail here too, unlike in graft_from_tar, which steps over them.
    if (!tar_is_regular(*entry)) return fail(not_regular(path));
    if (!is_plain_name(path)) return fail(refused(path));
    if (path != asset.file) continue;
    auto bytes = tar.read(path, *entry);
    if (!bytes) return fail(std::move(bytes).error());
    kept = std::move(*bytes);  // a later member of the same name wins
  }
  if (!kept) return fail(missing(asset));
  return std::move(*kept);
}

Result<std::string> single_from_zip(std::string_view archive, const ReleaseAsset& asset) {
  ZipReader zip;
  if (auto opened = zip.open(archive); !opened) return fail(std::move(opened).error());
  const std::uint64_t count = zip.count();
  // The central directory gives the count, so an oversized archive is refused before any member is
  // looked at.
  if (count > kMaxProgramArchiveMembers) return fail(too_many_members());
  std::optional<std::string> kept;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto member = zip.member(i);
    if (!member) return fail(std::move(member).error());
    const std::string& name = member->name;
    // Comes before the checks that put the name into their messages, since the name is still raw
    // bytes.
    if (!utf8_valid(name)) return fail("nome inválido no pacote");
    if (zip_is_folder(name) || member->symlink) return fail(not_regular(name));
    if (!is_plain_name(name)) return fail(refused(name));
    if (name != asset.file) continue;
    auto bytes = zip.read(i, *member);
    if (!bytes) return fail(std::move(bytes).error());
    // As with tar, a repeated name replaces the bytes kept earlier.
    kept = std::move(*bytes);
  }
  if (!kept) return fail(missing(asset));
  return std::move(*kept);
}

// ---- graft --------------------------------------------------------------

// Files taken so far and the one rule every taken member passes.
class GraftFiles {
 public:
  // Whether `path` is taken (its install path kept aside for add()).
  Result<bool> wanted(const std::string& path) {
    const GraftPath where = graft_archive_path(path);
    if (where.kind == GraftPath::Kind::Refuse) return fail(refused(path));
    if (where.kind == GraftPath::Kind::Skip) return false;
    // Only files about to be taken count towards the limit, skipped ones do not, and the test
    // comes before the member's data is read.
    if (files_.size() >= kMaxGraftFiles)
      return fail("pacote com mais de " + std::to_string(kMaxGraftFiles) + " arquivos úteis");
    pending_ = where.install_path;
    return true;
  }
  // Valid only right after wanted() returned true, because it uses up the path left in pending_.
  // Two members with the same install path both stay in the list, in archive order.
  void add(std::string bytes) { files_.emplace_back(std::move(pending_), std::move(bytes)); }
  InstallFiles take() { return std::move(files_); }

 private:
  InstallFiles files_;
  std::string pending_;
};

Result<InstallFiles> graft_from_tar(std::string_view archive) {
  TarReader tar;
  if (auto opened = tar.open(archive); !opened) return fail(std::move(opened).error());
  GraftFiles files;
  for (;;) {
    auto entry = tar.next();
    if (!entry) return fail(std::move(entry).error());
    if (*entry == nullptr) break;
    const std::string path = tar_member_path(*entry);
    // Folders are passed over before the path rules, so a folder's name cannot get the archive
    // refused.
    if (tar_is_folder(*entry)) continue;
    // Runs before wanted(), so a link or device fails the archive even at a path that would have
    // been skipped.
    if (!tar_is_regular(*entry)) return fail(not_regular(path));
    auto wanted = files.wanted(path);
    if (!wanted) return fail(std::move(wanted).error());
    if (!*wanted) continue;
    auto bytes = tar.read(path, *entry);
    if (!bytes) return fail(std::move(bytes).error());
    files.add(std::move(*bytes));
  }
  return files.take();
}

Result<InstallFiles> graft_from_zip(std::string_view archive) {
  ZipReader zip;
  if (auto opened = zip.open(archive); !opened) return fail(std::move(opened).error());
  GraftFiles files;
  const std::uint64_t count = zip.count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto member = zip.member(i);
    if (!member) return fail(std::move(member).error());
    const std::string& name = member->name;
    if (!utf8_valid(name)) return fail("nome inválido no pacote");
    if (zip_is_folder(name)) continue;
    // A symbolic link is refused wherever it sits, even at a path that would have been skipped.
    if (member->symlink) return fail(not_regular(name));
    auto wanted = files.wanted(name);
    if (!wanted) return fail(std::move(wanted).error());
    if (!*wanted) continue;
    auto bytes = zip.read(i, *member);
    if (!bytes) return fail(std::move(bytes).error());
    files.add(std::move(*bytes));
  }
  return files.take();
}

// Keeps empty parts so that the caller can refuse them: "a//b" gives "a", "" and "b", a leading
// slash gives an empty first part, and an empty path gives one empty part. The result therefore
// has at least one element.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last part `slash` is npos, and substr cuts the oversized length down to what is
    // left.
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// The explicit ASCII ranges do not depend on the locale. No separator is in the set, so an
// accepted name is a single path component, and the leading-dot test rules out "." and ".." along
// with hidden files.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

GraftPath graft_archive_path(std::string_view member_path) {
  std::string_view path = member_path;
  // Removes one "./" only; a second one leaves a "." part, which is refused below.
  if (path.starts_with("./")) path.remove_prefix(2);
  // Refuses drive prefixes and Windows separators, which splitting on '/' alone would leave inside
  // a part.
  if (path.find_first_of(":\\") != std::string_view::npos) return {GraftPath::Kind::Refuse, {}};
  std::vector<std::string_view> parts = split_components(path);
  for (std::string_view part : parts)
    if (part.empty() || part == "." || part == "..") return {GraftPath::Kind::Refuse, {}};
  // Allows for one wrapping folder: "pkg/bin/tool" becomes "bin/tool". A lone "README" leaves no
  // parts at all, which the size tests below turn into a skip. front() is valid because the split
  // gives at least one part.
  if (parts.front() != "bin" && parts.front() != "share" && parts.front() != "viewer")
    parts.erase(parts.begin());

  if (parts.size() == 2 && parts[0] == "bin" && is_plain_name(parts[1]))
    return {GraftPath::Kind::Take, "bin/" + std::string(parts[1])};
  static constexpr std::array<std::string_view, 5> kSkillFolder = {"share", "graft", "integrations",
                                                                   "standard", "skills"};
  // "share/graft/integrations/standard/skills/demo/SKILL.md" has seven parts and installs as
  // "skills/demo/SKILL.md". The size test comes first so that the comparison and the indexes stay
  // in range.
  if (parts.size() == 7 && std::equal(kSkillFolder.begin(), kSkillFolder.end(), parts.begin()) &&
      is_plain_name(parts[5]) && parts[6] == "SKILL.md")
    return {GraftPath::Kind::Take, "skills/" + std::string(parts[5]) + "/SKILL.md"};
  // A well-formed path elsewhere in the archive is passed over without failing it.
  return {GraftPath::Kind::Skip, {}};
}

// Every kind other than Zip goes to the tar reader, whose open() rejects data without the gzip
// signature.
Result<std::string> unpack_single_program(std::string_view archive, const ReleaseAsset& asset) {
  return asset.archive == ArchiveKind::Zip ? single_from_zip(archive, asset)
                                           : single_from_tar(archive, asset);
}

Result<InstallFiles> unpack_graft_archive(std::string_view archive, const ReleaseAsset& asset) {
  return asset.archive == ArchiveKind::Zip ? graft_from_zip(archive) : graft_from_tar(archive);
}

}  // namespace kestrun::tools
