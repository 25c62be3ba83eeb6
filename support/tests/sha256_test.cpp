// Test the SHA-256 computation against FIPS 180-4's examples and against
// OpenSSL for every message length around the block and padding boundaries,
// fed whole and in uneven pieces, and that a digest leaves the computation
// going on.

#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using support::Sha256;

std::string digest_of(const std::vector<std::string_view>& pieces) {
  Sha256 sha;
  for (const std::string_view piece : pieces) sha.update(piece);
  return Sha256::hex(sha.digest());
}

std::string openssl_hex(std::string_view message) {
  unsigned char digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr), 1);
  Sha256::Digest copy{};
  std::copy(digest, digest + 32, copy.begin());
  return Sha256::hex(copy);
}

TEST(Sha256, GivesTheStandardsExampleDigests) {
  const struct {
    std::string_view message;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_of({c.message}), c.digest) << c.message;
}

TEST(Sha256, AgreesWithOpenSslAcrossBlockAndPaddingBoundaries) {
  std::string message;
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string expected = openssl_hex(message);
    EXPECT_EQ(digest_of({message}), expected) << length << " bytes whole";
    // Pieces of 1, 2, 3... bytes cross every block boundary at another place.
    std::vector<std::string_view> pieces;
    const std::string_view view(message);
    for (std::size_t at = 0, size = 1; at < view.size(); at += size, ++size) {
      pieces.push_back(view.substr(at, size));
    }
    EXPECT_EQ(digest_of(pieces), expected) << length << " bytes in pieces";
    message.push_back(static_cast<char>('a' + length % 26 + (length & 0x80)));
  }
}

TEST(Sha256, FeedsSingleBytesAndSpansAlike) {
  Sha256 bytes;
  for (const char c : std::string_view("abc")) bytes.update_byte(static_cast<std::uint8_t>(c));
  EXPECT_EQ(Sha256::hex(bytes.digest()), digest_of({"abc"}));
  EXPECT_EQ(support::sha256_hex(std::vector<std::uint8_t>{'a', 'b', 'c'}), digest_of({"abc"}));
}

// A digest is taken from a copy: asking twice gives the same digest, and
// input after it extends the message as if no digest had been taken.
TEST(Sha256, DigestLeavesTheComputationGoingOn) {
  Sha256 sha;
  sha.update(std::string_view("abc"));
  EXPECT_EQ(Sha256::hex(sha.digest()), digest_of({"abc"}));
  EXPECT_EQ(Sha256::hex(sha.digest()), digest_of({"abc"}));
  sha.update(std::string_view("more"));
  EXPECT_EQ(Sha256::hex(sha.digest()), digest_of({"abcmore"}));
}

}  // namespace
