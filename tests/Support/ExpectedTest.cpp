#include "TessalyCore/Support/Expected.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessaly {
namespace {

Expected<int> half(int n) {
  if (n % 2 != 0) return unexpected("odd: " + std::to_string(n));
  return n / 2;
}

Expected<void> check(bool good) {
  if (!good) return unexpected("not good");
  return {};
}

TEST(ExpectedTest, CarriesTheValueOrTheError) {
  auto even = half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "odd: 3");
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "not good");
}

TEST(ExpectedTest, MovesOutAValueThatCannotBeCopied) {
  Expected<std::unique_ptr<int>> held(std::make_unique<int>(7));
  std::unique_ptr<int> taken = std::move(held).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace tessaly
