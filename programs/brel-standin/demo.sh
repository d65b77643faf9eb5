#!/usr/bin/env bash
# A whole conversation turn, headless: kestrun-invoke --stdio starts the
# stand-in agent with brel_spawn, sends a prompt that asks for a command,
# approves the "Allow tool: bash" dialog, and stops the agent. Every channel
# message (EngineEvent) and every command answer is printed as a JSON line.
#
#   programs/brel-standin/demo.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project"
printf 'Notas do projeto de exemplo.\n' >"$work/project/notes.txt"

send() { printf '%s\n' "$1"; sleep "${2:-0.3}"; }
{
  send '{"id":1,"cmd":"brel_spawn","args":{"procId":"demo","cwd":"'"$work/project"'","onEvent":{"__kestrunChannel":1}}}'
  send '{"id":2,"cmd":"brel_write","args":{"procId":"demo","line":"{\"id\":\"negotiate_protocol-1\",\"type\":\"negotiate_protocol\",\"protocolVersion\":2}"}}'
  send '{"id":3,"cmd":"brel_write","args":{"procId":"demo","line":"{\"id\":\"prompt-2\",\"type\":\"prompt\",\"message\":\"Leia as notas e rode `git status` no bash\"}"}}' 1
  # The confirm dialog of the stand-in's first tool approval is "ui-2".
  send '{"id":4,"cmd":"brel_write","args":{"procId":"demo","line":"{\"type\":\"extension_ui_response\",\"id\":\"ui-2\",\"confirmed\":true}"}}' 1
  send '{"id":5,"cmd":"brel_write","args":{"procId":"demo","line":"{\"id\":\"get_session_stats-3\",\"type\":\"get_session_stats\"}"}}'
  send '{"id":6,"cmd":"brel_kill","args":{"procId":"demo"}}' 0.5
} | KESTRUN_CONFIG_DIR="$work/config" KESTRUN_BREL_PATH="$build/programs/brel-standin/brel" \
  BREL_STANDIN_DELAY_MS="${BREL_STANDIN_DELAY_MS:-20}" \
  "$build/programs/kestrun-invoke/kestrun-invoke" --stdio
echo "--- session file:" >&2
cat "$work"/config/agent/sessions/*/*.jsonl >&2
