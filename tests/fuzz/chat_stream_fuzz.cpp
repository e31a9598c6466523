// The first two bytes choose how the rest, a streamed chat body, is cut into
// reads; reading it whole, cut that way and one byte at a time must give the
// same pieces in the same order, the same answer, reasoning and end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/inference/chat_stream.h"

namespace {

using kestro::llm::ChatStreamReader;

struct Outcome {
  std::vector<std::string> pieces;
  std::string answer;
  std::string reasoning;
  bool ended = false;
  std::string end;
  bool operator==(const Outcome&) const = default;
};

template <class NextCut>
Outcome read(std::string_view body, NextCut next_cut) {
  ChatStreamReader reader;
  Outcome out;
  auto sink = [&](const std::string& piece) {
    if (piece.empty()) std::abort();  // empty pieces are never handed out
    out.pieces.push_back(piece);
  };
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(next_cut(), body.size() - at);
    reader.feed(body.substr(at, n), sink);
    at += n;
  }
  out.answer = reader.answer();
  out.reasoning = reader.reasoning();
  out.ended = reader.ended();
  auto end = reader.finish();
  out.end = end ? (end->thinking_only ? "T" : "A") + end->text : "E" + end.error().message;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t a = data[0] % 16 + 1;
  const std::uint8_t b = data[1] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome whole = read(body, [&] { return body.size(); });
  std::size_t turn = 0;
  const Outcome cut = read(body, [&] { return (turn++ % 2 == 0) ? a : b; });
  const Outcome bytes = read(body, [] { return std::size_t{1}; });
  if (!(whole == cut) || !(whole == bytes)) std::abort();

  std::string joined;
  for (const auto& piece : whole.pieces) joined += piece;
  if (joined != whole.answer) std::abort();
  return 0;
}
