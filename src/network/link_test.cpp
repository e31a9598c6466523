// Our multicast DNS against an independent peer (python3-zeroconf) on the
// loopback interface of a network namespace of the test's own: nothing
// reaches the machine's network. Skips where namespaces, iproute2 or the
// peer are missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/pause.h"
#include "network/master_service.h"
#include "platform/mdns/mdns.h"
#include "tests/support/eventually.h"
#include "tests/support/net_namespace.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::network {
namespace {

const char kPython[] = "/usr/bin/python3";
const std::string kTag = "org-tag";
// Must equal the name registration builds: the instance "kestro-master", a dot, then the service
// type with its trailing dot.
const std::string kMasterName = "kestro-master._kestro._tcp.local.";

// The interface list reaches the serve process through its own environment, so each test picks one
// ("lo", "none" or a name that does not exist) whatever the suite set for this process.
testing::ServeOptions speaking_on(std::string interfaces) {
  testing::ServeOptions options;
  options.env[platform::mdns::kInterfacesVar] = std::move(interfaces);
  return options;
}

// The peer program in a thread of its own; it ends by itself.
class ZeroconfPeer {
 public:
  // The script path goes first and the record file last: {"listen", "--seconds", "4"} runs as the
  // script, listen --seconds 4 --record <dir>/record.jsonl. The lambda holds its own copy of the
  // arguments, since the thread outlives this constructor.
  explicit ZeroconfPeer(std::vector<std::string> args) {
    const auto script = testing::test_data_dir().parent_path() / "support" / "mdns_peer.py";
    args.insert(args.begin(), script.string());
    args.push_back("--record");
    args.push_back(record_.string());
    run_ = std::async(std::launch::async, [args] { return testing::run_program(kPython, args); });
  }
  // A test that stops early at an ASSERT still waits here, so the peer never outlives the
  // directory it records into. After finish() the future is no longer valid and there is nothing
  // to wait for.
  ~ZeroconfPeer() {
    if (run_.valid()) run_.wait();
  }
  // Reads the whole file anew at each call, so it can be polled while the peer writes; a file not
  // there yet reads as empty.
  std::string record() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool wait_for(const std::string& text) const {
    return testing::eventually([&] { return record().find(text) != std::string::npos; });
  }
  // Callable once, because get() uses up the future.
  testing::ProgramRun finish() { return run_.get(); }

 private:
  // The order of these members matters: record_ is built from dir_, and the constructor needs both
  // before it starts run_.
  testing::TempDir dir_;
  std::filesystem::path record_ = dir_.path() / "record.jsonl";
  std::future<testing::ProgramRun> run_;
};

class MdnsLinkTest : public ::testing::Test {
 protected:
  // Each step runs only if the one before it worked. The first failure stays in setup_, and SetUp
  // turns it into a skip with that text for every test of the suite.
  static void SetUpTestSuite() {
    setup_ = testing::enter_new_network_namespace();
    if (setup_) setup_ = testing::enable_loopback_multicast();
    if (setup_ && testing::run_program(kPython, {"-c", "import zeroconf"}).exit_code != 0) {
      setup_ = fail("python3-zeroconf is not installed");
    }
    ::setenv(platform::mdns::kInterfacesVar, "lo", 1);
  }
  void SetUp() override {
    if (!setup_) GTEST_SKIP() << setup_.error().message;
  }
  static inline Status setup_ = ok();
};

TEST_F(MdnsLinkTest, ThePeerResolvesOurMasterRecordAndSeesItsGoodbye) {
  ZeroconfPeer peer({"resolve", "--name", kMasterName, "--seconds", "30"});
  app_state::DiscoveryState discovery;
  auto daemon = platform::mdns::create_linux_instance();
  ASSERT_TRUE(daemon) << daemon.error().message;
  // No discovery task runs in this test, so the slot is filled by hand; registration fails while
  // it is empty.
  discovery.daemon->daemon = *daemon;
  ASSERT_TRUE(register_master_service(discovery, kMasterPort, kTag));
  EXPECT_TRUE(discovery.is_master->load());

  ASSERT_TRUE(peer.wait_for("\"resolved\"")) << peer.record();
  const std::string seen = peer.record();
  // IPv4 first: the first address a caller takes is one the sync listener serves.
  EXPECT_NE(seen.find(R"("addresses": ["127.0.0.1", "::1"])"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("port": 3002)"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("version": "2.0.0")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("type": "master")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("tag": "org-tag")"), std::string::npos) << seen;

  // Withdrawn on the daemon itself, as register_master_service withdraws a record only on the way
  // to a new one.
  ASSERT_TRUE((*daemon)->unregister_service(kMasterName));
  EXPECT_TRUE(peer.wait_for("\"removed\"")) << peer.record();
  EXPECT_EQ(peer.finish().exit_code, 0);
}

TEST_F(MdnsLinkTest, ANameThePeerHoldsIsRefused) {
  ZeroconfPeer peer({"publish", "--instance", "kestro-master", "--port", "3002", "--prop", "type=master", "--prop",
                     "tag=another-org", "--seconds", "8"});
  // The peer must own the name before we try it, or our registration could take it first.
  ASSERT_TRUE(peer.wait_for("\"registered\"")) << peer.record();
  app_state::DiscoveryState discovery;
  discovery.daemon->daemon = *platform::mdns::create_linux_instance();
  const auto refused = register_master_service(discovery, kMasterPort, kTag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mDNS name " + kMasterName + " is already in use by another host");
  // The flag is set only after the daemon accepts the record, so a refusal leaves it false.
  EXPECT_FALSE(discovery.is_master->load());
}

// The peer's record has no "type" property, which is why the event reports "unknown".
TEST_F(MdnsLinkTest, ServeReportsAWorkstationThePeerPublishes) {
  testing::ServedProgram program(speaking_on("lo"));
  ASSERT_TRUE(program.serving());
  ZeroconfPeer peer({"publish", "--instance", "node-b", "--port", "47321", "--prop", "tag=org", "--prop",
                     "node_id=node-b", "--seconds", "10"});
  ASSERT_TRUE(program.wait_for_err(
      R"({"event":"node-discovered","payload":{"name":"node-b._kestro._tcp.local.","port":47321,"addresses":["127.0.0.1"],"type":"unknown"}})"))
      << program.err();
  EXPECT_EQ(peer.finish().exit_code, 0);  // the peer kept working beside serve
}

TEST_F(MdnsLinkTest, ServeWithNoInterfaceSendsNothingAndAMissingOneIsOneLine) {
  // The same listener hears serve on "lo" (its browse queries; pauses shortened
  // so they come often) and nothing from serve with "none".
  for (const auto& [interfaces, silent] : {std::pair{"none", true}, std::pair{"lo", false}}) {
    auto options = speaking_on(interfaces);
    options.env[kTestClockScaleVar] = "20";
    testing::ServedProgram program(options);
    ASSERT_TRUE(program.serving());
    ZeroconfPeer listener({"listen", "--seconds", "4"});
    EXPECT_EQ(listener.finish().exit_code, 0);
    // A count of 0 must be in the listener's record for "none" and missing for "lo"; the "lo" pass
    // proves that the listener can hear serve at all.
    EXPECT_EQ(listener.record().find(R"("count": 0})") != std::string::npos, silent)
        << interfaces << ": " << listener.record();
  }
  testing::ServedProgram program(speaking_on("nosuch0"));
  ASSERT_TRUE(program.serving());
  const std::string line = "[mDNS] daemon init failed: mDNS interface nosuch0 not found\n";
  ASSERT_TRUE(program.wait_for_err(line)) << program.err();
  // The task returns after the failed creation, so no browse failure line follows.
  EXPECT_EQ(testing::occurrences(program.err(), "[mDNS]"), 1u);
  EXPECT_EQ(program.log_text().find("[mDNS]"), std::string::npos);
}

}  // namespace
}  // namespace kestro::network
