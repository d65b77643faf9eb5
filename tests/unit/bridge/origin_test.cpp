// The origin rule that keeps pages other than ours from calling commands, and
// the CORS answer of the local-file scheme.
#include "shell/bridge/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kestrun::shell;

TEST(Origin, OfAPageAddress) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"kestrun://localhost/index.html", "kestrun://localhost"},
      {"kestrun://localhost", "kestrun://localhost"},
      {"KESTRUN://LocalHost/assets/app.js?x#y", "kestrun://localhost"},
      {"kestrun://localhost.evil/index.html", "kestrun://localhost.evil"},
      {"kestrun://other/", "kestrun://other"},
      {"http://localhost:5173/src/main.tsx", "http://localhost:5173"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://example.org/", "https://example.org"},
      // No origin we could trust: no host, credentials, or no URL at all.
      {"http://user@localhost:5173/", ""},
      {"http://user:secret@localhost/", ""},
      {"http://localhost:99999/", ""},
      {"data:text/html,<p>x</p>", ""},
      {"file:///etc/hosts", ""},
      {"about:blank", ""},
      {"", ""},
      {"localhost", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Origin, WhoMayCallCommands) {
  const std::string dev = origin_of("http://localhost:5173/");
  ASSERT_EQ(dev, "http://localhost:5173");
  const struct {
    const char* page;
    std::string dev_origin;
    bool allowed;
  } cases[] = {
      {"kestrun://localhost/index.html", "", true},
      {"kestrun://localhost/notify.html", dev, true},
      {"kestrun://localhost.evil/index.html", "", false},
      {"kestrun://other/index.html", "", false},
      {"kestrun://localhost:1/index.html", "", false},
      {"asset://localhost/%2Ftmp%2Fx.html", "", false},
      {"http://localhost:5173/", "", false},  // the dev server's address, none set
      {"http://localhost:5173/", dev, true},
      {"http://localhost:5174/", dev, false},
      {"https://localhost:5173/", dev, false},
      {"http://127.0.0.1:5173/", dev, false},
      {"http://user@localhost:5173/", dev, false},
      {"http://user@localhost/", "", false},
      {"data:text/html,<script>1</script>", "", false},
      {"file:///home/user/page.html", "", false},
      {"about:blank", "", false},
      {"about:blank", dev, false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(origin_of(c.page), c.dev_origin), c.allowed)
        << c.page << " with dev origin '" << c.dev_origin << "'";
  }
  // The comparison is of whole serialised origins.
  for (const char* origin : {"kestrun://localhost/", "kestrun://localhost ", " kestrun://localhost",
                             "kestrun://LOCALHOST", "kestrun://localhos", ""}) {
    EXPECT_FALSE(origin_allowed(origin, "")) << '"' << origin << '"';
  }
  EXPECT_FALSE(origin_allowed("", ""));
}

TEST(Origin, LocalFileAnswersNameTheOriginThatMayReadThem) {
  const std::string dev = "http://localhost:5173";
  const struct {
    std::optional<std::string_view> asked;
    std::string dev_origin;
    const char* allow;
  } cases[] = {
      {std::nullopt, "", "kestrun://localhost"},
      {"kestrun://localhost", "", "kestrun://localhost"},
      {"http://localhost:5173", dev, "http://localhost:5173"},
      {"http://localhost:5173", "", "kestrun://localhost"},
      {"https://evil.example", dev, "kestrun://localhost"},
      {"null", dev, "kestrun://localhost"},
      {"", dev, "kestrun://localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_allow_origin(c.asked, c.dev_origin), c.allow)
        << (c.asked ? std::string(*c.asked) : "(none)") << " with dev origin '" << c.dev_origin
        << "'";
  }
}
