#include "core/build_stamp.hpp"

#include <cstring>

#ifndef KESTRUN_VERSION
#define KESTRUN_VERSION "0.0.0"
#endif
#ifndef KESTRUN_BUNDLE_TYPE
#define KESTRUN_BUNDLE_TYPE ""
#endif
#ifndef KESTRUN_UPDATER_PUBKEY
#define KESTRUN_UPDATER_PUBKEY ""
#endif

namespace kestrun::build_stamp {

namespace {

// The configured values; a too long one stops the build here.
[[gnu::used]] const Block kBlock = {"kestrun-build-stamp-1", KESTRUN_VERSION, KESTRUN_BUNDLE_TYPE,
                                    KESTRUN_UPDATER_PUBKEY};

// The block through a pointer the compiler cannot see through: every read
// goes to the bytes in the file, never to a constant folded at build time.
const Block& block() {
  const Block* at = &kBlock;
  asm("" : "+r"(at));
  return *at;
}

template <std::size_t N>
std::string_view field(const char (&text)[N]) {
  return {text, ::strnlen(text, N - 1)};
}

}  // namespace

std::string_view version() {
  return field(block().version);
}

std::string_view bundle_type() {
  return field(block().bundle_type);
}

std::string_view updater_pubkey() {
  return field(block().updater_pubkey);
}

}  // namespace kestrun::build_stamp
