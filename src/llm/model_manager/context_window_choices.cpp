/*
 * Turns a model tag into a per-token cache size and that figure into JSON choices, one for each
 * context size. The arithmetic is done in integers throughout, and an unknown tag travels through
 * as an empty optional that ends up as a JSON null.
 */
#include "llm/model_manager/context_window_choices.h"

#include <limits>

namespace kestro::llm {
namespace {
constexpr unsigned kMibShift = 20;
constexpr std::uint64_t kMibMask = (std::uint64_t{1} << kMibShift) - 1;
}  // namespace

std::optional<std::uint64_t> kv_bytes_per_token(std::string_view tag) {
  // At 8192 tokens this gives 1024 MiB, and the figure below gives 288 MiB.
  if (tag == "llama3.1:8b") return 131072;
  if (tag == "qwen2.5:3b") return 36864;
  return std::nullopt;
}

std::uint64_t kv_cache_mib(std::uint32_t size, std::uint64_t per_token_bytes) {
  // size * per_token_bytes can exceed 64 bits, so shift the high part of the
  // per-token figure first: with p = high * 2^20 + low,
  // floor(n * p / 2^20) = n * high + floor(n * low / 2^20), and n * low < 2^52.
  const std::uint64_t n = size;
  // For 3 tokens of 1572864 bytes, high is 1 and the low bits are 524288: 3 * 1 + floor(1572864 /
  // 2^20) = 3 + 1 = 4 MiB, the floor of 4.5.
  const std::uint64_t high = per_token_bytes >> kMibShift;
  const std::uint64_t low_part = (n * (per_token_bytes & kMibMask)) >> kMibShift;
  std::uint64_t high_part = 0;
  std::uint64_t total = 0;
  // The sum is formed only if the product fitted, and either overflow leads to the cap.
  if (__builtin_mul_overflow(n, high, &high_part) || __builtin_add_overflow(high_part, low_part, &total)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

json::Value context_window_choice(std::uint32_t size, std::optional<std::uint64_t> per_token_bytes) {
  json::Object choice;
  // Null means that no estimate exists, which differs from a computed 0.
  choice["kv_mb"] = per_token_bytes ? json::Value(kv_cache_mib(size, *per_token_bytes)) : json::Value(nullptr);
  choice["size"] = json::Value(size);
  return choice;
}

json::Array collect_context_window_choices(std::span<const std::uint32_t> sizes,
                                           std::optional<std::uint64_t> per_token_bytes) {
  json::Array out;
  out.reserve(sizes.size());
  for (std::uint32_t size : sizes) out.push_back(context_window_choice(size, per_token_bytes));
  return out;
}

}  // namespace kestro::llm
