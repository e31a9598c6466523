/*
 * Ends the process on a fatal error through a replaceable hook, and keeps each thread's name in
 * thread-local storage for the report. The hook pointer is atomic, so it can be swapped while
 * other threads run.
 */
#include "base/panic.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd_io.h"

namespace kestro {
namespace {

std::atomic<PanicHook> g_hook{&default_panic_hook};

// A fixed buffer, not a std::string: a signal handler reads it.
thread_local char t_name[kMaxThreadName + 1] = {};

}  // namespace

// Null selects the default hook, so panic() always has a function to call.
PanicHook set_panic_hook(PanicHook hook) { return g_hook.exchange(hook ? hook : &default_panic_hook); }

void default_panic_hook(const PanicInfo& info) {
  std::string_view name = current_thread_name();
  std::string text = "thread '";
  text += name.empty() ? std::string_view("<unnamed>") : name;
  text += "' panicked at ";
  text += info.location.file_name();
  text += ':' + std::to_string(info.location.line()) + ':' + std::to_string(info.location.column()) + ":\n";
  text += info.message;
  text += '\n';
  (void)write_all(2, text);
}

void panic(std::string_view message, SourceLocation location) {
  g_hook.load()(PanicInfo{message, location});
  // Reached when the hook returns, so a hook can't let the program carry on.
  std::abort();
}

void set_current_thread_name(std::string_view name) {
  const std::size_t n = std::min(name.size(), kMaxThreadName);
  std::memcpy(t_name, name.data(), n);
  t_name[n] = '\0';
  // Linux allows 16 bytes including the ending zero and refuses longer names, hence the cut to 15.
  // A 20-byte name stays whole in t_name.
  char os_name[16] = {};
  std::memcpy(os_name, name.data(), std::min<std::size_t>(n, 15));
  pthread_setname_np(pthread_self(), os_name);
}

std::string_view current_thread_name() { return std::string_view(t_name); }

}  // namespace kestro
