// How the pages are painted, chosen per machine: on the processor where
// there is no GPU to paint with (no render node, or only a software GL
// renderer, as under Xvfb or on a remote display), elsewhere the way the web
// engine paints by default. KESTRUN_PAINTING=cpu or =gpu overrides the choice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::shell {

enum class Painting { Processor, EngineDefault };

// What the choice is made from.
struct PaintingFacts {
  bool render_node = false;                   // a GPU render node this user may open
  bool software_renderer = false;             // GL would be drawn by a software renderer
  std::optional<std::string> override_value;  // KESTRUN_PAINTING, when set
};

Painting choose_painting(const PaintingFacts& facts);

// The machine as the choice sees it; injected so the probing can be tested.
struct PaintingProbes {
  // Render nodes this user may open (/dev/dri/renderD*).
  std::function<std::vector<std::string>()> render_nodes;
  // The kernel driver behind a render node, when known.
  std::function<std::optional<std::string>(const std::string& node)> node_driver;
  // An environment variable's value, when set.
  std::function<std::optional<std::string>(const char* name)> variable;
};

PaintingFacts probe_painting(const PaintingProbes& probes);

// Probes of this machine: /dev/dri, /sys/class/drm and the environment.
PaintingProbes machine_painting_probes();

}  // namespace kestrun::shell
