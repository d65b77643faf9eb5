// kestrun-bundle-stamp EXECUTABLE TYPE
//
// Records the package type in a built program (src/setup/bundle_record.hpp):
// finds the one record marker in the file and rewrites the type slot after
// it. The packages run it on their copy of the program, so the binary that
// the tests ran is the one shipped. Refuses a file with no record or more
// than one, and a type that does not fit.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "src/setup/bundle_record.hpp"

using kestrun::setup::kBundleFieldSize;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrun-bundle-stamp EXECUTABLE TYPE\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string_view type = argv[2];
  if (type.size() >= kBundleFieldSize || type.find('\0') != std::string_view::npos) {
    std::fprintf(stderr, "kestrun-bundle-stamp: the type is longer than %zu characters\n",
                 kBundleFieldSize - 1);
    return 2;
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kestrun-bundle-stamp: cannot read %s\n", path.c_str());
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The whole marker field, its NUL padding included.
  std::string marker(kBundleFieldSize, '\0');
  std::memcpy(marker.data(), KESTRUN_BUNDLE_MARKER, sizeof(KESTRUN_BUNDLE_MARKER));
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.size() - at < 2 * kBundleFieldSize) {
    std::fprintf(stderr, "kestrun-bundle-stamp: %s holds no package type record\n", path.c_str());
    return 1;
  }
  if (bytes.find(marker, at + 1) != std::string::npos) {
    std::fprintf(stderr, "kestrun-bundle-stamp: %s holds more than one record\n", path.c_str());
    return 1;
  }
  std::string slot(kBundleFieldSize, '\0');
  slot.replace(0, type.size(), type);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(at + kBundleFieldSize));
  out.write(slot.data(), std::streamsize(slot.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "kestrun-bundle-stamp: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
