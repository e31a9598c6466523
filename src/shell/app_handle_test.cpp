/*
 * Exercises the handle that the parts of the program share: event routing, managed state and exit
 * requests. Copies of a handle work on one shared state, so the tests make a change through one
 * copy and read it through another. Events are captured as finished JSON lines, which pins their
 * exact text as well as their destination.
 */
#include "shell/app_handle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    // Keeps the rendered line, not the value, so the comparisons cover the key order and the null
    // payload too.
    lines.push_back(event_line(event, payload));
  }
  std::vector<std::string> lines;
};

TEST(AppHandle, EventsGoToTheWindowWhileItExistsElseToTheHeadlessSink) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  AppHandle app(runtime);
  json::Object payload;
  // Inserted as b then a, while the expected line has a before b: the output does not follow
  // insertion order.
  payload["b"] = json::Value(2);
  payload["a"] = json::Value("x");
  app.emit("lost", json::Value(payload));  // neither: dropped

  auto headless = std::make_shared<RecordingSink>();
  auto window = std::make_shared<RecordingSink>();
  app.set_headless_sink(headless);
  app.emit("one", json::Value(payload));
  // Copied before the window is set, so has_window() on the original proves that later changes are
  // shared.
  AppHandle copy = app;
  copy.set_window_sink(window);
  EXPECT_TRUE(app.has_window());
  app.emit("two", json::Value());
  // Clearing the window through the original sends the copy's next event back to the headless
  // sink.
  app.set_window_sink(nullptr);
  copy.emit("three", json::Value(json::Array{}));

  EXPECT_EQ(headless->lines, (std::vector<std::string>{R"({"event":"one","payload":{"a":"x","b":2}})",
                                                       R"({"event":"three","payload":[]})"}));
  EXPECT_EQ(window->lines, (std::vector<std::string>{R"({"event":"two","payload":null})"}));
}

TEST(AppHandle, CopiesShareStateAndResourceFolderCanBeGiven) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  AppHandle app(runtime, AppHandleOptions{.resource_dir = std::filesystem::path("/opt/res")});
  AppHandle copy = app;
  EXPECT_TRUE(copy == app);
  EXPECT_TRUE(app.state().manage(std::make_shared<int>(5)));
  EXPECT_EQ(*copy.state().get<int>(), 5);
  EXPECT_EQ(*copy.resource_dir(), "/opt/res");
  EXPECT_EQ(&copy.runtime(), &runtime);
  // A second handle on the same runtime has its own state, and equality compares that state.
  EXPECT_FALSE(AppHandle(runtime) == app);
}

TEST(AppHandle, TheFirstExitRequestHoldsAndReachesAHandlerSetLater) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  AppHandle app(runtime);
  EXPECT_EQ(app.exit_requested(), std::nullopt);
  app.request_exit(3);
  app.request_exit(0);
  EXPECT_EQ(AppHandle(app).exit_requested(), 3);

  std::vector<int> seen;
  app.set_exit_handler([&seen](int code) { seen.push_back(code); });
  app.request_exit(7);
  // Code 3 came first, so 0 and 7 are ignored as codes. The handler gets 3 when it is set and 3
  // again on the later request.
  EXPECT_EQ(seen, (std::vector<int>{3, 3}));
}

}  // namespace
}  // namespace kestro::shell
