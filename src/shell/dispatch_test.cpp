/*
 * Exercises the dispatcher from outside: calls go in as an `Invocation`, and the tests compare the
 * answer's JSON or error text, the thread it came on and how often it came. The fixture registers
 * one handler for each behaviour of interest (echoing, failing, throwing, answering late, not
 * answering) on table commands, then the tests drive them through `deliver_command`, or through
 * `dispatch_command` where the return value or the timing matters. Answers may arrive on runtime
 * threads, so the tests wait on a promise before they look at results. The last test uses a bare
 * registry without a runtime.
 */
#include "shell/dispatch.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestro::shell {
namespace {

// The managed state of these tests. The value 7 is what `vault_folder_counts` must answer, which
// shows that the handler reached the managed instance.
struct TestPool {
  int rows = 7;
};
// Declared as a state by one handler but never passed to `manage`, so its lookup has to fail.
struct NeverRegistered {};

struct BackupTarget {
  std::string kind;
};

// Holds the runtime, the application handle and the handlers shared by the tests. GoogleTest
// builds a new fixture for each test, so handlers, states and counters never carry over from one
// test to the next.
class DispatchTest : public ::testing::Test {
 protected:
  // Registration is checked with EXPECT because GoogleTest's ASSERT macros return from the
  // function, which a constructor does not allow.
  DispatchTest() {
    auto& commands = app_.commands();
    // Answers with the declared arguments that carried a value, so a test can see what passed the
    // checks. Keys not probed here are left out of the answer even when the command declares them:
    // `pq_search` with `topK` 3 echoes just `query`.
    auto echo_args = [](const CommandCall& call) -> Reply {
      json::Object seen;
      for (std::string_view key :
           {"query", "key", "text", "sessionId", "sessionType", "stream", "imageData", "ip", "port", "path", "page"}) {
        // One handler serves commands with different argument lists, so many probes hit an
        // undeclared key. `arg` throws `std::logic_error` for those; swallowing it here keeps the
        // dispatcher from answering with an internal error.
        try {
          // A null pointer means an optional argument that was absent or null. Such a key is
          // skipped, not echoed as null.
          if (const json::Value* v = call.arg(key)) seen[std::string(key)] = *v;
        } catch (const std::logic_error&) {
        }
      }
      return json::Value(std::move(seen));
    };
    for (auto name : {"vault_search", "config_get", "submit_query", "connect_direct_ip", "open_vault_file",
                      "pin_session", "pq_search", "vault_sync_receive", "connector_create", "cloud_request"}) {
      EXPECT_TRUE(commands.add(name, echo_args).has_value()) << name;
    }
    // A synchronous command. It records the thread it runs on, which the timing test compares with
    // the thread that delivered the call.
    EXPECT_TRUE(commands
                    .add("greet",
                         [this](const CommandCall& call) -> Reply {
                           sync_thread_ = std::this_thread::get_id();
                           return json::Value("Hello, " + call.text("name"));
                         })
                    .has_value());
    // Returns nothing: answers null.
    EXPECT_TRUE(
        commands.add("vault_purge_stale", [](const CommandCall&) -> Reply { return json::Value(); }).has_value());
    EXPECT_TRUE(commands.add("vault_clear_all", [](const CommandCall&) -> Reply { throw std::runtime_error("boom"); })
                    .has_value());
    EXPECT_TRUE(commands
                    .add("vault_get_stats",
                         [](const CommandCall&) -> Reply { return fail("VAULT_LOCKED: The vault is locked"); })
                    .has_value());
    EXPECT_TRUE(commands
                    .add(
                        "vault_folder_counts",
                        [](const CommandCall& call) -> Reply { return json::Value(call.state<TestPool>().rows); },
                        HandlerOptions().state<TestPool>("pool"))
                    .has_value());
    // Two states, the first managed and the second not. The failure must name `missing`, the key
    // given to `state`, not the C++ type, and it comes before the handler body could run.
    EXPECT_TRUE(commands
                    .add(
                        "vault_get_topics", [](const CommandCall&) -> Reply { return json::Value(); },
                        HandlerOptions().state<TestPool>("pool").state<NeverRegistered>("missing"))
                    .has_value());
    // A check supplied with the handler decides the shape of `target`. Its error text becomes the
    // detail after "invalid args `target` for command `perform_restore`: ".
    EXPECT_TRUE(commands
                    .add(
                        "perform_restore",
                        [](const CommandCall& call) -> Reply { return json::Value(*call.arg("target")); },
                        HandlerOptions().check("target",
                                               [](const json::Value& v) -> Status {
                                                 // Two shapes pass: one of the two plain strings, or
                                                 // a value with a `Network` member. "Floppy" is a
                                                 // string but neither of the two and has no such
                                                 // member, so it falls through to the error.
                                                 auto s = v.as_str();
                                                 if (s && (*s == "Local" || *s == "GDrive")) return ok();
                                                 if (v.find("Network")) return ok();
                                                 return fail(
                                                     "unknown variant, expected one of `Local`, `GDrive`, "
                                                     "`Network`");
                                               }))
                    .has_value());
    // Answers later from another task; one that forgets to answer.
    EXPECT_TRUE(commands
                    .add_async("vault_ocr_status",
                               [this](CommandCall call, Completion done) {
                                 // The lambda holds a copy of `done`, which keeps the shared
                                 // answer open after the handler has returned and dropped its own
                                 // copy. The name is copied into a string because `name()` is a
                                 // view and the task may run after `call` is gone.
                                 app_.runtime().post(
                                     [done, name = std::string(call.name())] { done(json::Value(name)); });
                               })
                    .has_value());
    EXPECT_TRUE(commands.add_async("vault_list_folders", [](CommandCall, Completion) {}).has_value());
    // States are looked up when a call is dispatched, so managing the pool after the handlers that
    // declare it is early enough.
    app_.state().manage(std::make_shared<TestPool>());
  }

  // Delivers one call and blocks until its answer arrives, whichever thread gives it. The promise
  // sits in a `shared_ptr` because a `std::function` must be copyable and a promise is not.
  Reply call(std::string name, Payload payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    deliver_command(app_, Invocation{std::move(name), std::move(payload), [promise, answers](Reply r) {
                                       // Setting a promise twice throws, so a repeated answer is
                                       // counted but not stored.
                                       if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                                     }});
    Reply reply = future.get();
    // The count is raised before the promise is set, so once `get` returns this adds at least 1.
    answers_ += answers->load();
    return reply;
  }
  Reply call_json(std::string name, std::string_view json_text) {
    auto payload = json::parse(json_text);
    EXPECT_TRUE(payload.has_value()) << json_text;
    return call(std::move(name), Payload(std::move(*payload)));
  }

  // Must stay above `app_`, which is built from it. Members are destroyed in reverse order, so the
  // runtime also outlives the handle.
  Runtime runtime_{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  AppHandle app_{runtime_};
  // Written by the `greet` handler.
  std::thread::id sync_thread_;
  // Sum of the answers seen by `call`. Tests compare it with the number of calls they made, so an
  // extra answer shows up as a higher total.
  int answers_ = 0;
};

struct ArgCase {
  const char* command;
  const char* payload;
  const char* expected;  // the error text, or the answer's JSON text
  bool ok;
};

TEST_F(DispatchTest, ArgumentRulesAndTheirTexts) {
  // The numbers sit around the limits: port 65535 is the largest u16 and passes while 70000 fails;
  // page 4294967296 is one more than the largest u32, and -1 lies below the range. Echoed objects
  // list their keys in sorted order, not in the order sent or probed, so `sessionId` comes before
  // `text` in the `submit_query` answer.
  const ArgCase cases[] = {
      // A missing key; keys match exactly, so a capitalised one is missing.
      {"vault_search", R"({"Query":"x"})",
       "invalid args `query` for command `vault_search`: command vault_search missing required key "
       "query",
       false},
      // A fraction where an integer is declared, and an integer out of range.
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":80.5})",
       "invalid args `port` for command `connect_direct_ip`: invalid type: floating point `80.5`, "
       "expected u16",
       false},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":70000})",
       "invalid args `port` for command `connect_direct_ip`: invalid value: integer `70000`, "
       "expected u16",
       false},
      {"connect_direct_ip", R"({"ip":"10.0.0.2","port":65535})", R"({"ip":"10.0.0.2","port":65535})", true},
      {"open_vault_file", R"({"path":"a","page":4294967296})",
       "invalid args `page` for command `open_vault_file`: invalid value: integer `4294967296`, "
       "expected u32",
       false},
      {"open_vault_file", R"({"path":"a","page":-1})",
       "invalid args `page` for command `open_vault_file`: invalid value: integer `-1`, expected u32", false},
      // Optional arguments: absent or null give no value; others are checked.
      {"submit_query", R"({"text":"hi","sessionId":"s1","stream":null,"imageData":null})",
       R"({"sessionId":"s1","text":"hi"})", true},
      {"submit_query", R"({"text":"hi","sessionId":"s1","stream":"yes"})",
       "invalid args `stream` for command `submit_query`: invalid type: string \"yes\", expected a "
       "boolean",
       false},
      // Extra keys are ignored.
      {"config_get", R"({"key":"k","other":[1,2]})", R"({"key":"k"})", true},
      // Only the first failing parameter is named.
      {"pin_session", "{}",
       "invalid args `sessionId` for command `pin_session`: command pin_session missing required key "
       "sessionId",
       false},
      {"pin_session", R"({"sessionId":"s","pinned":"true"})",
       "invalid args `pinned` for command `pin_session`: invalid type: string \"true\", expected a "
       "boolean",
       false},
      // Null for a required key is a wrong type.
      {"vault_search", R"({"query":null})",
       "invalid args `query` for command `vault_search`: invalid type: null, expected a string", false},
      // A payload that is not an object has none of the keys.
      {"vault_search", R"(["x"])",
       "invalid args `query` for command `vault_search`: command vault_search missing required key "
       "query",
       false},
      // Structured kinds: outer shape here, members through the feature's check.
      {"pq_search", R"({"query":[0.5,1],"topK":3})", R"({"query":[0.5,1]})", true},
      {"pq_search", R"({"query":[0.5,"x"],"topK":3})",
       "invalid args `query` for command `pq_search`: invalid type: string \"x\", expected f64", false},
      {"vault_sync_receive", R"({"remoteDocs":[1]})",
       "invalid args `remoteDocs` for command `vault_sync_receive`: invalid type: integer `1`, "
       "expected a map",
       false},
      {"connector_create", R"({"params":[]})",
       "invalid args `params` for command `connector_create`: invalid type: sequence, expected a map", false},
      {"cloud_request", R"({"method":"GET","path":"/x","body":{"a":1}})", R"({"path":"/x"})", true},
      {"perform_restore", R"({"target":{"Network":"/mnt/nas"}})", R"({"Network":"/mnt/nas"})", true},
      {"perform_restore", R"({"target":"Floppy"})",
       "invalid args `target` for command `perform_restore`: unknown variant, expected one of "
       "`Local`, `GDrive`, `Network`",
       false},
      // Handler texts pass through unchanged.
      {"vault_get_stats", "{}", "VAULT_LOCKED: The vault is locked", false},
      // A handler that returns nothing answers null.
      {"vault_purge_stale", "{}", "null", true},
      // Managed state.
      {"vault_folder_counts", "{}", "7", true},
      {"vault_get_topics", "{}",
       "state not managed for field `missing` on command `vault_get_topics`. You must call "
       "`.manage()` before using this command",
       false},
      // Unknown names: case, trailing space, and a table name with no handler yet.
      {"Vault_search", R"({"query":"x"})", "Command Vault_search not found", false},
      {"vault_search ", R"({"query":"x"})", "Command vault_search  not found", false},
      {"vault_index_folder", R"({"path":"/x"})", "Command vault_index_folder not found", false},
      {"no_such_command", "{}", "Command no_such_command not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    Reply reply = call_json(c.command, c.payload);
    // ASSERT stops the test before the reply is read as the wrong alternative, and prints the side
    // that did arrive.
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->dump(), c.expected);
    } else {
      ASSERT_FALSE(reply.has_value()) << reply->dump();
      EXPECT_EQ(reply.error().message, c.expected);
    }
  }
  // One call per case, so the total must equal the number of cases.
  EXPECT_EQ(answers_, static_cast<int>(std::size(cases)));
}

// `text` is the argument named because it is the first failing one that `submit_query` declares.
TEST_F(DispatchTest, BytesPayloadFailsEveryJsonArgument) {
  Reply reply = call("submit_query", Payload(RawBytes{"\x01\x02"}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message,
            "invalid args `text` for command `submit_query`: command submit_query expected a value "
            "for key text but the IPC call used a bytes payload");
  // A command without JSON arguments does not look at the payload.
  EXPECT_EQ(call("vault_purge_stale", Payload(RawBytes{"x"}))->dump(), "null");
}

TEST_F(DispatchTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  bool answered = false;
  std::thread::id answer_thread;
  auto payload = json::parse(R"({"name":"Ada"})");
  // Calls `dispatch_command` directly, because the `call` helper waits for the answer and would
  // hide whether it came before the return. Capturing locals by reference works for the same
  // reason: the responder has run by the time the function returns.
  bool taken = dispatch_command(app_, Invocation{"greet", std::move(*payload), [&](Reply r) {
                                                   answered = true;
                                                   answer_thread = std::this_thread::get_id();
                                                   EXPECT_EQ(r->dump(), "\"Hello, Ada\"");
                                                 }});
  EXPECT_TRUE(taken);
  EXPECT_TRUE(answered);
  EXPECT_EQ(sync_thread_, std::this_thread::get_id());
  EXPECT_EQ(answer_thread, std::this_thread::get_id());

  // A task command is answered from a runtime thread.
  std::promise<std::thread::id> where;
  auto query = json::parse(R"({"query":"q"})");
  EXPECT_TRUE(dispatch_command(app_, Invocation{"vault_search", std::move(*query),
                                                [&](Reply) { where.set_value(std::this_thread::get_id()); }}));
  // The future may be taken after the value was set; the promise keeps it. Waiting here also keeps
  // `where` in scope until the answer has come.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST_F(DispatchTest, BlockingHandlersRunOffTheTaskThreads) {
  // The fixture leaves `pq_train` free, since registering a name twice fails. The handler answers
  // with whether it runs on a task thread, so `false` is the expected JSON.
  ASSERT_TRUE(app_.commands()
                  .add(
                      "pq_train",
                      [this](const CommandCall&) -> Reply { return json::Value(runtime_.on_task_thread()); },
                      HandlerOptions().run_blocking())
                  .has_value());
  EXPECT_EQ(call_json("pq_train", "{}")->dump(), "false");
  // A command without `run_blocking` still answers next to the blocking one.
  EXPECT_EQ(call_json("vault_search", R"({"query":"q"})")->dump(), R"({"query":"q"})");
}

TEST_F(DispatchTest, UnknownNameIsLeftToTheTransport) {
  bool called = false;
  // A name of the table for which the fixture registers no handler.
  Invocation inv{"vault_index_folder", json::Value(json::Object{}), [&](Reply) { called = true; }};
  // `std::move` is just a cast here: the function takes an rvalue reference and moves nothing when
  // it refuses the call. That is why `inv` may be read afterwards, and why the transport can still
  // answer through it.
  EXPECT_FALSE(dispatch_command(app_, std::move(inv)));
  EXPECT_FALSE(called);
  EXPECT_EQ(inv.name, "vault_index_folder");
  ASSERT_TRUE(inv.respond);
}

TEST_F(DispatchTest, FaultyHandlersStillAnswerOnceAndAreLogged) {
  // Opened before the first call so that the faults logged below land in this capture.
  log::CaptureScope capture;
  Reply thrown = call_json("vault_clear_all", "{}");
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "INTERNAL_ERROR: command vault_clear_all failed unexpectedly");

  Reply dropped = call_json("vault_list_folders", "{}");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message, "INTERNAL_ERROR: command vault_list_folders failed unexpectedly");

  // The counterpart of the dropped completion: this handler also returns without answering, but a
  // copy lives on in the posted task, so the real answer wins over the internal error.
  EXPECT_EQ(call_json("vault_ocr_status", "{}")->dump(), "\"vault_ocr_status\"");
  EXPECT_EQ(answers_, 3);
  // Read after the last answer, by which time both fault lines must have been written.
  std::string logged = capture.sink().text();
  EXPECT_NE(logged.find("[dispatch] command vault_clear_all threw: boom"), std::string::npos);
  EXPECT_NE(logged.find("[dispatch] command vault_list_folders ended without an answer"), std::string::npos);
}

TEST_F(DispatchTest, ManyConcurrentCallsOfOneCommandEachAnswerOnce) {
  constexpr int kCalls = 500;
  // Sized once and never grown, because atomics cannot be moved. Each call has its own slot, so a
  // lost or repeated answer can be told from a correct total.
  std::vector<std::atomic<int>> counts(kCalls);
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    json::Object args;
    args["query"] = json::Value(std::to_string(i));
    // `i` is captured by value because the loop changes it while calls are still pending; the rest
    // is shared by reference and outlives the wait below.
    deliver_command(app_, Invocation{"vault_search", json::Value(std::move(args)), [&, i](Reply r) {
                                       // Every call sends its own index as `query`, so an answer
                                       // carrying another call's argument is caught.
                                       EXPECT_EQ((*r)["query"].as_str(), std::to_string(i));
                                       counts[i]++;
                                       // The slot is raised before `done`, so when the 500th
                                       // answer releases the wait the counts are already in place.
                                       // Comparing for equality lets just one answer set the
                                       // promise.
                                       if (++done == kCalls) all.set_value();
                                     }});
  }
  all.get_future().get();
  for (auto& c : counts) EXPECT_EQ(c.load(), 1);
}

// A refused registration must leave nothing behind, which the final lookups and the size confirm.
TEST(CommandRegistry, RefusesWhatCannotBeServed) {
  CommandRegistry registry;
  auto nothing = [](const CommandCall&) -> Reply { return json::Value(); };
  EXPECT_TRUE(registry.add("vault_search", nothing).has_value());
  EXPECT_FALSE(registry.add("vault_search", nothing).has_value());
  EXPECT_FALSE(registry.add("not_a_command", nothing).has_value());
  // `greet` is synchronous and has to be answered before dispatch returns, which a completion
  // cannot promise.
  EXPECT_FALSE(registry.add_async("greet", [](CommandCall, Completion) {}).has_value());
  // The check itself never runs; its key alone gets the registration refused.
  EXPECT_FALSE(registry.add("config_get", nothing, HandlerOptions().check("nokey", check_as<int>())).has_value());
  // Commands beyond the table bring their own arguments; table names are refused there.
  EXPECT_TRUE(registry.add(CommandDef{"vault_export_extra", {{"count", ArgKind::kInteger}}}, nothing).has_value());
  // Refused for being a table name, even though no handler holds `greet` at this point.
  EXPECT_FALSE(registry.add(CommandDef{"greet", {}}, nothing).has_value());
  EXPECT_TRUE(registry.contains("vault_export_extra"));
  EXPECT_FALSE(registry.contains("greet"));
  // Just `vault_search` and `vault_export_extra` went in.
  EXPECT_EQ(registry.size(), 2u);
}

}  // namespace
}  // namespace kestro::shell
