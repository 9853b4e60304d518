#include <gtest/gtest.h>

#include <string>

#include "TessalyCore/Support/SHA256Streaming.h"

using tessaly::SHA256Streaming;

TEST(SHA256Streaming, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // FIPS 180-2 test vectors.
  EXPECT_EQ(SHA256Streaming().finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (size_t piece : {1u, 3u, 7u, 64u, 1000u}) {
    SHA256Streaming hasher;
    for (size_t at = 0; at < text.size(); at += piece) hasher.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(hasher.finish(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << piece;
  }
  // A copy goes on from where the original stood; finishing changes neither.
  SHA256Streaming a;
  a.update("ab");
  SHA256Streaming b = a;
  (void)a.finish();
  a.update("c");
  b.update("c");
  EXPECT_EQ(a.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(b.finish(), a.finish());
}
