#include "ocr/bitmap_rows.h"

#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::ocr {
namespace {

std::vector<std::uint8_t> bytes_0_to(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

std::vector<std::uint8_t> range(std::uint8_t from, std::uint8_t to_inclusive) {
  std::vector<std::uint8_t> out;
  for (int b = from; b <= to_inclusive; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(PackBitmapRows, DropsThePaddingAfterEachRow) {
  // 3 rows of width 2 (8 bytes) with a stride of 12 bytes.
  const auto bitmap = bytes_0_to(36);
  std::vector<std::uint8_t> expected = range(0, 7);
  for (auto part : {range(12, 19), range(24, 31)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pack_bitmap_rows(bitmap, 3, 2 * kBytesPerPixel), expected);

  // A trailing partial row beyond height * stride is not read: stride is
  // floor(38 / 3) = 12.
  EXPECT_EQ(pack_bitmap_rows(bytes_0_to(38), 3, 8), expected);
  // Without padding the bitmap comes back unchanged.
  EXPECT_EQ(pack_bitmap_rows(bytes_0_to(24), 3, 8), bytes_0_to(24));
}

TEST(PackBitmapRows, DegenerateSizesGiveNothingInsteadOfFaulting) {
  const auto bitmap = bytes_0_to(36);
  EXPECT_TRUE(pack_bitmap_rows(bitmap, 0, 8).empty());  // would divide by zero
  EXPECT_TRUE(pack_bitmap_rows(bitmap, 3, 0).empty());
  EXPECT_TRUE(pack_bitmap_rows({}, 0, 0).empty());
  EXPECT_TRUE(pack_bitmap_rows(bitmap, 3, 16).empty());            // shorter than 3 * 16 bytes
  EXPECT_TRUE(pack_bitmap_rows(bitmap, SIZE_MAX / 2, 8).empty());  // size overflow
}

}  // namespace
}  // namespace kestro::ocr
