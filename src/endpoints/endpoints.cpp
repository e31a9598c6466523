#include "endpoints/endpoints.h"

#include <cstdlib>

namespace kestro::endpoints {
namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is not valid UTF-8.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && valid_utf8(value)) return value;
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
  std::string text = lossy_utf8(path.native());
  if (text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

}  // namespace kestro::endpoints
