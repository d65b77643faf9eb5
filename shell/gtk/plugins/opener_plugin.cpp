// The opener: links and files to the desktop, and the link rule of the pages.
#include <gio/gio.h>

#include <thread>

#include "shell/bridge/opener.hpp"
#include "shell/gtk/plugins/standard.hpp"

namespace kestrun::shell {

using kestrun::fail;
using kestrun::Ok;
using kestrun::Result;

namespace {

// URLs and paths both end in launch_uri(), while reveal() asks the file manager first and falls
// back to opening a folder. The environment changes go into the launch context, so this process
// keeps its own environment.
class DesktopLauncher : public Launcher {
 public:
  explicit DesktopLauncher(std::vector<LaunchEnvChange> env) : env_(std::move(env)) {}

  Result<void> open_url(const std::string& url) override { return launch_uri(url); }

  Result<void> open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    Result<void> r = launch_uri(uri);
    g_free(uri);
    return r;
  }

  Result<void> reveal(const std::vector<std::filesystem::path>& paths) override {
    // The fallback at the end reads paths.front(), so an empty list must leave here.
    if (paths.empty()) return Ok{};
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      GFile* file = g_file_new_for_path(p.c_str());
      char* uri = g_file_get_uri(file);
      g_variant_builder_add(&uris, "s", uri);
      g_free(uri);
      g_object_unref(file);
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
      // g_variant_new() consumes the builder, and the call consumes the resulting variant. This
      // blocks the calling thread for up to 5000 ms.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        return Ok{};
      }
    } else {
      // Without a bus nothing has consumed the builder, so it is released by hand.
      g_variant_builder_clear(&uris);
    }
    g_clear_error(&err);
    // No file manager on the bus: open the folder of the first item instead.
    return open_path(paths.front().parent_path());
  }

 private:
  Result<void> launch_uri(const std::string& uri) {
    GAppLaunchContext* ctx = g_app_launch_context_new();
    for (const auto& c : env_) {
      if (c.value)
        g_app_launch_context_setenv(ctx, c.name.c_str(), c.value->c_str());
      else
        g_app_launch_context_unsetenv(ctx, c.name.c_str());
    }
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
    g_object_unref(ctx);
    if (ok) return Ok{};
    // The message is copied before the error that owns it is freed.
    std::string text = err ? err->message : "cannot open " + uri;
    g_clear_error(&err);
    return fail(text);
  }

  std::vector<LaunchEnvChange> env_;
};

class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<const CommandAccess> access) : access_(std::move(access)) {}
  std::string name() const override { return "opener"; }

  bool handle_command(App&, std::string_view command, Call&& call) override {
    // Looked up first, because call is moved away on the next line.
    const Grant* grant = access_->grant_for(call);
    return opener_handle_command(access_->table(), grant, command, std::move(call));
  }

  // Returns true when the click is taken from the page, which includes links that the opener's
  // global scope turns down; false leaves the navigation alone.
  bool take_navigation(Window&, const Url& url, const NavigationRequest& how) override {
    LinkClick click{how.new_window, how.mouse_button, how.ctrl, how.shift, how.alt, how.meta};
    if (!link_opens_externally(click, url.scheme)) return false;
    const auto& table = access_->table();
    if (opener_check_url(url.text, {}, table.global_scope("opener"))) return true;  // dropped
    std::string text = url.text;
    // Launching is synchronous, so it runs on its own thread and the main loop goes on. The thread
    // holds a copy of the text, as url is just borrowed for this call. A failed launch is not
    // reported.
    std::thread([text] {
      if (auto l = launcher()) (void)l->open_url(text);
    }).detach();
    return true;
  }

 private:
  std::shared_ptr<const CommandAccess> access_;
};

}  // namespace

std::shared_ptr<Launcher> desktop_launcher(std::vector<LaunchEnvChange> env) {
  return std::make_shared<DesktopLauncher>(std::move(env));
}

std::shared_ptr<Plugin> opener_plugin(std::shared_ptr<const CommandAccess> access) {
  return std::make_shared<OpenerPlugin>(std::move(access));
}

}  // namespace kestrun::shell
