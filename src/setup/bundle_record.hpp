// Where the executable keeps its package type: a fixed marker followed by a
// slot holding the type's text, NUL-padded. The build fills the slot with
// KESTRUN_BUNDLE_TYPE; the packaging step (kestrun-bundle-stamp) finds the
// marker in the executable file and rewrites the slot, so a package ships the
// binary that was built and tested, with its own type recorded.
#pragma once

#include <cstddef>

// A macro, so that the marker's bytes appear in the executable only inside
// the record.
#define KESTRUN_BUNDLE_MARKER "kestrun:package-type-record:1"

namespace kestrun::setup {

inline constexpr std::size_t kBundleFieldSize = 32;

struct BundleRecord {
  char marker[kBundleFieldSize];
  char type[kBundleFieldSize];  // at most kBundleFieldSize - 1 characters, then NULs
};

}  // namespace kestrun::setup
