#include "crash_report/crash_reporter.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "base/fd_io.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "shell/app_handle_paths.h"

namespace kestro::crash_report {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kDirCap = 4096;
constexpr std::size_t kVersionCap = 64;
constexpr std::size_t kRecordCap = 6 * kMaxCrashMessage + 2 * kDirCap;
constexpr std::size_t kFileNameCap = 64;

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handlers use, made once at installation and never freed:
// no handler allocates.
struct HookState {
  char dir[kDirCap] = {};
  char version[kVersionCap] = {};
  // One record is formatted at a time; `writer` holds the thread id of the
  // thread using `record` and `path`, 0 when free.
  std::atomic<long> writer{0};
  char record[kRecordCap] = {};
  char path[kDirCap + kFileNameCap] = {};
  PanicHook previous_panic = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous[kFatalSignals.size()] = {};
};

HookState* g_state = nullptr;
std::atomic<bool> g_installed{false};
// Set once the calling thread has written its record: the abort that ends a
// panic or an uncaught exception must not write a second one.
thread_local bool t_recorded = false;

// Bounded output into a fixed buffer.
struct Out {
  char* p;
  char* end;
  bool ok = true;
  void put(char c) {
    if (p < end) {
      *p++ = c;
    } else {
      ok = false;
    }
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put_unsigned(std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
};

// `s` as the inside of a JSON string.
void put_json_chars(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    const std::size_t len = utf8::sequence_length(s, 0);
    if (len == 0) {
      out.put("\xEF\xBF\xBD");
      s.remove_prefix(utf8::maximal_subpart(s, 0));
      continue;
    }
    if (len == 1) {
      const char c = s[0];
      switch (c) {
        case '"':
          out.put("\\\"");
          break;
        case '\\':
          out.put("\\\\");
          break;
        case '\n':
          out.put("\\n");
          break;
        case '\r':
          out.put("\\r");
          break;
        case '\t':
          out.put("\\t");
          break;
        case '\b':
          out.put("\\b");
          break;
        case '\f':
          out.put("\\f");
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out.put("\\u00");
            out.put(kHex[(c >> 4) & 0xF]);
            out.put(kHex[c & 0xF]);
          } else {
            out.put(c);
          }
      }
    } else {
      out.put(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
}

void put_json_string(Out& out, std::string_view s) {
  out.put('"');
  put_json_chars(out, s);
  out.put('"');
}

// `message` cut to kMaxCrashMessage bytes, not inside a character.
std::string_view bounded_message(std::string_view message) {
  if (message.size() <= kMaxCrashMessage) return message;
  std::size_t cut = kMaxCrashMessage;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++i) --cut;
  return message.substr(0, cut);
}

std::int64_t clock_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return ts.tv_sec;
}

std::uint64_t clock_nanoseconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Takes the record buffer; gives up when another thread holds it for long
// (that thread's record is on its way) or when this thread already does (a
// crash inside the writer).
bool acquire_writer(HookState& state) {
  const long me = current_tid();
  for (int attempt = 0; attempt < 2000; ++attempt) {
    long expected = 0;
    if (state.writer.compare_exchange_strong(expected, me)) return true;
    if (expected == me) return false;
    sched_yield();
  }
  return false;
}

// Writes one record; async-signal-safe.
void write_crash_record(std::string_view message, std::string_view file, std::uint32_t line, std::uint32_t column) {
  HookState* state = g_state;
  if (state == nullptr || state->dir[0] == '\0' || t_recorded) return;
  t_recorded = true;
  const int saved_errno = errno;
  if (!acquire_writer(*state)) return;
  const std::size_t size = format_crash_record(
      CrashFields{message, file, line, column, current_thread_name(), state->version, clock_seconds()}, state->record,
      sizeof(state->record));
  if (size > 0) {
    Out name{state->path, state->path + sizeof(state->path) - 1};
    name.put(std::string_view(state->dir));
    name.put('/');
    name.put(kCrashFilePrefix);
    name.put_unsigned(clock_nanoseconds());
    name.put(kCrashFileSuffix);
    *name.p = '\0';
    if (name.ok) {
      const int fd = ::open(state->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)write_all(fd, std::string_view(state->record, size));
        ::close(fd);
      }
    }
  }
  state->writer.store(0);
  errno = saved_errno;
}

void on_panic(const PanicInfo& info) {
  write_crash_record(info.message, info.location.file_name(), info.location.line(), info.location.column());
  if (g_state->previous_panic) g_state->previous_panic(info);
}

void on_terminate() {
  std::string message(kUnknownPayload);
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      if (s != nullptr) message = s;
    } catch (...) {
    }
  }
  write_crash_record(message, kUnknownFile, 0, 0);
  if (g_state->previous_terminate) g_state->previous_terminate();
  std::abort();
}

std::string_view signal_message(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "fatal signal SIGSEGV (segmentation fault)";
    case SIGBUS:
      return "fatal signal SIGBUS (bus error)";
    case SIGFPE:
      return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL:
      return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT:
      return "fatal signal SIGABRT (aborted)";
    default:
      return "fatal signal";
  }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  write_crash_record(signal_message(sig), kUnknownFile, 0, 0);
  // The earlier action comes back and the signal is raised again: it is
  // delivered once this handler returns (a fault also repeats on return), so
  // the process ends as it would have without the reporter.
  const int saved_errno = errno;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_state->previous[i], nullptr);
  }
  ::raise(sig);
  errno = saved_errno;
}

void copy_text(char* to, std::size_t capacity, std::string_view text) {
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

}  // namespace

fs::path crash_dir() { return shell::log_root_dir() / "crashes"; }

std::size_t format_crash_record(const CrashFields& fields, char* out, std::size_t capacity) {
  Out o{out, out + capacity};
  o.put("{\"kind\":");
  put_json_string(o, kCrashKind);
  o.put(",\"message\":");
  put_json_string(o, bounded_message(fields.message));
  // file:line:column, as one string.
  o.put(",\"location\":\"");
  put_json_chars(o, fields.file);
  o.put(':');
  o.put_unsigned(fields.line);
  o.put(':');
  o.put_unsigned(fields.column);
  o.put("\",\"thread\":");
  put_json_string(o, fields.thread.empty() ? kUnnamedThread : fields.thread);
  o.put(",\"version\":");
  put_json_string(o, fields.version);
  o.put(",\"os\":");
  put_json_string(o, kCrashOs);
  o.put(",\"at\":\"epoch:");
  o.put_unsigned(static_cast<std::uint64_t>(fields.at_seconds < 0 ? 0 : fields.at_seconds));
  o.put("\"}");
  return o.ok ? static_cast<std::size_t>(o.p - out) : 0;
}

void install_crash_reporter(const fs::path& dir, std::string_view version) {
  if (g_installed.exchange(true)) return;
  (void)create_private_directories(dir);
  auto* state = new HookState();  // owned by the handlers for the rest of the process
  // A folder too long for the buffer gets no records rather than records
  // in a cut-off path.
  if (dir.native().size() < sizeof(state->dir)) copy_text(state->dir, sizeof(state->dir), dir.native());
  copy_text(state->version, sizeof(state->version), version);
  g_state = state;

  state->previous_panic = set_panic_hook(&on_panic);
  state->previous_terminate = std::set_terminate(&on_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &state->previous[i]);
  }
}

}  // namespace kestro::crash_report
