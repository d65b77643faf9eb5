// TLS for the endpoint: its identity as credentials with a raw public key,
// the session of each connection, and the check of the peer's key.
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "peer/endpoint/internal/state.hpp"

namespace kestrun::endpoint::detail {

namespace {

// The peer's raw public key: Ed25519 only. A client accepts exactly the key
// it dialled; a server records the key the client proved, and nothing else.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionState*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->failure = "the peer did not present a raw public key";
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (!peers || count != 1) {
    c->failure = "the peer did not present a key";
    return -1;
  }
  // An Ed25519 key has exactly one DER form (RFC 8410: the algorithm
  // without parameters, then the 32 key bytes), so the key is read by
  // matching that form; anything else is refused.
  static constexpr std::array<std::uint8_t, 12> ED25519_SPKI_PREFIX{
      0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const gnutls_datum_t& der = peers[0];
  if (der.size != ED25519_SPKI_PREFIX.size() + 32 ||
      !std::equal(ED25519_SPKI_PREFIX.begin(), ED25519_SPKI_PREFIX.end(), der.data)) {
    c->failure = "the peer's key is not an Ed25519 key";
    return -1;
  }
  Key key{};
  std::memcpy(key.data(), der.data + ED25519_SPKI_PREFIX.size(), key.size());
  if (c->expected_key && *c->expected_key != key) {
    c->failure = "the peer's key is not the one dialled";
    return -1;
  }
  c->peer_key = key;
  return 0;
}

// TLS signs with the identity through these callbacks, so GnuTLS holds no
// copy of the secret key. The key lives in memory of its own (guard pages,
// kept out of swap where the system allows it, wiped when freed), allocated
// when the credentials are built and freed with them.
int sign_with_identity(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* key, unsigned,
                       const gnutls_datum_t* data, gnutls_datum_t* signature) {
  if (algorithm != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  auto* out = static_cast<unsigned char*>(gnutls_malloc(crypto_sign_BYTES));
  if (!out) return GNUTLS_E_MEMORY_ERROR;
  crypto_sign_detached(out, nullptr, data->data, data->size, static_cast<unsigned char*>(key));
  signature->data = out;
  signature->size = crypto_sign_BYTES;
  return 0;
}

int describe_identity(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

void free_identity(gnutls_privkey_t, void* key) {
  sodium_free(key);
}

}  // namespace

// Loads the identity into TLS credentials as a raw public key.
Result<gnutls_certificate_credentials_t, std::string> make_credentials(const SecretKey& secret) {
  Key pub{};
  auto* signing_key = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  if (!signing_key) return kestrun::fail(std::string("no memory for the signing key"));
  crypto_sign_seed_keypair(pub.data(), signing_key, secret.seed.data());
  sodium_mprotect_readonly(signing_key);
  gnutls_datum_t x{pub.data(), 32};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_privkey_t privkey = nullptr;
  gnutls_pcert_st pcert{};
  bool pcert_made = false;
  std::string error;
  auto check = [&](int rv) {
    if (rv != 0 && error.empty()) error = gnutls_text(rv);
    return rv == 0;
  };
  bool ok = check(gnutls_certificate_allocate_credentials(&cred)) &&
            check(gnutls_pubkey_init(&pubkey)) &&
            check(gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) &&
            check(gnutls_pcert_import_rawpk(&pcert, pubkey, 0));
  if (ok) {
    pcert_made = true;  // the certificate owns the public key now
    pubkey = nullptr;
  }
  ok = ok && check(gnutls_privkey_init(&privkey));
  if (ok) {
    ok = check(gnutls_privkey_import_ext4(privkey, signing_key, sign_with_identity, nullptr,
                                          nullptr, free_identity, describe_identity,
                                          GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE));
    if (ok) signing_key = nullptr;  // freed with the private key from now on
  }
  // The credentials take the certificate and the key, and check that the
  // key signs for the certificate's public key.
  ok = ok && check(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey));
  if (!ok) {
    if (privkey) gnutls_privkey_deinit(privkey);
    if (pcert_made) gnutls_pcert_deinit(&pcert);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    if (signing_key) sodium_free(signing_key);
    if (cred) gnutls_certificate_free_credentials(cred);
    return kestrun::fail(error);
  }
  gnutls_certificate_set_verify_function(cred, verify_peer_cb);
  return cred;
}

Result<void, std::string> EndpointState::setup_tls(ConnectionState& c,
                                                   const std::string* client_protocol) {
  // A client offers a key share for X25519 only (P-256 stays listed, for a
  // server that asks for it): each share costs a key generation. Sessions
  // are never resumed, so neither side offers or issues tickets: a server
  // would pay a key derivation, an encryption and bytes on the wire for each.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                   GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&c.tls, flags); rv != 0) return kestrun::fail(gnutls_text(rv));
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return kestrun::fail(std::string("TLS setup failed"));
  if (rv = gnutls_priority_set(c.tls, priority); rv != 0) return kestrun::fail(gnutls_text(rv));
  if (rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0)
    return kestrun::fail(gnutls_text(rv));
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> alpn;
  auto add = [&](const std::string& p) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  };
  if (client_protocol)
    add(*client_protocol);
  else
    for (auto& p : protocols) add(p);
  if (rv = gnutls_alpn_set_protocols(c.tls, alpn.data(), static_cast<unsigned>(alpn.size()),
                                     GNUTLS_ALPN_MANDATORY);
      rv != 0)
    return kestrun::fail(gnutls_text(rv));
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace kestrun::endpoint::detail
