/*
 * Hashes known messages with the object from make_sha256 and compares the digest, written as
 * lower-case hex, with the expected text. Each case uses a new hash object, so nothing carries
 * over from one message to the next.
 */
#include "core/image/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnok {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::byte value : digest) {
    text += kDigits[std::to_integer<int>(value) >> 4];
    text += kDigits[std::to_integer<int>(value) & 0xF];
  }
  return text;
}

// The platform's SHA-256 against the published test vectors, fed in uneven parts so that a
// block boundary falls inside an update.
TEST(Sha256Test, MatchesTheStandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const auto sha = make_sha256();
    const auto bytes = std::as_bytes(std::span(c.message));
    // The offset moves on by the old part size before the part grows by 7. The 56-byte message is
    // fed as 1, 8, 15, 22 and then the remaining 10 bytes; the empty message gets no update at
    // all.
    for (std::size_t offset = 0, part = 1; offset < bytes.size(); offset += part, part += 7)
      sha->update(bytes.subspan(offset, std::min(part, bytes.size() - offset)));
    EXPECT_EQ(hex(sha->finish()), c.digest) << c.message.size() << " bytes";
  }
}

}  // namespace
}  // namespace varnok
