// The workstation commands in process, through the real dispatcher, on a
// manual clock: the health window, the readiness probes against fake
// servers, and the two resets against a temporary data folder and a fake
// backend.
#include "system/system_commands.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/backend_client.h"
#include "backend/local_secret.h"
#include "base/log.h"
#include "config/config_table.h"
#include "db/erase.h"
#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "shell/dispatch.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::system {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScopedEnv;

// The ull suffix makes the product 64-bit, so multiples such as 100 * kCommandsGiB keep their
// value.
constexpr std::uint64_t kCommandsGiB = 1024ull * 1024 * 1024;

// Both figures are in KiB, as the kernel writes them: 16 * 1024 * 1024 stands for 16 GiB.
std::string meminfo_kib(std::uint64_t total_kib, std::uint64_t available_kib) {
  return "MemTotal: " + std::to_string(total_kib) + " kB\nMemAvailable: " + std::to_string(available_kib) + " kB\n";
}
// Busy time goes into the first column and idle time into the fourth, with zeros elsewhere, so the
// total of a line is busy + idle and a test can choose an exact percentage.
std::string stat_line(std::uint64_t busy, std::uint64_t idle) {
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

// One disk with `free` bytes.
DiskSources one_disk(std::uint64_t free) {
  DiskSources d;
  // The mount table names a single device, and the block device check below accepts exactly that
  // name; the two strings must stay equal or the disk no longer counts.
  d.mount_table = [] { return std::optional<std::string>("/dev/sda1 / ext4 rw 0 0\n"); };
  d.is_block_device = [](const std::string& device) { return device == "/dev/sda1"; };
  // `free` is captured by value because the function is called long after one_disk has returned.
  // With 1 in the other two fields the command reports exactly `free` as free_bytes.
  d.space = [free](const std::string&) -> std::optional<FileSystemSpace> { return FileSystemSpace{1, free, 1}; };
  return d;
}

// A graphics adapter of the middle tier with 6 GiB.
gpu::AccelProfile mid_profile() {
  gpu::AccelProfile p;
  p.gpu_tier = gpu::GpuTier::kMid;
  // 6 * 1024 = 6144; readiness_object expects this figure and the tier "mid" as fixed text.
  p.vram_mb = 6144;
  return p;
}

// A private home (the program's folders below it), optionally a database in
// its application data folder, the credential store, the commands registered
// with fake machine figures, and a runtime on a manual clock.
class SystemWorld {
 public:
  // The members are built before this body runs, so the environment already points into home_ when
  // the data folder is resolved below.
  SystemWorld() {
    fs::create_directories(app_dir());
    fs::create_directories(home_ / "proc");
    testing::write_file(home_ / "proc" / "meminfo", meminfo_kib(16 * 1024 * 1024, 8 * 1024 * 1024));
    // The counters start at zero, so whatever a test writes later is also the difference between
    // the two samples.
    testing::write_file(home_ / "proc" / "stat", stat_line(0, 0));
    app_.state().manage<platform::CredentialStore>(store_);
    // The resets delete below the data folder: it must be the test's own.
    auto resolved = app_.app_data_dir();
    EXPECT_TRUE(resolved && *resolved == app_dir()) << (resolved ? resolved->string() : resolved.error().message);
  }

  // The database of the program, open in this process.
  void open_pool() {
    // The pool opens the file under the very name and folder that the resets delete. A test that
    // wants the path without an open pool leaves this call out, and nothing is then managed in the
    // application's state.
    pool_ = testing::migrated_test_pool(app_dir() / db::kDbFileName);
    ASSERT_TRUE(pool_);
    app_.state().manage(pool_);
  }
  // The commands, reading a disk with `free` bytes.
  void register_commands(std::uint64_t free = 100 * kCommandsGiB) {
    ASSERT_TRUE(register_system_commands(app_.commands(), seams(free)));
  }
  // The fake machine: the proc folder, one disk with `free` bytes, the adapter.
  SystemCommandSeams seams(std::uint64_t free) const {
    SystemCommandSeams s;
    s.proc_root = home_ / "proc";
    s.disks = one_disk(free);
    s.profile = mid_profile;
    return s;
  }

  fs::path app_dir() const { return home_ / "data" / "com.kestro.desktop"; }
  fs::path sentinel() const { return app_dir() / db::kEraseSentinel; }
  // Runs the command on a thread of its own so that the test can move the clock meanwhile. The
  // future of std::async waits for its thread when destroyed, so a test has to let the command
  // finish, by time or by opening a gate, before it leaves the scope.
  std::future<shell::Reply> start(const std::string& name) {
    return std::async(std::launch::async,
                      [this, name] { return testing::deliver_and_wait(app_, name, json::Value(json::Object{})); });
  }
  // Folds both outcomes into one string: the JSON text on success ("null" for a reset), or "ERR: "
  // and the message. It blocks, and nothing moves the clock meanwhile, so it suits commands that
  // need no timer to run out.
  std::string answer(const std::string& name) {
    auto reply = testing::deliver_and_wait(app_, name, json::Value(json::Object{}));
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  // Advances the clock once something waits on it.
  void advance_when_waiting(Duration d) {
    while (clock_.pending_timers() == 0) std::this_thread::yield();
    // Moved before the timer exists, the clock would shift the start of the wait as well, and a
    // limit of 5 s would not be reached after 4999 ms + 1 ms.
    clock_.advance(d);
  }

  // The order of these fields matters. The folder comes before the variables that hold its path,
  // the clock before the runtime that keeps its address, and the runtime before the application
  // handle; destruction runs the other way round.
  testing::TempDir home_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (home_ / "data").string()};
  ScopedEnv cache_home_{"XDG_CACHE_HOME", (home_ / "cache").string()};
  ScopedEnv home_var_{"HOME", home_.path().string()};
  ManualClock clock_;
  // With the manual clock as scheduler, timeouts and waits end when a test advances the clock, not
  // with real time.
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  // Null until open_pool; the tests keep this share to see whether a reset has closed the pool.
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  // Captures from the lowest level up, so the info line of the erase is among the records.
  log::CaptureScope logs_{log::Level::kTrace};
};

// The world is a class apart from the fixture, so that tests can also build further worlds of
// their own inside a loop.
class SystemCommandsTest : public ::testing::Test, public SystemWorld {};

// The command samples the counters, waits 200 ms on the clock and samples again. The stat file may
// be rewritten only once the wait has begun; earlier, the first sample could already see the new
// numbers and the difference would be lost.
TEST_F(SystemCommandsTest, HealthIsMeasuredOverTheWindowOnTheRuntimesClock) {
  register_commands();
  auto reply = start("get_system_health");
  while (clock_.pending_timers() == 0) std::this_thread::yield();
  // Idle 62.65625 % of the window; 16 GiB with 8 GiB available.
  testing::write_file(home_ / "proc" / "stat", stat_line(3734375, 6265625));
  // 199 ms leave the reply open and one more completes the window, which pins its length to 200
  // ms.
  clock_.advance(milliseconds(199));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.advance(milliseconds(1));
  auto answer = reply.get();
  ASSERT_TRUE(answer) << answer.error().message;
  // Busy share: 3734375 / (3734375 + 6265625) = 0.3734375, hence 37.34375. Memory: (16 - 8) / 16 =
  // 50 %. Both values are exact in binary, so the text can be compared as it is.
  EXPECT_EQ(answer->dump(), R"({"cpu_usage":37.34375,"ram_usage":50.0,"status":"NOMINAL"})");
}

TEST(SentinelText, FractionOnlyWhenNotZeroInTheFewestDigitsThatShowIt) {
  using std::chrono::nanoseconds;
  // 2026-12-15T20:23:19 UTC.
  const SystemTime base{std::chrono::seconds(1797366199)};
  struct Case {
    long long ns;
    const char* text;
  };
  // Digits come in groups of three: 123'456'700 ns would need seven, so nine are written, with the
  // trailing zeros kept. One nanosecond shows that leading zeros are kept too.
  const Case cases[] = {{0, "2026-12-15T20:23:19+00:00"},
                        {123'000'000, "2026-12-15T20:23:19.123+00:00"},
                        {123'456'000, "2026-12-15T20:23:19.123456+00:00"},
                        {123'456'700, "2026-12-15T20:23:19.123456700+00:00"},
                        {1, "2026-12-15T20:23:19.000000001+00:00"}};
  for (const Case& c : cases) {
    // The cast lets the sum compile even where the system clock counts in a unit coarser than
    // nanoseconds.
    EXPECT_EQ(erase_sentinel_text(base + std::chrono::duration_cast<SystemTime::duration>(nanoseconds(c.ns))), c.text);
  }
}

// Entries without a "name", or with one that is not a string, are passed over and the search goes
// on. A body that is no JSON, or whose "models" is missing or no array, counts as not listed
// rather than as an error.
TEST(ModelListed, OnlyANameEqualByteForByteMatches) {
  struct Case {
    const char* body;
    bool listed;
  };
  const Case cases[] = {
      {R"({"models":[{"name":"gemma4:e2b"}]})", true},
      {R"({"models":[{"model":"x"},{"name":5},{"name":"gemma4:e2b"}]})", true},
      {R"({"models":[{"name":"Gemma4:e2b"}]})", false},
      {R"({"models":[{"name":"gemma4:e2b-q"}]})", false},
      {R"({"models":{"name":"gemma4:e2b"}})", false},
      {R"({"other":[]})", false},
      {R"(not json)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(model_listed(c.body, "gemma4:e2b"), c.listed) << c.body;
}

// ---- readiness ----

bool machine_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Builds the whole reply as text, so the keys must stand in the alphabetical order in which the
// JSON is dumped. Doubled braces are fmt's escape for a single one.
std::string readiness_object(bool ready, bool disk_ok, std::uint64_t free, std::uint64_t ram_gb, bool ram_ok) {
  return fmt::format(R"({{"avx2_ok":{},"bootstrap_model_ready":{},"disk_space_ok":{},"free_bytes":{},"gpu_tier":"mid",)"
                     R"("ram_gb":{},"ram_ok":{},"vram_mb":6144}})",
                     machine_has_avx2(), ready, disk_ok, free, ram_gb, ram_ok);
}

// The defaults describe a machine that passes each check, so a case names just what it changes and
// the answers that change with it.
struct ReadinessCase {
  const char* what;
  std::string model = "gemma4:e2b";
  // The model list's body; nothing: Ollama is not running.
  std::optional<std::string> tags = R"({"models":[{"name":"gemma4:e2b"}]})";
  int health_status = 200;
  // One byte above the need of a model already present: free space has to exceed the need,
  // equality is not enough.
  std::uint64_t free = 5 * kCommandsGiB + 1;
  std::uint64_t mem_kib = 16 * 1024 * 1024;
  // From here on the fields are expected answers. `ready` needs both the model in the list and a
  // healthy llama-server; `disk_ok` depends on the list alone, through the size of the need.
  bool ready = true;
  bool disk_ok = true;
  // Whole GiB, rounded down: 8 GiB less 64 MiB gives 7 and fails the memory check, exactly 8 GiB
  // passes.
  std::uint64_t ram_gb = 16;
  bool ram_ok = true;
};

TEST_F(SystemCommandsTest, ReadinessTurnsEveryProbeIntoAValueAndLogsNothing) {
  open_pool();
  // The configured model is not the one looked for while KESTRO_MODEL is set.
  ASSERT_TRUE(config::write_config_row(*pool_, "active_chat_model", "gemma4:e4b"));
  const std::vector<ReadinessCase> cases = {
      {.what = "listed and healthy: the 5 GiB need of a present model"},
      {.what = "free bytes equal to the need", .free = 5 * kCommandsGiB, .disk_ok = false},
      {.what = "Ollama down, a large model: its 20 GiB need",
       .model = "gemma4:26b",
       .tags = std::nullopt,
       .free = 20 * kCommandsGiB,
       .ready = false,
       .disk_ok = false},
      {.what = "Ollama down, a large model with room",
       .model = "gemma4:26b",
       .tags = std::nullopt,
       .free = 20 * kCommandsGiB + 1,
       .ready = false},
      {.what = "a name differing in letter case is not the model: its 6 GiB need",
       .tags = R"({"models":[{"name":"Gemma4:e2b"}]})",
       .free = 6 * kCommandsGiB,
       .ready = false,
       .disk_ok = false},
      {.what = "a name with a suffix is not the model",
       .tags = R"({"models":[{"name":"gemma4:e2b-q"}]})",
       .free = 6 * kCommandsGiB + 1,
       .ready = false},
      {.what = "llama-server answering 503 leaves the disk check alone", .health_status = 503, .ready = false},
      {.what = "8 GiB less 64 MiB of memory", .mem_kib = 8 * 1024 * 1024 - 64 * 1024, .ram_gb = 7, .ram_ok = false},
      {.what = "exactly 8 GiB of memory", .mem_kib = 8 * 1024 * 1024, .ram_gb = 8},
  };
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a list the server is made with kWhenOpened and is never opened here, which plays an
    // Ollama that is not running while its address is still known.
    FakeHttpServer ollama(c.tags ? FakeHttpServer::Listen::kNow : FakeHttpServer::Listen::kWhenOpened);
    if (c.tags) ollama.route("GET", "/api/tags", FakeResponse::json(*c.tags));
    FakeHttpServer llama;
    llama.route("GET", "/health", FakeResponse::json("{}", c.health_status));
    ScopedEnv ollama_host("OLLAMA_HOST", ollama.url());
    ScopedEnv llama_url("LLAMA_SERVER_URL", llama.url());
    ScopedEnv model("KESTRO_MODEL", c.model);
    // Just 1 MiB is available in each case and ram_ok can still be true: the check goes by the
    // installed memory, not by what is free.
    testing::write_file(home_ / "proc" / "meminfo", meminfo_kib(c.mem_kib, 1024));
    // Each case registers the commands anew, because the free space is fixed in the seams at
    // registration. The runtime and the pool are shared.
    shell::AppHandle app(runtime_);
    app.state().manage(pool_);
    ASSERT_TRUE(register_system_commands(app.commands(), seams(c.free)));
    // Opened after the set-up, so that the empty text below speaks of the probe alone.
    log::CaptureScope probe_logs;
    auto reply = testing::deliver_and_wait(app, "check_system_readiness", json::Value(json::Object{}));
    EXPECT_EQ(probe_logs.sink().text(), "");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->dump(), readiness_object(c.ready, c.disk_ok, c.free, c.ram_gb, c.ram_ok));
    // The exact paths, each asked once.
    if (c.tags) {
      EXPECT_EQ(ollama.requests().at(0).target, "/api/tags");
    }
    // llama-server is asked even when Ollama is down or lacks the model; one probe's failure does
    // not cut the other short.
    ASSERT_EQ(llama.requests().size(), 1u);
    EXPECT_EQ(llama.requests()[0].target, "/health");
  }
}

// The free space of 6 GiB + 1 byte tells the models apart: it would be enough for "gemma4:e2b" but
// not for the 8 GiB of the configured "gemma4:e4b". disk_ok false therefore shows which model was
// looked for; `ready` cannot, as llama-server is unreachable here.
TEST_F(SystemCommandsTest, ReadinessLooksForTheActiveModelWithoutKestroModel) {
  open_pool();
  register_commands(6 * kCommandsGiB + 1);
  ASSERT_TRUE(config::write_config_row(*pool_, "active_chat_model", "gemma4:e4b"));
  FakeHttpServer ollama;
  ollama.route("GET", "/api/tags", FakeResponse::json(R"({"models":[{"name":"gemma4:e2b"}]})"));
  ScopedEnv ollama_host("OLLAMA_HOST", ollama.url());
  ScopedEnv llama_url("LLAMA_SERVER_URL", testing::refused_url());
  ScopedEnv model("KESTRO_MODEL", std::nullopt);
  // Not listed: the 8 GiB need of "gemma4:e4b".
  EXPECT_EQ(answer("check_system_readiness"), readiness_object(false, false, 6 * kCommandsGiB + 1, 16, true));
}

// The probes run one after the other, so no request may reach llama-server while Ollama still has
// time left.
TEST_F(SystemCommandsTest, AnOllamaThatNeverAnswersIsGivenUpAfterFiveSecondsThenLlamaServerIsAsked) {
  open_pool();
  register_commands();
  FakeHttpServer ollama;
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::json(R"({"models":[{"name":"gemma4:e2b"}]})");
  held.hold = gate;
  ollama.route("GET", "/api/tags", held);
  FakeHttpServer llama;
  llama.route("GET", "/health", FakeResponse::json("{}"));
  ScopedEnv ollama_host("OLLAMA_HOST", ollama.url());
  ScopedEnv llama_url("LLAMA_SERVER_URL", llama.url());
  ScopedEnv model("KESTRO_MODEL", "gemma4:e2b");

  auto reply = start("check_system_readiness");
  // Makes sure the request is out before time moves, so it is the wait for the answer that
  // expires.
  ollama.wait_for_requests(1);
  advance_when_waiting(milliseconds(4999));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(llama.requests().empty());
  clock_.advance(milliseconds(1));
  auto answered = reply.get();
  // The held list does name the model. It is let go only after the reply is in, so `ready` false
  // and the 6 GiB need can only come from the timeout.
  gate->release();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(llama.requests().size(), 1u);
  // Not present: the 6 GiB need of "gemma4:e2b".
  EXPECT_EQ(answered->dump(), readiness_object(false, true, 100 * kCommandsGiB, 16, true));
}

// ---- factory erase ----

// The sentinel's form: the UTC moment in RFC 3339 with "+00:00".
bool sentinel_form(const std::string& text) {
  // The fraction is absent or has 3, 6 or 9 digits. This serves tests that leave the clock unset
  // and so cannot name the exact moment.
  static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
  return std::regex_match(text, form);
}

class EraseWorld : public SystemWorld {
 public:
  EraseWorld() {
    open_pool();
    register_commands();
    // The fake backend listens inside the test program, so the listener expected by the
    // application is this very process.
    backend::expect_backend_listener(app_, ::getpid());
  }
  FakeHttpServer backend_;
  ScopedEnv backend_url_{"BACKEND_URL", backend_.url()};
};

class EraseTest : public ::testing::Test, public EraseWorld {};

TEST_F(EraseTest, ErasesWhateverTheBackendAnswers) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    // An erase closes the pool and requests the exit, so each status needs a fresh world. Its
    // variables cover those of the fixture and give them back at the end of the pass.
    EraseWorld world;
    world.backend_.route("POST", std::string(kEraseLocalDataPath), FakeResponse::json("{}", status));
    // A sentinel left before is replaced, not added to.
    testing::write_file(world.sentinel(), std::string(200, 'x'));
    world.clock_.set_now(SystemTime{std::chrono::seconds(1797366199)} + std::chrono::milliseconds(5));
    EXPECT_EQ(world.answer("erase_all_data"), "null");

    const auto requests = world.backend_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The path is written out instead of taken from the constant, so that a change of the constant
    // alone fails here.
    EXPECT_EQ(requests[0].target, "/api/system/erase-local-data");
    EXPECT_EQ(requests[0].header("x-kestro-local"), *backend::local_secret(world.app_));
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(testing::read_file(world.sentinel()), "2026-12-15T20:23:19.005+00:00");
    // The caller gets null only after the database has been closed and the exit, with code 0,
    // requested.
    EXPECT_TRUE(world.pool_->closed());
    EXPECT_EQ(world.app_.exit_requested(), 0);
    bool logged = false;
    for (const auto& r : world.logs_.sink().records()) {
      if (r.message == "[ERASE] Sentinel written \u2014 DB will be wiped on next boot.") {
        logged = r.level == log::Level::kInfo && r.target == "kestro_desktop::system_commands";
      }
    }
    EXPECT_TRUE(logged) << world.logs_.sink().text();
  }
}

TEST_F(EraseTest, WithTheBackendStoppedTheEraseGoesOn) {
  // Covers the fixture's BACKEND_URL until the end of the test. A refused connection fails by
  // itself: the clock is not advanced, so an erase that waited for its timeout would hang here.
  ScopedEnv nowhere("BACKEND_URL", testing::refused_url());
  EXPECT_EQ(answer("erase_all_data"), "null");
  EXPECT_TRUE(sentinel_form(testing::read_file(sentinel()))) << testing::read_file(sentinel());
  EXPECT_TRUE(pool_->closed());
  EXPECT_EQ(app_.exit_requested(), 0);
}

TEST_F(EraseTest, ABackendThatNeverAnswersHoldsTheEraseExactlyFiveSeconds) {
  auto gate = std::make_shared<testing::Gate>();
  FakeResponse held = FakeResponse::json("{}");
  held.hold = gate;
  backend_.route("POST", std::string(kEraseLocalDataPath), held);
  auto reply = start("erase_all_data");
  backend_.wait_for_requests(1);
  advance_when_waiting(milliseconds(4999));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The pool is closed only after the backend has answered or run out of time.
  EXPECT_FALSE(pool_->closed());
  clock_.advance(milliseconds(1));
  auto answered = reply.get();
  gate->release();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(answered->is_null());
  EXPECT_TRUE(pool_->closed());
}

TEST_F(EraseTest, ASentinelThatCannotBeWrittenChangesNothing) {
  backend_.route("POST", std::string(kEraseLocalDataPath), FakeResponse::json("{}"));
  // A folder in the sentinel's place makes the write fail. As the sentinel is the first step, the
  // failure comes before the backend is called, the pool closed or the exit requested, and the
  // program can go on working.
  fs::create_directory(sentinel());
  EXPECT_EQ(answer("erase_all_data"), "ERR: SENTINEL_ERR: Is a directory");
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(pool_->closed());
  EXPECT_EQ(app_.exit_requested(), std::nullopt);
  EXPECT_TRUE(config::write_config_row(*pool_, "still", "usable"));
}

TEST_F(EraseTest, AnUnresolvableDataFolderChangesNothing) {
  // The folder was already resolved when the world was built, yet clearing the variables still
  // takes effect: the erase resolves it afresh. HOME has to go too, being the fallback for
  // XDG_DATA_HOME.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const std::string said = answer("erase_all_data");
  // Finding the text at position 0 checks the beginning only; the rest of the message is left
  // open.
  EXPECT_EQ(said.rfind("ERR: APP_DATA_ERR: cannot resolve the folder", 0), 0u) << said;
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_FALSE(pool_->closed());
  EXPECT_FALSE(fs::exists(sentinel()));
}

// ---- node reset ----

class ResetWorld : public SystemWorld {
 public:
  ResetWorld() {
    // The flag picks one of two separate entries, so both have to be written here and both read
    // back in tokens_gone.
    EXPECT_TRUE(identity::write_session_token(*store_, "access", false));
    EXPECT_TRUE(identity::write_session_token(*store_, "refresh", true));
  }
  bool tokens_gone() {
    return !identity::read_session_token(*store_, false) && !identity::read_session_token(*store_, true);
  }
  void make_database_files() {
    for (std::string_view name : {db::kDbFileName, db::kDbWalName, db::kDbShmName, db::kDbSnapshotName}) {
      // Each file holds its own name, so a survivor can be recognised by content as well as by
      // existence. The snapshot is the one a reset must leave alone.
      testing::write_file(app_dir() / name, std::string(name));
    }
  }
};

class ResetTest : public ::testing::Test, public ResetWorld {};

// No pool is managed in this test, so the files are deleted during the call itself and neither a
// sentinel nor an exit is needed.
TEST_F(ResetTest, WithoutAPoolTheThreeFilesGoAtOnceAndTheSnapshotStays) {
  register_commands();
  make_database_files();
  EXPECT_EQ(answer("reset_node"), "null");
  EXPECT_TRUE(tokens_gone());
  for (std::string_view name : {db::kDbFileName, db::kDbWalName, db::kDbShmName}) {
    EXPECT_FALSE(fs::exists(app_dir() / name)) << name;
  }
  EXPECT_EQ(testing::read_file(app_dir() / db::kDbSnapshotName), db::kDbSnapshotName);
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_EQ(app_.exit_requested(), std::nullopt);
}

// The absence of kestro.db ends the deletion as a success, so a "-wal" file without its database
// stays where it is.
TEST_F(ResetTest, NoDatabaseFileIsNullWithTheTokensStillRemoved) {
  register_commands();
  testing::write_file(app_dir() / db::kDbWalName, "left");
  EXPECT_EQ(answer("reset_node"), "null");
  EXPECT_TRUE(tokens_gone());
  EXPECT_TRUE(fs::exists(app_dir() / db::kDbWalName));
}

TEST_F(ResetTest, AFileThatCannotBeDeletedAnswersTheSystemsText) {
  register_commands();
  make_database_files();
  // The regular file must go first, or the folder of the same name could not be created. Unlike
  // the factory erase, the reset answers with the system's text without a prefix.
  fs::remove(app_dir() / db::kDbWalName);
  fs::create_directories(app_dir() / db::kDbWalName / "inside");
  EXPECT_EQ(answer("reset_node"), "ERR: Is a directory");
  // The tokens are removed before the files are touched, so a failed deletion still leaves the
  // session forgotten.
  EXPECT_TRUE(tokens_gone());
}

// Missing names are appended in the order kestro.db, "-wal", "-shm"; names already listed keep
// their place and are not repeated. With "-shm" present, just the other two are added after it.
TEST_F(ResetTest, WithThePoolOpenTheNextStartDeletesTheThree) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // The first line marks the list form and tells it from a sentinel that holds a time.
  const std::string list = "kestro-erase-remaining\n";
  const std::vector<Case> cases = {
      {"no sentinel", std::nullopt, list + "kestro.db\nkestro.db-wal\nkestro.db-shm\n"},
      {"a list naming logs gains the three", list + "logs\n", list + "logs\nkestro.db\nkestro.db-wal\nkestro.db-shm\n"},
      {"a list naming one of them gains the others", list + "kestro.db-shm\n",
       list + "kestro.db-shm\nkestro.db\nkestro.db-wal\n"},
      {"a time sentinel stays as it is", std::string("2026-12-15T20:23:19+00:00"), "2026-12-15T20:23:19+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld world;
    world.open_pool();
    world.register_commands();
    ASSERT_TRUE(config::write_config_row(*world.pool_, "kept", "until the next start"));
    testing::write_file(world.app_dir() / db::kDbSnapshotName, "snapshot");
    if (c.before) testing::write_file(world.sentinel(), *c.before);
    EXPECT_EQ(world.answer("reset_node"), "null");
    EXPECT_TRUE(world.tokens_gone());
    EXPECT_EQ(testing::read_file(world.sentinel()), c.after);
    EXPECT_TRUE(world.pool_->closed());
    EXPECT_EQ(world.app_.exit_requested(), 0);
    // Nothing is deleted while this process runs; the closed pool and the exit only prepare it.
    EXPECT_TRUE(fs::exists(world.app_dir() / db::kDbFileName));
    // The list is written by way of this temporary name, which must not be left behind.
    EXPECT_FALSE(fs::exists(world.app_dir() / ".erase_pending.tmp"));
  }
  // The next start: the three go before the database opens, the snapshot stays.
  ResetWorld world;
  world.open_pool();
  world.register_commands();
  testing::write_file(world.app_dir() / db::kDbSnapshotName, "snapshot");
  fs::create_directories(world.app_dir() / "logs");
  EXPECT_EQ(world.answer("reset_node"), "null");
  // Called directly to play the next start, which is possible because the reset has already closed
  // the pool.
  db::apply_pending_erase(world.app_dir(), world.home_ / "cache" / "com.kestro.desktop");
  for (std::string_view name : {db::kDbFileName, db::kDbWalName, db::kDbShmName}) {
    EXPECT_FALSE(fs::exists(world.app_dir() / name)) << name;
  }
  EXPECT_EQ(testing::read_file(world.app_dir() / db::kDbSnapshotName), "snapshot");
  // The list does not name the logs, so they stay.
  EXPECT_TRUE(fs::exists(world.app_dir() / "logs"));
  EXPECT_FALSE(fs::exists(world.sentinel()));
}

TEST_F(ResetTest, ASentinelThatCannotBeWrittenLeavesThePoolOpen) {
  open_pool();
  register_commands();
  // A folder under the temporary name makes writing the list fail, with nothing yet at the
  // sentinel's own path.
  fs::create_directories(app_dir() / ".erase_pending.tmp" / "inside");
  EXPECT_EQ(answer("reset_node"), "ERR: Is a directory");
  EXPECT_TRUE(tokens_gone());
  // The pool is closed only once the list is in place. Otherwise the program would be left without
  // its database and with no deletion arranged for the next start.
  EXPECT_FALSE(pool_->closed());
  EXPECT_EQ(app_.exit_requested(), std::nullopt);
  EXPECT_TRUE(config::write_config_row(*pool_, "still", "usable"));
  EXPECT_FALSE(fs::exists(sentinel()));
}

}  // namespace
}  // namespace kestro::system
