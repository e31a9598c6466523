/*
 * Works out where the program finds its services, which chat model suits the machine, and where
 * model files live. Addresses come from environment variables with built-in fallbacks, and one URL
 * splitter supplies host and port both to callers and to the loopback check on the Google
 * addresses. Model choices depend on the RAM in megabytes and the saved tag. Nothing is cached, so
 * each call reads the environment anew.
 */
#include "endpoints/endpoints.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::endpoints {
namespace {

// An unset variable or one that is not valid UTF-8 gives the fallback. Unlike service_url, this
// neither trims the value nor replaces a blank one.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && utf8::is_valid(value)) return value;
  return std::string(fallback);
}

// Expects the host without brackets or port, as address_host_port returns it. "127.example.com" is
// turned down at its first letter, and "127.1" because it has one dot instead of three.
bool is_loopback_host(std::string_view host) {
  const std::string bare = ascii::to_lower(host);
  if (bare == "localhost" || bare == "::1") return true;
  if (!bare.starts_with("127.")) return false;
  // A dotted IPv4 address, not a name that merely begins with "127.".
  int dots = 0;
  for (char c : bare) {
    if (c == '.') {
      ++dots;
    } else if (!ascii::is_digit(c)) {
      return false;
    }
  }
  return dots == 3;
}

// The companion's rule for the Google service addresses.
Result<std::string> service_url(const char* variable, std::string_view fallback) {
  std::string value(fallback);
  if (const char* set = std::getenv(variable); set != nullptr && utf8::is_valid(set)) {
    std::string_view trimmed = set;
    while (!trimmed.empty() && ascii::is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && ascii::is_space(trimmed.back())) trimmed.remove_suffix(1);
    // A value of spaces only counts as unset and leaves the fallback in place.
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  const std::size_t scheme_end = value.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return fail(std::string(variable) + " is not an address");
  const std::string scheme = ascii::to_lower(std::string_view(value).substr(0, scheme_end));
  if (scheme == "https") return value;
  if (scheme == "http" && is_loopback_host(address_host_port(value, 80).host)) return value;
  return fail(std::string(variable) + " must be an https address (plain http only on loopback)");
}

std::string memory_default(std::uint64_t ram_mb) {
  return std::string(ram_mb < kMediumModelMinRamMb ? kSmallChatModel : kMediumChatModel);
}

}  // namespace

std::string ollama_host() { return env_or(kOllamaHostVar, kDefaultOllamaHost); }

std::string llama_server_url() { return env_or(kLlamaServerUrlVar, kDefaultLlamaServerUrl); }

std::string llama_server_host() { return env_or(kLlamaServerHostVar, kDefaultLlamaServerHost); }

HostPort address_host_port(std::string_view url, std::uint16_t fallback_port) {
  HostPort out{"127.0.0.1", fallback_port};
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return out;
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port follows the last colon, after an IPv6 literal's bracket.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    std::uint32_t port = 0;
    // Five digits at most keep the sum well inside 32 bits. An empty, zero, non-numeric or too
    // large port, such as 70000, leaves fallback_port, not the scheme's default.
    bool readable = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      if (c < '0' || c > '9') readable = false;
      if (readable) port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (readable && port != 0 && port <= 65535) out.port = static_cast<std::uint16_t>(port);
  } else if (scheme == "http") {
    out.port = 80;
  } else if (scheme == "https") {
    out.port = 443;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty()) out.host = std::string(host);
  return out;
}

std::uint16_t llama_server_port() { return address_host_port(llama_server_url(), 8080).port; }

HostPort ollama_host_port() { return address_host_port(ollama_host(), 11434); }

std::string backend_url(std::string_view path) {
  std::string base = env_or(kBackendUrlVar, kDefaultBackendUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base.append(path);
  return base;
}

Result<std::string> google_drive_url() { return service_url(kGoogleDriveUrlVar, kDefaultGoogleDriveUrl); }

Result<std::string> google_drive_web_url() { return service_url(kGoogleDriveWebUrlVar, kDefaultGoogleDriveWebUrl); }

// A saved tag wins whatever the RAM and is not checked against the known models.
std::string default_chat_model(const std::optional<std::string>& saved_tag, std::uint64_t ram_mb) {
  if (saved_tag) return *saved_tag;
  return memory_default(ram_mb);
}

// The large model's tag is never passed on: the model chosen by RAM takes its place, while other
// tags go through unchanged.
std::string backend_chat_model(std::string_view tag, std::uint64_t ram_mb) {
  if (tag == kLargeChatModel) return memory_default(ram_mb);
  return std::string(tag);
}

std::vector<ChatModelOffer> large_model_offer(std::uint64_t ram_mb) {
  // The limit itself is excluded: a machine with exactly this much RAM gets no offer.
  if (ram_mb <= kLargeModelOfferAboveRamMb) return {};
  return {ChatModelOffer{std::string(kLargeChatModel), "Gemma 4 26B", 18731027162ull, 21.2f}};
}

std::uint64_t model_disk_need_bytes(std::string_view tag, bool installed) {
  // Comes before the tags, so an installed model needs 5 GiB whatever its size; an unknown tag
  // gets the same figure at the end.
  if (installed) return 5 * kGiB;
  if (tag == kMediumChatModel) return 8 * kGiB;
  if (tag == kSmallChatModel) return 6 * kGiB;
  if (tag == kLargeChatModel) return 20 * kGiB;
  return 5 * kGiB;
}

// One second for each 50,000,000 bytes, rounded down, and at least 120: 1,000,000,000 bytes would
// give 20 and so get 120, while 10,000,000,000 get 200.
std::uint64_t timeout_secs_for_size(std::uint64_t size_bytes) {
  const std::uint64_t secs = size_bytes / 50'000'000;
  return secs <= 120 ? 120 : secs;
}

// USERPROFILE is tried first; HOME is used when it is unset or not valid UTF-8.
std::optional<std::string> user_home_dir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && utf8::is_valid(value)) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ollama_models_dir(std::optional<std::string_view> ollama_models,
                                                       std::optional<std::string_view> user_profile,
                                                       std::optional<std::string_view> home) {
  if (ollama_models && utf8::is_valid(*ollama_models)) {
    const std::string_view trimmed = text::trim_white_space(*ollama_models);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // Ollama's own rule: USERPROFILE whenever it is set.
  const std::optional<std::string_view> folder = user_profile && !user_profile->empty() ? user_profile : home;
  // The folder is already chosen here, so a USERPROFILE that is not valid UTF-8 gives no result
  // instead of falling back to HOME, unlike user_home_dir.
  if (!folder || folder->empty() || !utf8::is_valid(*folder)) return std::nullopt;
  return std::filesystem::path(std::string(*folder)) / ".ollama" / "models";
}

// The views point into the environment itself, so it must not be changed during the call; the
// returned path holds its own copy.
std::optional<std::filesystem::path> ollama_models_dir() {
  const auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return ollama_models_dir(variable(kOllamaModelsVar), variable("USERPROFILE"), variable("HOME"));
}

// Only the drive form is shortened: "\\?\C:\x" becomes "C:\x", while "\\?\UNC\server" has no colon
// at index 5 and comes back unchanged.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path) {
  std::string text = utf8::to_valid(path.native());
  if (text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

}  // namespace kestro::endpoints
