/*
 * Looks up a command's position in kCommands by binary search over a copy sorted at compile time.
 * The same sorted copy lets a static_assert reject duplicate names, since equal names end up
 * adjacent.
 */
#include "src/commands/table.hpp"

#include <algorithm>

namespace kestrun::commands {

namespace {

struct Indexed {
  std::string_view name;
  std::size_t index;
};

constexpr std::array<Indexed, kCommandCount> make_sorted() {
  std::array<Indexed, kCommandCount> out{};
  // The table position is stored before sorting, so the answer still indexes kCommands.
  for (std::size_t i = 0; i < kCommandCount; ++i) out[i] = {kCommands[i].name, i};
  std::sort(out.begin(), out.end(),
            [](const Indexed& a, const Indexed& b) { return a.name < b.name; });
  return out;
}

constexpr auto kSorted = make_sorted();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kSorted.size(); ++i) {
    if (kSorted[i - 1].name == kSorted[i].name) return false;
  }
  return true;
}
static_assert(names_unique(), "a command name appears twice");

}  // namespace

std::optional<std::size_t> find_command(std::string_view name) {
  auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                             [](const Indexed& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one sought, so "fs_rea" lands on "fs_read"
  // and must be refused here.
  if (it == kSorted.end() || it->name != name) return std::nullopt;
  return it->index;
}

}  // namespace kestrun::commands
