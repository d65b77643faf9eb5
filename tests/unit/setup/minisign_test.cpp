// minisign files made by the minisign program, read and verified by ours;
// semantic-version order.
#include <gtest/gtest.h>

#include <string>

#include "src/setup/minisign.hpp"
#include "src/setup/semver.hpp"
#include "unit/setup/update_fixture.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::read_file;
using kestrun_test::Signer;

// Replaces the line at a zero-based index and ends every line with a newline. In a signature file
// index 1 is the signature and index 2 the trusted comment; an index past the end throws.
std::string replace_line(const std::string& file, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    // For a last line without a newline, `end` is npos and the length still reaches past the end,
    // so substr returns the rest before the loop breaks.
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, VerifiesWhatTheMinisignProgramSigned) {
  Signer signer, other;
  const std::string data = kestrun_test::varied_bytes(100000);
  // The signer hands out the whole key file in base64, so it is decoded once before parsing.
  auto key = minisign::parse_public_key(*minisign::decode_base64(signer.pubkey()));
  ASSERT_TRUE(key) << key.error();

  const std::string prehashed = signer.signature_file(data, "version:1.2.3");
  const std::string legacy = signer.signature_file(data, "version:1.2.3", true);
  std::string flipped = data;
  // One changed bit far inside the data has to break both signature forms.
  flipped[5000] ^= 0x01;

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string want;  // "ok" or the error
  };
  // "Xd" and 72 bytes make 74, the full size of algorithm, key id and signature (2 + 8 + 64). So
  // the algorithm check is what fails there, while "ED" alone fails on length.
  const Case cases[] = {
      {"prehashed", prehashed, data, "ok"},
      {"legacy", legacy, data, "ok"},
      {"another key", other.signature_file(data, "version:1.2.3"), data,
       "the signature was made with another key"},
      {"a flipped byte", prehashed, flipped, "the signature does not match the data"},
      {"a flipped byte, legacy", legacy, flipped, "the signature does not match the data"},
      {"an edited trusted comment", replace_line(prehashed, 2, "trusted comment: version:1.2.4"),
       data, "the trusted comment does not match its signature"},
      {"an unknown algorithm",
       replace_line(prehashed, 1, kestrun_test::base64("Xd" + std::string(72, 'a'))), data,
       "signature: unsupported algorithm"},
      {"a short signature", replace_line(prehashed, 1, kestrun_test::base64("ED")), data,
       "signature has the wrong length"},
      {"no trusted comment", replace_line(prehashed, 2, "comment: x"), data,
       "signature: not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto sig = minisign::parse_signature(c.signature);
    // Errors from parsing and from verifying land in the same string, so a row need not say which
    // stage refuses it.
    std::string got;
    if (!sig) {
      got = sig.error();
    } else {
      auto ok = minisign::verify(*key, *sig, c.data);
      got = ok ? "ok" : ok.error();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  auto sig = minisign::parse_signature(prehashed);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
  // The older form signs the data itself rather than its hash, and the flag tells verify which one
  // to expect.
  EXPECT_FALSE(minisign::parse_signature(legacy)->prehashed);
}

TEST(Minisign, RefusesMalformedKeysAndBase64) {
  Signer signer;
  const std::string key_file = *minisign::decode_base64(signer.pubkey());
  EXPECT_TRUE(minisign::parse_public_key(key_file));
  EXPECT_EQ(minisign::parse_public_key(replace_line(key_file, 0, "comment")).error(),
            "public key: not a minisign public-key file");
  // Three characters are not a whole base64 group of four.
  EXPECT_EQ(minisign::parse_public_key(replace_line(key_file, 1, "RWQ")).error(),
            "public key is not valid base64");
  // Again the right size, 2 + 40 bytes. "ED" is valid as a signature's algorithm but not as a
  // key's.
  EXPECT_EQ(minisign::parse_public_key(
                replace_line(key_file, 1, kestrun_test::base64("ED" + std::string(40, 'k'))))
                .error(),
            "public key: unsupported algorithm");

  // In order: a missing pad, "=" before the end, a trailing newline, a leading space and a
  // character outside the alphabet. Callers must strip line ends themselves.
  for (const char* bad : {"abc", "ab=c", "YWJj\n", " YWJj", "YW*j"}) {
    EXPECT_FALSE(minisign::decode_base64(bad)) << bad;
  }
  EXPECT_EQ(*minisign::decode_base64("YWJj"), "abc");
  EXPECT_EQ(*minisign::decode_base64(""), "");
}

// Numbers compare by value, so 10 follows 9; a pre-release comes before its release; numeric
// identifiers come before words; a longer list wins when the rest is equal; build data is ignored.
TEST(SemVer, OrdersByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.26.8", "0.26.8", 0},
      {"0.26.9", "0.26.8", 1},
      {"0.27.0", "0.26.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.26.10", "0.26.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.9", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the exact negative, so compare returns -1, 0 or 1 and not just a
    // sign.
    EXPECT_EQ(compare(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  // Besides missing or extra parts, this covers leading zeros, in the core and in a numeric
  // pre-release identifier, and empty identifiers.
  for (const char* bad : {"", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x",
                          " 1.2.3", "1.2.3.4", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace kestrun::setup
