// kestrun-stamp: reads or rewrites the build stamp of a built executable.
//
//   kestrun-stamp FILE                      prints the three values
//   kestrun-stamp FILE [--version V] [--bundle-type T] [--updater-pubkey K]
//                                           rewrites the given ones in place
//
// The package steps use it: `make appimage` records the AppImage package
// type, and the self-update test gives two copies of one build their own
// versions and its throw-away signing key, with no second compile.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/build_stamp.hpp"

namespace {

using kestrun::build_stamp::Block;
using kestrun::build_stamp::kMarker;

int usage() {
  std::fprintf(stderr,
               "usage: kestrun-stamp FILE [--version V] [--bundle-type T] [--updater-pubkey K]\n");
  return 2;
}

template <std::size_t N>
std::string_view read_field(const char (&field)[N]) {
  return {field, ::strnlen(field, N - 1)};
}

// Fails when the text does not fit with its closing NUL.
template <std::size_t N>
bool write_field(char (&field)[N], std::string_view text, const char* name) {
  if (text.size() >= N) {
    std::fprintf(stderr, "kestrun-stamp: %s is longer than %zu bytes\n", name, N - 1);
    return false;
  }
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return usage();
  const std::string path = argv[1];
  std::optional<std::string_view> version, bundle_type, pubkey;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--version")
      version = argv[i + 1];
    else if (option == "--bundle-type")
      bundle_type = argv[i + 1];
    else if (option == "--updater-pubkey")
      pubkey = argv[i + 1];
    else
      return usage();
  }

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "kestrun-stamp: cannot read %s\n", path.c_str());
    return 1;
  }
  // The marker with its NUL padding, as the block begins.
  std::string marker(sizeof(Block::marker), '\0');
  marker.replace(0, kMarker.size(), kMarker);
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.size() - at < sizeof(Block) ||
      bytes.find(marker, at + 1) != std::string::npos) {
    std::fprintf(stderr, "kestrun-stamp: %s has no single build stamp\n", path.c_str());
    return 1;
  }
  Block block;
  std::memcpy(&block, bytes.data() + at, sizeof block);

  if (!version && !bundle_type && !pubkey) {
    std::printf("version %.*s\nbundle-type %.*s\nupdater-pubkey %.*s\n",
                int(read_field(block.version).size()), read_field(block.version).data(),
                int(read_field(block.bundle_type).size()), read_field(block.bundle_type).data(),
                int(read_field(block.updater_pubkey).size()),
                read_field(block.updater_pubkey).data());
    return 0;
  }
  if ((version && !write_field(block.version, *version, "the version")) ||
      (bundle_type && !write_field(block.bundle_type, *bundle_type, "the package type")) ||
      (pubkey && !write_field(block.updater_pubkey, *pubkey, "the key"))) {
    return 1;
  }
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(&block), sizeof block);
  out.close();
  if (!out) {
    std::fprintf(stderr, "kestrun-stamp: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
