#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace kestro::platform {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The inherited environment without the unset variables, with the options'
// variables set on top.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const auto remove = [&env](const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
  };
  for (const std::string& name : options.unset_env) remove(name);
  for (const auto& [name, value] : options.env) {
    remove(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The parts of a posix_spawn call, released together.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Arranges one standard stream of the child; for a pipe, keeps our end in
// `ours` and the child's end in `theirs` (closed once the child runs).
Status arrange_stream(SpawnSetup& setup, int target, StdStream mode, Fd& ours, Fd& theirs) {
  switch (mode) {
    case StdStream::kInherit:
      return ok();
    case StdStream::kNull: {
      const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0); rc != 0) {
        return fail(fmt::format("cannot prepare the child's streams: {}", errno_text(rc)));
      }
      return ok();
    }
    case StdStream::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot make a pipe: {}", errno_text(errno)));
      // The child reads standard input and writes the other two.
      const bool child_reads = target == STDIN_FILENO;
      ours = Fd(child_reads ? fds[1] : fds[0]);
      theirs = Fd(child_reads ? fds[0] : fds[1]);
      if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target); rc != 0) {
        return fail(fmt::format("cannot prepare the child's streams: {}", errno_text(rc)));
      }
      return ok();
    }
  }
  return ok();
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

struct ChildProcess::State {
  pid_t pid = -1;
  // Guards `status` and every use of `pid` after the start: collecting and
  // signalling never overlap, so no signal can follow the collection.
  mutable std::mutex mu;
  std::optional<ExitStatus> status;
  Fd in, out, err;

  ~State() {
    // A child that has already ended is collected; a running one is left
    // running, as the handle promises.
    std::lock_guard lock(mu);
    if (!status && pid > 0) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) status = decode(raw);
    }
  }

  // Collects the child if it has ended. Called with `mu` held.
  bool collect_locked() {
    if (status) return true;
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      status = decode(raw);
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      // Collected behind our back (a SIGCHLD set to be ignored, or a stray
      // wait for any child): the status is lost, the process is gone.
      status = ExitStatus{};
      return true;
    }
    return false;
  }

  Status send(int sig) {
    std::lock_guard lock(mu);
    if (status) return ok();
    if (::kill(pid, sig) != 0 && errno != ESRCH) {
      return fail(fmt::format("cannot signal process {}: {}", pid, errno_text(errno)));
    }
    return ok();
  }
};

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  const std::string program = options.program.string();
  if (program.empty()) return fail("no program to start");

  SpawnSetup setup;
  auto state = std::make_shared<State>();
  Fd child_in, child_out, child_err;
  KESTRO_TRY_STATUS(arrange_stream(setup, STDIN_FILENO, options.in, state->in, child_in));
  KESTRO_TRY_STATUS(arrange_stream(setup, STDOUT_FILENO, options.out, state->out, child_out));
  KESTRO_TRY_STATUS(arrange_stream(setup, STDERR_FILENO, options.err, state->err, child_err));
  // Descriptors opened without close-on-exec elsewhere in the program (a
  // lock file, a socket) must not outlive us in a companion.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  }

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  args.push_back(program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool search_path = program.find('/') == std::string::npos;
  pid_t pid = -1;
  const int rc = search_path
                     ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program, errno_text(rc)));
  state->pid = pid;
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const { return state_->pid; }

Fd ChildProcess::take_stdin() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->in);
}
Fd ChildProcess::take_stdout() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->out);
}
Fd ChildProcess::take_stderr() {
  std::lock_guard lock(state_->mu);
  return std::move(state_->err);
}

Status ChildProcess::signal(int sig) const { return state_->send(sig); }

Status ChildProcess::kill() const { return state_->send(SIGKILL); }

std::optional<ExitStatus> ChildProcess::try_wait() const {
  std::lock_guard lock(state_->mu);
  if (state_->collect_locked()) return state_->status;
  return std::nullopt;
}

ExitStatus ChildProcess::wait() const {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->status) return *state_->status;
    }
    // Waits without collecting, so that the collection itself happens under
    // the lock that signalling takes.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) continue;
    std::lock_guard lock(state_->mu);
    if (state_->collect_locked()) return *state_->status;
  }
}

ExitStatus ChildProcess::stop(Duration grace, Scheduler* scheduler) const {
  Scheduler& timers = scheduler != nullptr ? *scheduler : real_scheduler();
  (void)state_->send(SIGTERM);
  // The timer holds the state, not this handle, so it may fire late safely.
  const TimerId force = timers.call_after(grace, [state = state_] { (void)state->send(SIGKILL); });
  ExitStatus status = wait();
  timers.cancel(force);
  return status;
}

}  // namespace kestro::platform
