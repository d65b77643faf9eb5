#include "shell/gtk/internal/bootstrap.hpp"

#include <nlohmann/json.hpp>

namespace kestrun::shell {

// The text of ui/src/platform/bootstrap.js (what window.__KESTRUN__ offers is
// described there), embedded by the build.
extern const std::string_view kBootstrapScript;

std::string bootstrap_script(std::string_view window_label) {
  std::string out(kBootstrapScript);
  std::string label = nlohmann::json(std::string(window_label))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.replace(out.find("__LABEL__"), 9, label);
  return out;
}

}  // namespace kestrun::shell
