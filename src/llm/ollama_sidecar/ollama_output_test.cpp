#include "llm/ollama_sidecar/ollama_output.h"

#include <gtest/gtest.h>

namespace kestro::llm {
namespace {

using log::Level;

TEST(OllamaOutput, LevelFromTheLineContent) {
  const struct {
    std::string_view line;
    Level level;
  } cases[] = {
      {"panic: runtime error: index out of range", Level::kError},
      {"  fatal error: out of memory", Level::kError},
      {"Error: listen tcp 127.0.0.1:11434: bind: address already in use", Level::kError},
      {"[GIN] 2024/05/01 - 10:00:00 | 500 |  1.2ms | 127.0.0.1 | POST \"/api/pull\"", Level::kWarn},
      {"[GIN] 2024/05/01 - 10:00:00 | 503 |  1.2ms | 127.0.0.1 | GET \"/api/tags\"", Level::kWarn},
      {"[GIN] 2024/05/01 - 10:00:00 | 200 |  1.2ms | 127.0.0.1 | GET \"/api/tags\"", Level::kDebug},
      {"[GIN] 2024/05/01 - 10:00:00 | 99999 | x", Level::kDebug},  // not a 16-bit status
      {"[GIN] no pipes at all", Level::kDebug},
      {"time=2024 level=ERROR source=server.go msg=\"llama runner terminated\"", Level::kError},
      {"time=2024 level=WARN source=x.go msg=\"low vram\"", Level::kWarn},
      {"time=2024 level=INFO source=download.go msg=\"downloading 8 parts\"", Level::kInfo},
      {"time=2024 level=INFO source=routes.go msg=\"server config\" env=map[]", Level::kInfo},
      {"time=2024 level=INFO source=images.go msg=\"total blobs: 5\"", Level::kInfo},
      {"time=2024 level=INFO source=images.go msg=\"total unused blobs removed: 0\"", Level::kInfo},
      {"time=2024 level=INFO msg=\"part 3 \\\"stalled\\\" after timeout; retrying\"", Level::kWarn},
      {"time=2024 level=INFO msg=\"Connection Refused\"", Level::kWarn},
      {"time=2024 level=INFO msg=\"pull done\" error=\"unexpected EOF\"", Level::kWarn},
      {"time=2024 level=INFO msg=\"pull done\" err=x", Level::kWarn},
      {"time=2024 level=INFO msg=\"listening on 127.0.0.1:11434\"", Level::kDebug},
      {"time=2024 level=INFO msg=downloading source=x", Level::kDebug},  // no blank after it
      {"llama_model_loader: loaded meta data with 22 key-value pairs", Level::kDebug},
      {"   \t ", Level::kDebug},
      {"", Level::kDebug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollama_line_level(c.line), c.level) << c.line;
  }
}

TEST(OllamaOutput, MessageOfAStructuredLine) {
  const struct {
    std::string_view line;
    std::string_view message;
  } cases[] = {
      {"level=INFO msg=\"a \\\"quoted\\\" timeout\" x=1", "a \\\"quoted\\\" timeout"},
      {"level=INFO msg=plain next=2", "plain"},
      {"level=INFO msg=plain", "plain"},
      {"level=INFO msg=\"never closed", "never closed"},
      {"level=INFO msg=\"ends in a backslash\\", "ends in a backslash\\"},
      {"level=INFO msg=\"\" x=1", ""},
      {"msg=\"at the start\"", ""},  // the key needs a blank before it
      {"level=INFO message=\"x\"", ""},
      {"a msg=first msg=second", "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollama_log_message(c.line), c.message) << c.line;
  }
}

TEST(OllamaOutput, LoggedWithTheTagTrailingSpaceRemovedAndBadBytesReplaced) {
  log::CaptureScope capture;
  log_ollama_line("  panic: boom \r\n");
  log_ollama_line("level=INFO msg=\"downloading 8 parts\" \xFF\n");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].level, Level::kError);
  EXPECT_EQ(records[0].target, kOllamaSidecarTarget);
  EXPECT_EQ(records[0].message, "[OLLAMA]   panic: boom");
  EXPECT_EQ(records[1].level, Level::kInfo);
  EXPECT_EQ(records[1].message, "[OLLAMA] level=INFO msg=\"downloading 8 parts\" \xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestro::llm
