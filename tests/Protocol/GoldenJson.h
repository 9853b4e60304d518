#pragma once
// Golden-JSON tables: each case encodes one message and names the JSON it must
// give. Member order carries no meaning, so both sides are compared in one
// normal form (the encoder's own, sorted members); numbers keep their kind,
// so an integer written where a double belongs (or the reverse) still shows.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly::testing {

struct GoldenCase {
  std::string name;
  std::optional<std::string> encoded;
  std::string golden;
};

inline std::ostream& operator<<(std::ostream& os, const GoldenCase& c) { return os << c.name; }

template <class T>
GoldenCase golden(std::string name, const T& message, std::string expected) {
  return {std::move(name), json::encode(message), std::move(expected)};
}

inline void expectGolden(const GoldenCase& c) {
  ASSERT_TRUE(c.encoded.has_value()) << "does not encode";
  auto expected = json::parse(c.golden);
  ASSERT_TRUE(expected.has_value()) << "the golden text is not JSON: " << c.golden;
  EXPECT_EQ(*c.encoded, json::dump(*expected));
}

}  // namespace tessaly::testing
