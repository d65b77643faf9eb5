#!/usr/bin/env bash
# The include rule's check must refuse each planted wrong include below and
# accept a small tree that keeps to the rule.
set -euo pipefail
check=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree that keeps to the rule.
plant_clean() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/{src/core/files,src/agent,src/stats,src/commands,src/desktop,shell/core,shell/gtk,remote}
  cd "$work/tree"
  printf '#include "src/core/result.hpp"\n' >src/core/files/atomic_write.hpp
  printf '#pragma once\n' >src/core/result.hpp
  printf '#include "src/core/result.hpp"\n#include "shell/core/bridge.hpp"\n' >src/agent/processes.hpp
  printf '#include "src/sessions/sessions.hpp"\n' >src/stats/trace.cpp
  printf '#include "src/agent/processes.hpp"\n#include "remote/proto.hpp"\n' >src/commands/agent_commands.cpp
  printf '#include <gtk/gtk.h>\n#include "shell/gtk/app.hpp"\n#include "src/agent/processes.hpp"\n' >src/desktop/startup.cpp
  printf '#include "src/core/result.hpp"\n' >shell/core/bridge.hpp
  printf '#include <webkit2/webkit2.h>\n#include "shell/core/bridge.hpp"\n' >shell/gtk/app.cpp
  printf '#include "src/core/result.hpp"\n#include "remote/keys.hpp"\n' >remote/proto.hpp
  mkdir -p src/sessions && printf '#pragma once\n' >src/sessions/sessions.hpp
}

plant_clean
"$check" "$work/tree" || { echo "FAIL: the clean tree was refused"; exit 1; }

# Each case: a file and the line planted in it.
cases=(
  'src/core/files/atomic_write.hpp|#include "src/agent/processes.hpp"'
  'src/core/result.hpp|#include "shell/core/bridge.hpp"'
  'shell/core/bridge.hpp|#include "src/agent/processes.hpp"'
  'remote/proto.hpp|#include "src/stats/trace.hpp"'
  'remote/proto.hpp|#include "shell/core/bridge.hpp"'
  'src/agent/processes.hpp|#include "src/stats/trace.hpp"'
  'src/agent/processes.hpp|#include "src/commands/modules.hpp"'
  'src/agent/processes.hpp|#include "shell/gtk/app.hpp"'
  'src/agent/processes.hpp|#include "src/desktop/startup.hpp"'
  'src/sessions/sessions.hpp|#include "src/stats/trace.hpp"'
  'src/commands/agent_commands.cpp|#include "src/desktop/startup.hpp"'
  'shell/gtk/app.cpp|#include "src/agent/processes.hpp"'
  'src/agent/processes.hpp|#include <gtk/gtk.h>'
  'src/core/result.hpp|#include <webkit2/webkit2.h>'
  'src/commands/agent_commands.cpp|#  include <gdk/gdk.h>'
  'src/agent/processes.hpp|#include "tests/unit/support/test_env.hpp"'
  'src/flat_module.cpp|#include "src/core/result.hpp"'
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
exit $failed
