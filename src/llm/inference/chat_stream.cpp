/*
 * Cuts the incoming bytes at line feeds and turns each complete line into answer or reasoning
 * text. feed() keeps the unfinished tail in buffer_ for the next call and passes whole lines to
 * handle_line(), which adds to answer_ and reasoning_ or sets ended_. finish() then picks the
 * result from those two strings.
 */
#include "llm/inference/chat_stream.h"

#include "base/json/record.h"
#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::llm {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

// The non-empty text at delta[key], if there is one.
const std::string* delta_text(const json::Value& delta, std::string_view key) {
  const json::Value* value = delta.find(key);
  if (value == nullptr) return nullptr;
  const std::string* text = value->if_string();
  return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace

void ChatStreamReader::feed(std::string_view bytes, const PieceSink& on_piece) {
  if (ended_) return;
  buffer_.append(bytes);
  std::size_t start = 0;
  // For "ab\ncd" the loop handles "ab", leaves start at 3 and stops; "cd" waits for its line feed.
  for (std::size_t lf; !ended_ && (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1) {
    handle_line(std::string_view(buffer_).substr(start, lf - start), on_piece);
  }
  if (ended_) {
    buffer_.clear();
  } else {
    // Handled lines are erased only after the loop, because handle_line() gets views into buffer_
    // and start counts from its front.
    buffer_.erase(0, start);
  }
}

void ChatStreamReader::handle_line(std::string_view raw, const PieceSink& on_piece) {
  std::string line = utf8::to_valid(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  std::string_view rest(line);
  if (!rest.starts_with(kDataPrefix)) return;
  const std::string_view payload = text::trim_white_space(rest.substr(kDataPrefix.size()));
  if (payload == kDoneMarker) {
    ended_ = true;
    return;
  }
  auto parsed = json::parse(payload);
  if (!parsed) return;
  const json::Value* choices = parsed->find("choices");
  if (choices == nullptr || !choices->is_array()) return;
  // An empty array gets this far too; no delta is found in what element(0) then returns, so the
  // line is skipped.
  const json::Value& first = choices->element(0);
  const json::Value* delta = first.is_object() ? first.find("delta") : nullptr;
  if (delta == nullptr || !delta->is_object()) return;
  if (const std::string* piece = delta_text(*delta, "content")) {
    answer_ += *piece;
    if (on_piece) on_piece(*piece);
  }
  if (const std::string* thought = delta_text(*delta, "reasoning_content")) reasoning_ += *thought;
}

Result<StreamEnd> ChatStreamReader::finish() const {
  if (!answer_.empty()) return StreamEnd{answer_, false};
  if (!reasoning_.empty()) return StreamEnd{std::string(kThinkingOnlyPrefix) + reasoning_, true};
  return fail(std::string(kNoContentText));
}

}  // namespace kestro::llm
