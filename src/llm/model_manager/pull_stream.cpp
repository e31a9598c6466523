#include "llm/model_manager/pull_stream.h"

#include "text/unicode.h"
#include "text/utf8_text.h"

namespace kestro::llm {
namespace {

std::uint64_t count_of(const json::Value& line, std::string_view key) { return line[key].as_u64().value_or(0); }

// One complete line; nullopt to go on, true for "success", or the error.
std::optional<Result<bool>> handle_line(std::string_view bytes, const PullStreamReader::OnProgress& on_progress) {
  const std::string decoded = text::to_valid_utf8(bytes);
  const std::string_view line = text::trim_white_space(decoded);
  if (line.empty()) return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  const json::Value& value = *parsed;
  if (auto error = value["error"].as_str()) {
    return Result<bool>(fail("OLLAMA_PULL_ERR: " + std::string(*error)));
  }
  PullProgress progress;
  progress.status = std::string(value["status"].as_str().value_or("pulling"));
  progress.completed = count_of(value, "completed");
  progress.total = count_of(value, "total");
  progress.done = progress.status == "success";
  on_progress(progress);
  if (progress.done) return Result<bool>(true);
  return std::nullopt;
}

}  // namespace

json::Value pull_progress_json(std::string_view model, const PullProgress& progress) {
  json::Object payload;
  payload["model"] = std::string(model);
  payload["status"] = progress.status;
  payload["completed"] = progress.completed;
  payload["total"] = progress.total;
  payload["done"] = progress.done;
  return json::Value(std::move(payload));
}

Result<bool> PullStreamReader::feed(std::string_view chunk, const OnProgress& on_progress) {
  buffer_.append(chunk);
  std::size_t start = 0;
  std::optional<Result<bool>> outcome;
  while (!outcome) {
    const std::size_t feed_at = buffer_.find('\n', start);
    if (feed_at == std::string::npos) break;
    const std::string_view line(buffer_.data() + start, feed_at - start);
    start = feed_at + 1;
    outcome = handle_line(line, on_progress);
  }
  buffer_.erase(0, start);
  return outcome ? std::move(*outcome) : Result<bool>(false);
}

Status PullStreamReader::finish() const { return fail(std::string(kPullUnconfirmed)); }

}  // namespace kestro::llm
