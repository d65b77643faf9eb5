// WebDriver can drive the "main" webview of an application started with the
// automation switch: WebKitWebDriver starts this program with --automation,
// and a script run through the session sees the page's bridge.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/support/webdriver_http.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "shell/gtk/app.hpp"

using namespace kestrun::shell;
using nlohmann::json;

namespace {

int run_app(int argc, char** argv) {
  AppConfig config;
  config.csp = "default-src 'self'";
  auto built = AppBuilder()
                   .config(config)
                   .assets(embedded_assets())
                   .automation(true)
                   .setup([](App& app) -> kestrun::Result<void> {
                     WindowConfig w;
                     w.label = "main";
                     w.url = "settings.html";
                     auto win = app.create_window(w);
                     if (!win) return kestrun::fail(win.error());
                     return kestrun::Ok{};
                   })
                   .build();
  if (!built) return 1;
  return (*built)->run(argc, argv);
}

using kestrun_test::free_loopback_port;
using kestrun_test::webdriver_request;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") return run_app(argc, argv);

  const int port = free_loopback_port();
  if (port <= 0) {
    std::fprintf(stderr, "FAILED: no free loopback port\n");
    return 1;
  }
  std::string port_arg = "--port=" + std::to_string(port);
  pid_t driver = fork();
  if (driver == 0) {
    execlp("WebKitWebDriver", "WebKitWebDriver", port_arg.c_str(), (char*)nullptr);
    _exit(127);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  json status;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       status.is_null() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = webdriver_request("GET", base + "/status", nullptr);
  }
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, len > 0 ? size_t(len) : 0);
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", exe}, {"args", {"--automation"}}}}}}}}};
  json session = webdriver_request("POST", base + "/session", caps);
  std::string id = session.is_object() ? session["value"].value("sessionId", "") : "";
  check(!id.empty(), "a session starts: " + session.dump());
  if (!id.empty()) {
    json result = webdriver_request("POST", base + "/session/" + id + "/execute/sync",
                                    {{"script",
                                      "return window.__KESTRUN__.windowLabel + ' ' + "
                                      "document.title + ' ' + location.href"},
                                     {"args", json::array()}});
    std::string value = result.is_object() && result["value"].is_string()
                            ? result["value"].get<std::string>()
                            : result.dump();
    check(value == "main settings kestrun://localhost/settings.html", "the page answers: " + value);
    webdriver_request("DELETE", base + "/session/" + id, nullptr);
  }
  kill(driver, SIGTERM);
  waitpid(driver, nullptr, 0);
  return failures ? 1 : 0;
}
