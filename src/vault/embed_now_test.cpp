/*
 * Drives the embed-now commands through the command dispatcher and compares the JSON replies and
 * the emitted events. The fixture puts its own last-input reader into the managed state, so a test
 * picks the idle time by setting a member. The last test uses the real reader instead, against a
 * private X server it starts and stops itself, and changes DISPLAY for the whole process.
 */
#include "vault/embed_now.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "platform/idle_time.h"
#include "tests/support/event_lines.h"

namespace kestro::vault {
namespace {

class EmbedNowTest : public ::testing::Test {
 protected:
  // The reader is registered before a command runs, so the lookup in read_last_input finds this
  // one. It reads `input` through `this` at the time of the call, so a test may change the member
  // between two commands.
  EmbedNowTest() {
    app.set_headless_sink(events);
    EXPECT_TRUE(register_embed_now_commands(app.commands()));
    app.state().manage(std::make_shared<platform::LastInputReader>(
        platform::LastInputReader{[this]() -> std::optional<platform::LastInput> { return input; }}));
  }
  // Blocks until the reply callback fulfils the promise, which makes an asynchronous delivery read
  // like a plain call. A failed reply becomes "ERR: " and its message, so one string comparison
  // covers both outcomes.
  std::string answer(const std::string& name, const std::string& args) {
    std::promise<shell::Reply> promise;
    shell::deliver_command(app,
                           {name, *json::parse(args), [&promise](shell::Reply r) { promise.set_value(std::move(r)); }});
    auto reply = promise.get_future().get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  // The last input `idle` milliseconds before `now`.
  void idle_for(std::uint32_t idle, std::uint32_t now = 5'000'000) { input = platform::LastInput{now, now - idle}; }

  // Declared before the app, which is built on it: members are destroyed in reverse order, so the
  // runtime goes last.
  Runtime runtime;
  shell::AppHandle app{runtime};
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
  std::optional<platform::LastInput> input;
};

TEST_F(EmbedNowTest, WaitingForAwayFollowsTheIdleTimeAcrossTheTickWrap) {
  struct Case {
    std::uint32_t idle;
    std::uint32_t now;
    const char* answer;
  };
  const Case cases[] = {
      {30'000, 5'000'000, R"({"embed_now":false,"waiting_for_away":true,"away_after_mins":2})"},
      {119'999, 5'000'000, R"({"embed_now":false,"waiting_for_away":true,"away_after_mins":2})"},
      {120'000, 5'000'000, R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})"},
      {180'000, 5'000'000, R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})"},
      // The counter wrapped past 2^32 since the last input.
      {30'000, 10'000, R"({"embed_now":false,"waiting_for_away":true,"away_after_mins":2})"},
      {120'000, 10'000, R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})"},
  };
  for (const Case& c : cases) {
    // With now = 10000 and idle = 30000 the unsigned subtraction gives 4294947296 as the last
    // input, a tick larger than now. The difference taken modulo 2^32 is 30000 again, so the user
    // still counts as active.
    idle_for(c.idle, c.now);
    EXPECT_EQ(answer("vault_embed_status", "{}"), c.answer) << c.idle << " ms before tick " << c.now;
  }
  EXPECT_TRUE(events->take().empty());
}

TEST_F(EmbedNowTest, TheSwitchIsSetEmittedAndReported) {
  // One second of idle time would mean waiting with the switch off, so the false below comes from
  // the switch alone.
  idle_for(1'000);
  EXPECT_EQ(answer("vault_embed_now", R"({"on":true})"),
            R"({"embed_now":true,"waiting_for_away":false,"away_after_mins":2})");
  EXPECT_TRUE(embed_now_flag(app).load());
  EXPECT_EQ(answer("vault_embed_status", "{}"), R"({"embed_now":true,"waiting_for_away":false,"away_after_mins":2})");
  // The same value again still emits.
  EXPECT_EQ(answer("vault_embed_now", R"({"on":true})"),
            R"({"embed_now":true,"waiting_for_away":false,"away_after_mins":2})");
  EXPECT_EQ(answer("vault_embed_now", R"({"on":false})"),
            R"({"embed_now":false,"waiting_for_away":true,"away_after_mins":2})");
  idle_for(180'000);
  EXPECT_EQ(answer("vault_embed_now", R"({"on":false})"),
            R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})");
  EXPECT_EQ(answer("vault_embed_now", "{}"),
            "ERR: invalid args `on` for command `vault_embed_now`: command vault_embed_now missing required key on");
  // Four events for the four calls that carried "on"; the call without it failed before anything
  // was set or emitted.
  EXPECT_EQ(events->take(),
            (std::vector<std::string>{R"(vault-embed-now {"on":true})", R"(vault-embed-now {"on":true})",
                                      R"(vault-embed-now {"on":false})", R"(vault-embed-now {"on":false})"}));
}

TEST_F(EmbedNowTest, NoReadableLastInputMeansNotWaiting) {
  input.reset();
  EXPECT_EQ(answer("vault_embed_status", "{}"), R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})");
  EXPECT_EQ(answer("vault_embed_now", R"({"on":false})"),
            R"({"embed_now":false,"waiting_for_away":false,"away_after_mins":2})");
}

// A private X server for the real reader. It must not reset when its last
// client leaves (-noreset): the test's mouse move is a client of its own,
// and a reader that connects while the server starts over is refused.
class Xvfb {
 public:
  // The server writes its display number to the pipe given by -displayfd once it is ready for
  // clients, so reading that line also waits for the start. No fixed number is needed, and servers
  // of parallel runs do not collide.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so if the child exits without writing, the
    // read meets end of file instead of blocking. The number then stays empty, and so does
    // display(), which the test checks.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // The guard matters: pid_ is -1 when the pipe or the fork failed, and kill with -1 would
    // signal all the processes this user may signal. Waiting afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(LastInputReader, ReadsTheXServersIdleTimeAndNothingWithoutADisplay) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::read_last_input(), std::nullopt);

  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // Gives the server a fresh input event, so the idle time read next is far below the two-minute
  // limit.
  ASSERT_EQ(std::system("xdotool mousemove 20 30"), 0);
  auto input = platform::read_last_input();
  ASSERT_TRUE(input.has_value());
  EXPECT_LT(platform::idle_ms(*input), kActiveWithinMs);

  // Through the command, with the real reader.
  Runtime runtime;
  shell::AppHandle app{runtime};
  // No reader is registered here, so the first status call creates the X11 one. The second finds
  // it in the managed state and still sees DISPLAY gone, because the display is looked up at the
  // read.
  ASSERT_TRUE(register_embed_now_commands(app.commands()));
  EXPECT_TRUE(vault_embed_status(app).waiting_for_away);
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(vault_embed_status(app).waiting_for_away);
}

}  // namespace
}  // namespace kestro::vault
