#include "codec/big_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace codec {
namespace {

// Sizes below, at and well above the point where buffers are mapped on their own, and one
// that ends inside a huge page: every element must be usable and keep its value, also after
// the buffer is moved.
class BigBufferSizes : public testing::TestWithParam<size_t> {};

TEST_P(BigBufferSizes, EveryElementHoldsItsValueThroughAMove) {
  const size_t n = GetParam();
  BigBuffer<int16_t> a(n);
  ASSERT_EQ(a.size(), n);
  for (size_t i = 0; i < n; ++i) a.data()[i] = static_cast<int16_t>(i * 7);
  BigBuffer<int16_t> b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), n);
  BigBuffer<int16_t> c(1);
  c = std::move(b);
  ASSERT_EQ(c.size(), n);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += c.span()[i] != static_cast<int16_t>(i * 7);
  EXPECT_EQ(wrong, 0u);
  c.shrink(n / 2);
  EXPECT_EQ(c.size(), n / 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BigBufferSizes,
                         testing::Values(0, 1, 1000, (size_t{1} << 19), (size_t{1} << 19) + 1,
                                         (size_t{3} << 20) + 12345, size_t{5760000}));

}  // namespace
}  // namespace codec
