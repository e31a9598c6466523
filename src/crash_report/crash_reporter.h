// Crash records: when a thread of the program panics (base/panic.h), lets an
// exception escape, or receives a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), one small JSON file is written to the crash folder
// before the usual handling runs. The next start hands the records to the
// backend companion when the user allowed crash reporting
// (crash_relay.h), and deletes them either way.
//
// A record is "crash-<nanoseconds since 1970>.json", one compact JSON
// object with the keys kind, message, location, thread, version, os and at,
// in that order (docs/crash-records.md). It is written with
// async-signal-safe code only, from buffers made at installation, so the
// signal path may run wherever the crash happened. Every failure on the way
// (no folder, a full disk) is ignored; then the previous handler runs, so
// the process ends as it would have without the reporter (a signal is
// raised again with the earlier action restored).
//
// No lock of the program is taken and nothing is logged. One record per
// crashing thread: a panic's abort, or an uncaught exception's, adds no
// second record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestro::crash_report {

inline constexpr std::string_view kCrashKind = "panic";
inline constexpr std::string_view kCrashOs = "linux";
inline constexpr std::string_view kUnknownPayload = "unknown panic payload";
inline constexpr std::string_view kUnnamedThread = "unnamed";
// The location of a crash without a source position (a signal, an uncaught
// exception).
inline constexpr std::string_view kUnknownFile = "unknown";
inline constexpr std::string_view kCrashFilePrefix = "crash-";
inline constexpr std::string_view kCrashFileSuffix = ".json";

// "crashes" beside the log folder; not created here.
std::filesystem::path crash_dir();

// Creates `dir` (a failure is ignored) and installs the reporter with
// `version` for the rest of the process. Call once, early, from the main
// thread; later calls do nothing.
void install_crash_reporter(const std::filesystem::path& dir, std::string_view version);

// What one record holds.
struct CrashFields {
  std::string_view message;
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string_view thread;  // "" for unnamed
  std::string_view version;
  std::int64_t at_seconds = 0;
};

// The record's JSON into `out` (at most `capacity` bytes, no terminator).
// Returns the length, or 0 when it does not fit. A message too long for
// kMaxCrashMessage bytes is cut at a character boundary; bytes that are not
// UTF-8 become U+FFFD. Async-signal-safe.
inline constexpr std::size_t kMaxCrashMessage = 8192;
std::size_t format_crash_record(const CrashFields& fields, char* out, std::size_t capacity);

}  // namespace kestro::crash_report
