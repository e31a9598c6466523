#include "gpu/gpu_commands.h"

namespace kestro::json {

// A tier is written as its variant's name.
template <>
struct Codec<gpu::GpuTier> {
  static Status read(Reader& r, gpu::GpuTier& out) {
    std::string name;
    KESTRO_TRY_STATUS(r.read_string(name));
    for (gpu::GpuTier tier : {gpu::GpuTier::kNone, gpu::GpuTier::kMid, gpu::GpuTier::kHigh}) {
      if (name == gpu::gpu_tier_name(tier)) {
        out = tier;
        return ok();
      }
    }
    return fail(r.error_here("unknown variant `" + name + "`, expected one of `None`, `Mid`, `High`"));
  }
  static void write(Writer& w, gpu::GpuTier tier) { w.string_value(gpu::gpu_tier_name(tier)); }
};

}  // namespace kestro::json

namespace kestro::gpu {

// The profile's serialised members, in the order the front end reads them;
// the adapters and the library path stay out of it.
constexpr auto json_fields(json::Tag<AccelProfile>) {
  using T = AccelProfile;
  return json::record<T>(
      "AccelProfile", json::field("gpu_tier", &T::gpu_tier), json::field("vram_mb", &T::vram_mb),
      json::field("gpu_count", &T::gpu_count), json::field("gpu_name", &T::gpu_name),
      json::field("gpu_backend", &T::gpu_backend), json::field("flash_attention", &T::flash_attention),
      json::field("speculative_decode", &T::speculative_decode), json::field("quant_level", &T::quant_level));
}

json::Value accel_profile_value(const AccelProfile& profile) { return json::to_value(profile); }

Status register_gpu_commands(shell::CommandRegistry& registry) {
  return registry.add("get_accel_profile", [](const shell::CommandCall&) -> shell::Reply {
    return accel_profile_value(detect_accel_profile());
  });
}

}  // namespace kestro::gpu
