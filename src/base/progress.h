// Progress lines: the short lines a module prints while it works ("[DB]
// Migrations applied successfully.", "[PQ] Training PQ-16 on ... embeddings…",
// "[IVF] IVF_TRAINED: ..."). Every module prints them through here, never to
// a stream of its own choosing.
//
// Each line goes to the log (info, or warn for a problem) and to the
// console: a plain line on the progress stream, a problem on the problem
// stream. Both are the process's standard output and standard error unless
// the mode says otherwise: `invoke` sends both to standard error, because
// its standard output carries the command's answer and nothing else.
//
// Any thread may print; a line is written whole and flushed.
#pragma once

#include <cstdio>
#include <string_view>

namespace kestro::progress {

// Writes `text` and a line feed to `stream` and flushes it.
void print_line(std::FILE* stream, std::string_view text);

// A line of normal progress.
void line(std::string_view target, std::string_view text);
// A line about something that went wrong but did not stop the work.
void problem(std::string_view target, std::string_view text);

// Where the console copies go from now on (the process's streams at start).
void set_streams(std::FILE* progress, std::FILE* problems);

// Sends the console copies to other streams for the life of the scope, then
// back to the ones before (tests, and a mode for its whole run).
class StreamScope {
 public:
  StreamScope(std::FILE* progress, std::FILE* problems);
  ~StreamScope();
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  std::FILE* previous_progress_;
  std::FILE* previous_problems_;
};

}  // namespace kestro::progress
