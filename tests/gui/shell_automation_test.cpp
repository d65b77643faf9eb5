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

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "shell/gtk/app.hpp"

using namespace kestrun_shell;
using nlohmann::json;

namespace {

int run_app(int argc, char** argv) {
  AppConfig config;
  config.csp = "default-src 'self'";
  auto built = AppBuilder()
                   .config(config)
                   .assets(embedded_assets())
                   .automation(true)
                   .setup([](App& app) -> kestrun_lib::Result<void> {
                     WindowConfig w;
                     w.label = "main";
                     w.url = "settings.html";
                     auto win = app.create_window(w);
                     if (!win) return kestrun_lib::fail(win.error());
                     return kestrun_lib::Ok{};
                   })
                   .build();
  if (!built) return 1;
  return (*built)->run(argc, argv);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; the parsed answer, or null on a transport failure.
json request(const std::string& method, const std::string& url, const json& body) {
  CURL* curl = curl_easy_init();
  std::string out, text = body.is_null() ? "" : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return nullptr;
  return json::parse(out, nullptr, false);
}

// A loopback port nobody listens on right now, for the driver.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") return run_app(argc, argv);

  const int port = free_port();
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
  for (int i = 0; i < 100 && status.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = request("GET", base + "/status", nullptr);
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
  json session = request("POST", base + "/session", caps);
  std::string id = session.is_object() ? session["value"].value("sessionId", "") : "";
  check(!id.empty(), "a session starts: " + session.dump());
  if (!id.empty()) {
    json result = request("POST", base + "/session/" + id + "/execute/sync",
                          {{"script",
                            "return window.__KESTRUN__.windowLabel + ' ' + "
                            "document.title + ' ' + location.href"},
                           {"args", json::array()}});
    std::string value = result.is_object() && result["value"].is_string()
                            ? result["value"].get<std::string>()
                            : result.dump();
    check(value == "main settings kestrun://localhost/settings.html", "the page answers: " + value);
    request("DELETE", base + "/session/" + id, nullptr);
  }
  kill(driver, SIGTERM);
  waitpid(driver, nullptr, 0);
  return failures ? 1 : 0;
}
