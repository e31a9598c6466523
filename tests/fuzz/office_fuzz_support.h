// Shared pieces of the office reader fuzz targets: a stored ZIP written in
// memory, so that a target can hand the fuzzer's bytes to a reader as one
// XML part of a well-formed package as well as as a whole file, and the
// checks every reader's answer must pass.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "extractor/extracted_text.h"

namespace kestro::extractor::fuzz {

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// An archive of stored (uncompressed) members.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body;
  std::string central;
  for (const auto& [name, data] : members) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034B50);
    put16(body, 20);
    put16(body, 0);
    put16(body, 0);
    put32(body, 0);
    put32(body, crc);
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, static_cast<std::uint32_t>(data.size()));
    put16(body, static_cast<std::uint32_t>(name.size()));
    put16(body, 0);
    body += name;
    body += data;
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  std::string out = body + central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

// The input split at NUL bytes into at most `count` parts (missing ones empty).
inline std::vector<std::string> split_parts(std::string_view input, std::size_t count) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.emplace_back(input);
  parts.resize(count);
  return parts;
}

// What every reader promises: UTF-8 text within the bound, page starts
// ascending inside the text.
inline void check(const Result<ExtractedText>& result) {
  if (!result) {
    if (!utf8::is_valid(result.error().message)) std::abort();
    return;
  }
  if (!utf8::is_valid(result->text) || result->text.size() > kMaxTextBytes) std::abort();
  std::uint64_t last = 0;
  for (const auto& start : result->page_starts) {
    if (start.offset < last || start.offset > result->text.size()) std::abort();
    last = start.offset;
  }
}

}  // namespace kestro::extractor::fuzz
