// RPC mode: the ready frame, the test switches that shape the output, then
// one request a line until the input ends.
#pragma once

#include "options.hpp"

namespace standin {

int run_rpc(Options options);

}  // namespace standin
