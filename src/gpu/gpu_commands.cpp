#include "gpu/gpu_commands.h"

namespace kestro::gpu {
namespace {

// The serialised part of the profile, in the order the front end reads it.
struct AccelProfileJson {
  std::string gpu_tier;
  std::uint64_t vram_mb = 0;
  std::uint64_t gpu_count = 0;
  std::optional<std::string> gpu_name;
  std::optional<std::string> gpu_backend;
  bool flash_attention = false;
  bool speculative_decode = false;
  std::string quant_level;
};

constexpr auto json_fields(json::Tag<AccelProfileJson>) {
  using T = AccelProfileJson;
  return json::record<T>("AccelProfile", json::field("gpu_tier", &T::gpu_tier), json::field("vram_mb", &T::vram_mb),
                         json::field("gpu_count", &T::gpu_count), json::field("gpu_name", &T::gpu_name),
                         json::field("gpu_backend", &T::gpu_backend),
                         json::field("flash_attention", &T::flash_attention),
                         json::field("speculative_decode", &T::speculative_decode),
                         json::field("quant_level", &T::quant_level));
}

}  // namespace

json::Value accel_profile_value(const AccelProfile& p) {
  AccelProfileJson j{std::string(gpu_tier_name(p.gpu_tier)),
                     p.vram_mb,
                     p.gpu_count,
                     p.gpu_name,
                     p.gpu_backend,
                     p.flash_attention,
                     p.speculative_decode,
                     p.quant_level};
  return json::to_value(j);
}

Status register_gpu_commands(app::CommandRegistry& registry) {
  return registry.add("get_accel_profile", [](const app::CommandCall&) -> app::Reply {
    return accel_profile_value(detect_accel_profile());
  });
}

}  // namespace kestro::gpu
