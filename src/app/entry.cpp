#include "app/entry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/command_line.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/panic.h"
#include "extractor_formats/extract_worker.h"
#include "shell/app_handle_paths.h"

namespace kestro::app {
namespace fs = std::filesystem;
namespace {

constexpr Duration kLogFlushLimit = std::chrono::seconds(5);
constexpr const char* kSelfExecutable = "/proc/self/exe";

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

int headless_until_stopped(ProgramContext& ctx) {
  log::info(kLogTarget, "[main] running without a window until SIGINT or SIGTERM");
  const int sig = ctx.stop.wait();
  log::info(kLogTarget, "[main] {} received, shutting down", signal_name(sig));
  return 0;
}

}  // namespace

StopSignal::StopSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignal::wait() const {
  int sig = 0;
  while (sigwait(&set_, &sig) != 0) {
  }
  return sig;
}

void StopSignal::request_stop() const { ::kill(::getpid(), SIGTERM); }

bool publish_onnxruntime_path(const std::optional<fs::path>& exe_dir) {
  if (!exe_dir || exe_dir->empty()) return false;
  const fs::path lib = *exe_dir / kOrtLibraryName;
  struct stat st {};
  if (::stat(lib.c_str(), &st) != 0) return false;
  if (::setenv(kOrtDylibVar, lib.c_str(), 1) != 0) {
    std::fprintf(stderr, "cannot set %s: %s\n", kOrtDylibVar,
                 std::error_code(errno, std::generic_category()).message().c_str());
    std::abort();
  }
  return true;
}

Status disable_core_dumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return fail("cannot set the core size limit: " + std::error_code(errno, std::generic_category()).message());
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail("cannot mark the process as not dumpable: " +
                std::error_code(errno, std::generic_category()).message());
  }
  return ok();
}

fs::path log_dir() { return shell::log_root_dir() / "logs"; }

Status start_logging(const fs::path& dir) {
  (void)create_private_directories(dir);  // a failure shows when the file is opened
  KESTRO_TRY(auto sink, log::DailyFileSink::open(dir, std::string(kLogPrefix)));
  if (log::install(sink, log::filter_from_env(kLogFilterVar)) != nullptr) {
    return fail("logging was already started");
  }
  return ok();
}

int run_program(int argc, char** argv, const ProgramHooks& hooks) {
  // A worker that reads one untrusted file at a time for its parent: no
  // data folder, lock, log file or thread of the program's own.
  if (argc >= 2 && argv[1] == extractor::kExtractWorkerFlag) {
#ifdef NDEBUG
    (void)disable_core_dumps();
#endif
    return extractor::run_extract_worker(STDIN_FILENO, STDOUT_FILENO, std::vector<std::string>(argv + 2, argv + argc));
  }
  // Usage, version, the command list and unknown arguments are answered
  // before anything is opened: no data folder, lock or log file.
  if (auto early = answer_before_start(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    std::fputs(early->out.c_str(), stdout);
    std::fputs(early->err.c_str(), stderr);
    return early->exit_code;
  }
#ifdef NDEBUG
  if (Status s = disable_core_dumps(); !s) {
    std::fprintf(stderr, "kestro_desktop: %s\n", s.error().message.c_str());
    return 1;
  }
#endif
  // Before any thread exists: the environment is only safe to change now,
  // and every later thread inherits the blocked stop signals.
  std::optional<fs::path> exe_dir;
  if (auto d = shell::executable_dir()) exe_dir = *d;
  publish_onnxruntime_path(exe_dir);
  // Documents are read by a copy of this very program (the file it was
  // started from, even when that has been replaced since).
  extractor::use_extract_worker(kSelfExecutable);
  // A crash record names the thread; this one is the program's main thread.
  set_current_thread_name("main");
  StopSignal stop;

  const fs::path logs = log_dir();
  if (Status s = start_logging(logs); !s) {
    std::fprintf(stderr, "kestro_desktop: cannot start logging: %s\n", s.error().message.c_str());
    return 1;
  }
  log::info(kLogTarget, "[main] kestro_desktop {} starting", kAppVersion);
  if (hooks.install_crash_reporter) hooks.install_crash_reporter(logs.parent_path() / "crashes", kAppVersion);

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ModeHook mode = hooks.run_shell ? hooks.run_shell : ModeHook(headless_until_stopped);
  std::string mode_name = "program";
  if (!args.empty() && (args[0] == "serve" || args[0] == "invoke")) {
    mode_name = args[0];
    mode = args[0] == "serve" ? hooks.serve : hooks.invoke;
    args.erase(args.begin());
  }

  int code;
  if (!mode) {
    std::fprintf(stderr, "kestro_desktop: the %s mode is not available in this build\n", mode_name.c_str());
    log::warn(kLogTarget, "[main] the {} mode is not available in this build", mode_name);
    code = 2;
  } else {
    Runtime runtime;
    ProgramContext ctx{std::move(args), runtime, stop, logs};
    code = mode(ctx);
    // The runtime stops here: background tasks see the shutdown token.
  }
  log::info(kLogTarget, "[main] stopped with exit code {}", code);
  log::flush(kLogFlushLimit);
  // The writer thread ends with the sink; detach it from the facade first so
  // that nothing logs into a sink that is going away.
  log::install(nullptr, log::default_filter());
  return code;
}

}  // namespace kestro::app
