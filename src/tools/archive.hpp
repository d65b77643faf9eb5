// Taking programs and skills out of a release archive held in memory. Members
// are read one at a time and only into memory: nothing is ever extracted, so a
// member path reaches the file system only as one of the install paths given
// back here. Anything unexpected (links, devices, odd names, too many members,
// oversized files) stops the install instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "src/tools/manifest.hpp"

namespace kestrun::tools {

// Members a single-program archive may hold.
inline constexpr std::size_t kMaxProgramArchiveMembers = 16;
// Useful files taken from a graft archive.
inline constexpr std::size_t kMaxGraftFiles = 32;
// Bytes of one file taken out of an archive.
inline constexpr std::size_t kMaxMemberBytes = 67108864;

// 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_", not
// beginning with ".".
bool is_plain_name(std::string_view name);

// Where a graft archive member goes: refused (the whole archive with it),
// skipped, or taken to "bin/<name>" or "skills/<skill>/SKILL.md".
struct GraftPath {
  enum class Kind { Refuse, Skip, Take };
  Kind kind = Kind::Skip;
  std::string install_path;  // set for Take
};
GraftPath graft_archive_path(std::string_view member_path);

// The bytes of the member named `asset.file` of a single-program archive.
Result<std::string> unpack_single_program(std::string_view archive, const ReleaseAsset& asset);

// The graft archive's programs and skills, as (install path, bytes) in
// archive order.
using InstallFiles = std::vector<std::pair<std::string, std::string>>;
Result<InstallFiles> unpack_graft_archive(std::string_view archive, const ReleaseAsset& asset);

}  // namespace kestrun::tools
