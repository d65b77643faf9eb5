// Values a phone must share byte for byte with the desktop. Changing any of
// them breaks pairing with every phone build that has the old value, so they
// live in one place; docs/remote-protocol.md repeats them for phone authors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::formats {

// Largest frame body, in bytes (32 MiB); a body of exactly this size is allowed.
inline constexpr std::uint32_t MAX_FRAME = 33'554'432;
// Limit for the one request and the one reply header of a file stream.
inline constexpr std::uint32_t MAX_STREAM_HEADER = 4'096;
// Arrays and objects in a frame may nest this deep, the outer object included.
inline constexpr int MAX_JSON_DEPTH = 127;

// QUIC protocol ids (ALPN).
inline constexpr std::string_view REMOTE_ALPN = "kestrun/remote/1";
inline constexpr std::string_view PAIR_ALPN = "kestrun/pair/1";

// Argon2id salt for the pairing-code derivation.
inline constexpr std::string_view PAIR_SALT = "kestrun-pair-1";
// TLS exporter label of the pairing channel binding (empty context, 32 bytes).
inline constexpr std::string_view EXPORT_LABEL = "EXPORTER-kestrun-pair-1";
// First input of the check-code hash.
inline constexpr std::string_view CHECK_LABEL = "kestrun-pair-check-1";
static_assert(PAIR_SALT.size() == 14);
static_assert(EXPORT_LABEL.size() == 23);
static_assert(CHECK_LABEL.size() == 20);

// Pairing code: 12 characters, each the alphabet entry at the low 5 bits of
// one random byte. No I, L, O or U, so a code read aloud is unambiguous.
inline constexpr std::string_view CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t CODE_LEN = 12;
static_assert(CODE_ALPHABET.size() == 32);

// Argon2id parameters of the pairing-key derivation.
inline constexpr std::uint32_t PAIR_ARGON2_MEMORY_KIB = 32'768;
inline constexpr std::uint32_t PAIR_ARGON2_PASSES = 2;
inline constexpr std::uint32_t PAIR_ARGON2_LANES = 1;

// Pairing limits, in seconds (attempts: connections per pairing).
inline constexpr int PAIRING_WINDOW_S = 180;
inline constexpr int PAIRING_ATTEMPTS = 5;
inline constexpr int PAIRING_STEP_LIMIT_S = 15;
inline constexpr int PAIRING_CLOSE_WAIT_S = 5;

// Application close codes and their reason texts.
inline constexpr std::uint64_t CLOSE_UNPAIRED = 403;   // "unpaired"; also a failed pairing: "no"
inline constexpr std::uint64_t CLOSE_NO_STREAM = 400;  // "no stream"
inline constexpr std::uint64_t CLOSE_REVOKED = 410;    // "revoked"
inline constexpr std::uint64_t CLOSE_TOO_FAR_BEHIND = 429;  // "too far behind"
inline constexpr std::uint64_t CLOSE_BYE = 0;               // "bye" or "shutdown"
inline constexpr std::uint64_t CLOSE_MOVED = 308;  // sent by a phone that follows new settings

}  // namespace kestrun::formats
