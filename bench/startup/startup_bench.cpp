// Start-up of the kestrun program against a floor: the benchmarks' bare GTK
// window (bench/lib, WebKit's default settings) whose webview loads the same
// interface page from a file. Both are started the
// same way (through WebDriver, by a small launcher that stamps the moment of
// exec), so the driver's own cost is in both. Measured per round:
//   - exec to first paint: the page's first-contentful-paint time
//     (performance.timeOrigin + the paint entry) minus the launcher's stamp;
//   - idle resident memory: VmRSS of the UI process and all its descendants
//     (WebKit's web and network processes) after two idle seconds.
//
// Given an AppImage of the same build, its two roads are measured in the same
// rounds: mounted (FUSE) and unpacked (--appimage-extract-and-run).
//
//   kestrun_startup_bench KESTRUN DIST_DIR FLOOR_WINDOW [ROUNDS [APPIMAGE]]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/support/webdriver_http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

double now_epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the launcher: stamps the exec time and records the program's pid ----

int run_launch(char** argv) {
  fs::path stamp = argv[2];
  pid_t child = fork();
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  // Written before the child can paint anything: exec begins right after fork.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f %d", now_epoch_ms(), int(child));
  std::ofstream(stamp) << buf;
  static pid_t target = child;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, [](int s) { kill(target, s); });
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// ---- WebDriver ----

using kestrun_test::free_loopback_port;
using kestrun_test::webdriver_request;

// Resident memory of a process and every descendant, in KiB.
long tree_rss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string status = read_file(e.path() / "status");
    std::smatch m;
    pid_t pid = std::stoi(name);
    if (std::regex_search(status, m, std::regex("PPid:\\s+(\\d+)"))) parent[pid] = std::stoi(m[1]);
    if (std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+)"))) rss[pid] = std::stol(m[1]);
  }
  long total = 0;
  for (auto& [pid, kib] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

struct Sample {
  double paint_ms = -1;
  double rss_mib = -1;
};

std::string self_exe() {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, len > 0 ? size_t(len) : 0);
}

// One start of `program` through WebDriver.
Sample measure(const std::string& base, const fs::path& work, std::vector<std::string> program) {
  Sample s;
  fs::path stamp = work / "stamp";
  fs::remove(stamp);
  json args = {"--launch", stamp.string()};
  for (auto& a : program) args.push_back(a);
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", self_exe()}, {"args", args}}}}}}}};
  json session = webdriver_request("POST", base + "/session", caps);
  std::string id = session.is_object() && session["value"].is_object()
                       ? session["value"].value("sessionId", "")
                       : "";
  if (id.empty()) {
    std::fprintf(stderr, "bench startup: no session: %s\n", session.dump().c_str());
    return s;
  }
  const std::string script =
      "const p = performance.getEntriesByType('paint')"
      ".find(e => e.name === 'first-contentful-paint');"
      "return p ? performance.timeOrigin + p.startTime : null;";
  json paint;
  for (int i = 0; i < 300 && !paint.is_number(); ++i) {
    json r = webdriver_request("POST", base + "/session/" + id + "/execute/sync",
                               {{"script", script}, {"args", json::array()}});
    paint = r.is_object() ? r["value"] : r;
    if (!paint.is_number()) std::this_thread::sleep_for(50ms);
  }
  std::istringstream in(read_file(stamp));
  double start = 0;
  int pid = 0;
  in >> start >> pid;
  if (paint.is_number() && start > 0) s.paint_ms = paint.get<double>() - start;
  std::this_thread::sleep_for(2s);
  if (pid > 0) s.rss_mib = tree_rss_kib(pid) / 1024.0;
  webdriver_request("DELETE", base + "/session/" + id, nullptr);
  std::this_thread::sleep_for(500ms);
  return s;
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return run_launch(argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KESTRUN DIST_DIR FLOOR_WINDOW [ROUNDS [APPIMAGE]]\n", argv[0]);
    return 2;
  }
  const std::string kestrun = fs::absolute(argv[1]).string();
  const fs::path dist = fs::absolute(argv[2]);
  // The benchmarks' shared floor window (bench/lib): WebKit's default settings.
  const std::string floor = fs::absolute(argv[3]).string();
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string appimage = argc > 5 && *argv[5] ? fs::absolute(argv[5]).string() : "";

  std::string templ = (fs::temp_directory_path() / "kestrun-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(templ.data());
  // The same page from a file: the interface's root-relative addresses made
  // relative to the copy.
  fs::copy(dist, work / "page", fs::copy_options::recursive);
  {
    std::string html = read_file(work / "page/index.html");
    html = std::regex_replace(html, std::regex("(src|href)=\"/"), "$1=\"./");
    // Outside the program the interface only writes a one-line notice from
    // its script, which the engine never reports as a contentful paint, so
    // the floor's page holds that notice from the start: its first paint is
    // then the page's own markup and styles, the least any start can paint.
    html = std::regex_replace(html, std::regex("<div id=\"app\"></div>"),
                              "<div id=\"app\"><p class=\"boot-failed\">Abra o Kestrun para usar "
                              "esta interface.</p></div>");
    std::ofstream(work / "page/index.html") << html;
  }
  // The program runs in a home of its own.
  for (const char* d : {"home", "state", "cache", "data", "config"})
    fs::create_directories(work / d);
  setenv("HOME", (work / "home").c_str(), 1);
  setenv("KESTRUN_STATE_DIR", (work / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

  int port = free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  pid_t driver = fork();
  if (driver == 0) {
    std::string p = "--port=" + std::to_string(port);
    execlp("WebKitWebDriver", "WebKitWebDriver", p.c_str(), (char*)nullptr);
    _exit(127);
  }
  json status;
  for (int i = 0; i < 100 && status.is_null(); ++i) {
    std::this_thread::sleep_for(100ms);
    status = webdriver_request("GET", base + "/status", nullptr);
  }

  std::vector<double> app_paint, floor_paint, app_rss, floor_rss, mounted_paint, unpacked_paint;
  // One unmeasured start of each warms the file cache.
  measure(base, work, {floor, (work / "page/index.html").string()});
  measure(base, work, {kestrun, "--automation"});
  if (!appimage.empty()) measure(base, work, {appimage, "--automation"});
  for (int i = 0; i < rounds; ++i) {
    Sample f = measure(base, work, {floor, (work / "page/index.html").string()});
    Sample a = measure(base, work, {kestrun, "--automation"});
    floor_paint.push_back(f.paint_ms);
    floor_rss.push_back(f.rss_mib);
    app_paint.push_back(a.paint_ms);
    app_rss.push_back(a.rss_mib);
    if (!appimage.empty()) {
      mounted_paint.push_back(measure(base, work, {appimage, "--automation"}).paint_ms);
      unpacked_paint.push_back(
          measure(base, work, {appimage, "--appimage-extract-and-run", "--automation"}).paint_ms);
    }
  }
  kill(driver, SIGTERM);
  waitpid(driver, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);

  auto report = [](const char* what, const char* unit, double app, double floor) {
    if (app < 0 || floor <= 0) {
      std::printf("%-28s app %s, floor %s: not measured\n", what, app < 0 ? "-" : "ok",
                  floor <= 0 ? "-" : "ok");
      return false;
    }
    std::printf("%-28s app %8.1f %s   floor %8.1f %s   ratio %.2f\n", what, app, unit, floor, unit,
                app / floor);
    return true;
  };
  std::printf("median of %d rounds\n", rounds);
  bool ok = report("exec to first paint", "ms", median(app_paint), median(floor_paint));
  ok = report("idle resident memory", "MiB", median(app_rss), median(floor_rss)) && ok;
  if (!appimage.empty()) {
    // Against the floor as above, and against the plain program of this run.
    struct Road {
      const char* what;
      std::vector<double>& samples;
      double aim;  // against the plain program
    };
    for (const Road& road : {Road{"AppImage mounted, paint", mounted_paint, 1.1},
                             Road{"AppImage unpacked, paint", unpacked_paint, 1.3}}) {
      double paint = median(road.samples);
      ok = report(road.what, "ms", paint, median(floor_paint)) && ok;
      if (paint > 0 && median(app_paint) > 0)
        std::printf("%-28s against the plain program: ratio %.2f (aim <= %.1f)\n", "",
                    paint / median(app_paint), road.aim);
    }
  }
  return ok ? 0 : 1;
}
