// The compiled-in configuration and the thread that builds it.
#include "window/app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::app_config {
namespace {

// Goes through the threaded entry point with the real front end, so it also covers handing the
// result back from that thread.
TEST(AppContext, HoldsTheWindowAndBuildSettings) {
  auto built = build_app_context_on_thread(compiled_front_end());
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const AppContext& c = *built;
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "KESTRO OS");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1200, 800));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(1100, 700));
  EXPECT_FALSE(c.window.decorations);
  EXPECT_TRUE(c.window.transparent);
  EXPECT_EQ(c.version, (Version{0, 1, 15}));
  EXPECT_EQ(c.development_url.host, "localhost");
  EXPECT_EQ(c.development_url.port, 3004);
  // Until updates are published, the endpoint names a host that never resolves.
  auto endpoint = parse_http_url(c.updater.endpoint);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme, "https");
  // Holds for the default endpoint only; a build that defines another host has to change this
  // check.
  EXPECT_TRUE(endpoint->host.ends_with(".invalid")) << endpoint->host;
  EXPECT_EQ(endpoint->path, "/downloads/latest.json");
  EXPECT_TRUE(c.updater.pubkey.empty());
  EXPECT_EQ(c.content_security_policy, kContentSecurityPolicy);
  EXPECT_TRUE(c.assets.get("/index.html").has_value());
  // The icon: 16×16 RGBA with opaque and transparent pixels.
  EXPECT_EQ(c.icon.size(), 1024u);
  EXPECT_EQ(c.icon[3], 0);                        // a corner
  // Byte 547 is the alpha of pixel (8, 8), one of the four around the centre.
  EXPECT_EQ(c.icon[(8 * 16 + 8) * 4 + 3], 0xff);  // the centre
}

TEST(AppContext, VersionAndAddressTextsParseStrictly) {
  EXPECT_EQ(parse_version("10.0.7").value(), (Version{10, 0, 7}));
  // "0..15" fails on its empty middle part, and "0.1.15 " because the trailing space is left
  // unread.
  for (std::string bad : {"", "0.1", "0.1.15.2", "0.1.x", "v0.1.15", "0..15", "0.1.15 ", "-1.0.0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
  auto url = parse_http_url("http://127.0.0.1:8080/a/b");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a/b");
  // Each fails at a different step: no "://", a scheme other than http or https, nothing left
  // before the port, a port above 65535, and a colon with no digits after it.
  for (std::string bad : {"localhost:3004", "ftp://x/", "http://:80/", "http://x:99999/", "http://x:/"}) {
    EXPECT_FALSE(parse_http_url(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestro::app_config
