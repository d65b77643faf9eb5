// The parts of pairing both sides must agree on: the code, the key
// derivation, the pairing URI, the proof, the check code and the name rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/formats/keys.hpp"

namespace kestrun::pairing {

using formats::decode_hex;

// 12 characters of CODE_ALPHABET from the secure generator.
std::string random_code();
// "ABCD-EFGH-JKMN" for display.
std::string group_code(std::string_view code);

// Secret of the temporary pairing endpoint (an Ed25519 seed) and the proof
// HMAC key. Both are wiped when the object goes away.
struct PairingKeys {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> proof_key{};
  PairingKeys() = default;
  PairingKeys(const PairingKeys&) = default;
  PairingKeys& operator=(const PairingKeys&) = default;
  ~PairingKeys();
};

// Argon2id (v1.3, 32 MiB, 2 passes, 1 lane, 64 bytes) of the 12 code
// characters with PAIR_SALT. Slow by design: run it off the async runtime.
PairingKeys derive_pairing_keys(std::string_view code);

// RFC 3986 percent encoding of the UTF-8 bytes; unreserved bytes stay.
std::string percent_encode(std::string_view text);

struct PlainForm {};
struct ConfiguredRelayForm {
  std::string relay_url;
  std::string relay_token;
};
struct OwnRelayForm {
  std::string mode;  // "auto" or "lan"
  std::string host_key_hex;
  std::vector<std::string> relay_urls;
  std::string pairing_token;
};
using UriForm = std::variant<PlainForm, ConfiguredRelayForm, OwnRelayForm>;

// "kestrun://pair/<code>" and the form's query.
std::string pairing_uri(std::string_view code, const UriForm& form);

// HMAC-SHA-256(proof key, binding || phone key).
std::array<std::uint8_t, 32> compute_proof(std::span<const std::uint8_t, 32> proof_key,
                                           std::span<const std::uint8_t, 32> binding,
                                           std::span<const std::uint8_t, 32> phone_key);
// True only for exactly 32 bytes equal to the proof, compared in constant time.
bool verify_pairing_proof(std::span<const std::uint8_t, 32> proof_key,
                          std::span<const std::uint8_t, 32> binding,
                          std::span<const std::uint8_t, 32> phone_key,
                          std::span<const std::uint8_t> proof);

// Four decimal digits from SHA-256(CHECK_LABEL || binding || phone key).
std::string check_code(std::span<const std::uint8_t, 32> binding,
                       std::span<const std::uint8_t, 32> phone_key);

// At most 40 characters that are not controls, trimmed; "Celular" if empty.
std::string clean_name(std::string_view text);

}  // namespace kestrun::pairing
