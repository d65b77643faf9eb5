// Client Initial packets with fresh connection ids, made from one real
// client's first datagram: the packet is opened with the keys its original
// destination id gives (QUIC v1, RFC 9001 section 5) and sealed again under
// a new one, so every copy carries the same valid ClientHello as a new
// connection. For the handshake flood and admission tests and the benchmark.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_test {

class InitialForge {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The datagram must hold a client Initial of QUIC v1 first; nullopt if it
  // does not or cannot be opened.
  static std::optional<InitialForge> from(const Bytes& datagram) {
    InitialForge f;
    f.packet_ = datagram;
    auto& p = f.packet_;
    if (p.size() < 7 || (p[0] & 0xf0) != 0xc0) return std::nullopt;
    std::size_t at = 5;
    f.dcid_at_ = at + 1;
    f.dcid_len_ = p[at];
    at += 1 + f.dcid_len_;
    if (at >= p.size()) return std::nullopt;
    at += 1 + p[at];  // the source id
    f.token_at_ = at;
    auto token_len = varint(p, at);
    if (!token_len || at + *token_len > p.size()) return std::nullopt;
    f.token_.assign(p.begin() + static_cast<std::ptrdiff_t>(at),
                    p.begin() + static_cast<std::ptrdiff_t>(at + *token_len));
    at += *token_len;
    const std::size_t length_at = at;
    auto length = varint(p, at);
    if (!length || at + *length > p.size() || *length < 20) return std::nullopt;
    f.length_width_ = at - length_at;
    f.pn_at_ = at;
    f.end_ = at + *length;
    Keys keys = derive(Bytes(p.begin() + f.dcid_at_, p.begin() + f.dcid_at_ + f.dcid_len_));
    auto mask = hp_mask(keys, p.data() + f.pn_at_ + 4);
    p[0] ^= mask[0] & 0x0f;
    f.pn_len_ = (p[0] & 0x03) + 1;
    for (std::size_t i = 0; i < f.pn_len_; ++i) p[f.pn_at_ + i] ^= mask[1 + i];
    const std::size_t header = f.pn_at_ + f.pn_len_;
    Bytes plain(f.end_ - header - 16);
    if (!aead(false, keys, f.nonce(keys), p.data(), header, p.data() + header, f.end_ - header,
              plain.data()))
      return std::nullopt;
    f.plain_ = std::move(plain);
    return f;
  }

  // The same Initial under a new random destination id: a new connection
  // to the server. (The source id stays: the ClientHello names it in its
  // transport parameters.)
  Bytes with_new_id() const {
    Bytes dcid(dcid_len_);
    RAND_bytes(dcid.data(), static_cast<int>(dcid.size()));
    return with(dcid, token_);
  }

  // The same Initial to destination id `dcid` carrying `token`: what a
  // client sends after a Retry (the Retry's source id and token), or a forged
  // token.
  Bytes with(const Bytes& dcid, const Bytes& token) const {
    const auto& p = packet_;
    Bytes out(p.begin(), p.begin() + 5);  // first byte (unprotected) and version
    out.push_back(static_cast<std::uint8_t>(dcid.size()));
    out.insert(out.end(), dcid.begin(), dcid.end());
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(dcid_at_ + dcid_len_),
               p.begin() + static_cast<std::ptrdiff_t>(token_at_));  // the source id
    put_varint(out, token.size());
    out.insert(out.end(), token.begin(), token.end());
    // Packet number and sealed payload, as before, in a field as wide as
    // before: a client's datagram must keep its 1200 bytes.
    put_varint(out, end_ - pn_at_, length_width_);
    const std::size_t pn_at = out.size();
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(pn_at_),
               p.begin() + static_cast<std::ptrdiff_t>(pn_at_ + pn_len_));
    const std::size_t header = out.size();
    out.resize(header + plain_.size() + 16);
    Keys keys = derive(dcid);
    auto nonce = keys.iv;
    for (std::size_t i = 0; i < pn_len_; ++i) nonce[12 - pn_len_ + i] ^= out[pn_at + i];
    aead(true, keys, nonce, out.data(), header, plain_.data(), plain_.size(), out.data() + header);
    auto mask = hp_mask(keys, out.data() + pn_at + 4);
    out[0] ^= mask[0] & 0x0f;
    for (std::size_t i = 0; i < pn_len_; ++i) out[pn_at + i] ^= mask[1 + i];
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(end_), p.end());
    return out;
  }

 private:
  struct Keys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};
  };

  static std::optional<std::size_t> varint(const Bytes& p, std::size_t& at) {
    if (at >= p.size()) return std::nullopt;
    std::size_t n = std::size_t{1} << (p[at] >> 6);
    if (at + n > p.size()) return std::nullopt;
    std::uint64_t v = p[at] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[at + i];
    at += n;
    return static_cast<std::size_t>(v);
  }

  // In `width` bytes, or the fewest (values below 2^30).
  static void put_varint(Bytes& out, std::size_t v, std::size_t width = 0) {
    if (width == 0) width = v < 64 ? 1 : v < 16384 ? 2 : 4;
    if (width == 1) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (width == 2) {
      out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 24)));
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }

  static std::array<std::uint8_t, 32> hmac(const std::uint8_t* key, std::size_t key_len,
                                           const std::uint8_t* data, std::size_t len) {
    std::array<std::uint8_t, 32> out{};
    unsigned out_len = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, len, out.data(), &out_len);
    return out;
  }

  // HKDF-Expand-Label with an empty context, for outputs of one hash block.
  static std::array<std::uint8_t, 32> expand_label(const std::array<std::uint8_t, 32>& secret,
                                                   const std::string& label, std::size_t len) {
    const std::string full = "tls13 " + label;
    Bytes info{0, static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0);  // empty context
    info.push_back(1);  // the first block's counter
    return hmac(secret.data(), secret.size(), info.data(), info.size());
  }

  static Keys derive(const Bytes& dcid) {
    static constexpr std::uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                            0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                            0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    auto initial = hmac(salt, sizeof salt, dcid.data(), dcid.size());
    auto client = expand_label(initial, "client in", 32);
    Keys k;
    auto key = expand_label(client, "quic key", 16);
    auto iv = expand_label(client, "quic iv", 12);
    auto hp = expand_label(client, "quic hp", 16);
    std::memcpy(k.key.data(), key.data(), k.key.size());
    std::memcpy(k.iv.data(), iv.data(), k.iv.size());
    std::memcpy(k.hp.data(), hp.data(), k.hp.size());
    return k;
  }

  static std::array<std::uint8_t, 16> hp_mask(const Keys& k, const std::uint8_t* sample) {
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, sample, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  std::array<std::uint8_t, 12> nonce(const Keys& k) const {
    auto n = k.iv;
    for (std::size_t i = 0; i < pn_len_; ++i) n[12 - pn_len_ + i] ^= packet_[pn_at_ + i];
    return n;
  }

  // AES-128-GCM; `in` of a seal is the plain text, of an open the sealed
  // text with its 16-byte tag at the end.
  static bool aead(bool seal, const Keys& k, const std::array<std::uint8_t, 12>& nonce,
                   const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* in,
                   std::size_t in_len, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data(),
                                seal ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) == 1;
    const std::size_t body = seal ? in_len : in_len - 16;
    ok = ok && EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(body)) == 1;
    if (!seal)
      ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                     const_cast<std::uint8_t*>(in + body)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out + body, &n) == 1;
    if (seal) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + body) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  Bytes packet_;  // header unprotected, payload still sealed
  Bytes plain_;
  Bytes token_;
  std::size_t dcid_at_ = 0, dcid_len_ = 0;
  std::size_t token_at_ = 0;      // the token's length field
  std::size_t length_width_ = 0;  // bytes of the packet's length field
  std::size_t pn_at_ = 0, pn_len_ = 0, end_ = 0;
};

}  // namespace kestrun_test
