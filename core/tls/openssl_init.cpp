/*
 * A function-local static makes concurrent first callers wait for one initialisation.
 */
#include "core/tls/openssl_init.hpp"

#include <openssl/ssl.h>

namespace kestrun::tls {

void init_openssl() {
  [[maybe_unused]] static const bool done = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace kestrun::tls
