// The choice of painting on the processor or the engine's default, from the
// machine's render nodes, its GL renderer and the user's override.
#include "shell/bridge/painting.hpp"

#include <gtest/gtest.h>

#include <map>

using kestrun::shell::choose_painting;
using kestrun::shell::Painting;
using kestrun::shell::PaintingProbes;
using kestrun::shell::probe_painting;

namespace {

struct Machine {
  std::vector<std::string> nodes;
  std::map<std::string, std::string> drivers;
  std::map<std::string, std::string> variables;
};

PaintingProbes probes_of(const Machine& m) {
  PaintingProbes p;
  p.render_nodes = [&m] { return m.nodes; };
  p.node_driver = [&m](const std::string& node) -> std::optional<std::string> {
    auto it = m.drivers.find(node);
    if (it == m.drivers.end()) return std::nullopt;
    return it->second;
  };
  p.variable = [&m](const char* name) -> std::optional<std::string> {
    auto it = m.variables.find(name);
    if (it == m.variables.end()) return std::nullopt;
    return it->second;
  };
  return p;
}

}  // namespace

TEST(Painting, ChosenFromTheMachine) {
  const std::string gpu = "/dev/dri/renderD128";
  const std::string second = "/dev/dri/renderD129";
  struct Case {
    const char* what;
    Machine machine;
    Painting expected;
  };
  const Case cases[] = {
      {"no render node (a virtual display)", {}, Painting::Processor},
      {"a render node with its GL driver", {{gpu}, {{gpu, "i915"}}, {}}, Painting::EngineDefault},
      {"a render node whose driver is unknown", {{gpu}, {}, {}}, Painting::EngineDefault},
      {"GL forced into software",
       {{gpu}, {{gpu, "amdgpu"}}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}},
       Painting::Processor},
      {"LIBGL_ALWAYS_SOFTWARE=0 is no request",
       {{gpu}, {}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}},
       Painting::EngineDefault},
      {"the software gallium renderer",
       {{gpu}, {}, {{"GALLIUM_DRIVER", "llvmpipe"}}},
       Painting::Processor},
      {"a hardware gallium driver",
       {{gpu}, {}, {{"GALLIUM_DRIVER", "radeonsi"}}},
       Painting::EngineDefault},
      {"only a node without GL", {{gpu}, {{gpu, "vgem"}}, {}}, Painting::Processor},
      {"a node without GL beside a GPU",
       {{gpu, second}, {{gpu, "vgem"}, {second, "nouveau"}}, {}},
       Painting::EngineDefault},
      {"override cpu on a GPU",
       {{gpu}, {{gpu, "i915"}}, {{"KESTRUN_PAINTING", "cpu"}}},
       Painting::Processor},
      {"override gpu without a node",
       {{}, {}, {{"KESTRUN_PAINTING", "gpu"}}},
       Painting::EngineDefault},
      {"override gpu over a software renderer",
       {{gpu}, {}, {{"KESTRUN_PAINTING", "gpu"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}},
       Painting::EngineDefault},
      {"an unknown override leaves the choice to the machine",
       {{}, {}, {{"KESTRUN_PAINTING", "fast"}}},
       Painting::Processor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_painting(probe_painting(probes_of(c.machine))), c.expected) << c.what;
  }
}
