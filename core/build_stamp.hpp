// The values a package step may still set in a finished executable: the
// application's version, the package type and the key that update packages
// must be signed with. The build writes the configured ones into one block
// with a marker in front; the program reads them only through the functions
// below, so a rewrite of that block (programs/kestrun-stamp) takes effect
// without compiling again. Whoever can rewrite the executable could change
// its code as well: the block trusts nothing new.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrun::build_stamp {

// The block as it lies in the executable. Each field is text padded with NUL
// bytes; the last byte of each field is always NUL.
struct Block {
  char marker[24];
  char version[32];
  char bundle_type[16];
  char updater_pubkey[256];
};

// Begins the block, NUL-padded to the marker field's size; found exactly once
// in the executable.
inline constexpr std::string_view kMarker = "kestrun-build-stamp-1";
static_assert(kMarker.size() < sizeof(Block::marker));

// The application's semantic version ("0.26.8").
std::string_view version();
// "", "appimage", "deb", "rpm" or another word.
std::string_view bundle_type();
// Base64 of the minisign public-key file that update packages are checked
// against.
std::string_view updater_pubkey();

}  // namespace kestrun::build_stamp
