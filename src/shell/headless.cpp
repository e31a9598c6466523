#include "shell/headless.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/progress.h"
#include "shell/app_handle_paths.h"
#include "shell/headless_socket.h"
#include "shell/single_instance.h"

namespace kestro::shell {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadlessLogTarget = "kestro_desktop::headless";
constexpr std::string_view kInvalidRequest = "invalid request: one JSON object with a \"command\" text is expected";
// The most invoke reads as arguments from standard input.
constexpr std::size_t kMaxStdinArguments = kMaxLineBytes;
// How long a second start waits for the running instance to show itself.
constexpr auto kFocusAnswerLimit = std::chrono::seconds(10);
// How long an exit that a command asked for waits for the answers still on
// their way to their callers.
constexpr auto kExitAnswerLimit = std::chrono::seconds(5);

// The thread that delivers calls: synchronous commands run on it one at a
// time, as they would on the window's event loop.
class EventLoop {
 public:
  EventLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~EventLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Events of a serving instance go to every connected client, and as JSON
// lines to standard error, as invoke writes them.
class BroadcastSink final : public EventSink {
 public:
  explicit BroadcastSink(std::FILE* err) : err_(err) {}
  void attach(LineServer* server) {
    std::lock_guard lock(mu_);
    server_ = server;
  }
  void emit(std::string_view event, const json::Value& payload) override {
    err_.emit(event, payload);
    std::string line = event_line(event, payload);
    std::lock_guard lock(mu_);
    if (server_ != nullptr) server_->broadcast(line);
  }

 private:
  StreamEventSink err_;
  std::mutex mu_;
  LineServer* server_ = nullptr;
};

using progress::print_line;

std::string lock_held_text(const fs::path& dir) {
  return fmt::format("kestro_desktop is already running (the instance lock {} is held)",
                     (dir / kLockFileName).string());
}

// The answer once it arrives; shared with a responder that may outlive the
// mode when the wait is interrupted.
struct Outcome {
  std::mutex mu;
  std::optional<Reply> reply;
  void set(Reply r) {
    std::lock_guard lock(mu);
    if (!reply) reply.emplace(std::move(r));
  }
  std::optional<Reply> take() {
    std::lock_guard lock(mu);
    return std::move(reply);
  }
};

// The JSON arguments given on standard input, read to its end.
Result<std::string> read_stdin_arguments(std::FILE* in) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    text.append(buffer, n);
    if (text.size() > kMaxStdinArguments) {
      return fail(fmt::format("the arguments on standard input are longer than {} bytes", kMaxStdinArguments));
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(in)) return fail("cannot read the arguments from standard input");
  return text;
}

int print_reply(const Reply& reply, const HeadlessStreams& streams) {
  if (reply) {
    print_line(streams.out, reply->dump());
    return kExitOk;
  }
  print_line(streams.out, reply.error().message);
  return kExitFailed;
}

using Poster = std::function<void(std::function<void()>)>;

using SecondStart = std::function<bool(const std::vector<std::string>&, const std::string&)>;

// The calls whose answers are not yet queued on their connection: an exit
// that a command asked for waits for them, so its caller hears the answer.
class CallsInFlight {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  // Until none is left, at most `limit`.
  void wait_until_none(Duration limit) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

void handle_request(const AppHandle& app, const Poster& post, const std::vector<std::string>& refused,
                    const SecondStart& second_start, const std::shared_ptr<CallsInFlight>& in_flight, std::string line,
                    std::shared_ptr<LineConnection> connection) {
  auto request = json::parse(line);
  if (!request) {
    connection->write_line(answer_line(json::Value(), fail(request.error().message)));
    return;
  }
  if (const json::Value* kind = request->find("request")) {
    json::Value id = request->find("id") ? *request->find("id") : json::Value();
    if (kind->as_str() != kFocusRequest) {
      connection->write_line(answer_line(id, fail(fmt::format("unknown request {}", kind->dump()))));
      return;
    }
    if (!second_start) {
      // No window: nothing to show.
      connection->write_line(answer_line(id, json::Value(false)));
      return;
    }
    std::vector<std::string> args;
    if (const json::Value* list = request->find("args"); list && list->is_array()) {
      for (const json::Value& a : *list->if_array()) args.emplace_back(a.as_str().value_or(""));
    }
    std::string cwd(request->find("cwd") ? request->find("cwd")->as_str().value_or("") : "");
    post([second_start, args = std::move(args), cwd = std::move(cwd), id, connection] {
      connection->write_line(answer_line(id, json::Value(second_start(args, cwd))));
    });
    return;
  }
  const json::Value* command = request->find("command");
  if (command == nullptr || !command->is_string()) {
    const json::Value* id = request->find("id");
    connection->write_line(answer_line(id ? *id : json::Value(), fail(std::string(kInvalidRequest))));
    return;
  }
  json::Value id = request->find("id") ? *request->find("id") : json::Value();
  if (std::find(refused.begin(), refused.end(), *command->if_string()) != refused.end()) {
    connection->write_line(answer_line(id, fail(command_not_found_text(*command->if_string()))));
    return;
  }
  const json::Value* args = request->find("args");
  in_flight->begin();
  auto invocation = std::make_shared<Invocation>(Invocation{*command->if_string(),
                                                            Payload(args ? *args : json::Value(json::Object{})),
                                                            [connection, id, in_flight](Reply reply) {
                                                              connection->write_line(answer_line(id, reply));
                                                              in_flight->end();
                                                            }});
  post([app, invocation] { deliver_command(app, std::move(*invocation)); });
}

// Sends the call to the copy that serves the socket; nullopt when none
// answers there. A socket path that is not ours is refused before anything
// is sent.
std::optional<int> invoke_remote(const fs::path& socket, std::string_view command, const json::Value& args,
                                 const StopWaiter& stop, const HeadlessStreams& streams) {
  auto connected = LineClient::try_connect(socket);
  if (!connected) {
    print_line(streams.err, connected.error().message);
    log::warn(kHeadlessLogTarget, "[headless] {}", connected.error().message);
    return kExitFailed;
  }
  if (!*connected) return std::nullopt;
  std::optional<LineClient> client = std::move(*connected);
  auto outcome = std::make_shared<Outcome>();
  std::atomic<bool> finished{false};
  std::thread exchange([&, line = request_line(command, args, json::Value(1))] {
    auto finish = [&](Reply reply) {
      outcome->set(std::move(reply));
      finished.store(true);
      stop.request();
    };
    if (auto sent = client->write_line(line); !sent) return finish(fail(sent.error().message));
    for (;;) {
      auto next = client->read_line();
      if (!next) return finish(fail(next.error().message));
      if (!*next) return finish(fail("the running instance closed the connection"));
      // The answer is printed as the instance wrote it: a record keeps its
      // members in declaration order.
      auto message = json::parse_keeping_order(**next);
      if (!message) continue;
      if (message->find("event")) {
        print_line(streams.err, **next);
      } else if (const json::Value* ok_value = message->find("ok")) {
        return finish(*ok_value);
      } else if (const json::Value* error = message->find("error")) {
        return finish(fail(std::string(error->as_str().value_or(""))));
      }
    }
  });
  stop.wait();
  if (!finished.load()) client->shut_down();
  exchange.join();
  auto reply = outcome->take();
  if (!reply) reply.emplace(fail("interrupted"));
  return print_reply(*reply, streams);
}

// Sends the focus request to the instance serving `socket`: whether it had a
// window to show, or nothing when no instance answers there.
std::optional<bool> ask_to_show(const fs::path& socket, const std::vector<std::string>& args) {
  auto connected = LineClient::try_connect(socket);
  if (!connected || !*connected) return std::nullopt;
  LineClient client = std::move(**connected);
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  if (!client.write_line(focus_request_line(args, cwd, json::Value(1)))) return std::nullopt;
  // The instance answers from its window's thread; a window that does not
  // get to it within the limit counts as no answer.
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  std::thread reader([&client, answer] {
    for (;;) {
      auto next = client.read_line();
      if (!next || !*next) return answer->set_value(std::nullopt);
      auto message = json::parse(**next);
      if (!message || message->find("event")) continue;
      const json::Value* ok_value = message->find("ok");
      return answer->set_value(ok_value ? ok_value->as_bool() : std::nullopt);
    }
  });
  auto future = answer->get_future();
  if (future.wait_for(kFocusAnswerLimit) != std::future_status::ready) client.shut_down();
  reader.join();
  std::optional<bool> shown = future.get();
  if (!shown) {
    log::warn(kHeadlessLogTarget, "[headless] the running instance did not answer the request to show its window");
    return std::nullopt;
  }
  log::info(kHeadlessLogTarget, "[headless] asked the running instance to show its window");
  return shown;
}

// What a mode got when it asked for the instance lock: the lock, or, when
// it has none, the exit code it ends with (what went wrong, or a running
// instance's answer, already written out).
struct LockOutcome {
  std::unique_ptr<InstanceLock> lock;
  int code = kExitFailed;
};

// ---- serve ----

// The arguments of run_serve, handed to its steps together.
struct ServeContext {
  Runtime& runtime;
  const StopWaiter& stop;
  const HeadlessHooks& hooks;
  HeadlessStreams streams;
  const ServeForeground* foreground;
};

// The lock serve holds while it serves. A second start of the window asks
// the running instance to show itself and ends there.
LockOutcome take_serve_lock(const fs::path& dir, const ServeContext& serve) {
  auto lock = InstanceLock::try_acquire(dir);
  if (lock && !*lock && serve.foreground && serve.foreground->second_start) {
    // Another instance runs: ask it to show its window, and end.
    if (auto shown = ask_to_show(dir / kSocketFileName, serve.foreground->args)) {
      print_line(serve.streams.err, *shown
                                        ? "kestro_desktop is already running: its window was brought to the front"
                                        : "kestro_desktop is already running without a window (kestro_desktop serve)");
      return {.lock = nullptr, .code = kExitOk};
    }
  }
  if (!lock || !*lock) {
    print_line(serve.streams.err, lock ? lock_held_text(dir) : lock.error().message);
    return {.lock = nullptr, .code = kExitFailed};
  }
  return {.lock = std::move(*lock)};
}

// The thread that serve's calls are delivered on: the foreground's, or,
// without one, a loop of our own. The socket's handler holds on to it, so
// it outlives the server.
struct Delivery {
  explicit Delivery(const ServeForeground* foreground) {
    if (foreground) {
      post = foreground->post;
      refused = foreground->front_end_only;
      second_start = foreground->second_start;
    } else {
      own_loop.emplace();
      post = [this](std::function<void()> fn) { own_loop->post(std::move(fn)); };
    }
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  std::optional<EventLoop> own_loop;
  std::shared_ptr<CallsInFlight> in_flight = std::make_shared<CallsInFlight>();
  Poster post;
  std::vector<std::string> refused;
  SecondStart second_start;
};

// The socket's server (or why it did not start) and the start-up's outcome.
struct Listening {
  Result<std::unique_ptr<LineServer>> server;
  Status startup;
};

// Runs the start-up on the delivering thread before any call, as the
// window's setup does, and listens on the socket; calls that arrive
// meanwhile wait behind the start-up, so a client never finds the lock
// taken and nobody listening for long.
Listening start_listening(const ServeContext& serve, const AppHandle& app, BroadcastSink& sink,
                          const Delivery& delivery, const fs::path& socket) {
  const HeadlessHooks& hooks = serve.hooks;
  // Shared with the posted start-up, which may still be leaving set_value
  // when the answer has been read.
  auto started = std::make_shared<std::promise<Status>>();
  if (!serve.foreground) {
    delivery.post([started, &hooks, &app] { started->set_value(hooks.startup ? hooks.startup(app, "") : ok()); });
  }
  auto server = LineServer::start(
      serve.runtime, socket,
      [&app, &delivery](std::string line, std::shared_ptr<LineConnection> connection) {
        handle_request(app, delivery.post, delivery.refused, delivery.second_start, delivery.in_flight, std::move(line),
                       std::move(connection));
      },
      [] {
        return answer_line(json::Value(), fail(fmt::format("invalid request: longer than {} bytes", kMaxLineBytes)));
      });
  if (server) sink.attach(server->get());
  // The foreground's thread is this one: its calls run once it takes over.
  if (serve.foreground) started->set_value(hooks.startup ? hooks.startup(app, "") : ok());
  Status startup = started->get_future().get();
  return {.server = std::move(server), .startup = std::move(startup)};
}

// Until the foreground's run ends (its exit code), a stop signal comes or a
// command asks the program to end (its code, once the caller has its answer).
int serve_until_the_end(const ServeContext& serve, const AppHandle& app, CallsInFlight& in_flight) {
  if (serve.foreground) {
    const int code = serve.foreground->run(app);
    log::info(kHeadlessLogTarget, "[headless] the front end ended with code {}", code);
    return code;
  }
  app.set_exit_handler([request = serve.stop.request](int) { request(); });
  const int signal = serve.stop.wait();
  if (const std::optional<int> code = app.exit_requested()) {
    log::info(kHeadlessLogTarget, "[headless] a command asked to end with code {}", *code);
    in_flight.wait_until_none(kExitAnswerLimit);
    return *code;
  }
  log::info(kHeadlessLogTarget, "[headless] stop signal {} received", signal);
  return kExitOk;
}

// Serves the calls of `app` on the socket and then runs the exit path; the
// mode's exit code, or nothing when the start failed (said on standard
// error, and the exit path run for what the start-up started).
std::optional<int> serve_calls(const ServeContext& serve, const AppHandle& app, BroadcastSink& sink,
                               const fs::path& socket) {
  const HeadlessHooks& hooks = serve.hooks;
  const Delivery delivery(serve.foreground);
  Listening listening = start_listening(serve, app, sink, delivery, socket);
  if (!listening.server || !listening.startup) {
    if (hooks.exit_path) hooks.exit_path(app);
    sink.attach(nullptr);
    print_line(serve.streams.err,
               listening.server ? listening.startup.error().message : listening.server.error().message);
    return std::nullopt;
  }
  log::info(kHeadlessLogTarget, "[headless] serving commands on {}", socket.string());
  print_line(serve.streams.out, serve_ready_line(socket.string()));
  const int code = serve_until_the_end(serve, app, *delivery.in_flight);
  app.set_exit_handler(nullptr);
  if (hooks.exit_path) hooks.exit_path(app);
  sink.attach(nullptr);
  // The server goes first: it stops handing lines to the loop.
  listening.server->reset();
  return code;
}

// ---- invoke ----

// The command's JSON arguments: an empty object when left out, standard
// input read to its end for "-". Fails with the text that tells why.
Result<json::Value> invoke_arguments(const std::vector<std::string>& args, std::FILE* in) {
  if (args.size() < 2) return json::Value(json::Object{});
  std::string text = args[1];
  if (text == "-") {
    KESTRO_TRY(text, read_stdin_arguments(in));
  }
  auto parsed = json::parse(text);
  if (!parsed) return fail(fmt::format("the arguments are not valid JSON: {}", parsed.error().message));
  return std::move(*parsed);
}

// The running instance's answer to the call, or the lock for running it
// here. The lock holder is a serving copy still starting, or another invoke
// running its command in-process: ask the socket and the lock again until
// one of them is free to us.
LockOutcome take_invoke_lock(const fs::path& dir, std::string_view command, const json::Value& payload,
                             const StopWaiter& stop, const HeadlessStreams& streams, const InvokeWait& wait) {
  const fs::path socket = dir / kSocketFileName;
  const Clock& clock = wait.clock ? *wait.clock : system_clock();
  const auto pause = wait.sleep ? wait.sleep : [](Duration d) { std::this_thread::sleep_for(d); };
  const SteadyTime began = clock.steady_now();
  bool noticed = false;
  for (;;) {
    if (auto code = invoke_remote(socket, command, payload, stop, streams)) return {.lock = nullptr, .code = *code};
    auto taken = InstanceLock::try_acquire(dir);
    if (!taken) {
      print_line(streams.err, taken.error().message);
      return {.lock = nullptr, .code = kExitFailed};
    }
    if (*taken) return {.lock = std::move(*taken)};
    const Duration waited = clock.steady_now() - began;
    if (waited >= wait.limit) {
      print_line(streams.err, fmt::format("{} and did not become free within {} s", lock_held_text(dir),
                                          std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count()));
      return {.lock = nullptr, .code = kExitFailed};
    }
    if (!noticed && waited >= wait.notice_after) {
      noticed = true;
      print_line(streams.err, fmt::format("{}; waiting for it to finish", lock_held_text(dir)));
    }
    pause(wait.pause);
  }
}

// No instance runs: this process is the instance for one command.
int invoke_here(Runtime& runtime, const StopWaiter& stop, const HeadlessHooks& hooks, const HeadlessStreams& streams,
                const std::string& command, json::Value payload) {
  AppHandle app(runtime);
  app.set_headless_sink(std::make_shared<StreamEventSink>(streams.err));
  if (hooks.register_commands) hooks.register_commands(app.commands());
  if (hooks.startup) {
    if (Status started = hooks.startup(app, command); !started) {
      print_line(streams.out, started.error().message);
      return kExitFailed;
    }
  }
  auto outcome = std::make_shared<Outcome>();
  // The responder may run after an interrupted invoke has returned, so it
  // holds copies only.
  deliver_command(app, Invocation{command, std::move(payload), [outcome, request = stop.request](Reply reply) {
                                    outcome->set(std::move(reply));
                                    request();
                                  }});
  stop.wait();
  auto reply = outcome->take();
  if (!reply) {
    log::info(kHeadlessLogTarget, "[headless] interrupted while {} ran", command);
    if (hooks.exit_path) hooks.exit_path(app);
    print_line(streams.err, fmt::format("interrupted while {} ran", command));
    return kExitFailed;
  }
  app.set_headless_sink(nullptr);
  const int printed = print_reply(*reply, streams);
  // The command asked the program to end: the answer first, then the exit.
  if (const std::optional<int> code = app.exit_requested()) {
    log::info(kHeadlessLogTarget, "[headless] {} asked to end with code {}", command, *code);
    if (hooks.exit_path) hooks.exit_path(app);
    return *code;
  }
  return printed;
}

}  // namespace

std::string focus_request_line(const std::vector<std::string>& args, std::string_view cwd, const json::Value& id) {
  json::Array list;
  for (const std::string& a : args) list.emplace_back(a);
  json::Object o;
  o["args"] = json::Value(std::move(list));
  o["cwd"] = json::Value(cwd);
  o["id"] = id;
  o["request"] = json::Value(kFocusRequest);
  return json::Value(std::move(o)).dump();
}

std::string serve_ready_line(std::string_view socket_path) {
  return fmt::format("kestro_desktop serving commands on {}", socket_path);
}

std::string request_line(std::string_view command, const json::Value& args, const json::Value& id) {
  json::Object o;
  o["args"] = args;
  o["command"] = json::Value(command);
  o["id"] = id;
  return json::Value(std::move(o)).dump();
}

std::string answer_line(const json::Value& id, const Reply& reply) {
  json::Object o;
  o["id"] = id;
  if (reply) {
    o["ok"] = *reply;
  } else {
    o["error"] = json::Value(reply.error().message);
  }
  return json::Value(std::move(o)).dump();
}

int run_serve(Runtime& runtime, const StopWaiter& stop, const HeadlessHooks& hooks, HeadlessStreams streams,
              const ServeForeground* foreground) {
  const ServeContext serve{
      .runtime = runtime, .stop = stop, .hooks = hooks, .streams = streams, .foreground = foreground};
  auto dir = runtime_dir();
  if (!dir) {
    print_line(streams.err, dir.error().message);
    return kExitFailed;
  }
  const LockOutcome lock = take_serve_lock(*dir, serve);
  if (!lock.lock) return lock.code;

  AppHandle app(runtime);
  auto sink = std::make_shared<BroadcastSink>(streams.err);
  app.set_headless_sink(sink);
  if (hooks.register_commands) hooks.register_commands(app.commands());
  const std::optional<int> code = serve_calls(serve, app, *sink, *dir / kSocketFileName);
  if (!code) return kExitFailed;
  app.set_headless_sink(nullptr);
  return *code;
}

int run_invoke(const std::vector<std::string>& args, Runtime& runtime, const StopWaiter& stop,
               const HeadlessHooks& hooks, HeadlessStreams streams, InvokeWait wait) {
  if (args.empty() || args.size() > 2) {
    print_line(streams.err, "usage: kestro_desktop invoke COMMAND ['JSON arguments' | -]");
    return kExitUsage;
  }
  // Standard output carries the answer and nothing else: every progress
  // line of the start-up and the command goes to standard error (and the log).
  progress::StreamScope lines(streams.err, streams.err);
  const std::string& command = args[0];
  auto payload = invoke_arguments(args, streams.in);
  if (!payload) {
    print_line(streams.err, payload.error().message);
    return kExitUsage;
  }
  auto dir = runtime_dir();
  if (!dir) {
    print_line(streams.err, dir.error().message);
    return kExitFailed;
  }
  const LockOutcome lock = take_invoke_lock(*dir, command, *payload, stop, streams, wait);
  if (!lock.lock) return lock.code;
  return invoke_here(runtime, stop, hooks, streams, command, std::move(*payload));
}

}  // namespace kestro::shell
