/*
 * Keeps one process-wide sink and filter behind a mutex and passes log records to that sink. The
 * logging templates first ask enabled(), which holds the level against the filter, and only then
 * format the message and call emit(), which forwards it to the installed sink or, with none,
 * prints it to standard error. The mutex is released before a sink's write or flush runs, so a
 * slow sink does not hold up the filter check. CaptureScope swaps in an in-memory sink and puts
 * the earlier sink and filter back when it ends.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/ascii.h"

namespace kestro::log {
namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<Sink> sink;
  Filter filter;
};

Global& global() {
  static Global g;
  return g;
}

bool parse_level(std::string_view text, Level* out) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {{"error", Level::kError},
                                    {"warn", Level::kWarn},
                                    {"info", Level::kInfo},
                                    {"debug", Level::kDebug},
                                    {"trace", Level::kTrace}};
  for (const auto& n : kNames) {
    if (ascii::equals_ignoring_case(text, n.name)) {
      *out = n.level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The prefix must end where the target ends or where a "::" follows: "ort" matches "ort" and
// "ort::session" but not "orts".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

// Builds a local filter and moves it into `out` only at the end, so a failure leaves `out` as it
// was. Empty parts are skipped, but text made of nothing else fails.
bool Filter::parse(std::string_view text, Filter* out) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      if (parse_level(part, &level)) {
        f.default_ = level;
      } else {
        // A bare target enables everything for it.
        for (char c : part) {
          if (!(ascii::is_alnum(c) || c == '_' || c == ':' || c == '-')) return false;
        }
        f.set(std::string(part), Level::kTrace);
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      if (target.empty() || !parse_level(trim(part.substr(eq + 1)), &level)) return false;
      f.set(std::string(target), level);
    }
    any = true;
  }
  if (!any) return false;
  *out = std::move(f);
  return true;
}

// Keeps one directive per target, so in "ort=warn,ort=debug" the later level wins.
void Filter::set(std::string target, Level level) {
  for (auto& d : directives_) {
    if (d.first == target) {
      d.second = level;
      return;
    }
  }
  directives_.emplace_back(std::move(target), level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  std::size_t best_len = 0;
  Level limit = default_;
  bool found = false;
  for (const auto& [prefix, lvl] : directives_) {
    if (target_matches(prefix, target) && (!found || prefix.size() > best_len)) {
      best_len = prefix.size();
      limit = lvl;
      found = true;
    }
  }
  // A higher number is more verbose. With "info,ort=warn", an info record (3) for "ort" meets the
  // limit warn (2) and is stopped.
  return static_cast<int>(level) <= static_cast<int>(limit);
}

std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink, Filter filter) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  g.filter = std::move(filter);
  // The old sink leaves through the return value, so its last reference is not dropped while the
  // mutex is held.
  std::swap(g.sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  // The returned copy shares ownership, so a caller can finish using the sink even if another
  // thread installs a new one meanwhile.
  return g.sink;
}

void flush(Duration limit) {
  if (auto sink = current_sink()) sink->flush(limit);
}

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  return g.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message) {
  Record record{std::chrono::system_clock::now(), level, std::string(target), std::move(message)};
  auto sink = current_sink();
  if (sink) {
    sink->write(std::move(record));
    return;
  }
  std::fprintf(stderr, "%s %s %s\n", std::string(level_name(level)).c_str(), record.target.c_str(),
               record.message.c_str());
}

void CaptureSink::write(Record record) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(record));
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::string CaptureSink::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : records_) {
    out += r.message;
    out += '\n';
  }
  return out;
}

CaptureScope::CaptureScope(Level level) : sink_(std::make_shared<CaptureSink>()) {
  auto& g = global();
  {
    // This lock must end before install() below, which takes the same non-recursive mutex.
    std::lock_guard lock(g.mu);
    previous_filter_ = g.filter;
  }
  previous_ = install(sink_, Filter(level));
}

CaptureScope::~CaptureScope() { install(previous_, previous_filter_); }

}  // namespace kestro::log
