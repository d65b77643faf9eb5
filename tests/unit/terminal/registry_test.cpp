/*
 * Tests the table of terminals by id, mostly without a shell or a pseudo-terminal: sessions built
 * from empty descriptors are enough, since the checks compare pointers.
 */
#include "src/terminal/registry.hpp"

#include <gtest/gtest.h>

using namespace kestrun;
using namespace kestrun::terminal;

namespace {
PtyRegistry::SessionRef session() {
  return std::make_shared<TerminalSession>(UniqueFd(), UniqueFd(), ShellKiller());
}
}  // namespace

TEST(PtyRegistry, Operations) {
  PtyRegistry registry;
  auto first = session();
  EXPECT_FALSE(registry.contains("t"));
  EXPECT_TRUE(registry.insert("t", first));
  EXPECT_FALSE(registry.insert("t", session()));  // the first stays
  auto found = registry.find_terminal("t");
  ASSERT_TRUE(found);
  // The refused insert must not have replaced the entry, so the pointer is still the first
  // session's.
  EXPECT_EQ(found->get(), first.get());
  EXPECT_EQ(registry.find_terminal("T").error().message, "terminal 'T' não existe");

  // An ended terminal's waiter leaves a newer terminal with its id alone.
  auto newer = session();
  EXPECT_EQ(registry.remove("t"), first);
  // Removing an unknown id gives null and is no error.
  EXPECT_EQ(registry.remove("t"), nullptr);
  EXPECT_TRUE(registry.insert("t", newer));
  registry.remove_if_same("t", first.get());
  EXPECT_TRUE(registry.contains("t"));
  registry.remove_if_same("t", newer.get());
  EXPECT_FALSE(registry.contains("t"));

  // Copies are handles on the same table.
  PtyRegistry handle = registry;
  EXPECT_TRUE(handle.insert("a", session()));
  EXPECT_TRUE(registry.insert("b", session()));
  // One session went in through each handle; taking all through one finds both and leaves the
  // other empty too.
  EXPECT_EQ(registry.take_all().size(), 2u);
  EXPECT_EQ(handle.size(), 0u);
  registry.kill_all();  // nothing registered: fine
}

TEST(PtyRegistry, ResizeAfterTheMasterIsReleasedDoesNothing) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair);
  TerminalSession terminal(std::move(pair->master), UniqueFd(), ShellKiller());
  EXPECT_TRUE(terminal.resize(1, 1));
  terminal.release_master();
  // Without its descriptor the session has nothing to resize, yet the call still reports success.
  EXPECT_TRUE(terminal.resize(30, 100));
}
