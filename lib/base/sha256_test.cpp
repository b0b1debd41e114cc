/*
 * Checks the SHA-256 helpers against known digests, once over whole buffers and once fed in
 * pieces, and the hexadecimal output by itself.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::base {
namespace {

struct Vector {
  std::string input;
  std::string digest;
};

// The published test vectors, plus one input longer than a block.
const std::vector<Vector> kVectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, WholeBufferMatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(sha256_hex(v.input), v.digest) << v.input.size();
    std::vector<std::uint8_t> bytes(v.input.begin(), v.input.end());
    // The string above goes through the `string_view` overload, this vector through the one for
    // byte spans.
    EXPECT_EQ(sha256_hex(bytes), v.digest);
  }
}

TEST(Sha256, StreamedPiecesGiveTheSameDigestAndTheObjectRestarts) {
  // One object serves all the vectors, so a `finish` that left old state behind would spoil the
  // next digest.
  Sha256 digest;
  for (const auto& v : kVectors) {
    // Uneven pieces across block boundaries.
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40 and so on, the last cut to what remains: 56 bytes go in as 1, 4,
    // 13 and 38. The empty input gets no `update` at all.
    for (std::size_t piece = 1; at < v.input.size(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, v.input.size() - at);
      digest.update(std::string_view(v.input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(hex_lower(digest.finish()), v.digest) << v.input.size();
  }
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0a, 0xf0, 0xff, 0x5c};
  EXPECT_EQ(hex_lower(bytes), "000af0ff5c");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace ovix::base
