// The body of Ollama's model pull: newline-delimited JSON, one progress
// object per line, ending with a "success" line. The reader takes the body
// chunk by chunk as it arrives, wherever the chunks are cut, and turns every
// complete JSON line into one progress report. Bytes after the last line
// feed are never read, so a stream cut short is never mistaken for a
// finished pull. Pure; one reader per stream, on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::llm {

inline constexpr std::string_view kPullUnconfirmed = "Pull stream ended without confirmation. Check Ollama logs.";

// One line of the pull stream: Ollama's status ("pulling" when the line has
// none), the byte counts (0 when absent or not a non-negative integer), and
// whether this is the closing "success".
struct PullProgress {
  std::string status;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool done = false;
  friend bool operator==(const PullProgress&, const PullProgress&) = default;
};

// The payload of a download progress event: {"completed", "done", "model",
// "status", "total"}.
json::Value pull_progress_json(std::string_view model, const PullProgress& progress);

class PullStreamReader {
 public:
  using OnProgress = std::function<void(const PullProgress&)>;

  // Takes the next chunk and handles each complete line it finishes, in
  // order: blank and non-JSON lines are skipped, a line whose "error" is a
  // text fails with "OLLAMA_PULL_ERR: <error>" (without a report), every
  // other JSON line is reported. Gives true once "success" was reported
  // (read no further), false to go on reading.
  Result<bool> feed(std::string_view chunk, const OnProgress& on_progress);

  // The stream ended before "success": always fails with kPullUnconfirmed.
  Status finish() const;

  // The bytes after the last line feed, held until the line is complete.
  std::size_t pending_bytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace kestro::llm
