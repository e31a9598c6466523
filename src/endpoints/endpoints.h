// Where the loopback companions listen, where Google Drive is reached, and
// which chat model fits a machine. Pure functions: each reads the environment
// afresh (a changed variable counts at the next call), keeps no state and
// never logs; only the Drive addresses can fail. Any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::endpoints {

inline constexpr const char* kOllamaHostVar = "OLLAMA_HOST";
inline constexpr const char* kLlamaServerUrlVar = "LLAMA_SERVER_URL";
// The llama-server address of the prompt-cache warm-up, the agent's embedding
// requests and its planning calls (a separate setting from LLAMA_SERVER_URL).
inline constexpr const char* kLlamaServerHostVar = "LLAMA_SERVER_HOST";
inline constexpr const char* kBackendUrlVar = "BACKEND_URL";
inline constexpr const char* kOllamaModelsVar = "OLLAMA_MODELS";
// The Drive API host, the same setting the backend companion reads, and the
// Drive web host that links to uploaded files point at.
inline constexpr const char* kGoogleDriveUrlVar = "KESTRO_GOOGLE_DRIVE_URL";
inline constexpr const char* kGoogleDriveWebUrlVar = "KESTRO_GOOGLE_DRIVE_WEB_URL";

inline constexpr std::string_view kDefaultOllamaHost = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultLlamaServerUrl = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultLlamaServerHost = "http://localhost:8080";
inline constexpr std::string_view kDefaultBackendUrl = "http://localhost:4003";
inline constexpr std::string_view kDefaultGoogleDriveUrl = "https://www.googleapis.com";
inline constexpr std::string_view kDefaultGoogleDriveWebUrl = "https://drive.google.com";

inline constexpr std::string_view kSmallChatModel = "gemma4:e2b";
inline constexpr std::string_view kMediumChatModel = "gemma4:e4b";
inline constexpr std::string_view kLargeChatModel = "gemma4:26b";

// Memory sizes are MiB (units of 1,048,576 bytes).
inline constexpr std::uint64_t kMediumModelMinRamMb = 12288;
inline constexpr std::uint64_t kLargeModelOfferAboveRamMb = 31743;

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// One chat model offered to the user beyond the default ones.
struct ChatModelOffer {
  std::string name;
  std::string label;
  std::uint64_t download_bytes = 0;
  float peak_ram_gb = 0;
  friend bool operator==(const ChatModelOffer&, const ChatModelOffer&) = default;
};

// The value of OLLAMA_HOST when set and valid UTF-8 (unchanged, even empty),
// else kDefaultOllamaHost.
std::string ollama_host();
// The same for LLAMA_SERVER_URL and kDefaultLlamaServerUrl.
std::string llama_server_url();
// The same for LLAMA_SERVER_HOST and kDefaultLlamaServerHost.
std::string llama_server_host();
// The TCP port of llama_server_url: the one written in it, else the
// scheme's own (80 for http, 443 for https); 8080 when the address cannot be
// read. llama-server is started on this port, so health checks and chat
// reach the server that was started.
std::uint16_t llama_server_port();

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// The host and TCP port of an address ("scheme://[user@]host[:port]/…"): the
// port written in it, else the scheme's own (80 for http, 443 for https),
// else `fallback_port` (also for a port that cannot be read); the host
// without IPv6 brackets, "127.0.0.1" when the address names none.
HostPort address_host_port(std::string_view url, std::uint16_t fallback_port);
// Where the Ollama of ollama_host listens (11434 when the address names no
// port), for a plain connection test.
HostPort ollama_host_port();
// The backend's base address (BACKEND_URL or kDefaultBackendUrl) without
// trailing slashes, followed directly by `path` (which begins with "/").
std::string backend_url(std::string_view path);

// The Drive API and web addresses without trailing slashes: the variable's
// trimmed value, or the default when it is unset or blank. An address that is
// neither https nor plain http on a loopback host fails with
// "<variable> must be an https address (plain http only on loopback)", one
// without a scheme with "<variable> is not an address", so a bearer token is
// never sent in the clear.
Result<std::string> google_drive_url();
Result<std::string> google_drive_web_url();

// The saved tag when there is one (even empty), else the model for the
// machine's memory.
std::string default_chat_model(const std::optional<std::string>& saved_tag, std::uint64_t ram_mb);
// The backend is never told to use the large model: it gets the memory
// default instead; every other tag passes unchanged.
std::string backend_chat_model(std::string_view tag, std::uint64_t ram_mb);
// The large-model offer when the memory exceeds kLargeModelOfferAboveRamMb.
std::vector<ChatModelOffer> large_model_offer(std::uint64_t ram_mb);
// Free disk space a model download needs.
std::uint64_t model_disk_need_bytes(std::string_view tag, bool installed);
// How long llama-server may take to start with a model file of this size.
std::uint64_t timeout_secs_for_size(std::uint64_t size_bytes);
// The user's home folder: USERPROFILE when set and valid UTF-8, else HOME;
// nothing when neither is.
std::optional<std::string> user_home_dir();
// Ollama's model folder: OLLAMA_MODELS when set, valid UTF-8 and not blank
// (trimmed), else ".ollama/models" in the home folder (USERPROFILE, or HOME
// without it); nothing without either. An empty variable counts as unset, so
// the folder is never relative to the working folder. Its "blobs" holds the
// model files.
std::optional<std::filesystem::path> ollama_models_dir();
// The same rule over given values (nullopt: the variable is unset).
std::optional<std::filesystem::path> ollama_models_dir(std::optional<std::string_view> ollama_models,
                                                       std::optional<std::string_view> user_profile,
                                                       std::optional<std::string_view> home);
// Turns the Windows verbatim form of a drive path ("\\?\C:\x") into the plain
// drive path; every other path comes back unchanged.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path);

}  // namespace kestro::endpoints
