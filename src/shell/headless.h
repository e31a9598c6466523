// The headless command channel: the program without a window.
//
//   kestro_desktop serve
//     takes the single-instance lock (a second serve refuses to start),
//     runs the start-up and listens on the Unix-domain socket in the
//     per-user runtime folder until SIGINT or SIGTERM, or until a command
//     asks the program to end (AppHandle::request_exit: the answers under
//     way are written first, and serve ends with the command's code), then
//     runs the exit path. Each request is one JSON line {"command":…,"args":{…},"id":…};
//     each answer one JSON line {"id":…,"ok":…} or {"error":"…","id":…}.
//     Events reach every connected client as lines {"event":…,"payload":…},
//     and standard error as the same lines.
//
//   kestro_desktop invoke COMMAND ['JSON' | -]
//     sends one command to the running instance when there is one;
//     otherwise takes the same lock (so no two processes ever open the
//     database), runs the start-up the command needs and the command in
//     this process. With "-" the JSON arguments are read from standard
//     input, so secrets stay out of the process list and shell history.
//     The socket is used only when it is a socket of this user's (never a
//     link planted at its path) served by a process of this user. While
//     another in-process invoke holds the lock, invoke waits for it
//     (bounded, saying so on standard error after a second). Prints the JSON
//     answer (exit code 0) or the error text (exit code 1) on standard
//     output and nothing else there (a command run here that asks the
//     program to end: its answer, then the exit path, and the command's
//     code); each event as a JSON line, and every
//     progress line, go to standard error. Bad usage
//     exits with code 2.
//
// Calls go through the dispatcher exactly as the window's do: one delivering
// thread runs the synchronous commands, tasks run on the runtime.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"

namespace kestro::shell {

struct HeadlessHooks {
  // Registers the command handlers that exist.
  std::function<void(CommandRegistry&)> register_commands;
  // The start-up before the first command: managed state, background tasks.
  // `command` is the one command of an in-process invoke, empty for serve,
  // so invoke can skip what its command does not need. A failure stops the
  // mode with its text.
  std::function<Status(const AppHandle&, std::string_view command)> startup;
  // The program's exit path, run once when serve stops or an in-process
  // invoke is interrupted.
  std::function<void(const AppHandle&)> exit_path;
};

// How a mode waits for SIGINT or SIGTERM: `wait` blocks until one arrives
// (or `request` is called) and returns the signal's number.
struct StopWaiter {
  std::function<int()> wait;
  std::function<void()> request;
};

// Where the modes write; the process's streams unless a test says otherwise.
struct HeadlessStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
};

// How long invoke waits for an instance that holds the lock: a serving copy
// that does not answer yet, or another in-process invoke still running.
struct InvokeWait {
  Duration limit = std::chrono::minutes(10);
  // The waiting is said on standard error once it has lasted this long.
  Duration notice_after = std::chrono::seconds(1);
  Duration pause = std::chrono::milliseconds(100);
  // The clock the wait is measured on and how a pause passes; the real ones
  // unless a test says otherwise.
  const Clock* clock = nullptr;
  std::function<void(Duration)> sleep;
};

// Exit codes of the modes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The line serve writes on standard output once it accepts connections.
std::string serve_ready_line(std::string_view socket_path);

// A front end that owns the calling thread while the instance serves (the
// window). Calls from the socket are delivered on its thread, after the
// start-up, which then runs on the calling thread before `run`.
struct ServeForeground {
  // Runs `fn` on the front end's thread; calls run in the order posted.
  std::function<void(std::function<void()>)> post;
  // Takes over the calling thread once the start-up has run; returns the
  // mode's exit code.
  std::function<int(const AppHandle&)> run;
  // Commands whose answers only the front end may see; the socket answers
  // them as unknown commands.
  std::vector<std::string> front_end_only;
  // A second start of the program asked this instance to show itself: runs
  // on the front end's thread with that copy's arguments and working folder;
  // answers whether there was a window to show. When set, a start that
  // finds the lock taken sends this request to the running instance and
  // ends with exit code 0 once it is answered.
  std::function<bool(const std::vector<std::string>& args, const std::string& cwd)> second_start;
  // The arguments of this start, sent when another instance runs.
  std::vector<std::string> args;
};

// The request of the socket's own that a second start sends.
inline constexpr std::string_view kFocusRequest = "focus_existing_instance";

// Serves until a stop signal, or, with a foreground, until its run returns.
int run_serve(Runtime& runtime, const StopWaiter& stop, const HeadlessHooks& hooks, HeadlessStreams streams = {},
              const ServeForeground* foreground = nullptr);

// `args` are the words after "invoke": the command and its JSON arguments
// (an empty object when left out, standard input when "-").
int run_invoke(const std::vector<std::string>& args, Runtime& runtime, const StopWaiter& stop,
               const HeadlessHooks& hooks, HeadlessStreams streams = {}, InvokeWait wait = {});

// The wire form of the channel, for clients and tests.
std::string request_line(std::string_view command, const json::Value& args, const json::Value& id);
std::string answer_line(const json::Value& id, const Reply& reply);
std::string focus_request_line(const std::vector<std::string>& args, std::string_view cwd, const json::Value& id);

}  // namespace kestro::shell
