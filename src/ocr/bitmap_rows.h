// Rendered page bitmaps as the text recogniser wants them: rows without the
// padding a renderer may put after each row. Pure, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestro::ocr {

// Bytes per pixel of a rendered page (BGRA).
inline constexpr std::size_t kBytesPerPixel = 4;

// With stride = floor(size / height), the first `row_length` bytes of each of
// the first `height` rows of `stride` bytes, concatenated. Empty when height
// or row length is 0, or when the bitmap is shorter than height * row_length
// (there is nothing sound to pack then).
std::vector<std::uint8_t> pack_bitmap_rows(std::span<const std::uint8_t> bitmap, std::size_t height,
                                           std::size_t row_length);

}  // namespace kestro::ocr
