/*
 * Sends each progress line to the log first and then to a console stream. Two atomic pointers hold
 * the chosen streams, and null stands for the process's own stdout or stderr, looked up at each
 * print.
 */
#include "base/progress.h"

#include <atomic>
#include <string>

#include "base/log.h"

namespace kestro::progress {
namespace {

std::atomic<std::FILE*> progress_stream{nullptr};
std::atomic<std::FILE*> problem_stream{nullptr};

std::FILE* progress_or_default() {
  std::FILE* stream = progress_stream.load();
  return stream != nullptr ? stream : stdout;
}

std::FILE* problems_or_default() {
  std::FILE* stream = problem_stream.load();
  return stream != nullptr ? stream : stderr;
}

}  // namespace

void print_line(std::FILE* stream, std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  // Text and line feed go out in one fwrite, so lines from several threads don't mix within a
  // stream.
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

void line(std::string_view target, std::string_view text) {
  // Passed as an argument, not as the format, so braces in the text stay literal.
  log::info(target, "{}", text);
  print_line(progress_or_default(), text);
}

void problem(std::string_view target, std::string_view text) {
  log::warn(target, "{}", text);
  print_line(problems_or_default(), text);
}

void set_streams(std::FILE* progress, std::FILE* problems) {
  progress_stream.store(progress);
  problem_stream.store(problems);
}

// Saves the raw pointers, null included, so the destructor can bring back the default. Nested
// scopes must end in reverse order.
StreamScope::StreamScope(std::FILE* progress, std::FILE* problems)
    : previous_progress_(progress_stream.load()), previous_problems_(problem_stream.load()) {
  set_streams(progress, problems);
}

StreamScope::~StreamScope() { set_streams(previous_progress_, previous_problems_); }

}  // namespace kestro::progress
