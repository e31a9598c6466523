/*
 * Assembles the application context from compiled-in texts, stopping at the first one that does
 * not parse: the version, the development address, the updater endpoint, then the access table.
 * The threaded entry point passes a job on its own stack to a new thread, which runs the same
 * build and leaves the result there. The caller joins that thread before reading the result, so
 * the two never touch it at once.
 */
#include "window/app_context.h"

#include <pthread.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#ifndef KESTRO_UPDATER_ENDPOINT
// Used only when the build defines no endpoint. A replacement must be an http(s) address that
// parse_http_url accepts, or the context fails to build.
#define KESTRO_UPDATER_ENDPOINT "https://updates.kestro.invalid/downloads/latest.json"
#endif
#ifndef KESTRO_UPDATER_PUBKEY
#define KESTRO_UPDATER_PUBKEY ""
#endif

namespace kestro::app_config {
namespace {

// Accepts a number only if it fills the whole text and fits T: "15 " stops before the space, and
// "99999" overflows a 16-bit port.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A 16×16 mark: a round, deep-blue badge with a light ring, transparent
// outside.
constexpr WindowIcon make_icon() {
  WindowIcon icon{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Doubled coordinates put the centre between pixels 7 and 8 without fractions: x = 0, 7, 8,
      // 15 give -15, -1, 1, 15.
      const int dx = 2 * x - 15;
      const int dy = 2 * y - 15;
      const int d2 = dx * dx + dy * dy;  // (2r)² from the centre
      std::uint8_t* p = &icon[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (d2 > 225) continue;  // outside the badge: fully transparent
      // 225 is 15² and 144 is 12², so the ring lies between radius 6 and 7.5.
      const bool ring = d2 > 144;
      p[0] = ring ? 0xd8 : 0x1e;
      p[1] = ring ? 0xe4 : 0x3a;
      p[2] = ring ? 0xff : 0x8a;
      p[3] = 0xff;
    }
  }
  return icon;
}

struct ThreadJob {
  const AssetData* front_end;
  std::optional<Result<AppContext>> result;
};

void* run_build(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  job->result.emplace(build_app_context(*job->front_end));
  return nullptr;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return fail(fmt::format("invalid version {:?}", text));
    auto n = decimal<std::uint64_t>(rest.substr(0, dot));
    if (!n) return fail(fmt::format("invalid version {:?}", text));
    *parts[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

// Scheme, host and a path found in the address are views into `text`, which must outlive the
// result.
Result<HttpUrl> parse_http_url(std::string_view text) {
  HttpUrl url;
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return fail(fmt::format("invalid address {:?}", text));
  url.scheme = text.substr(0, colon);
  if (url.scheme != "http" && url.scheme != "https") return fail(fmt::format("invalid address {:?}", text));
  std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  url.port = url.scheme == "https" ? 443 : 80;
  if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    auto port = decimal<std::uint16_t>(authority.substr(p + 1));
    if (!port) return fail(fmt::format("invalid port in {:?}", text));
    url.port = *port;
    authority = authority.substr(0, p);
  }
  if (authority.empty()) return fail(fmt::format("no host in {:?}", text));
  url.host = authority;
  return url;
}

Result<AppContext> build_app_context(const AssetData& front_end) {
  KESTRO_TRY(Version version, parse_version(kVersionText));
  KESTRO_TRY(HttpUrl dev, parse_http_url(kDevelopmentUrl));
  // Parsed only as a check; the context keeps the endpoint as text.
  KESTRO_TRY(HttpUrl endpoint, parse_http_url(KESTRO_UPDATER_ENDPOINT));
  (void)endpoint;
  KESTRO_TRY(AccessTable access, build_access_table());
  return AppContext{.window = {},
                    .version = version,
                    .development_url = dev,
                    .content_security_policy = kContentSecurityPolicy,
                    .updater = {KESTRO_UPDATER_ENDPOINT, KESTRO_UPDATER_PUBKEY},
                    .icon = make_icon(),
                    .assets = AssetTable(front_end),
                    .access = std::move(access)};
}

Result<AppContext> build_app_context_on_thread(const AssetData& front_end) {
  ThreadJob job{&front_end, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(std::string(kContextThreadFailure));
  pthread_t thread;
  // No thread is started if the stack size is refused.
  const bool made = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                    pthread_create(&thread, &attr, run_build, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return fail(std::string(kContextThreadFailure));
  // Must come before the result is read and before `job` goes out of scope, since the thread
  // writes into it.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace kestro::app_config
