#include "endpoints/endpoints.h"

#include <cstdlib>

#include "base/utf8.h"

namespace kestro::endpoints {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && utf8::is_valid(value)) return value;
  return std::string(fallback);
}

std::string memory_default(std::uint64_t ram_mb) {
  return std::string(ram_mb < kMediumModelMinRamMb ? kSmallChatModel : kMediumChatModel);
}

}  // namespace

std::string ollama_host() { return env_or(kOllamaHostVar, kDefaultOllamaHost); }

std::string llama_server_url() { return env_or(kLlamaServerUrlVar, kDefaultLlamaServerUrl); }

std::string backend_url(std::string_view path) {
  std::string base = env_or(kBackendUrlVar, kDefaultBackendUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base.append(path);
  return base;
}

std::string default_chat_model(const std::optional<std::string>& saved_tag, std::uint64_t ram_mb) {
  if (saved_tag) return *saved_tag;
  return memory_default(ram_mb);
}

std::string backend_chat_model(std::string_view tag, std::uint64_t ram_mb) {
  if (tag == kLargeChatModel) return memory_default(ram_mb);
  return std::string(tag);
}

std::vector<ChatModelOffer> large_model_offer(std::uint64_t ram_mb) {
  if (ram_mb <= kLargeModelOfferAboveRamMb) return {};
  return {ChatModelOffer{std::string(kLargeChatModel), "Gemma 4 26B", 18731027162ull, 21.2f}};
}

std::uint64_t model_disk_need_bytes(std::string_view tag, bool installed) {
  if (installed) return 5 * kGiB;
  if (tag == kMediumChatModel) return 8 * kGiB;
  if (tag == kSmallChatModel) return 6 * kGiB;
  if (tag == kLargeChatModel) return 20 * kGiB;
  return 5 * kGiB;
}

std::uint64_t timeout_secs_for_size(std::uint64_t size_bytes) {
  const std::uint64_t secs = size_bytes / 50'000'000;
  return secs <= 120 ? 120 : secs;
}

std::filesystem::path strip_verbatim_prefix(std::filesystem::path path) {
  std::string text = utf8::to_valid(path.native());
  if (text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

}  // namespace kestro::endpoints
