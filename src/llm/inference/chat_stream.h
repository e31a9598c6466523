// The reader of llama-server's streamed chat answer: a server-sent event
// stream of "data: {json}" lines that ends with "data: [DONE]". Bytes go in
// as they arrive, split anywhere; each complete line is decoded (invalid
// UTF-8 becomes U+FFFD, so a character split between two reads arrives
// whole), and every non-empty "content" piece of the first choice's delta is
// handed out at once, while "reasoning_content" pieces are only gathered.
// Lines that do not begin with exactly "data: " and payloads that are not
// JSON are skipped. One reader serves one answer; it is not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro::llm {

inline constexpr std::string_view kNoContentText = "OLLAMA_EMPTY: No content in response.";
inline constexpr std::string_view kThinkingOnlyPrefix =
    "*(thinking only — increase context or disable thinking mode)*\n\n";

// How an answer ends: the answer itself, or (when only reasoning came) the
// thinking-only text, which goes to the window as one piece.
struct StreamEnd {
  std::string text;
  bool thinking_only = false;
};

class ChatStreamReader {
 public:
  using PieceSink = std::function<void(const std::string& piece)>;

  // Reads the next bytes of the body. Once "[DONE]" has been read, nothing
  // more is looked at.
  void feed(std::string_view bytes, const PieceSink& on_piece);

  bool ended() const { return ended_; }
  const std::string& answer() const { return answer_; }
  const std::string& reasoning() const { return reasoning_; }

  // The end of the body (or "[DONE]"): the answer when any came, else the
  // thinking-only text when reasoning came, else kNoContentText. Bytes after
  // the last line feed are dropped.
  Result<StreamEnd> finish() const;

 private:
  void handle_line(std::string_view raw, const PieceSink& on_piece);

  std::string buffer_;
  std::string answer_;
  std::string reasoning_;
  bool ended_ = false;
};

}  // namespace kestro::llm
