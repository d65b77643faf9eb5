// The kestrun program end to end, in a temporary home: what start-up logs,
// the main window and its page, window.json, exit codes, a failing setup,
// and single-instance handling. Pages are driven through WebDriver; the
// program runs under a small launcher (this binary with --launch) that
// records its exit status.
//
//   kestrun_app_startup_test KESTRUN_BINARY BREL_STANDIN_BINARY
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tests/support/webdriver_http.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/window_icon.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Shared by the scenarios and main: check() adds to it, main compares its value before and after a
// scenario to print ok or FAILED, and a non-zero total makes the exit code 1.
int failures = 0;
// A failed check is counted and the scenario goes on, so callers guard what depends on it
// themselves, as with `if (!d.ok()) return` or `if (w)`. The message is built even when the check
// passes.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// The polling code relies on this: it can ask for a log or status file before the program has made
// it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tries `cond` about every 100 ms and stops at the first true, so a condition with a side effect,
// such as reaping a child, is not run again after it succeeded. The limit is looked at between
// tries and does not cut a slow one short.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and even a zero limit tests it once.
  return cond();
}

// A temporary home: HOME, the XDG folders and, when asked, a state folder.
struct Home {
  fs::path root;
  // What apply() sets in a child. A scenario may add to it, but before it spawns the process meant
  // to see the change.
  std::map<std::string, std::string> env;
  // `nullopt` leaves KESTRUN_STATE_DIR unset, "" sets it to an empty value, and "st" points it at
  // root/st. That folder is not created here, which lets a scenario fill it beforehand or put a
  // plain file in its place.
  explicit Home(std::optional<std::string> state_dir_name) {
    // mkdtemp() overwrites the XXXXXX in place, so the template has to be a writable string of our
    // own.
    std::string templ = (fs::temp_directory_path() / "kestrun-app-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    for (const char* d : {"home", "config", "data", "cache", "state"})
      fs::create_directories(root / d);
    env["HOME"] = (root / "home").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_CACHE_HOME"] = (root / "cache").string();
    env["XDG_STATE_HOME"] = (root / "state").string();
    env["NO_AT_BRIDGE"] = "1";
    if (state_dir_name)
      env["KESTRUN_STATE_DIR"] =
          state_dir_name->empty() ? std::string() : (root / *state_dir_name).string();
  }
  // The error_code form keeps a failed removal from throwing out of a destructor. Scenarios
  // declare Home before Driven, so the driver has been stopped by the time the folder goes.
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Where the program is expected to keep its state: an empty variable counts as unset, and both
  // cases lead to the folder under XDG_DATA_HOME.
  fs::path state() const {
    auto it = env.find("KESTRUN_STATE_DIR");
    if (it != env.end() && !it->second.empty()) return it->second;
    return root / "data/dev.kestrun.desktop";
  }
  fs::path app_log() const { return state() / "logs/app.log"; }
  std::string log() const { return read_file(app_log()); }
  // Reads the whole log again on each call, so polling it sees lines written since the last try.
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Applies the variables in this (child) process.
  void apply() const {
    // The child inherits the environment of whoever runs the tests. These are cleared before `env`
    // is applied, or a value from outside would reach the program in a scenario that means to
    // leave it unset.
    for (const char* n :
         {"KESTRUN_STATE_DIR", "KESTRUN_CONFIG_DIR", "KESTRUN_AGENT_DIR", "XDG_RUNTIME_DIR_UNUSED"})
      unsetenv(n);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }
};

// Returns at once with the child's pid; the caller has to reap it, through wait_exit() or
// waitpid(). A program that cannot be executed shows up as exit code 127.
pid_t spawn(const Home& home, const std::vector<std::string>& argv, const fs::path& err_file = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    home.apply();
    if (!err_file.empty()) {
      int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    // execvp() wants non-const pointers but does not write through them. They point into `argv`,
    // which lives until the new program replaces this process.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit() skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
  }
  return pid;
}

// The exit status, or nullopt when the process is still running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  wait_for(
      [&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs, so this keeps polling. Once a code has been
        // returned the pid is reaped and must not be waited for or signalled again.
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        // A death by signal is mapped as shells do it: SIGKILL, 9, becomes 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

// ---- the X server, as a window manager would see the windows ----

struct X {
  Display* dpy = XOpenDisplay(nullptr);
  ~X() {
    if (dpy) XCloseDisplay(dpy);
  }
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  // The mapped top-level window titled `title`; 0 when there is none.
  Window find(const std::string& title) {
    // XQueryTree lists the direct children of the root, so a window that a window manager had put
    // inside a frame of its own would not be found.
    Window root_return, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes attrs;
      char* name = nullptr;
      // The name is fetched for viewable windows alone; for others it stays null and there is
      // nothing to free. `title` is a std::string, so the comparison is by content.
      if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
          XFetchName(dpy, children[i], &name) && name && title == name)
        found = children[i];
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

  // What the window manager does when the user clicks the close button.
  void close(Window w) {
    // A WM_DELETE_WINDOW message asks the program to close the window itself, so its own close
    // handling runs. Destroying the window from here would bypass that.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    // The request would otherwise stay in Xlib's output buffer while the scenario waits for the
    // program to exit.
    XFlush(dpy);
  }

  // Whether the window asks to be shown without the system's title bar and frame.
  bool undecorated(Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool out = false;
    Atom hints = atom("_MOTIF_WM_HINTS");
    if (XGetWindowProperty(dpy, w, hints, 0, 5, False, hints, &type, &format, &count, &after,
                           &data) == Success &&
        data && count >= 3) {
      // Items of format 32 arrive as longs whatever the size of long. The first is the flags and
      // the third the decorations, hence at least three items: flags 2 with decorations 0 gives
      // true.
      auto* v = reinterpret_cast<long*>(data);
      out = (v[0] & 2) && v[2] == 0;  // decorations flagged, and none
    }
    if (data) XFree(data);
    return out;
  }

  // Whether the icon the window shows the window manager (_NET_WM_ICON: width,
  // height, then ARGB pixels) is `icon`.
  bool shows_icon(Window w, const kestrun::shell::WindowIcon& icon) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool same = false;
    // A 64 pixel icon has 4096 pixels, so the property must yield 4098 items: width, height and
    // the pixels. Reading is capped at that length, so further icons after the first are not
    // looked at.
    const unsigned long pixels =
        static_cast<unsigned long>(icon.size) * static_cast<unsigned long>(icon.size);
    if (XGetWindowProperty(dpy, w, atom("_NET_WM_ICON"), 0, long(2 + pixels), False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && count == 2 + pixels) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      same = v[0] == static_cast<unsigned long>(icon.size) &&
             v[1] == static_cast<unsigned long>(icon.size);
      for (unsigned long i = 0; i < pixels && same; ++i) {
        // The icon holds its bytes as R, G, B, A. For 11 22 33 ff in hex the expected value is
        // ff112233.
        const auto* p = &icon.rgba[i * 4];
        // Xlib hands 32-bit items out as longs; the ARGB value is the low 32 bits.
        same = (v[2 + i] & 0xffffffffUL) ==
               (static_cast<unsigned long>(p[3]) << 24 | static_cast<unsigned long>(p[0]) << 16 |
                static_cast<unsigned long>(p[1]) << 8 | p[2]);
      }
    }
    if (data) XFree(data);
    return same;
  }

  void focus_root() {
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    // Waits until the server has handled the request, so what follows starts with the focus
    // already moved.
    XSync(dpy, False);
  }

  // Whether the keyboard focus is on `w` or inside it.
  bool has_focus(Window w) {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(dpy, &f, &revert);
    // The focus may sit on a window inside `w`, so this climbs from the focused window through its
    // parents. No focus (0) and PointerRoot are not real windows and end the climb, as does
    // reaching the root.
    while (f && f != PointerRoot && f != DefaultRootWindow(dpy)) {
      if (f == w) return true;
      Window root_return, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, f, &root_return, &parent, &children, &n)) return false;
      if (children) XFree(children);
      f = parent;
    }
    return false;
  }
};

// ---- WebDriver ----

using kestrun_test::free_loopback_port;
using kestrun_test::webdriver_request;

// The driver starts this same binary again as the launcher, so it needs the real path, whatever
// argv[0] was. readlink() adds no terminator, so the length comes from its result; a failure gives
// an empty string.
std::string self_exe() {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, len > 0 ? size_t(len) : 0);
}

// One driven run of the program: a driver, a session, and the launcher's
// record of the exit status.
struct Driven {
  pid_t driver = -1;
  std::string base, id;
  fs::path status_file;

  // Starts the driver, waits until it answers, then asks for a session, which makes the driver
  // start the launcher and the launcher the program. The home's variables are applied to the
  // driver and reach the program by inheritance.
  Driven(const Home& home, const std::string& kestrun) {
    status_file = home.root / "exit-status";
    int port = free_loopback_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    driver = spawn(home, {"WebKitWebDriver", "--port=" + std::to_string(port)});
    json status;
    // A null reply means the driver is not answering yet, so the session request waits for the
    // first real one.
    wait_for([&] {
      status = webdriver_request("GET", base + "/status", nullptr);
      return !status.is_null();
    });
    // The arguments line up with launch(): argv[1] is --launch, argv[2] the status file, argv[3]
    // the program, and the rest is handed to the program.
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions",
                      {{"binary", self_exe()},
                       {"args", {"--launch", status_file.string(), kestrun, "--automation"}}}}}}}}};
    json session = webdriver_request("POST", base + "/session", caps);
    // A refused session leaves `id` empty. That is recorded as a failure, and ok() then tells the
    // scenario to stop early.
    id = session.is_object() && session["value"].is_object()
             ? session["value"].value("sessionId", "")
             : "";
    check(!id.empty(), "a WebDriver session starts: " + session.dump());
  }
  // The session is ended while the driver still runs to carry that out; then the driver is
  // terminated and reaped. If the program has already exited, the answer to DELETE does not
  // matter.
  ~Driven() {
    if (!id.empty()) webdriver_request("DELETE", base + "/session/" + id, nullptr);
    kill(driver, SIGTERM);
    waitpid(driver, nullptr, 0);
  }
  bool ok() const { return !id.empty(); }

  // `body` is run as a function body, so it needs a `return` to give a value. A script error comes
  // back as an object in "value", which then fails the caller's comparison and shows in its
  // message.
  json script(const std::string& body) {
    json r = webdriver_request("POST", base + "/session/" + id + "/execute/sync",
                               {{"script", body}, {"args", json::array()}});
    return r.is_object() ? r["value"] : r;
  }
  // `body` ends by calling done(value).
  json async_script(const std::string& body) {
    // WebDriver appends its callback after the given arguments, so the last argument is the one to
    // call. The reply waits for that call.
    json r = webdriver_request("POST", base + "/session/" + id + "/execute/async",
                               {{"script", "const done = arguments[arguments.length - 1];" + body},
                                {"args", json::array()}});
    return r.is_object() ? r["value"] : r;
  }
  json rect() {
    json r = webdriver_request("GET", base + "/session/" + id + "/window/rect", nullptr);
    return r.is_object() ? r["value"] : r;
  }
  // The program is not a child of this process, so waitpid() cannot be used; the launcher's file
  // is polled instead. An empty file counts as still running, which covers the moment between its
  // creation and the write.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_for(
        [&] {
          std::string text = read_file(status_file);
          if (text.empty()) return false;
          code = std::atoi(text.c_str());
          return true;
        },
        limit);
    return code;
  }
};

// The launcher: runs the program, passes termination on, records its status.
pid_t launched = -1;
// Runs in the process the driver started, not in the test itself. main has checked that argv[2]
// and argv[3] exist.
int launch(int argc, char** argv) {
  std::string status_file = argv[2];
  launched = fork();
  if (launched == 0) {
    // argv ends with a null pointer, so its tail can be passed on as the program's own argument
    // list, starting with its path.
    execv(argv[3], argv + 3);
    _exit(127);
  }
  // A signal handler cannot capture, which is why the pid is a global. The handlers are set after
  // the fork, so the program does not start out with them.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, [](int s) { kill(launched, s); });
  int status = 0;
  // A signal being passed on can interrupt the wait; starting over makes sure the program's real
  // status gets recorded.
  while (waitpid(launched, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Written after the program was reaped, so a status in the file means it has ended. The
  // temporary stream closes, and so flushes, at the end of this statement.
  std::ofstream(status_file) << code;
  (void)argc;
  return code;
}

// ---- scenarios ----

const std::string kUpdateModeNone =
    "update.mode Unsupported(\\\"Esta cópia não tem como se atualizar sozinha: baixe a versão "
    "nova no site.\\\")";

void first_start(const std::string& kestrun) {
  Home home(std::string("st"));
  const fs::path download = home.root / "cache/dev.kestrun.desktop/atualizacao";
  fs::create_directories(download);
  // Planted before the start, as the remains of an interrupted download, to give the start-up
  // clean-up something to remove.
  std::ofstream(download / "Kestrun.AppImage.part") << "half";
  Driven d(home, kestrun);
  if (!d.ok()) return;
  // The lines below are checked once, without waiting, so this wait must be for an entry logged
  // after them.
  check(wait_for([&] { return home.log_has("update.mode"); }), "start-up reaches the update mode");
  for (const std::string& line :
       {std::string("app.start version=0.26.8"), std::string("\"migrate dev=true\""),
        std::string("window.main transparent=false wanted=false maximized=false"),
        std::string("notify.init wayland=false banner_window=true"), kUpdateModeNone})
    check(home.log_has(line), "app.log holds " + line + "\n" + home.log());
  check(!fs::exists(download), "the update download folder is removed at start");

  check(wait_for([&] { return d.script("return document.readyState") == "complete"; }),
        "the page loads");
  json page = d.script(
      "return [window.__brelOpaque === true, window.__KESTRUN__.windowLabel, location.protocol]");
  check(page == json({true, "main", "kestrun:"}), "the main page, opaque: " + page.dump());
  json rect = d.rect();
  check(rect.is_object() && rect.value("width", 0) == 1440 && rect.value("height", 0) == 900,
        "the main window is 1440x900: " + rect.dump());

  // A rejected call is turned into an object with an error, so the check fails with the reason
  // instead of the script running into its timeout.
  json paths = d.async_script(
      "window.__KESTRUN__.invoke('brel_paths').then(done, e => done({error: String(e)}));");
  check(paths.is_object() && paths.value("home", "") == home.env["HOME"] &&
            paths.value("agentDir", "") == home.env["HOME"] + "/.kestrun/agent",
        "brel_paths from the page: " + paths.dump());

  // Navigation away from the interface is cancelled. The page asks for the
  // navigation, then makes two calls whose answers travel on the same
  // connection after the navigation's decision: once they are back, an
  // allowed navigation would already have unloaded the page (which fires
  // beforeunload first).
  json before = d.script("return location.href");
  for (const char* target : {"file:///etc/hosts", "https://example.org/"}) {
    json after = d.async_script(
        std::string("window.__left = false;"
                    "addEventListener('beforeunload', () => { window.__left = true; });"
                    "location.href = '") +
        target +
        "';"
        "setTimeout(() => window.__KESTRUN__.invoke('brel_paths')"
        "  .then(() => window.__KESTRUN__.invoke('brel_paths'))"
        "  .then(() => done([location.href, window.__left]),"
        "        e => done({error: String(e)})), 0);");
    // Both parts matter: the address is the old one, and beforeunload did not fire, so the page
    // was not on its way out either.
    check(after == json({before, false}),
          std::string("navigation to ") + target + " refused: " + after.dump());
  }

  X x;
  Window w = x.find("Kestrun");
  check(w != 0, "the main window is on the screen");
  check(w && x.undecorated(w), "the main window has no system decorations");
  check(w && x.shows_icon(w, kestrun::shell::program_window_icon()),
        "the main window shows the program's icon");

  // Closing the window saves its state and ends the program with 0.
  check(!fs::exists(home.state() / "window.json"), "window.json is not written at start");
  if (w) x.close(w);
  // Waiting for the exit status first means window.json is read when the program can no longer be
  // writing it.
  auto code = d.exit_status(20s);
  check(code == 0, "closing exits with 0, got " + (code ? std::to_string(*code) : "none"));
  check(read_file(home.state() / "window.json") == R"({"maximized":false})",
        "the state is saved on close: " + read_file(home.state() / "window.json"));
}

void maximized_start(const std::string& kestrun) {
  Home home(std::string("st"));
  fs::create_directories(home.state());
  // Both files must be in place before the start. The preference asks for transparency and the
  // saved state for a maximized window, so the log should show wanted=true but transparent=false.
  std::ofstream(home.state() / "window.json") << R"({"maximized":true})";
  std::ofstream(home.state() / "state.json") << R"({"prefs":{"windowTransparent":true}})";
  Driven d(home, kestrun);
  if (!d.ok()) return;
  check(wait_for([&] { return home.log_has("window.main"); }), "the main window opens");
  check(home.log_has("window.main transparent=false wanted=true maximized=true"),
        "a maximized window stays opaque:\n" + home.log());
  check(wait_for([&] { return d.script("return document.readyState") == "complete"; }),
        "the page loads");
  check(d.script("return window.__brelOpaque === true") == true, "the marker script runs");
  // Removes the file planted above, so finding it after the close proves that the program wrote
  // it.
  fs::remove(home.state() / "window.json");
  X x;
  Window w = x.find("Kestrun");
  check(w != 0, "the main window is on the screen");
  if (w) x.close(w);
  check(d.exit_status(20s) == 0, "closing exits with 0");
  check(read_file(home.state() / "window.json") == R"({"maximized":true})",
        "{\"maximized\":true} saved on close: " + read_file(home.state() / "window.json"));
}

void transparent_start(const std::string& kestrun) {
  Home home(std::string("st"));
  fs::create_directories(home.state());
  std::ofstream(home.state() / "state.json") << R"({"prefs":{"windowTransparent":true}})";
  // Started directly, without a driver, so it is our own child: the signal goes straight to it and
  // wait_exit() can reap it.
  pid_t app = spawn(home, {kestrun});
  check(wait_for([&] { return home.log_has("window.main"); }), "the main window opens");
  check(home.log_has("window.main transparent=true wanted=true maximized=false"),
        "the preference makes the window transparent:\n" + home.log());
  kill(app, SIGTERM);
  auto code = wait_exit(app, 20s);
  // An unhandled SIGTERM would give 128 + 15 = 143, so 0 shows that the program ended by its own
  // exit path.
  check(code == 0, "SIGTERM runs the exit handling and exits with 0");
  check(!fs::exists(home.state() / "window.json"), "no close request, nothing saved");
}

void failing_setup(const std::string& kestrun) {
  Home home(std::string("st"));
  // A plain file at the state folder's path makes it impossible to create that folder or anything
  // in it.
  std::ofstream(home.root / "st") << "a file where the state folder should be";
  fs::path err = home.root / "stderr";
  pid_t app = spawn(home, {kestrun}, err);
  auto code = wait_exit(app, 30s);
  // Both calls belong to the `if`. They run when the wait timed out; after a returned code the pid
  // is already reaped.
  if (!code) kill(app, SIGKILL), waitpid(app, nullptr, 0);
  // A program that hangs gives no code and fails here. A failed exec would pass with 127, which
  // the message looked for below rules out.
  check(code && *code != 0, "a failing setup exits non-zero");
  check(read_file(err).find("Failed to setup app: ") != std::string::npos,
        "the failure is reported: " + read_file(err));
}

void single_instance(const std::string& kestrun) {
  // An empty KESTRUN_STATE_DIR counts as unset.
  Home home(std::string(""));
  Driven d(home, kestrun);
  if (!d.ok()) return;
  check(wait_for([&] { return home.log_has("update.mode"); }), "the first instance starts");
  check(home.log_has("migrate app_dir="), "the full migration summary without a state folder");
  check(wait_for([&] { return d.script("return document.readyState") == "complete"; }),
        "the page loads");
  X x;
  Window w = x.find("Kestrun");
  check(w != 0, "the main window is on the screen");
  // Takes the focus away first, so that a later focus on the window can be put down to the second
  // start.
  x.focus_root();
  check(!x.has_focus(w), "the focus is elsewhere");
  // Uses the same home as the first, so both starts share one state folder and one log.
  pid_t second = spawn(home, {kestrun, "/some/file"});
  auto code = wait_exit(second, 15s);
  if (!code) kill(second, SIGKILL), waitpid(second, nullptr, 0);
  check(code == 0, "a second start ends at once with 0");
  check(wait_for([&] { return x.has_focus(w); }, 10s),
        "the second start gives the first instance's window the focus");
  std::string log = home.log();
  // A second start that set itself up would have added its own app.start to this log, so exactly
  // one may be found.
  size_t first = log.find("app.start");
  check(first != std::string::npos && log.find("app.start", first + 1) == std::string::npos,
        "the second start sets nothing up");
  if (w) x.close(w);
  check(d.exit_status(20s) == 0, "the first instance exits with 0");
}

void side_by_side(const std::string& kestrun) {
  Home a(std::string("one")), b(std::string("two"));
  pid_t first = spawn(a, {kestrun});
  check(wait_for([&] { return a.log_has("window.main"); }), "the first instance starts");
  pid_t second = spawn(b, {kestrun});
  check(wait_for([&] { return b.log_has("window.main"); }),
        "with a state folder a second instance runs");
  // No code within the limit means still running, and it also leaves both pids unreaped for the
  // waits below.
  check(!wait_exit(first, 500ms) && !wait_exit(second, 500ms), "both keep running");
  // Both are signalled before either is waited for, so they shut down at the same time.
  kill(first, SIGTERM);
  kill(second, SIGTERM);
  check(wait_exit(first, 20s) == 0 && wait_exit(second, 20s) == 0, "both exit with 0");
}

// Whether `pid` has ended (gone, or a zombie waiting for whoever inherited it).
bool process_gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last ')' is the one to use. In "42 (a) b) Z 1" the state sits two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Reads numbers until the end or the first thing that is not one. A missing file gives an empty
// list, so callers can poll for it.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

// Every agent, and what each started in its process group, ends with the
// program: agents that ignore the end of their input, each with a child that
// sleeps forever.
void agents_end_with_the_program(const std::string& kestrun, const std::string& standin) {
  Home home(std::string("st"));
  const fs::path agents = home.root / "agents";
  fs::create_directories(agents);
  // Each agent records its pid and gets a grandchild file of its own.
  const fs::path wrapper = home.root / "brel";
  // `exec` keeps the shell's pid, so the recorded $$ is the agent's own. For pid 42 the script
  // adds 42 to `pids` and names the file grandchild.42. The single quotes close before $$ so that
  // the shell expands it.
  std::ofstream(wrapper) << "#!/bin/sh\necho $$ >> '" << (agents / "pids").string() << "'\n"
                         << "BREL_STANDIN_GRANDCHILD='" << (agents / "grandchild.").string()
                         << "'$$ BREL_STANDIN_IGNORE_EOF=1 exec '" << standin << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // Has to be set before Driven starts the driver, whose environment the program inherits.
  home.env["KESTRUN_BREL_PATH"] = wrapper.string();
  Driven d(home, kestrun);
  if (!d.ok()) return;
  check(wait_for([&] { return d.script("return document.readyState") == "complete"; }),
        "the page loads");
  json spawned = d.async_script(
      "const ch = new window.__KESTRUN__.Channel(() => {});"
      "window.__KESTRUN__.invoke('brel_spawn', {procId: 'exit-probe', cwd: '" +
      home.env["HOME"] +
      "', resume: null, extraArgs: null, area: null, images: null, onEvent: ch})"
      ".then(done, e => done({error: String(e)}));");
  check(spawned.is_object() && spawned["pid"].is_number(), "an agent starts: " + spawned.dump());
  // check() does not stop the scenario, and the pid below cannot be read from an error reply.
  if (!spawned.is_object() || !spawned["pid"].is_number()) return;
  const pid_t agent = spawned["pid"].get<pid_t>();
  const fs::path grandchild_file = agents / ("grandchild." + std::to_string(agent));
  check(wait_for([&] { return !pids_in(grandchild_file).empty(); }),
        "the agent starts its own child");
  // The pids are gathered while everything still runs, before the window is closed. Names such as
  // grandchild.42.tmp are passed over by their extension.
  std::vector<pid_t> all = pids_in(agents / "pids");
  for (const auto& e : fs::directory_iterator(agents)) {
    if (e.path().filename().string().starts_with("grandchild.") && e.path().extension() != ".tmp")
      for (pid_t p : pids_in(e.path())) all.push_back(p);
  }
  // Without this, processes that had died early would make the checks after the close pass for the
  // wrong reason.
  check(!process_gone(agent) && !pids_in(grandchild_file).empty() &&
            !process_gone(pids_in(grandchild_file).front()),
        "the agent and its child run");

  X x;
  Window w = x.find("Kestrun");
  check(w != 0, "the main window is on the screen");
  if (w) x.close(w);
  check(d.exit_status(20s) == 0, "closing exits with 0");
  for (pid_t p : all) {
    check(wait_for([&] { return process_gone(p); }),
          "process " + std::to_string(p) + " ended with the program");
    if (!process_gone(p)) kill(p, SIGKILL);  // ours: do not leave it behind
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the usage check and the scenarios, because the driver starts this binary again in
  // that role. Four arguments guarantee what launch() reads.
  if (argc > 3 && std::string(argv[1]) == "--launch") return launch(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KESTRUN_BINARY BREL_STANDIN_BINARY\n", argv[0]);
    return 2;
  }
  const std::string kestrun = fs::absolute(argv[1]).string();
  const std::string standin = fs::absolute(argv[2]).string();
  std::vector<std::pair<const char*, void (*)(const std::string&)>> scenarios = {
      {"first start", first_start},         {"maximized start", maximized_start},
      {"transparent", transparent_start},   {"failing setup", failing_setup},
      {"single instance", single_instance}, {"side by side", side_by_side}};
  for (auto& [name, fn] : scenarios) {
    int before = failures;
    fn(kestrun);
    std::fprintf(stderr, "%s: %s\n", name, failures == before ? "ok" : "FAILED");
  }
  {
    int before = failures;
    agents_end_with_the_program(kestrun, standin);
    std::fprintf(stderr, "agents end with the program: %s\n", failures == before ? "ok" : "FAILED");
  }
  // Gives 1 rather than the count: an exit status keeps 8 bits, so 256 failures would read as 0.
  return failures ? 1 : 0;
}
