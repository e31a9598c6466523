/*
 * Finds a newer release and fetches its package. check() reads the manifest, compares versions and
 * returns a Release; download() takes that Release, collects the body in memory and returns the
 * bytes only once signature and version agree. An Updater comes from make(), which parses the key
 * and checks the endpoint address first, so the other methods can rely on both. Addresses must be
 * https, or plain http to the local machine. Nothing is written to disk here, and failures come
 * back as messages in the Result.
 */
#include "updater/updater.h"

#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/record.h"
#include "base/version.h"
#include "net/http_client.h"

#ifndef KESTRO_UPDATER_ENDPOINT
// Used when the build defines no endpoint of its own; the key below works the same way.
#define KESTRO_UPDATER_ENDPOINT ""
#endif
#ifndef KESTRO_UPDATER_PUBKEY
#define KESTRO_UPDATER_PUBKEY ""
#endif

namespace kestro::updater {

struct ManifestPlatform {
  std::string url;
  // The base64 of a whole signature file, handed on unchanged to verify_minisign.
  std::string signature;
};
constexpr auto json_fields(json::Tag<ManifestPlatform>) {
  return json::record<ManifestPlatform>("ManifestPlatform", json::field("url", &ManifestPlatform::url),
                                        json::field("signature", &ManifestPlatform::signature));
}

struct Manifest {
  std::string version;
  // Keyed by platform; check() looks up kPlatformKey and ignores the other entries.
  std::map<std::string, ManifestPlatform> platforms;
};
constexpr auto json_fields(json::Tag<Manifest>) {
  return json::record<Manifest>("Manifest", json::field("version", &Manifest::version),
                                json::field("platforms", &Manifest::platforms));
}

namespace {

constexpr Duration kCheckTimeout = std::chrono::seconds(30);
constexpr Duration kConnectTimeout = std::chrono::seconds(30);
// A VERSION file holds one short line.
constexpr std::size_t kVersionFileLimit = 256;

// Reads the environment in test builds only. Other builds get null, so environment variables
// cannot change the endpoint or the key there. A variable set to nothing counts as unset.
const char* test_override(const char* var) {
#ifdef KESTRO_TEST_BUILD
  const char* value = std::getenv(var);
  return value != nullptr && *value != '\0' ? value : nullptr;
#else
  (void)var;
  return nullptr;
#endif
}

// A semantic version: three numbers and the pre-release identifiers (the
// build part plays no role in precedence).
struct SemVer {
  std::uint64_t core[3] = {0, 0, 0};
  // Views into the parsed text, which must outlive this value. Empty means a release.
  std::vector<std::string_view> pre;
};

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii::is_digit(c)) return false;
  }
  return true;
}

bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii::is_alnum(c) && c != '-') return false;
  }
  return true;
}

// Keeps empty parts: "1..2" gives three, the middle one empty. The validators refuse empty parts,
// which is how stray dots are caught.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("{:?} is not a semantic version", text)); };
  // The build part is cut off before the search for '-', because it may hold one itself:
  // "1.0.0+a-b" has no pre-release. It is still validated below, then dropped.
  std::string_view rest = text.substr(0, text.find('+'));
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(text.substr(plus + 1))) {
      if (!identifier(part)) return bad();
    }
  }
  SemVer v;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(rest.substr(dash + 1));
    for (auto part : v.pre) {
      // A leading zero is refused only in purely numeric identifiers: "rc.01" fails, "rc.0a"
      // passes. The comparison by length relies on this.
      if (!identifier(part) || (numeric(part) && part.size() > 1 && part[0] == '0')) return bad();
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  for (int i = 0; i < 3; ++i) {
    const auto part = core[i];
    if (!numeric(part) || (part.size() > 1 && part[0] == '0')) return bad();
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    // A number too large for 64 bits is refused here instead of wrapping round.
    if (ec != std::errc()) return bad();
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger, so "9" sorts before "10" and numbers
    // of any length compare without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // A release comes after every pre-release of it.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: "1.0.0-rc" comes before "1.0.0-rc.1".
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// Goes by the text and resolves no names. Four numeric parts are required because a prefix alone
// would let "127.0.0.1.example.com" count as local.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  const auto parts = split_dots(host);
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (!numeric(p) || p.size() > 3) return false;
  }
  return true;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

UpdaterConfig configured_updater() {
  const char* endpoint = test_override(kTestEndpointVar);
  const char* pubkey = test_override(kTestPubkeyVar);
  return UpdaterConfig{endpoint != nullptr ? endpoint : KESTRO_UPDATER_ENDPOINT,
                       pubkey != nullptr ? pubkey : KESTRO_UPDATER_PUBKEY, std::string(kAppVersion)};
}

// Strictly newer: an equal or older version gives false, and so does one that differs only in its
// build part. Text that is not a semantic version is an error, not false.
Result<bool> is_newer_version(std::string_view offered, std::string_view running) {
  KESTRO_TRY(SemVer a, parse_semver(offered));
  KESTRO_TRY(SemVer b, parse_semver(running));
  return compare_semver(a, b) > 0;
}

Status check_update_address(std::string_view url) {
  const auto refused = [&] { return fail(fmt::format("refusing update address {:?}: not https", url)); };
  if (url.starts_with("https://")) return ok();
  if (!url.starts_with("http://")) return refused();
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refused();
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // Keeps the brackets, so "[::1]:8080" becomes "[::1]". With no closing bracket, npos + 1 wraps
    // to 0 and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return loopback_host(host) ? ok() : refused();
}

Status check_package_version(std::string_view package, std::string_view offered) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
  }
  archive_entry* entry = nullptr;
  bool filter_checked = false;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
    if (!filter_checked) {
      // libarchive also opens an uncompressed tar when only zstd is enabled, so the compression is
      // checked once the first header has been read.
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_ZSTD) {
        return fail(std::string("the package is not a tar archive compressed with zstd"));
      }
      filter_checked = true;
    }
    const char* name = archive_entry_pathname(entry);
    std::string_view path = name != nullptr ? name : "";
    if (path.starts_with("./")) path.remove_prefix(2);
    if (!path.starts_with("kestro-") || !path.ends_with("/VERSION")) continue;
    // Drops the 8 characters of "/VERSION": "kestro-1.2.0/VERSION" leaves "kestro-1.2.0". A slash
    // still in the folder means a deeper file, which is passed over.
    const std::string_view folder = path.substr(0, path.size() - 8);
    if (folder.find('/') != std::string_view::npos) continue;
    std::string text(kVersionFileLimit, '\0');
    // Reads at most kVersionFileLimit bytes however large the entry claims to be.
    const la_ssize_t n = archive_read_data(a.get(), text.data(), text.size());
    if (n < 0) return fail(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
    text.resize(static_cast<std::size_t>(n));
    while (!text.empty() && ascii::is_space(text.back())) text.pop_back();
    // Skipping the 7 characters of "kestro-" leaves the version in the folder name. The path tests
    // above ensure that the folder is at least that long.
    if (text != offered || folder.substr(7) != offered) {
      return fail(fmt::format("the package holds version {:?}, not the offered {:?}", text, offered));
    }
    return ok();
  }
  // Without a single entry the compression was never looked at, so a non-empty package gets the
  // format message and not the one about the absent file.
  if (!filter_checked && package.size() > 0) {
    return fail(std::string("the package is not a tar archive compressed with zstd"));
  }
  return fail(fmt::format("the package has no kestro-{}/VERSION", offered));
}

struct Updater::Impl {
  UpdaterConfig config;
  MinisignKey key;
  net::HttpClient client;
  Impl(UpdaterConfig c, MinisignKey k, Scheduler* scheduler)
      : config(std::move(c)),
        key(k),
        client(net::HttpClientOptions{scheduler, "kestro-updater/" + std::string(kAppVersion)}) {}
};

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr has to delete it. A moved-from
// Updater has no Impl, so check() and download() must not be called on it.
Updater::~Updater() = default;
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;

// A bad configuration fails here, before any request is made. The parsed key holds its own bytes,
// so the configuration can be moved afterwards.
Result<Updater> Updater::make(UpdaterConfig config, Scheduler* scheduler) {
  if (config.pubkey.empty()) return fail(std::string("no public key is configured for updates"));
  KESTRO_TRY(MinisignKey key, parse_minisign_public_key(config.pubkey));
  KESTRO_TRY_STATUS(check_update_address(config.endpoint));
  return Updater(std::make_unique<Impl>(std::move(config), key, scheduler));
}

// An empty optional means there is nothing newer; errors cover a failed request, a bad manifest
// and a missing platform.
Result<std::optional<Release>> Updater::check() {
  net::HttpRequest request = net::get(impl_->config.endpoint, kCheckTimeout);
  request.connect_timeout = kConnectTimeout;
  request.headers.emplace_back("Accept", "application/json");
  KESTRO_TRY(net::HttpResponse response, impl_->client.fetch(std::move(request)));
  if (!response.success()) {
    return fail(fmt::format("the update endpoint answered {}", net::status_text(response.status)));
  }
  auto manifest = json::read<Manifest>(response.body);
  if (!manifest) return fail("invalid update manifest: " + manifest.error().message);
  KESTRO_TRY(bool newer, is_newer_version(manifest->version, impl_->config.current_version));
  // Returns before the platform lookup, so a manifest without this platform is an error only when
  // it offers something newer.
  if (!newer) return std::optional<Release>();
  auto platform = manifest->platforms.find(std::string(kPlatformKey));
  if (platform == manifest->platforms.end()) {
    return fail(fmt::format("the update manifest has no release for {}", kPlatformKey));
  }
  KESTRO_TRY_STATUS(check_update_address(platform->second.url));
  return std::optional<Release>(Release{manifest->version, platform->second.url, platform->second.signature});
}

Result<std::string> Updater::download(const Release& release, const ChunkCallback& on_chunk) {
  // Checked again because the Release comes in from the caller and need not be the one check()
  // returned.
  KESTRO_TRY_STATUS(check_update_address(release.url));
  net::HttpRequest request = net::get(release.url);
  request.connect_timeout = kConnectTimeout;
  request.headers.emplace_back("Accept", "application/octet-stream");
  std::string bytes;
  request.on_chunk = [&](const net::HttpResponse& head, std::string_view chunk) {
    // The body of an error answer is neither kept nor reported as progress; the status is turned
    // into an error after the fetch.
    if (!head.success()) return true;
    std::optional<std::uint64_t> total;
    if (auto length = head.header("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      // The whole header must be a number: "12abc" leaves the total unknown, and the download goes
      // on without it.
      if (ec == std::errc() && end == length->data() + length->size()) total = n;
    }
    bytes.append(chunk);
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  KESTRO_TRY(net::HttpResponse response, impl_->client.fetch(std::move(request)));
  if (!response.success()) {
    return fail(fmt::format("`Download request failed with status: {}`", net::status_text(response.status)));
  }
  // The signature comes first, so the archive reader only sees bytes signed with the configured
  // key. The version check then catches what a signature cannot: a correctly signed older package
  // offered under a newer version.
  KESTRO_TRY_STATUS(verify_minisign(impl_->key, release.signature, bytes));
  KESTRO_TRY_STATUS(check_package_version(bytes, release.version));
  return bytes;
}

}  // namespace kestro::updater
