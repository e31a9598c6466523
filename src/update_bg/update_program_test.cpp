// The update check through the built program: `serve` from a private home
// with the test endpoint on a fake offering a signed package and the test
// key, `invoke check_update` through the real dispatcher, the events read
// from what serve writes, the kept package read from the runtime folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/digest.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/served_program.h"
#include "tests/support/update_packages.h"
#include "updater/updater.h"

namespace kestro::update_bg {
namespace {
namespace fs = std::filesystem;
using testing::FakeResponse;

// Used both for the route on the fake server and for the endpoint given to the program, so the two
// cannot differ.
constexpr std::string_view kManifestPath = "/downloads/latest.json";

// Builds the manifest text with the package address on this server. Values are inserted without
// escaping.
std::string offer(const testing::FakeHttpServer& server, std::string_view version, std::string_view signature) {
  return fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})", version,
                     server.url("/pkg"), signature);
}

// The update-status payloads serve has written, in order.
std::vector<std::string> update_events(const std::string& err) {
  std::vector<std::string> out;
  const std::string prefix = R"({"event":"update-status","payload":)";
  std::size_t start = 0;
  // Takes a last line without a newline too, since the output may be read while the program is
  // still writing.
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    // Cuts the prefix and the outer closing brace, so
    // {"event":"update-status","payload":{"state":"idle"}} gives {"state":"idle"}. It relies on
    // the payload being the last field of the line.
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    start = end + 1;
  }
  return out;
}

std::size_t requests_to(const testing::FakeHttpServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
  return n;
}

// Uses lstat, so a symbolic link would be judged by itself and not by its target. The mask keeps
// the permission and special bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Takes one running program through a download, a repeat check and an offer that is not newer. The
// steps build on each other: the second needs the package kept by the first, and the third removes
// it.
TEST(UpdateProgram, CheckUpdateDownloadsVerifiesAndKeepsTheOfferedPackage) {
  testing::FakeHttpServer server;
  const testing::UpdateSigner signer;
  const std::string package = testing::make_update_package("0.2.0", "", 200 * 1024);
  server.route("GET", std::string(kManifestPath), FakeResponse::json(offer(server, "0.2.0", signer.sign(package))));
  server.route("GET", "/pkg", FakeResponse::text(package));
  testing::ServedProgram program(
      {.env = {{updater::kTestEndpointVar, server.url(kManifestPath)}, {updater::kTestPubkeyVar, signer.public_key()}},
       .home = nullptr});
  ASSERT_TRUE(program.serving());

  EXPECT_EQ(program.invoke("update_status", "{}").out, R"({"state":"idle"})");
  auto first = program.invoke("check_update", "{}");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, R"({"state":"ready","version":"0.2.0"})");
  // The reply and the event arrive by different channels, so the output is read only after the
  // final event has shown up.
  ASSERT_TRUE(program.wait_for_err(R"("payload":{"state":"ready","version":"0.2.0"})")) << program.err();
  const auto events = update_events(program.err());
  ASSERT_GE(events.size(), 3u) << program.err();
  EXPECT_EQ(events.front(), R"({"state":"checking"})");
  EXPECT_EQ(events[1], R"({"state":"downloading","version":"0.2.0","percent":0})");
  EXPECT_EQ(events.back(), R"({"state":"ready","version":"0.2.0"})");
  // Starting at -1 lets the first 0 pass. Equal neighbours are allowed because 0 can be sent both
  // before the download and with its first piece.
  int last = -1;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const std::string prefix = R"({"state":"downloading","version":"0.2.0","percent":)";
    ASSERT_TRUE(events[i].starts_with(prefix)) << events[i];
    const int percent = std::stoi(events[i].substr(prefix.size()));
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100);
    last = percent;
  }

  const fs::path cache = program.home()->path() / "run" / "kestro" / "kestro-update";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
  // Comparing the whole listing also shows that no partial or temporary file was left in the
  // folder.
  EXPECT_EQ(names, std::vector<std::string>{"KESTRO_0.2.0_x86_64.tar.zst"});
  EXPECT_EQ(mode_of(cache), 0700u);
  const fs::path kept = cache / "KESTRO_0.2.0_x86_64.tar.zst";
  EXPECT_EQ(mode_of(kept), 0600u);
  // The system's sha256sum prints the digest as 64 hex characters before the file name, which
  // gives a hash of the kept file made outside the program.
  const testing::ProgramRun sum = testing::run_program("/usr/bin/sha256sum", {kept.string()});
  EXPECT_EQ(sum.out.substr(0, 64), testing::sha256_hex(package));

  // Asked again: Ready at once, no Checking, no second download.
  const std::size_t seen = events.size();
  EXPECT_EQ(program.invoke("check_update", "{}").out, R"({"state":"ready","version":"0.2.0"})");
  // The first check already wrote this same text, so the wait is for its second appearance.
  ASSERT_TRUE(program.wait_for_err(R"("payload":{"state":"ready","version":"0.2.0"})", 2));
  const auto again = update_events(program.err());
  // Skips the events seen before, which leaves those of the repeat check.
  EXPECT_EQ(std::vector<std::string>(again.begin() + static_cast<std::ptrdiff_t>(seen), again.end()),
            std::vector<std::string>{R"({"state":"ready","version":"0.2.0"})"});
  EXPECT_EQ(requests_to(server, "/pkg"), 1u);

  // Nothing newer: Current, and the kept package goes.
  server.route("GET", std::string(kManifestPath), FakeResponse::json(offer(server, "0.1.15", "unused")));
  // The signature is just a word here, as no package is fetched when nothing newer is offered.
  EXPECT_EQ(program.invoke("check_update", "{}").out, R"({"state":"current"})");
  EXPECT_FALSE(fs::exists(cache));
}

// Invokes the command directly, with no serving program started first and no public key in the
// environment.
TEST(UpdateProgram, WithoutAKeyTheCheckFails) {
  testing::FakeHttpServer server;
  server.route("GET", std::string(kManifestPath), FakeResponse::json(offer(server, "0.2.0", "unused")));
  testing::TempDir home;
  auto env = testing::private_home_env(home.path(), "file");
  env[updater::kTestEndpointVar] = server.url(kManifestPath);
  env[updater::kTestPubkeyVar] = std::nullopt;
  const testing::ProgramRun run =
      testing::run_program(testing::kestro_desktop_path(), {"invoke", "check_update", "{}"}, env);
  // The failed check is an ordinary answer of the command, so the exit code stays 0 and the
  // failure shows in the printed status.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, R"({"state":"failed","message":"UPDATE_CHECK_FAILED: no public key is configured for updates"})"
                     "\n");
  // The missing key ends the check before the manifest is requested.
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace kestro::update_bg
