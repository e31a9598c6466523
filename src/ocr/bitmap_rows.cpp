#include "ocr/bitmap_rows.h"

#include <limits>

namespace kestro::ocr {

std::vector<std::uint8_t> pack_bitmap_rows(std::span<const std::uint8_t> bitmap, std::size_t height,
                                           std::size_t row_length) {
  if (height == 0 || row_length == 0) return {};
  if (row_length > std::numeric_limits<std::size_t>::max() / height) return {};
  const std::size_t packed_size = height * row_length;
  if (bitmap.size() < packed_size) return {};
  // size >= height * row_length, so stride >= row_length and every row read
  // lies inside the bitmap.
  const std::size_t stride = bitmap.size() / height;
  std::vector<std::uint8_t> out;
  out.reserve(packed_size);
  for (std::size_t row = 0; row < height; ++row) {
    const auto* start = bitmap.data() + row * stride;
    out.insert(out.end(), start, start + row_length);
  }
  return out;
}

}  // namespace kestro::ocr
