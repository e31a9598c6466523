// The program's compiled-in application configuration: who the program is,
// its one window, the content-security policy of its pages, where the front
// end comes from, and how the updater reaches and verifies updates. Nothing
// of it is read from disk or changed at run time.
//
// build_app_context makes the whole value once at start-up, on a thread of
// its own with an 8 MiB stack (build_app_context_on_thread); the window owns
// it from then on and only reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "window/access_table.h"
#include "window/assets.h"

namespace kestro::app_config {

inline constexpr std::string_view kIdentifier = "com.kestro.desktop";
inline constexpr std::string_view kProductName = "KESTRO";
inline constexpr std::string_view kVersionText = "0.1.15";
inline constexpr std::string_view kPackageName = "KESTRO";
inline constexpr std::string_view kPackageDescription = "KESTRO OS Desktop";
inline constexpr std::string_view kPackageCodeName = "kestro-desktop";
inline constexpr std::string_view kPackageAuthors = "Kestro";

// The policy every page carries; each page adds its own script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: http://127.0.0.1:4003 http://localhost:4003; "
    "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
    "http://ipc.localhost http://127.0.0.1:4003 http://localhost:4003 http://localhost:3004 "
    "http://localhost:3003 http://localhost:11434 http://localhost:8080 http://127.0.0.1:11434 "
    "http://127.0.0.1:8080; form-action 'none';";

// Build settings of the front end: the development server a development
// build would load (this program never loads it) and the folder whose files
// are compiled in, relative to the program's source folder.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:3004/";
inline constexpr std::string_view kFrontEndFolder = "../user-console/out";

// The companion programs packed beside the executable.
inline constexpr std::array<std::string_view, 3> kExternalPrograms = {"bin/llama-server", "bin/ollama",
                                                                      "bin/kestro-backend"};

struct WindowSettings {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "KESTRO OS";
  int width = 1200;
  int height = 800;
  int min_width = 1100;
  int min_height = 700;
  bool decorations = false;
  bool transparent = true;
  bool resizable = true;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers and nothing else.
Result<Version> parse_version(std::string_view text);

// The parts of an absolute http(s) address the configuration checks.
struct HttpUrl {
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port = 0;
  std::string_view path;
};
Result<HttpUrl> parse_http_url(std::string_view text);

inline constexpr int kIconSize = 16;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA rows

struct UpdaterSettings {
  std::string_view endpoint;  // the one address of the update manifest
  std::string_view pubkey;    // empty: this build verifies no updates
};

struct AppContext {
  WindowSettings window;
  Version version;
  HttpUrl development_url;
  std::string_view content_security_policy = kContentSecurityPolicy;
  UpdaterSettings updater;
  WindowIcon icon{};
  AssetTable assets;
  // The plugin commands the front end may call (access_table.h).
  AccessTable access;
};

// The whole configuration around the given front end. Reads no file and no
// environment; fails only if a compiled-in text does not parse.
Result<AppContext> build_app_context(const AssetData& front_end);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureStatus = 101;
inline constexpr std::string_view kContextThreadFailure = "unable to create thread with 8MiB stack";

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
// Fails with kContextThreadFailure when that thread cannot be made, or with
// the build's own failure.
Result<AppContext> build_app_context_on_thread(const AssetData& front_end);

}  // namespace kestro::app_config
