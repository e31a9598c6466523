/*
 * Runs update cycles in-process against a fake HTTP server that serves the manifest and the
 * package, with a manual clock in place of real time. The fixture points the runtime folder, the
 * endpoint and the public key at test values, then sends commands through the dispatcher as a
 * client would. Tests compare the reply with what the cycle left behind: events, log lines,
 * requests, kept files and the pending record. Downloads can be held open through a stream, which
 * lets a test act in the middle of a cycle. DownloadProgress is also tested alone, without the
 * fixture.
 */
#include "update_bg/update_check.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch.h"
#include "tests/support/event_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_zip.h"
#include "tests/support/update_packages.h"
#include "update_bg/update_cache.h"
#include "updater/updater.h"

namespace kestro::update_bg {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeResponse;

constexpr std::string_view kManifestPath = "/downloads/latest.json";

// Every log record of the update target, as "LEVEL message".
class UpdateLog final : public log::Sink {
 public:
  void write(log::Record record) override {
    if (record.target != kUpdateLogTarget) return;
    // Cycles log from pool and task threads while the test thread reads, so both sides take the
    // mutex.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(log::level_name(record.level)) + " " + record.message);
  }
  void flush(Duration) override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches a whole line, level included. It walks the copy that lines() returns and must not take
  // the mutex itself, because lines() locks it and a std::mutex cannot be locked twice by one
  // thread.
  bool has(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Doubled braces are fmt's escape for single ones. The values go in unescaped, so they must hold
// no quotes or backslashes.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  return fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})", version,
                     url, signature);
}

// Holds one app with its own runtime, state and server per test. The environment variables are set
// by members, so they are in place before the constructor body runs and are undone when the
// fixture is destroyed.
class UpdateCycleTest : public ::testing::Test {
 protected:
  UpdateCycleTest() {
    // The sink that was installed before is kept so that the destructor can put it back.
    previous_log_ = log::install(log_, log::Filter(log::Level::kInfo));
    app.set_headless_sink(events);
    // The same UpdateState is registered with the app and held by the fixture, so tests can read
    // or clear the pending record behind the commands.
    EXPECT_TRUE(app.state().manage(state));
    EXPECT_TRUE(register_update_state_commands(app.commands()));
    EXPECT_TRUE(register_update_check_commands(app.commands()));
  }
  ~UpdateCycleTest() override { log::install(previous_log_, log::Filter(log::Level::kInfo)); }

  // The endpoint offers `version`, its package at /pkg with this signature.
  void offer(std::string_view version, std::string_view signature, std::string url = "") {
    // A later call for the same path takes the place of the earlier offer, which is how tests
    // change what the endpoint says between checks. An empty `url` stands for this server's own
    // /pkg.
    server.route("GET", std::string(kManifestPath),
                 FakeResponse::json(manifest(version, url.empty() ? server.url("/pkg") : url, signature)));
  }
  // Offers `version` with a good package of its own, signed.
  std::string offer_signed(std::string_view version) {
    const std::string package = testing::make_update_package(version);
    offer(version, signer.sign(package));
    server.route("GET", "/pkg", FakeResponse::text(package));
    return package;
  }

  // Serves /pkg as a body the test writes, its length announced when `sized`.
  std::shared_ptr<testing::ReplyStream> serve_streamed(const std::string& package, bool sized) {
    auto stream = std::make_shared<testing::ReplyStream>();
    FakeResponse reply;
    // This header is where the download's total comes from. Without it on_chunk gets no total and
    // stays at 0.
    if (sized) reply.headers = {{"Content-Length", std::to_string(package.size())}};
    reply.stream = stream;
    server.route("GET", "/pkg", reply);
    // The cycle stays in its download until the test finishes this stream, so a test that waits
    // for the reply first would hang.
    return stream;
  }

  // Sends the command and returns at once. The future yields the reply as JSON text, or the error
  // message after "ERR: ", so one string comparison covers both outcomes.
  std::future<std::string> start(const std::string& name) {
    // A promise can only be moved, so it is shared to let the callback be copied. The callback
    // also keeps it alive after this function returns.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::deliver_command(app, {name, json::Value(json::Object{}), [promise](shell::Reply r) {
                                   promise->set_value(r ? r->dump() : "ERR: " + r.error().message);
                                 }});
    return future;
  }
  // Blocks until the reply arrives. Use start() instead when the test has to feed a held download.
  std::string answer(const std::string& name) { return start(name).get(); }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  fs::path cache_dir() const { return home / "kestro" / "kestro-update"; }

  // The order of these members matters: the folder, signer and server must exist before the
  // variables built from them, the clock before the runtime that uses it, and the runtime before
  // the app. Destruction runs the other way round.
  testing::TempDir home;
  testing::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", home.path().string()};
  testing::UpdateSigner signer;
  testing::ScopedEnv key{updater::kTestPubkeyVar, signer.public_key()};
  testing::FakeHttpServer server;
  testing::ScopedEnv endpoint{updater::kTestEndpointVar, server.url(kManifestPath)};
  std::shared_ptr<UpdateLog> log_ = std::make_shared<UpdateLog>();
  std::shared_ptr<log::Sink> previous_log_;
  // Time moves only through advance(), so waits of hours pass at once and a cycle does not start
  // by itself.
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.scheduler = &clock}};
  shell::AppHandle app{runtime};
  std::shared_ptr<testing::EventLines> events = std::make_shared<testing::EventLines>();
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
};

// Runs the same bad offers twice, first with nothing kept and then with 0.1.20 kept. The first
// pass shows the failure messages, the second that the older package hides them.
TEST_F(UpdateCycleTest, BadOffersEndFailedWithNothingKeptOrReadyForTheOlderKeptOne) {
  const std::string package = testing::make_update_package("0.2.0");
  std::string flipped = package;
  // Changes one bit and leaves the length alone, so a size check could not catch it.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string good_signature = signer.sign(package, "timestamp:1");
  // Decodes the signature file, changes one digit of its comment and encodes it again. The
  // replaced text is 11 characters long, as is the new one, so the rest of the file does not move.
  std::string altered = testing::base64_text([&] {
    std::string file = *updater::decode_base64(good_signature);
    file.replace(file.find("timestamp:1"), 11, "timestamp:2");
    return file;
  }());
  const testing::UpdateSigner other;
  // This package and the zip below are correctly signed, so their rejection has to come from what
  // they contain and not from the signature.
  const std::string older_inside = testing::make_update_package("0.1.10");
  const std::string zip = testing::make_zip({{"kestro-0.2.0/VERSION", "0.2.0\n"}});
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    int status;
    std::string message;  // the whole message, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, good_signature, 200, "UPDATE_DOWNLOAD_FAILED: "},
      {"another key's signature", package, other.sign(package), 200, "UPDATE_DOWNLOAD_FAILED: "},
      {"an altered trusted comment", package, altered, 200, "UPDATE_DOWNLOAD_FAILED: "},
      {"an older package offered as 0.2.0", older_inside, signer.sign(older_inside), 200,
       R"(UPDATE_DOWNLOAD_FAILED: the package holds version "0.1.10", not the offered "0.2.0")"},
      {"a signed zip", zip, signer.sign(zip), 200, "UPDATE_DOWNLOAD_FAILED: "},
      {"a 404", "gone", good_signature, 404,
       "UPDATE_DOWNLOAD_FAILED: `Download request failed with status: 404 Not Found`"},
  };
  // An empty argument means that each case must end Failed with its own message. Otherwise the
  // reply must equal the given text whatever the case.
  const auto run_cases = [&](std::string_view expected_with_older) {
    for (const auto& c : cases) {
      // Checks the test data itself: the signature must hold for just the two cases that are bad
      // in their content. The names are compared as std::string because comparing two char
      // pointers would compare addresses.
      EXPECT_EQ(signer.minisign_accepts(c.served, c.signature),
                c.what == std::string("an older package offered as 0.2.0") || c.what == std::string("a signed zip"))
          << c.what;
      offer("0.2.0", c.signature);
      server.route("GET", "/pkg", FakeResponse::text(c.served, c.status));
      const std::string reply = answer("check_update");
      if (!expected_with_older.empty()) {
        EXPECT_EQ(reply, expected_with_older) << c.what;
        continue;
      }
      auto status = json::read<json::Value>(reply);
      ASSERT_TRUE(status) << reply;
      const std::string message = *(*status)["message"].if_string();
      EXPECT_EQ(*(*status)["state"].if_string(), "failed") << c.what;
      // A message ending in ": " is only the code, so the text after it is left open; the others
      // must match in full.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
      } else {
        EXPECT_EQ(message, c.message) << c.what;
      }
      // A failed download must not even leave an empty cache folder behind.
      EXPECT_FALSE(fs::exists(cache_dir())) << c.what;
      EXPECT_EQ(get_pending_update(*state), std::nullopt) << c.what;
    }
  };
  run_cases("");

  // With 0.1.20 kept, every failed download leaves it in place as Ready.
  offer_signed("0.1.20");
  ASSERT_EQ(answer("check_update"), R"({"state":"ready","version":"0.1.20"})");
  // The pending record is read afresh in each check, so the six failures in a row also show that
  // none of them clears it.
  run_cases(R"({"state":"ready","version":"0.1.20"})");
  EXPECT_TRUE(fs::exists(cache_dir() / "KESTRO_0.1.20_x86_64.tar.zst"));
  EXPECT_EQ(get_pending_update(*state)->version, "0.1.20");
}

// Covers a signature in the legacy form, which must be accepted, and a plain http address on
// another host, which must be refused before any download.
TEST_F(UpdateCycleTest, LegacySignaturesPassAndPlainHttpOffLoopbackIsNeverFetched) {
  const std::string package = testing::make_update_package("0.2.0");
  offer("0.2.0", signer.sign(package, "legacy", true));
  server.route("GET", "/pkg", FakeResponse::text(package));
  EXPECT_EQ(answer("check_update"), R"({"state":"ready","version":"0.2.0"})");

  // Both the file and the record are cleared. With 0.2.0 still stored, the refused address would
  // be answered with Ready and its message would not be seen.
  clear_update_cache(cache_dir());
  state->set_pending(std::nullopt);
  offer("0.3.0", signer.sign(package), "http://updates.example/pkg");
  const std::string reply = answer("check_update");
  EXPECT_TRUE(reply.starts_with(R"({"state":"failed","message":"UPDATE_CHECK_FAILED: refusing update address)"))
      << reply;
  // The one request is from the first check above.
  EXPECT_EQ(requests_to("/pkg"), 1u);
}

// Streams the same package twice, with and without an announced length, and compares the
// percentages that reach the event sink.
TEST_F(UpdateCycleTest, ProgressFollowsTheAnnouncedLength) {
  const std::string package = testing::make_update_package("0.2.0", "", 1 << 20);
  offer("0.2.0", signer.sign(package));
  auto stream = serve_streamed(package, true);
  auto done = start("check_update");
  // The manifest is the first request and the package the second, so the download is under way
  // once both have arrived.
  server.wait_for_requests(2);
  // Pieces of 1 KiB are under 1 % of a package larger than 100 KiB, so many of them fall in the
  // same percent and must stay silent.
  for (std::size_t at = 0; at < package.size(); at += 1024) stream->send(package.substr(at, 1024));
  stream->finish();
  EXPECT_EQ(done.get(), R"({"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(server.requests().back().header("accept").value_or(""), "application/octet-stream");
  EXPECT_EQ(server.requests().back().header("user-agent").value_or(""), "kestro-updater/0.1.15");

  std::vector<int> percents;
  const auto lines = events->take();
  for (const auto& line : lines) {
    const std::string prefix = R"(update-status {"state":"downloading","version":"0.2.0","percent":)";
    // stoi stops at the closing brace after the digits.
    if (line.starts_with(prefix)) percents.push_back(std::stoi(line.substr(prefix.size())));
  }
  ASSERT_FALSE(percents.empty());
  // There are 101 values from 0 to 100, and the 0 sent before the first piece adds one more.
  EXPECT_LE(percents.size(), 102u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // The status at 0 as the download starts, then the first piece's report
  // (0 again when it is under 1 %), then each new whole percent once.
  ASSERT_GE(percents.size(), 2u);
  for (std::size_t i = 2; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_EQ(lines.front(), R"(update-status {"state":"checking"})");
  EXPECT_EQ(lines.back(), R"(update-status {"state":"ready","version":"0.2.0"})");

  // Without a length: only 0 (as the download starts and at its first
  // piece), then Ready.
  clear_update_cache(cache_dir());
  // The verified package would otherwise be found again and answered without a second download.
  state->set_pending(std::nullopt);
  auto chunked = serve_streamed(package, false);
  auto second = start("check_update");
  // Requests are counted from the start of the test: two from the first check and two from this
  // one.
  server.wait_for_requests(4);
  for (std::size_t at = 0; at < package.size(); at += 64 * 1024) chunked->send(package.substr(at, 64 * 1024));
  chunked->finish();
  EXPECT_EQ(second.get(), R"({"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(events->take(), (std::vector<std::string>{
                                R"(update-status {"state":"checking"})",
                                R"(update-status {"state":"downloading","version":"0.2.0","percent":0})",
                                R"(update-status {"state":"downloading","version":"0.2.0","percent":0})",
                                R"(update-status {"state":"ready","version":"0.2.0"})",
                            }));
}

// Feeds piece sizes straight to on_chunk and compares each return value, with an empty optional
// for a piece that must report nothing.
TEST(DownloadProgressTest, ReportsEachWholePercentOnceAndNeverPastAHundred) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> total;
    std::vector<std::size_t> chunks;
    std::vector<std::optional<int>> reported;
  };
  // In the first case the sums are 1, 5, 10 and 1000 of 1000, which give 0, 0, 1 and 100; the
  // second 0 is a repeat and is held back. In the second case the sums of 150 and 160 are capped
  // at 100, already reported. With a total of 2^62 only the small received count is multiplied by
  // 100.
  const std::vector<Case> cases = {
      {"first piece at 0 still reports", 1000, {1, 4, 5, 990}, {0, std::nullopt, 1, 100}},
      {"more than announced", 100, {50, 50, 50, 10}, {50, 100, std::nullopt, std::nullopt}},
      {"a total of 0", 0, {10, 10}, {0, std::nullopt}},
      {"no total", std::nullopt, {10, 10, 10}, {0, std::nullopt, std::nullopt}},
      {"large totals do not overflow", std::uint64_t{1} << 62, {1, 1}, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    DownloadProgress progress;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto got = progress.on_chunk(c.chunks[i], c.total);
      EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.reported[i]) << c.what << " piece " << i;
    }
  }
}

// Follows one package through a repeat check, damage on disk and an offer that is not newer.
TEST_F(UpdateCycleTest, AKeptFileChangedOnDiskIsFetchedAgainAndNothingNewerClearsTheCache) {
  offer_signed("0.2.0");
  EXPECT_EQ(answer("check_update"), R"({"state":"ready","version":"0.2.0"})");
  // Drains the first check's events, so the next comparison sees the repeat check alone.
  events->take();
  // Unchanged: no Checking, no download.
  EXPECT_EQ(answer("check_update"), R"({"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(events->take(), std::vector<std::string>{R"(update-status {"state":"ready","version":"0.2.0"})"});
  EXPECT_EQ(requests_to("/pkg"), 1u);

  const fs::path kept = cache_dir() / "KESTRO_0.2.0_x86_64.tar.zst";
  std::string bytes = testing::read_file(kept);
  // One changed bit breaks the stored hash. The cycle then drops its record, which brings back
  // Checking and a second download.
  bytes.back() ^= 1;
  testing::write_file(kept, bytes);
  EXPECT_EQ(answer("check_update"), R"({"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(events->take().front(), R"(update-status {"state":"checking"})");
  EXPECT_EQ(requests_to("/pkg"), 2u);

  // This version is not newer than the running one, so the check yields no release and the
  // signature is not used.
  offer("0.1.15", "unused");
  EXPECT_EQ(answer("check_update"), R"({"state":"current"})");
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(get_pending_update(*state), std::nullopt);
}

// The second command arrives while the first still holds the cycle lock in its download, so it has
// to wait for it.
TEST_F(UpdateCycleTest, TwoChecksDuringAHeldDownloadRunOneAfterTheOther) {
  const std::string package = testing::make_update_package("0.2.0");
  offer("0.2.0", signer.sign(package));
  auto stream = serve_streamed(package, true);
  auto first = start("check_update");
  server.wait_for_requests(2);
  auto second = start("check_update");
  stream->send(package);
  stream->finish();
  EXPECT_EQ(first.get(), R"({"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(second.get(), R"({"state":"ready","version":"0.2.0"})");
  const auto lines = events->take();
  // The least possible is Checking, Downloading at 0 and Ready from the first cycle, then Ready
  // from the second.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), R"(update-status {"state":"checking"})");
  // The first cycle ends in Ready before the second begins; the second finds
  // the kept package and answers Ready without a download.
  EXPECT_EQ(lines[lines.size() - 2], R"(update-status {"state":"ready","version":"0.2.0"})");
  EXPECT_EQ(lines.back(), R"(update-status {"state":"ready","version":"0.2.0"})");
  // Leaves out the opening Checking and the two closing Ready lines; what lies between must come
  // from the single download.
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_TRUE(lines[i].find("downloading") != std::string::npos);
  EXPECT_EQ(requests_to("/pkg"), 1u);
  // The second cycle still asks the endpoint, as the kept version can only be compared with what
  // is offered.
  EXPECT_EQ(requests_to(kManifestPath), 2u);
}

// Starts with a result file already on disk, as a failed installation would leave it.
TEST_F(UpdateCycleTest, AFailedInstallBringsTheFirstCycleForwardAndIsKeptUntilDismissed) {
  fs::create_directories(home / "kestro");
  testing::write_file(home / "kestro" / "kestro-update-result.txt", "1603\n");
  offer_signed("0.2.0");
  start_background_updater(app);
  // Needs no waiting, because start_background_updater reads the file and logs before it returns.
  EXPECT_TRUE(log_->has("WARN [update] the last update was not installed (msiexec 1603); KESTRO was reopened"));
  EXPECT_FALSE(fs::exists(home / "kestro" / "kestro-update-result.txt"));
  EXPECT_EQ(answer("update_install_failure"), "1603");
  // Asked twice to show that reading the code does not clear it; the dismissal at the end does.
  EXPECT_EQ(answer("update_install_failure"), "1603");

  // Stops one second short of the 10 s delay, then crosses it.
  clock.advance(9s);
  EXPECT_EQ(server.requests().size(), 0u);
  clock.advance(1s);
  // The clock only releases the cycle; its work runs on other threads in real time, so the result
  // is polled for.
  ASSERT_TRUE(
      testing::eventually([&] { return log_->has(R"(INFO [update] background check: Ready { version: "0.2.0" })"); }));
  EXPECT_EQ(answer("dismiss_update_failure"), "null");
  EXPECT_EQ(answer("update_install_failure"), "null");
}

// Holds the first download open while the clock moves, to tell an interval counted from the end of
// a cycle from one counted from its start.
TEST_F(UpdateCycleTest, TheNextCycleCountsFromTheEndOfAHeldOne) {
  const std::string package = testing::make_update_package("0.2.0");
  offer("0.2.0", signer.sign(package));
  auto stream = serve_streamed(package, true);
  start_background_updater(app);
  // No result file was found, so the first cycle waits the full 120 s.
  EXPECT_EQ(answer("update_install_failure"), "null");

  clock.advance(119s);
  EXPECT_EQ(server.requests().size(), 0u);
  clock.advance(1s);
  server.wait_for_requests(2);
  clock.advance(50s);  // the download is held for 50 s
  stream->send(package);
  stream->finish();
  ASSERT_TRUE(
      testing::eventually([&] { return log_->has(R"(INFO [update] background check: Ready { version: "0.2.0" })"); }));
  // Counted from the start of the first cycle, 50 s and 21,599 s would already pass the 21,600 s
  // interval. Still one manifest request shows that the count began at the end.
  clock.advance(21599s);
  EXPECT_EQ(requests_to(kManifestPath), 1u);
  // The next cycle fails its check: its message, quotes and all, reaches the
  // log escaped.
  server.route("GET", std::string(kManifestPath), FakeResponse::json(R"({"version":"0.2.0\"x","platforms":{}})"));
  // Without its file the stored update fails re-verification, so the failed check ends as Failed
  // and not as Ready for 0.2.0.
  clear_update_cache(cache_dir());
  clock.advance(1s);
  ASSERT_TRUE(testing::eventually([&] { return requests_to(kManifestPath) == 2; }));
  ASSERT_TRUE(testing::eventually([&] {
    // The offered version is 0.2.0"x. The error message quotes it, which escapes the inner quote
    // once, and the status text quotes the whole message, which escapes it again.
    return log_->has(
        R"(INFO [update] background check: Failed { message: "UPDATE_CHECK_FAILED: \"0.2.0\\\"x\" is not a semantic version" })");
  })) << fmt::format("{}", fmt::join(log_->lines(), "\n"));
}

}  // namespace
}  // namespace kestro::update_bg
