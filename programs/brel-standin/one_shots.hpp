// The one-shot runs: --version and usage. Both honour BREL_STANDIN_SLEEP_MS,
// BREL_STANDIN_STDERR_TEXT and BREL_STANDIN_EXIT_CODE.
#pragma once

namespace standin {

// The version line, or BREL_STANDIN_VERSION exactly (set empty: nothing).
int run_version();

// Sessions, messages and output tokens of the agent's session files, as text
// or as JSON.
int run_usage(bool as_json);

}  // namespace standin
