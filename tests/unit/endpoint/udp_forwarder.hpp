// A datagram forwarder between one client and a server on loopback, for
// tests that need to see, drop or hold back what crosses the wire: the
// impaired path with no impairment of its own.
#pragma once

#include "peer/endpoint/endpoint.hpp"
#include "support/impaired_path.hpp"

namespace kestrun_test {

using UdpForwarder = ImpairedPath;

}  // namespace kestrun_test
