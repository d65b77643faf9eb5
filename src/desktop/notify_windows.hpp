// The banner window "notify" and the main window, as the notification centre
// reaches them, over the application shell's windows.
#pragma once

#include <memory>

#include "shell/gtk/app.hpp"
#include "src/notify/desktop_port.hpp"

namespace kestrun::desktop {

// The notification room's desktop ports, filled here.
using notify::NotifyWindows;
using notify::Placement;
using notify::Point;
using notify::WorkArea;

// How the banner window is built: small, transparent, undecorated, above the
// other windows, hidden, never focused and without a taskbar entry.
kestrun::shell::WindowConfig notify_window_config();

class ShellNotifyWindows final : public NotifyWindows {
 public:
  // Not owning: the application outlives every command.
  explicit ShellNotifyWindows(std::weak_ptr<kestrun::shell::App> app) : app_(std::move(app)) {}

  Result<void> open_notify_window() override;
  void hide_notify_window() override;
  Result<void> show_notify_window(const Placement& placement) override;
  Result<void> set_notify_focus(bool focus) override;
  void focus_main_window() override;
  void set_main_startup_id(const std::string& token) override;
  std::optional<Point> cursor_position() override;
  std::optional<WorkArea> monitor_at(Point point) override;
  std::optional<WorkArea> main_window_monitor() override;
  std::optional<WorkArea> primary_monitor() override;

 private:
  Result<std::shared_ptr<kestrun::shell::Window>> window();

  std::weak_ptr<kestrun::shell::App> app_;
};

}  // namespace kestrun::desktop
