// The interface writes each command's argument keys a second time, in its
// catalogue (ui/src/platform/commands.ts). ui/scripts/command-args.mjs reads
// them with the TypeScript compiler; they must be the native bodies' keys,
// optional where the body's argument is optional.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/commands/dispatcher.hpp"
#include "src/commands/table.hpp"
#include "tests/unit/support/test_dirs.hpp"

using namespace kestrun::commands;

namespace {

std::string run_script(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

std::map<std::string, std::vector<std::string>> interface_keys() {
  std::string text =
      run_script("node '" + kestrun_test::test_source_dir() + "/ui/scripts/command-args.mjs'");
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::map<std::string, std::vector<std::string>> keys;
  if (parsed.is_discarded()) return keys;
  for (const auto& [name, list] : parsed.items()) keys[name] = list.get<std::vector<std::string>>();
  return keys;
}

}  // namespace

TEST(CommandContract, EveryCommandHasTheSameArgumentKeysOnBothSides) {
  auto ui = interface_keys();
  ASSERT_FALSE(ui.empty()) << "ui/scripts/command-args.mjs gave nothing (is node installed?)";
  EXPECT_EQ(ui.size(), kCommandCount);

  Wiring wiring;
  wire_all_commands(wiring);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    std::string name(kCommands[i].name);
    auto found = ui.find(name);
    if (found == ui.end()) {
      ADD_FAILURE() << name << ": not in the interface's catalogue";
      continue;
    }
    const auto& body = wiring.body(i);
    ASSERT_TRUE(body) << name << ": no native body bound";
    auto native = body->argument_names();
    std::sort(native.begin(), native.end());
    EXPECT_EQ(native, found->second) << name;
  }
}
