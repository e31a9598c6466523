// A second start of the window program while one runs: the request of the
// socket's own that asks the running instance to show its window.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "shell/headless_socket.h"
#include "shell/single_instance.h"
#include "tests/support/temp_dir.h"

namespace kestro::shell {
namespace {
namespace fs = std::filesystem;

// The front end's thread: runs what is posted until stopped.
class FrontEndLoop {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  int run() {
    for (;;) {
      std::unique_lock lock(mu_);
      // Waking on either condition lets queued work go first: with two functions queued when stop
      // is called, both run before the empty queue ends the loop with 0.
      cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return 0;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The function runs without the mutex, so it can call post or stop itself without
      // deadlocking.
      lock.unlock();
      fn();
    }
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};

class SecondStartTest : public ::testing::Test {
 protected:
  SecondStartTest() {
    ::chmod(tmp_.path().c_str(), 0700);
    // Copied into a string, since the setenv below may invalidate the pointer getenv returned. An
    // unset variable leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
  }
  ~SecondStartTest() override {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  fs::path socket() const { return tmp_ / "kestro" / kSocketFileName; }
  // Bounded: the instance listens once its start-up has run.
  void wait_for_socket() const {
    // Up to 1000 waits of 10 ms, so about ten seconds before the check below fails.
    for (int i = 0; i < 1000 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(socket()));
  }
  std::string ask(const std::string& line) {
    auto client = LineClient::connect(socket());
    EXPECT_TRUE(client.has_value());
    EXPECT_TRUE(client->write_line(line).has_value());
    auto answer = client->read_line();
    // A missing answer at either level becomes an empty string, which fails the caller's
    // comparison instead of being dereferenced.
    return answer && *answer ? **answer : std::string();
  }

  testing::TempDir tmp_;
  std::optional<std::string> old_;
  // The first function returns 0 at once and never blocks; the window test ends its first run
  // through loop.stop() instead.
  StopWaiter never_{[] { return 0; }, [] {}};
};

TEST_F(SecondStartTest, TheRunningWindowIsAskedToShowItselfAndTheSecondCopyEndsWithZero) {
  Runtime first_runtime;
  FrontEndLoop loop;
  std::vector<std::pair<std::vector<std::string>, std::string>> asked;
  ServeForeground window;
  window.post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); };
  window.run = [&loop](const AppHandle&) { return loop.run(); };
  window.second_start = [&asked](const std::vector<std::string>& args, const std::string& cwd) {
    asked.emplace_back(args, cwd);
    return true;
  };
  HeadlessStreams quiet{std::tmpfile(), std::tmpfile(), stdin};
  auto first = std::async(std::launch::async, [&] { return run_serve(first_runtime, never_, {}, quiet, &window); });
  // The second start must find the first one already listening, otherwise the two would race to
  // become the running instance.
  wait_for_socket();

  Runtime second_runtime;
  // The copy keeps the same post target; its run, second_start and args are replaced below.
  ServeForeground second = window;
  second.run = [](const AppHandle&) -> int {
    ADD_FAILURE() << "a second window opened";
    return 1;
  };
  // This handler records nothing, so an entry in asked can only come from the first instance's
  // handler.
  second.second_start = [](const std::vector<std::string>&, const std::string&) { return false; };
  second.args = {"--automation"};
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(run_serve(second_runtime, never_, {}, {quiet.out, err, stdin}, &second), kExitOk);
  // Goes back to the start and permits reading after writing; fgets then takes the first line, at
  // most 255 characters.
  std::rewind(err);
  char text[256] = {};
  EXPECT_NE(std::string(std::fgets(text, sizeof text, err) ? text : "").find("its window was brought to the front"),
            std::string::npos);
  std::fclose(err);
  // Counted before the hand-written focus request below, which reaches the same instance and could
  // add another entry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, std::vector<std::string>{"--automation"});
  EXPECT_EQ(asked[0].second, fs::current_path().string());

  // The request's own wire form, and what else the socket says to it.
  EXPECT_EQ(ask(focus_request_line({}, "/", json::Value(7))), R"({"id":7,"ok":true})");
  // An unknown request still gets an answer carrying its id, so the caller can match the error to
  // what it sent.
  EXPECT_EQ(ask(R"({"request":"quit","id":2})"), R"({"error":"unknown request \"quit\"","id":2})");
  // The loop has to be stopped before first.get(), which would otherwise wait forever for run to
  // return.
  loop.stop();
  EXPECT_EQ(first.get(), kExitOk);
  // Closed only after the first instance has finished, because it holds these streams while it
  // runs.
  std::fclose(quiet.out);
  std::fclose(quiet.err);
}

TEST_F(SecondStartTest, AnInstanceWithoutAWindowHasNothingToShow) {
  Runtime runtime;
  std::promise<void> stop;
  auto stopped = stop.get_future().share();
  // The waiting function captures a shared_future by value, which can be copied and waited on more
  // than once, unlike a plain future. It blocks until the test sets the promise.
  StopWaiter until_stopped{[stopped] {
                             stopped.wait();
                             return 15;
                           },
                           [] {}};
  HeadlessStreams quiet{std::tmpfile(), std::tmpfile(), stdin};
  // No foreground is passed here, so the same focus request is answered with ok false.
  auto serve = std::async(std::launch::async, [&] { return run_serve(runtime, until_stopped, {}, quiet); });
  wait_for_socket();
  EXPECT_EQ(ask(focus_request_line({"x"}, "/tmp", json::Value(1))), R"({"id":1,"ok":false})");
  stop.set_value();
  EXPECT_EQ(serve.get(), kExitOk);
  std::fclose(quiet.out);
  std::fclose(quiet.err);
}

}  // namespace
}  // namespace kestro::shell
