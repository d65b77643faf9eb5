// kestrun-asset-packer DIST OUT.cpp [--depfile OUT.d] [--quality N]
//
// Packs every file of DIST into the embedded file table and writes it as C++.
// The output is rewritten only when it changes, so an unchanged interface
// costs no recompilation; the depfile lists every file and folder read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/bridge/asset_pack.hpp"

namespace {

// Takes the folder and output path from the command line, has pack_dist read and compress the
// folder, and writes the generated C++ and, when asked, a make rule naming its inputs. Both
// outputs go through write_if_changed, which compares with the text on disk and otherwise renames
// a finished temporary file over the target. The exit code is 2 for a bad command line, 1 for a
// failed pack or write and 0 for success.
bool write_if_changed(const std::string& path, const std::string& text) {
  {
    // Binary mode compares byte for byte; a file that cannot be opened counts as changed.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == text) return true;
    }
  }
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Checked before the rename, so a failed write leaves the old file in place.
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string escape_make(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == ':') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: kestrun-asset-packer DIST OUT.cpp [--depfile OUT.d] [--quality N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dist, out, depfile;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--depfile" && i + 1 < argc) {
      depfile = argv[++i];
    } else if (a == "--quality" && i + 1 < argc) {
      quality = std::atoi(argv[++i]);
      if (quality < 0 || quality > 11) return usage();
    } else if (dist.empty()) {
      dist = a;
    } else if (out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  if (dist.empty() || out.empty()) return usage();

  auto packed = kestrun::shell::pack_dist(dist, quality);
  if (!packed) {
    std::fprintf(stderr, "kestrun-asset-packer: %s\n", packed.error().c_str());
    return 1;
  }
  if (!write_if_changed(out, kestrun::shell::generate_cpp(*packed))) {
    std::fprintf(stderr, "kestrun-asset-packer: cannot write %s\n", out.c_str());
    return 1;
  }
  if (!depfile.empty()) {
    std::string deps = escape_make(out) + ":";
    // Backslash and newline continue the rule, giving one input per line.
    for (const auto& in : packed->inputs) deps += " \\\n  " + escape_make(in);
    deps += "\n";
    if (!write_if_changed(depfile, deps)) {
      std::fprintf(stderr, "kestrun-asset-packer: cannot write %s\n", depfile.c_str());
      return 1;
    }
  }
  size_t stored = 0;
  for (const auto& f : packed->files) stored += f.stored.size();
  std::printf("kestrun-asset-packer: %zu files, %zu bytes compressed, %zu script hashes\n",
              packed->files.size(), stored, packed->script_hashes.size());
  return 0;
}
