// The program's fatal stop, and the names the program gives its threads.
//
// `panic` is for states the program cannot go on from (a broken invariant,
// memory the code relied on gone): it hands the message and the caller's
// source location to the panic hook, then aborts the process. The default
// hook prints "thread '<name>' panicked at <file>:<line>:<column>:" and the
// message to standard error; the crash reporter installs its own hook, which
// records the crash and then calls the one it replaced. A panic message is
// written to a crash file, so it never carries a secret or user content:
// say what broke, with ids and sizes, not the data.
//
// Thread names are kept by the program itself (at most kMaxThreadName
// bytes), so that a crash handler can read them without a call into the
// system; the operating system gets the first 15 bytes as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif

namespace kestro {

inline constexpr std::size_t kMaxThreadName = 63;

// The caller's file, line and column: std::source_location, or where the
// compiler's library lacks it (the clang of the fuzz build), the same from
// the compiler's built-ins.
#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

struct PanicInfo {
  std::string_view message;
  SourceLocation location;
};

// Hooks are plain functions: they may run on any thread, at any time.
using PanicHook = void (*)(const PanicInfo&);

// Installs `hook` for the whole process and returns the one it replaced
// (default_panic_hook at first). Any thread may call it.
PanicHook set_panic_hook(PanicHook hook);

// Prints the usual report to standard error.
void default_panic_hook(const PanicInfo& info);

// Runs the panic hook, then ends the process with abort().
[[noreturn]] void panic(std::string_view message, SourceLocation location = SourceLocation::current());

// Names the calling thread (cut to kMaxThreadName bytes).
void set_current_thread_name(std::string_view name);
// The calling thread's name, or "" when the program gave it none. Safe in a
// signal handler.
std::string_view current_thread_name();

}  // namespace kestro
