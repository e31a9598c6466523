/*
 * Starts child programs with posix_spawn and collects their output, exit code or ending signal.
 * The other helpers build on that one runner: they prepare a private environment, choose the
 * program or script, and shape the captured text. The line readers stand apart and work on a
 * descriptor the caller already holds.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace kestro::testing {

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
  // The environment is merged in a map so that an override replaces the inherited value instead of
  // adding a second entry of the same name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  // The pointers are taken only once env_text is complete, because a growing vector may move its
  // strings. Both it and argv_text must live until the spawn, and each pointer list ends with a
  // null.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = program.string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the program, and out of children that other threads
  // start meanwhile; the dup2 actions below make copies 1 and 2, which do stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  // posix_spawn returns its error number rather than setting errno. The caller gets exit_code -1
  // and signal 0, with the reason in err.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run.err = std::string("spawn failed: ") + std::strerror(rc);
    return run;
  }
  // Both pipes are watched together: reading one to its end first could leave the program blocked
  // on the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  bool killed = false;
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      std::cerr << "[test] " << exe << " did not end within " << kHangLimit.count() << " s; its threads:\n"
                << thread_stacks(pid) << std::endl;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill there is no deadline left to keep, so poll waits without limit for the
    // remaining output and the end of both pipes.
    const int ready = poll(fds, 2, killed ? -1 : static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished stream is skipped while the other goes
        // on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The exit status is collected after the output has ended, which also leaves no zombie behind.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::map<std::string, std::optional<std::string>> private_home_env(const std::filesystem::path& home,
                                                                   std::optional<std::string> credential_store) {
  namespace fs = std::filesystem;
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"KESTRO_CREDENTIAL_STORE", std::move(credential_store)}};
}

std::filesystem::path kestro_desktop_path() { return build_bin_dir() / "kestro_desktop"; }

std::string invoke_in_private_home(const std::filesystem::path& home, const std::string& command,
                                   const std::string& args, std::string& streams, bool secret_answer) {
  const auto env = private_home_env(home, std::string("file"));
  auto run = run_program(kestro_desktop_path(), {"invoke", command, args}, env);
  // Standard error is added even for a secret answer, so a secret that leaks there is still found
  // by the caller's check.
  streams += run.err;
  if (!secret_answer) streams += run.out;
  std::string out = std::move(run.out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ProgramRun run_in_keyring_session(const std::string& steps, const std::filesystem::path& dir,
                                  const std::filesystem::path& outputs) {
  // The script is found relative to the test data folder, two levels up, and made absolute so that
  // it does not depend on the working directory.
  const std::filesystem::path script =
      std::filesystem::absolute(test_data_dir() / ".." / ".." / "scripts" / "with-keyring.sh");
  return run_program("/bin/bash", {script.string(), "bash", "-c", steps},
                     {{"T", dir.string()}, {"O", outputs.string()}, {"KESTRO", kestro_desktop_path().string()}});
}

// Reading a byte at a time leaves whatever follows the line feed in the pipe for the next call.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out goes round once more, and the check at the top then returns nullopt; the part of
    // the line already read is dropped.
    if (ready <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An empty line and the end of the stream both give "", so a caller cannot tell them apart.
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

std::string thread_stacks(int pid) {
  const ProgramRun gdb =
      run_program("/usr/bin/gdb", {"-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"});
  // A failing gdb may still have printed some stacks, so its error text is used only when there is
  // no output at all.
  if (gdb.exit_code != 0 && gdb.out.empty()) return "(gdb could not read them: " + gdb.err + ")";
  return gdb.out;
}

}  // namespace kestro::testing
