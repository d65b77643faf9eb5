#!/usr/bin/env bash
# The include rule's check must refuse each planted wrong include below and
# accept a small tree that keeps to the rule.
set -euo pipefail
check=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree that keeps to the rule, with its own table of rooms.
plant_clean() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{cmake,core/files,src/agent,src/stats,src/sessions,src/commands,src/desktop,shell/bridge,shell/gtk,peer/endpoint/internal,peer/host/internal,programs/phone}
  cd "$work/tree"
  cat >cmake/rooms.txt <<'TABLE'
# folder        may use
core
shell/bridge
shell/gtk       bridge
peer/endpoint   # the endpoint uses core alone
peer/host       endpoint
src/agent       bridge
src/sessions
src/stats       sessions
src/commands    bridge host agent sessions stats
src/desktop     bridge gtk host agent sessions stats commands
TABLE
  printf '#include "core/result.hpp"\n' >core/files/atomic_write.hpp
  printf '#pragma once\n' >core/result.hpp
  printf '#include "core/result.hpp"\n#include "shell/bridge/bridge.hpp"\n' >src/agent/processes.hpp
  printf '#include "src/sessions/sessions.hpp"\n' >src/stats/trace.cpp
  printf '#include "src/agent/processes.hpp"\n#include "peer/host/host.hpp"\n' >src/commands/agent_commands.cpp
  printf '#include <gtk/gtk.h>\n#include "shell/gtk/app.hpp"\n#include "src/agent/processes.hpp"\n' >src/desktop/startup.cpp
  printf '#include "core/result.hpp"\n' >shell/bridge/bridge.hpp
  printf '#include <webkit2/webkit2.h>\n#include "shell/bridge/bridge.hpp"\n' >shell/gtk/app.cpp
  printf '#include "core/result.hpp"\n#include "peer/endpoint/keys.hpp"\n' >peer/host/host.hpp
  printf '#pragma once\n#include "peer/endpoint/internal/state.hpp"\n' >peer/endpoint/keys.hpp
  printf '#pragma once\n' >peer/endpoint/internal/state.hpp
  printf '#pragma once\n' >peer/host/internal/state.hpp
  printf '#pragma once\n' >src/sessions/sessions.hpp
}

plant_clean
"$check" "$work/tree" || { echo "FAIL: the clean tree was refused"; exit 1; }

# Each case: a file and the line planted in it.
cases=(
  'core/files/atomic_write.hpp|#include "src/agent/processes.hpp"'
  'core/result.hpp|#include "shell/bridge/bridge.hpp"'
  'shell/bridge/bridge.hpp|#include "src/agent/processes.hpp"'
  'peer/host/host.hpp|#include "src/stats/trace.hpp"'
  'peer/host/host.hpp|#include "shell/bridge/bridge.hpp"'
  'peer/endpoint/keys.hpp|#include "peer/host/host.hpp"'
  'src/agent/processes.hpp|#include "src/stats/trace.hpp"'
  'src/agent/processes.hpp|#include "src/commands/modules.hpp"'
  'src/agent/processes.hpp|#include "shell/gtk/app.hpp"'
  'src/agent/processes.hpp|#include "src/desktop/startup.hpp"'
  'src/sessions/sessions.hpp|#include "src/stats/trace.hpp"'
  'src/stats/trace.cpp|#include "peer/endpoint/keys.hpp"'
  'src/commands/agent_commands.cpp|#include "src/desktop/startup.hpp"'
  'shell/gtk/app.cpp|#include "src/agent/processes.hpp"'
  'src/agent/processes.hpp|#include <gtk/gtk.h>'
  'core/result.hpp|#include <webkit2/webkit2.h>'
  'src/commands/agent_commands.cpp|#  include <gdk/gdk.h>'
  'src/agent/processes.hpp|#include "tests/unit/support/test_env.hpp"'
  'src/flat_module.cpp|#include "core/result.hpp"'
  'peer/loose.cpp|#include "core/result.hpp"'
  'peer/host/host.hpp|#include "peer/endpoint/internal/state.hpp"'
  'src/commands/agent_commands.cpp|#include "peer/endpoint/internal/state.hpp"'
)
failed=0
for c in "${cases[@]}"; do
  plant_clean
  file=${c%%|*}
  line=${c#*|}
  printf '%s\n' "$line" >>"$file"
  if "$check" "$work/tree" 2>"$work/err"; then
    echo "FAIL: accepted $file: $line"
    failed=1
  elif ! grep -q "^$file" "$work/err"; then
    echo "FAIL: refused, but did not name $file: $(cat "$work/err")"
    failed=1
  fi
done

# Two folders of one name.
plant_clean
mkdir -p programs/core
if "$check" "$work/tree" 2>"$work/err" || ! grep -q "programs/core" "$work/err"; then
  echo "FAIL: two folders named core: $(cat "$work/err")"
  failed=1
fi
exit $failed
