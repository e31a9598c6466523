// The compiled-in front end, on the fixture front end the tests build: request
// paths and their fallbacks, the stored brotli streams, and the page policy
// with its script hashes recomputed by openssl.
#include "window/assets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "window/app_context.h"

namespace kestro::app_config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Built on first use and shared by the tests. The table only points at the compiled data, so
// keeping it for the whole run costs no copy of the streams.
const AssetTable& fixture() {
  static const AssetTable table(compiled_front_end());
  return table;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A non-void function cannot use ASSERT, so a missing key is recorded as a failure and the caller
// carries on with an empty string.
std::string must_get(std::string_view key) {
  auto bytes = fixture().get(key);
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or("");
}

bool tool_exists(const char* path) { return ::access(path, X_OK) == 0; }

// The hash source of `text` as openssl and base64 compute it.
std::string openssl_hash_source(const std::string& text) {
  // The text travels through a file and the file's name arrives as the shell's $0, so neither
  // needs quoting inside the command string.
  TempDir dir;
  write_file(dir / "in", text);
  auto run =
      testing::run_program("/bin/sh", {"-c", "openssl dgst -sha256 -binary \"$0\" | base64", (dir / "in").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // base64 ends its output with a newline, which must go before the closing quote is added. A
  // SHA-256 digest encodes to 44 characters, too short for base64 to wrap.
  std::string b64 = run.out;
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return "'sha256-" + b64 + "'";
}

TEST(FrontEndAssets, RequestPathsFindTheirFiles) {
  struct Case {
    std::string path;
    std::string key;
  };
  // The expected key shows which candidate won. "/settings%2ehtml/" loses its slash, decodes to
  // "/settings.html" and hits at once; "/settings" needs the ".html" candidate; "/docs/" becomes
  // "/docs", for which the fixture has no file under any of the first three candidates, so the
  // index page answers.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/settings.html"},
      {"/settings/", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"/settings%2Ehtml", "/settings.html"},
      {"/settings%2ehtml/", "/settings.html"},
      {"/docs/guide", "/docs/guide.html"},
      {"//docs/./guide.html", "/docs/guide.html"},
      {"/reading%20list%20%C3%A9.html", "/reading list \xC3\xA9.html"},
      {"/reading%20list%20%C3%A9", "/reading list \xC3\xA9.html"},
      {"/style.css", "/style.css"},
      {"/nope", "/index.html"},
      {"/docs/", "/index.html"},
      {"/%FF%FE", "/index.html"},  // not UTF-8: decoded lossily, names nothing
      {"/settings%2", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = serve_front_end(fixture(), kContentSecurityPolicy, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->body, must_get(c.key)) << c.path;
  }
  // Checked on request_key directly because the fallback to the index page would hide the decoded
  // key. The one invalid byte turns into the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(request_key("/%FF"), "/\xEF\xBF\xBD");
}

TEST(FrontEndAssets, OnlyPagesCarryAPolicy) {
  auto missing = serve_front_end(fixture(), kContentSecurityPolicy, "/nope");
  ASSERT_TRUE(missing.has_value());
  auto index = serve_front_end(fixture(), kContentSecurityPolicy, "/index.html");
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(missing->policy.has_value());
  EXPECT_EQ(missing->policy, index->policy);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");

  int files_without_policy = 0;
  // Each stored key doubles as a request path. Getting the same key back proves that the file
  // itself was served and not the index page in its place.
  for (const auto& [key, bytes] : fixture().entries()) {
    auto served = serve_front_end(fixture(), kContentSecurityPolicy, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->policy.has_value(), ends_with(key, ".html")) << key;
    if (!served->policy) ++files_without_policy;
  }
  EXPECT_GE(files_without_policy, 5);  // three scripts, the style sheet, the image
}

TEST(FrontEndAssets, StreamsAre22BitBrotliAndDecodeWithTheBrotliTool) {
  const AssetData& data = compiled_front_end();
  // Inverts the entry-to-stream mapping. Its size matches the stream count only if no stream is
  // left without a key, and the tool check below uses it to find a key for each stream.
  std::map<std::uint32_t, std::vector<std::string_view>> keys_of_stream;
  for (const AssetEntry& e : data.entries) keys_of_stream[e.stream].push_back(e.key);
  EXPECT_EQ(keys_of_stream.size(), data.streams.size()) << "every stream serves a key";

  // Identical files share one stream; different files never do.
  EXPECT_EQ(must_get("/404.html"), must_get("/_not-found.html"));
  // emplace keeps the stream number first seen for some content, so a later entry with equal bytes
  // but another stream number fails the comparison.
  std::map<std::string, std::uint32_t> stream_of_bytes;
  for (const AssetEntry& e : data.entries) {
    auto [it, fresh] = stream_of_bytes.emplace(must_get(e.key), e.stream);
    EXPECT_EQ(it->second, e.stream) << e.key << " has its own copy of identical bytes";
  }
  EXPECT_EQ(stream_of_bytes.size(), data.streams.size());
  EXPECT_EQ(data.streams.size() + 1, data.entries.size());  // 404 and _not-found share

  // The brotli tool is optional: the sharing and window checks run without it, and the skip is
  // reported only at the end so that they are not lost.
  const bool have_tool = tool_exists("/usr/bin/brotli");
  TempDir dir;
  for (std::size_t i = 0; i < data.streams.size(); ++i) {
    const AssetStream& s = data.streams[i];
    // An ASSERT, because the next check reads the first byte. The expected low bits 0x0B are
    // binary 1011: a 1, then 101, which is 5, and 17 + 5 = 22.
    ASSERT_GT(s.size, 0u);
    // WBITS: a 1 bit, then 3 bits n (17 + n = 22), least significant first.
    EXPECT_EQ(s.data[0] & 0x0F, 0x0B) << "stream " << i << " does not announce a 22-bit window";
    if (!have_tool) continue;
    const auto file = dir / ("s" + std::to_string(i) + ".br");
    write_file(file, std::string(reinterpret_cast<const char*>(s.data), s.size));
    auto run = testing::run_program("/usr/bin/brotli", {"-d", "-c", file.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Compares an independent decoder with brotli_decompress. Any key of the stream will do, since
    // all of them yield the same bytes.
    EXPECT_EQ(run.out, must_get(keys_of_stream[static_cast<std::uint32_t>(i)].front()));
  }
  if (!have_tool) GTEST_SKIP() << "brotli is not installed (scripts/setup.sh installs it)";
}

TEST(FrontEndAssets, ACorruptStreamFallsThroughToTheNextCandidate) {
  const AssetData& real = compiled_front_end();
  // A copy of the stream descriptors, so that single ones can be redirected to damaged bytes while
  // the compiled arrays stay as they are for the other tests.
  std::vector<AssetStream> streams(real.streams.begin(), real.streams.end());
  std::vector<std::string> corrupted;
  // The descriptors hold raw pointers into these strings. Growth of the vector would move the
  // strings, and the bytes of a short one stored inside the object would move with it, so the room
  // is taken up front.
  corrupted.reserve(real.streams.size());
  auto corrupt = [&](std::string_view key) {
    for (const AssetEntry& e : real.entries) {
      if (e.key != key) continue;
      std::string bytes(reinterpret_cast<const char*>(streams[e.stream].data), streams[e.stream].size);
      bytes.resize(bytes.size() / 2);  // cut off: never a complete stream
      corrupted.push_back(std::move(bytes));
      streams[e.stream] = {reinterpret_cast<const unsigned char*>(corrupted.back().data()), corrupted.back().size()};
    }
  };
  AssetData data = real;
  data.streams = streams;
  // The table keeps a pointer to `data`, and data.streams views the local vector. Later changes
  // therefore reach the table without rebuilding it, and both locals must outlive it.
  const AssetTable table(data);

  corrupt("/settings.html");
  data.streams = streams;
  EXPECT_FALSE(table.get("/settings.html").has_value());
  // "/settings" has no entry, "/settings.html" no longer decodes and "/settings/index.html" does
  // not exist, which leaves the index page.
  auto served = serve_front_end(table, kContentSecurityPolicy, "/settings");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->body, must_get("/index.html"));

  // With the index page cut as well, none of the four candidates yields bytes and the call returns
  // its error.
  corrupt("/index.html");
  data.streams = streams;
  EXPECT_FALSE(serve_front_end(table, kContentSecurityPolicy, "/settings").has_value());
  // Empty input ends before any stream is complete, so it counts as truncated and not as an empty
  // file.
  EXPECT_FALSE(brotli_decompress({}).has_value());
}

TEST(FrontEndAssets, PagePolicyIsTheConfiguredTextThenEveryScriptHashThenThePagesOwn) {
  // Pins the length of the configured policy: whoever edits that text has to change this number
  // along with it.
  ASSERT_EQ(kContentSecurityPolicy.size(), 393u);
  if (!tool_exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";

  std::vector<std::string> script_files;  // in key order, as the table keeps them
  // Hashes are recomputed from the decompressed bytes, so the generator's stored hashes are
  // compared with an independent result.
  for (const auto& [key, bytes] : fixture().entries()) {
    if (ends_with(key, ".js")) script_files.push_back(openssl_hash_source(bytes));
  }
  ASSERT_EQ(script_files.size(), 3u);  // transport, fixture, probe

  // The inline scripts as an HTML parser hands them over: CR LF read as LF.
  const std::map<std::string, std::vector<std::string>> inline_scripts = {
      {"/index.html",
       {"window.inlineRan = [\"first\"];",
        "\n  // written with CRLF line ends\n  window.inlineRan.push(\"second\");\n"}},
      {"/404.html", {"window.notFoundRan = true;"}},
      {"/_not-found.html", {"window.notFoundRan = true;"}},
      {"/settings.html", {"window.settingsRan = true;"}},
      {"/docs/guide.html", {"window.guideRan = true;"}},
      {"/probe.html", {}},
      {"/reading list \xC3\xA9.html", {}},
  };
  for (const auto& [key, scripts] : inline_scripts) {
    auto served = serve_front_end(fixture(), kContentSecurityPolicy, key);
    ASSERT_TRUE(served.has_value() && served->policy.has_value()) << key;
    // Joining with a bare space is right only while the configured text ends in a semicolon;
    // otherwise page_policy would insert one and the strings would differ.
    std::string expected = std::string(kContentSecurityPolicy) + " script-src 'self'";
    for (const std::string& h : script_files) expected += " " + h;
    for (const std::string& s : scripts) expected += " " + openssl_hash_source(s);
    EXPECT_EQ(*served->policy, expected) << key;
  }
  // Guards the hand-written table above: a page added to the fixture without a line there makes
  // the counts differ.
  std::set<std::string> pages;
  for (const auto& [key, bytes] : fixture().entries()) {
    if (ends_with(key, ".html")) pages.insert(std::string(key));
  }
  EXPECT_EQ(pages.size(), inline_scripts.size()) << "a page of the fixture is not checked";
}

}  // namespace
}  // namespace kestro::app_config
