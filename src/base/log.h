// The logging facade. Records carry a level, a target (the module path, such
// as "kestro_desktop::vault") and a message that begins with the module's
// bracketed tag. One process-wide sink receives them (the daily log file
// writer in the program, a capture sink in tests); until one is installed,
// records go to standard error. Any thread may log; logging never waits on
// file input and output.
//
// Never pass a key, token, password, PIN, local secret, pairing code or sealed
// value to the log: use kRedacted in its place.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"

namespace kestro::log {

enum class Level : int { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

inline constexpr std::string_view kRedacted = "[redacted]";

// The target of the ONNX Runtime wrapper's messages, which the default filter
// holds at "warn" (the runtime is chatty at "info").
inline constexpr std::string_view kOnnxRuntimeTarget = "ort";

struct Record {
  SystemTime time;
  Level level;
  std::string target;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Record record) = 0;
  // Waits until every record written so far is stored, at most `limit`.
  virtual void flush(Duration limit) = 0;
};

// Which records pass: a default level and per-target levels; the longest
// target prefix (at a "::" boundary) that has a directive wins.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level) : default_(default_level) {}
  // Directives "level" or "target=level", separated by commas, as in
  // "info,ort=warn" or "debug". Empty or invalid text gives nothing.
  static bool parse(std::string_view text, Filter* out);
  bool enabled(Level level, std::string_view target) const;
  void set(std::string target, Level level);
  Level default_level() const { return default_; }

 private:
  Level default_ = Level::kInfo;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the sink and the filter; returns the previous sink.
std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink, Filter filter);
std::shared_ptr<Sink> current_sink();
void flush(Duration limit);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kError, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kWarn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kInfo, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kDebug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::kTrace, target, f, std::forward<Args>(args)...);
}

// A sink that keeps every record in memory, for tests. Installing it through
// CaptureScope restores the previous sink on destruction.
class CaptureSink final : public Sink {
 public:
  void write(Record record) override;
  void flush(Duration) override {}
  std::vector<Record> records() const;
  // Every message joined with newlines, for substring checks.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

class CaptureScope {
 public:
  explicit CaptureScope(Level level = Level::kTrace);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Filter previous_filter_;
};

}  // namespace kestro::log
