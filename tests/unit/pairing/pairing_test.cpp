/*
 * Pins the pairing functions to fixed answers: a drawn code is stretched into two keys, one of
 * them signs a proof over the connection's binding and the phone's key, and a short check code is
 * hashed from the same two values. The URI, device name and key text rules are checked by tables
 * of inputs and results. The tests share no state and run in any order; filled() gives them
 * recognisable keys. A changed expected value here means that peers on the old and new rules no
 * longer agree.
 */
#include "peer/pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <set>

#include "peer/formats/constants.hpp"
#include "peer/formats/keys.hpp"

using namespace kestrun::formats;
using namespace kestrun::pairing;

namespace {
// Byte i is first + i * step, cut to eight bits. filled(32) runs from 32 to 63, and a step of 0
// repeats one byte, so filled(7, 0) is 32 sevens.
Key filled(std::uint8_t first, std::uint8_t step = 1) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i * step);
  return k;
}
}  // namespace

TEST(PairingCode, DrawsTwelveAlphabetCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string code = random_code();
    ASSERT_EQ(code.size(), 12u);
    EXPECT_EQ(code.find_first_not_of(CODE_ALPHABET), std::string::npos) << code;
    // A repeated code would leave the set smaller than the number of draws, which the size check
    // after the loop catches.
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(group_code("ABCDEFGHJKMN"), "ABCD-EFGH-JKMN");
}

TEST(PairingKeys, Argon2idSplitMatchesKnownAnswer) {
  // Reference: the argon2 command-line tool, id variant, t=2, m=2^15 KiB, p=1,
  // 64 bytes, salt "kestrun-pair-1".
  PairingKeys k = derive_pairing_keys("ABCDEFGHJKMN");
  // The two keys of 32 bytes together use up the 64 bytes of output, so neither can be worked out
  // from the other by a shared part.
  EXPECT_EQ(to_hex(k.secret), "70fb6bcbdfa62fa6ba3277bb25d5e5e68af2f9475b484d242a898c4dd2b05505");
  EXPECT_EQ(to_hex(k.proof_key),
            "72caca529106316a2cfadbcf2c4ed61421450e961221944aded890b680be92a8");
  // One character apart: unrelated keys; the grouped text is not the code.
  PairingKeys other = derive_pairing_keys("ABCDEFGHJKMP");
  EXPECT_EQ(to_hex(other.secret),
            "29234e31776a56397c9a3eafbfaca48c65f99ff57033b78aa8c286acae08cc0f");
  // Hyphens are hashed like any other character. A code shown in groups must lose them before it
  // comes here, or both sides derive different keys.
  EXPECT_NE(to_hex(derive_pairing_keys(group_code("ABCDEFGHJKMN")).secret), to_hex(k.secret));
}

TEST(PairingProof, VerifiesOnlyTheExactHmac) {
  // Three different patterns, so that mixing up the arguments would change the result.
  const Key proof_key = filled(7, 0);
  const Key binding = filled(0);
  const Key phone = filled(32);
  // HMAC-SHA-256 reference value computed independently.
  auto good = decode_hex("7f76ac3ce54f11984311bd517749f8d2387a528bbd23fe425021cd95b9bd4470");
  ASSERT_TRUE(good);
  EXPECT_EQ(to_hex(compute_proof(proof_key, binding, phone)),
            "7f76ac3ce54f11984311bd517749f8d2387a528bbd23fe425021cd95b9bd4470");
  EXPECT_TRUE(verify_pairing_proof(proof_key, binding, phone, *good));

  // One bit in the last byte catches a compare that stops early. The 31-byte proof catches one
  // that trusts the given length, the 33-byte proof one that looks at the first 32 bytes alone.
  auto flipped = *good;
  flipped[31] ^= 1;
  EXPECT_FALSE(verify_pairing_proof(proof_key, binding, phone, flipped));
  auto shorter = std::vector<std::uint8_t>(good->begin(), good->end() - 1);
  EXPECT_FALSE(verify_pairing_proof(proof_key, binding, phone, shorter));
  auto longer = *good;
  longer.push_back(0);
  EXPECT_FALSE(verify_pairing_proof(proof_key, binding, phone, longer));
  // Bound to the phone key and the connection.
  EXPECT_FALSE(verify_pairing_proof(proof_key, binding, filled(33), *good));
  EXPECT_FALSE(verify_pairing_proof(proof_key, filled(1), phone, *good));
}

TEST(PairingCheckCode, FourDigitsWithLeadingZeros) {
  // Expected values from SHA-256("kestrun-pair-check-1" || binding || phone).
  const Key phone = filled(32);
  struct Case {
    std::uint16_t binding_prefix;  // first two bytes of an otherwise zero binding
    const char* code;
  };
  for (Case c : {Case{0, "3836"}, Case{8, "0126"}, Case{107, "0076"}, Case{2190, "0001"}}) {
    Key binding{};
    // Low byte first: 2190 is 0x088E, so the binding starts 8E 08. The answer is text, which keeps
    // the zeros of "0001".
    binding[0] = static_cast<std::uint8_t>(c.binding_prefix & 255);
    binding[1] = static_cast<std::uint8_t>(c.binding_prefix >> 8);
    EXPECT_EQ(check_code(binding, phone), c.code) << c.binding_prefix;
  }
}

TEST(PairingUri, ThreeForms) {
  EXPECT_EQ(pairing_uri("ABCDEFGHJKMN", PlainForm{}), "kestrun://pair/ABCDEFGHJKMN");
  EXPECT_EQ(pairing_uri("ABCDEFGHJKMN", ConfiguredRelayForm{"https://r.example/x?a=b", "AbC"}),
            "kestrun://pair/ABCDEFGHJKMN?relay=https%3A%2F%2Fr.example%2Fx%3Fa%3Db&token=AbC");
  // Each relay address gets its own r, followed by the same token as pt. With no addresses, as in
  // the next check, the token is left out too.
  EXPECT_EQ(pairing_uri(
                "ABCDEFGHJKMN",
                OwnRelayForm{"auto", "00ff", {"http://192.168.0.2:7000/", "https://t.x/"}, "tok"}),
            "kestrun://pair/ABCDEFGHJKMN?mode=auto&host=00ff"
            "&r=http%3A%2F%2F192.168.0.2%3A7000%2F&pt=tok&r=https%3A%2F%2Ft.x%2F&pt=tok");
  EXPECT_EQ(pairing_uri("ABCDEFGHJKMN", OwnRelayForm{"lan", "ab", {}, "tok"}),
            "kestrun://pair/ABCDEFGHJKMN?mode=lan&host=ab");
  // Escaping works on UTF-8 bytes, so é becomes two escapes. Letters, digits and - . _ ~ stay as
  // they are.
  EXPECT_EQ(percent_encode("aZ09-._~ /é%"), "aZ09-._~%20%2F%C3%A9%25");
}

TEST(PairingName, CleanNameRule) {
  struct Case {
    std::string in, out;
  };
  // Controls are dropped first, then the name is cut to 40 characters, then trimmed, and an empty
  // result becomes "Celular". The limit counts characters, not bytes: the last row has 40
  // characters in 41 bytes and passes whole.
  const Case cases[] = {
      {"", "Celular"},
      {" \t \n", "Celular"},
      {"  Pixel 7  ", "Pixel 7"},
      {"Pixel\n7", "Pixel7"},
      {"a\x7f"
       "b\xc2\x85"
       "c",
       "abc"},  // DEL and U+0085 are controls
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " y", std::string(39, 'x')},  // cut first, then trimmed
      {std::string(45, '\n') + "Moto", "Moto"},             // skipped controls do not count
      {"\xe3\x80\x80"
       "João\xc2\xa0",
       "João"},  // Unicode spaces trimmed
      {std::string(41, 'x').replace(0, 2, "\xc3\xa9"), "\xc3\xa9" + std::string(39, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

TEST(Keys, HexAndKeyTexts) {
  EXPECT_EQ(key_hex(Key{}), std::string(64, '0'));
  EXPECT_EQ(key_hex(filled(0)), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  struct HexCase {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // Empty text is valid and gives no bytes, unlike the odd length and the bad digits. The last
  // case has an even length, so its bytes are what fails it.
  for (const HexCase& c :
       {HexCase{"", std::vector<std::uint8_t>{}},
        HexCase{"0aFf", std::vector<std::uint8_t>{0x0a, 0xff}}, HexCase{"abc", std::nullopt},
        HexCase{"zz", std::nullopt}, HexCase{"\xc3\xa9", std::nullopt}})
    EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;

  EXPECT_EQ(parse_key_text(key_hex(filled(0))), filled(0));
  // Capitals are refused in a hex key, though decode_hex takes them.
  EXPECT_FALSE(parse_key_text("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
  // The base32 form ignores case. Its 52 characters hold 260 bits, four more than a key, and those
  // four must be zero.
  EXPECT_EQ(parse_key_text("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ"), filled(0));
  EXPECT_EQ(parse_key_text("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"), filled(0));
  Key ones;
  ones.fill(0xff);
  // 51 sevens give 255 one bits; the Q adds the last one and four zeros. A seven in its place sets
  // the spare bits and is refused below.
  EXPECT_EQ(parse_key_text("777777777777777777777777777777777777777777777777777Q"), ones);
  // Non-zero trailing bits, a bad character, a wrong length.
  EXPECT_FALSE(parse_key_text("7777777777777777777777777777777777777777777777777777"));
  EXPECT_FALSE(parse_key_text("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYP1"));
  // Padding is not accepted.
  EXPECT_FALSE(parse_key_text("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ="));
  EXPECT_FALSE(parse_key_text(std::string(63, '0')));
}
