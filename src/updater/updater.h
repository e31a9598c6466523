// The updater facility: asks the update endpoint for the latest release of
// this platform, downloads its package and hands it back only once its
// minisign signature matches the configured key and the package's own
// VERSION file names the offered version (so an older signed package cannot
// be offered as a newer one). docs/updates.md describes the manifest and the
// package.
//
// Endpoint and key come from the build options (KESTRO_UPDATER_ENDPOINT,
// KESTRO_UPDATER_PUBKEY); in test builds the environment variables
// KESTRO_TEST_UPDATE_ENDPOINT and KESTRO_TEST_UPDATE_PUBKEY replace them.
//
// An Updater blocks in check() and download(): call them from the blocking
// pool. It owns its HTTP client; one Updater serves one update cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "updater/minisign.h"

namespace kestro::updater {

inline constexpr const char* kTestEndpointVar = "KESTRO_TEST_UPDATE_ENDPOINT";
inline constexpr const char* kTestPubkeyVar = "KESTRO_TEST_UPDATE_PUBKEY";
// The manifest's key for this platform's release.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public key file
  std::string current_version;
};

// The build's configuration (with the test build's replacements).
UpdaterConfig configured_updater();

// A release the endpoint offers.
struct Release {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Semantic-version precedence: whether `offered` comes after `running`.
// Either text that is no semantic version is an error.
Result<bool> is_newer_version(std::string_view offered, std::string_view running);

// Whether the address may be fetched: https, or plain http to a loopback host.
Status check_update_address(std::string_view url);

// The version a package names: the text of its "kestro-<version>/VERSION"
// entry, the package a tar archive in zstd (nothing else is read).
Status check_package_version(std::string_view package, std::string_view offered);

// Called for every received piece with its length and the announced total
// ("Content-Length"), when there was one.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails with a text when there is no key, it does not decode, or the
  // endpoint is not an address updates may come from.
  static Result<Updater> make(UpdaterConfig config, Scheduler* scheduler = nullptr);
  ~Updater();
  Updater(Updater&&) noexcept;
  Updater& operator=(Updater&&) noexcept;

  // The newer release, none when the endpoint offers nothing newer.
  Result<std::optional<Release>> check();
  // The package's bytes, verified.
  Result<std::string> download(const Release& release, const ChunkCallback& on_chunk);

 private:
  struct Impl;
  explicit Updater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::updater
