#include "shell/bridge/painting.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestrun::shell {

namespace {

bool truthy(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "true" || *value == "yes");
}

// Mesa's renderers that draw on the processor.
bool software_gallium(const std::optional<std::string>& driver) {
  constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "swr"};
  return driver && std::find(kSoftware.begin(), kSoftware.end(), *driver) != kSoftware.end();
}

// Kernel drivers that give a render node but no GL driver to go with it:
// GL on them falls back to a software renderer.
bool node_without_gl(const std::optional<std::string>& driver) {
  constexpr std::array<std::string_view, 3> kNoGl = {"vgem", "evdi", "udl"};
  return driver && std::find(kNoGl.begin(), kNoGl.end(), *driver) != kNoGl.end();
}

}  // namespace

Painting choose_painting(const PaintingFacts& facts) {
  if (facts.override_value == "cpu") return Painting::Processor;
  if (facts.override_value == "gpu") return Painting::EngineDefault;
  if (!facts.render_node || facts.software_renderer) return Painting::Processor;
  return Painting::EngineDefault;
}

PaintingFacts probe_painting(const PaintingProbes& probes) {
  PaintingFacts facts;
  facts.override_value = probes.variable("KESTRUN_PAINTING");
  const std::vector<std::string> nodes = probes.render_nodes();
  facts.render_node = !nodes.empty();
  // Asking GL for its renderer would cost a context (tens of milliseconds and
  // a few MiB at every start); the environment and the node's driver tell
  // the software cases apart without one.
  const bool nodes_without_gl =
      !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [&](const std::string& node) {
        return node_without_gl(probes.node_driver(node));
      });
  facts.software_renderer = truthy(probes.variable("LIBGL_ALWAYS_SOFTWARE")) ||
                            software_gallium(probes.variable("GALLIUM_DRIVER")) || nodes_without_gl;
  return facts;
}

PaintingProbes machine_painting_probes() {
  PaintingProbes probes;
  probes.render_nodes = [] {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      const std::string path = entry.path().string();
      if (entry.path().filename().string().rfind("renderD", 0) == 0 &&
          ::access(path.c_str(), R_OK | W_OK) == 0) {
        nodes.push_back(path);
      }
    }
    return nodes;
  };
  probes.node_driver = [](const std::string& node) -> std::optional<std::string> {
    const std::string name = std::filesystem::path(node).filename().string();
    std::error_code ec;
    const auto driver =
        std::filesystem::read_symlink("/sys/class/drm/" + name + "/device/driver", ec);
    if (ec) return std::nullopt;
    return driver.filename().string();
  };
  probes.variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return probes;
}

}  // namespace kestrun::shell
