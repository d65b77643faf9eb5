// kestrun-icon-embed PNG OUT.cpp --size N
//
// Decodes the window icon's PNG into RGBA and writes it as C++ defining
// kestrun::shell::program_window_icon() (shell/bridge/window_icon.hpp). A PNG
// that is not N × N pixels is refused, so a wrong file fails the build.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives 2 for a wrong command line, while main returns 1 for a file that fails.
int usage() {
  std::fprintf(stderr, "usage: kestrun-icon-embed PNG OUT.cpp --size N\n");
  return 2;
}

std::string source(const std::string& png, int size, const std::vector<unsigned char>& rgba) {
  std::ostringstream out;
  out << "// Generated at build time from " << png << "; edit that file instead.\n"
      << "#include \"shell/bridge/window_icon.hpp\"\n\n"
      << "namespace kestrun::shell {\n\nnamespace {\n\n"
      << "const std::uint8_t kPixels[" << rgba.size() << "] = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // Sixteen values, or four RGBA pixels, go on a row. The conversion to unsigned prints a
    // number; an unsigned char would be written as a character.
    out << (i % 16 == 0 ? "\n    " : " ") << unsigned(rgba[i]) << ',';
  }
  out << "\n};\n\n}  // namespace\n\n"
      << "WindowIcon program_window_icon() {\n"
      << "  return {" << size << ", kPixels};\n"
      << "}\n\n}  // namespace kestrun::shell\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[3]) != "--size") return usage();
  const std::string png = argv[1], out = argv[2];
  const int size = std::atoi(argv[4]);
  // atoi gives 0 for text that is no number, so this test catches that as well as a size below
  // one.
  if (size <= 0) return usage();

  png_image image{};
  // libpng checks the version when reading begins, so it is set first on a zeroed struct.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) {
    std::fprintf(stderr, "kestrun-icon-embed: %s: %s\n", png.c_str(), image.message);
    return 1;
  }
  if (image.width != unsigned(size) || image.height != unsigned(size)) {
    std::fprintf(stderr, "kestrun-icon-embed: %s is %ux%u, not %dx%d\n", png.c_str(), image.width,
                 image.height, size, size);
    // The begun read holds memory that a finished read would have released; leaving early has to
    // free it.
    png_image_free(&image);
    return 1;
  }
  // Set between the two read calls: libpng converts to this format, and PNG_IMAGE_SIZE depends on
  // it. A 32 × 32 icon needs 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "kestrun-icon-embed: %s: %s\n", png.c_str(), image.message);
    return 1;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << source(png, size, rgba);
  // Flushing here brings out a write error while it can still fail the build.
  if (!file.flush()) {
    std::fprintf(stderr, "kestrun-icon-embed: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
