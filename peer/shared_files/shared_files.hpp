// The store of files the agent shares with paired phones: content files under
// <config_dir>/shared/blobs/<sha256>/<name> and an append-only index of JSON
// lines that the agent writes and we only read, plus removal records we
// append. Reading, lookup for downloads, the interface's commands and the
// start-up prune all live here.
//
// The only lock is the index cache's own mutex; the index and content files
// are never locked (the agent appends to the index at any time).
#pragma once

#include "peer/shared_files/commands.hpp"
#include "peer/shared_files/index.hpp"
#include "peer/shared_files/lookup.hpp"
#include "peer/shared_files/maintenance.hpp"
