// OpenSSL's one initialisation for the process, made by whichever of its
// users (the downloader's libcurl, the relay's TLS links) comes first.
#pragma once

namespace kestrun::tls {

// Initialises OpenSSL once, so that it never frees its tables from an exit
// handler: runtime threads may still be in a TLS handshake while the process
// ends (a link stops at its next step, not at once), and the process's
// memory goes back to the system anyway. Every user calls this before its
// first OpenSSL or libcurl call: the first initialisation decides. Not at
// start-up: a program that never opens a TLS connection never loads
// OpenSSL's configuration, providers and error texts. Thread-safe.
void init_openssl();

}  // namespace kestrun::tls
