/*
 * Turns the machine's graphics adapters into the settings and arguments for llama-server. The
 * adapters are probed once per process and summarised; detect_accel_profile combines that summary,
 * or an environment override, with the fallback flag and the presence of the backend library to
 * pick a tier. The device list printed by llama-server is parsed separately and matched by cleaned
 * name against the profile's adapters to choose a placement, which finally becomes command-line
 * arguments.
 */
#include "gpu/gpu.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/ascii.h"
#include "base/log.h"
#include "gpu/adapter_lists.h"
#include "text/unicode.h"

namespace kestro::gpu {
namespace {

// The headroom lets a card that reports slightly less than its nominal size qualify: the limits in
// effect are 4096 - 256 = 3840 MB for usable and 8192 - 256 = 7936 MB for the high tier.
constexpr std::uint64_t kUsableMb = 4096;
constexpr std::uint64_t kHighMb = 8192;
constexpr std::uint64_t kHeadroomMb = 256;

// The bounds are compared as vram >= bound - headroom so that a huge override
// cannot wrap around.
bool is_usable_mb(std::uint64_t mb) { return mb >= kUsableMb - kHeadroomMb; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10.
    // With v = 1844674407370955161 a digit 5 still passes and gives UINT64_MAX, while a digit 6 is
    // rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns an empty path on failure, which detect_accel_profile takes as a reason for the CPU
// profile.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::string describe(const std::vector<GpuAdapter>& adapters) {
  std::string out = "[";
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    if (i) out += ", ";
    out += fmt::format("GpuAdapter {{ name: \"{}\", vendor_id: {}, dedicated_mb: {}, software: {} }}", a.name,
                       a.vendor_id, a.dedicated_mb, a.software);
  }
  return out + "]";
}

}  // namespace

std::string_view gpu_tier_name(GpuTier tier) {
  switch (tier) {
    case GpuTier::kNone:
      return "None";
    case GpuTier::kMid:
      return "Mid";
    case GpuTier::kHigh:
      return "High";
  }
  return "None";
}

std::atomic<bool>& cpu_fallback_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t total_ram_mb() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, so the product is in bytes and the shift by 20 gives
  // whole MiB.
  return (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20;
}

// A failed first reading is kept too, so 0 then stays the answer for the rest of the process.
std::uint64_t cached_total_ram_mb() {
  static const std::uint64_t mb = total_ram_mb();
  return mb;
}

GpuSummary summarize_gpu_adapters(const std::vector<GpuAdapter>& adapters) {
  GpuSummary s;
  const std::vector<const GpuAdapter*> hardware = collect_hardware_adapters(adapters);
  const GpuAdapter* largest = nullptr;
  for (const GpuAdapter* a : hardware) {
    // The >= lets a later adapter replace an equal one: for 8192, 512, 8192 the third entry wins.
    if (largest == nullptr || a->dedicated_mb >= largest->dedicated_mb) largest = a;
    if (is_usable_mb(a->dedicated_mb)) ++s.usable_count;
  }
  s.adapters = clone_gpu_adapters(hardware);
  if (largest != nullptr) {
    s.largest_name = largest->name;
    s.largest_mb = largest->dedicated_mb;
  }
  return s;
}

const GpuSummary& gpu_summary() {
  static const GpuSummary summary = [] {
    auto adapters = enumerate_gpu_adapters(default_probe_sources());
    GpuSummary s = summarize_gpu_adapters(adapters);
    // Logs the unfiltered list, so adapters that the summary leaves out still show up here.
    log::info(kLogTarget, "[GPU] graphics adapters: {} → {} usable, largest {} MB", describe(adapters), s.usable_count,
              s.largest_mb);
    return s;
  }();
  return summary;
}

std::string clean_gpu_name(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  // Lower casing has already reduced each mark to one spelling. The search restarts after each
  // removal, so a mark formed by the joined neighbours goes as well: ((r)r) becomes (r) and then
  // nothing.
  for (std::string_view mark : {std::string_view("(r)"), std::string_view("(tm)")}) {
    std::string::size_type pos;
    while ((pos = lowered.find(mark)) != std::string::npos) lowered.erase(pos, mark.size());
  }
  // Split at runs of Unicode white space and join the pieces with one blank.
  icu::UnicodeString v = icu::UnicodeString::fromUTF8(lowered);
  icu::UnicodeString joined;
  bool pending_space = false;
  for (int32_t i = 0; i < v.length();) {
    UChar32 c = v.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // The blank is only noted here and written before the next visible character, so leading and
      // trailing white space leave no trace and a run becomes one blank.
      pending_space = joined.length() > 0;
      continue;
    }
    if (pending_space) joined.append(static_cast<UChar>(' '));
    pending_space = false;
    joined.append(c);
  }
  std::string out;
  joined.toUTF8String(out);
  return out;
}

std::optional<std::uint64_t> parse_vram_override(std::string_view text) {
  return parse_u64(text::trim_white_space(text));
}

AccelProfile detect_accel_profile() { return detect_accel_profile(ProfileInputs{}); }

// The memory, count and name are settled first and survive a CPU outcome, so a profile with tier
// kNone can still describe the card.
AccelProfile detect_accel_profile(const ProfileInputs& inputs) {
  AccelProfile p;
  std::optional<std::uint64_t> override_mb;
  if (const char* v = std::getenv(std::string(kOverrideVar).c_str())) override_mb = parse_vram_override(v);
  // A valid override replaces the probe entirely: adapters stays empty and no summary is
  // requested. Text that does not parse, such as 8GB, leaves override_mb empty and the probe
  // decides.
  if (override_mb) {
    p.vram_mb = *override_mb;
    p.gpu_count = is_usable_mb(*override_mb) ? 1 : 0;
    if (*override_mb != 0) p.gpu_name = std::string(kOverrideVar);
  } else {
    const GpuSummary& s = inputs.summary();
    p.adapters = s.adapters;
    p.vram_mb = s.largest_mb;
    p.gpu_count = s.usable_count;
    p.gpu_name = s.largest_name;
  }

  // Resets just the launch settings in p and returns a copy; the adapter figures stay as they were
  // filled in above.
  auto cpu_profile = [&p] {
    p.gpu_tier = GpuTier::kNone;
    p.gpu_backend.reset();
    p.flash_attention = false;
    p.speculative_decode = false;
    p.quant_level = "IQ2_S";
    p.vulkan_dll_path.reset();
    return p;
  };

  const std::atomic<bool>& fallback = inputs.fallback ? *inputs.fallback : cpu_fallback_active();
  if (fallback.load()) return cpu_profile();

  std::filesystem::path dir = inputs.program_dir ? *inputs.program_dir : executable_dir();
  if (dir.empty()) return cpu_profile();
  std::filesystem::path lib = dir / "gpu" / std::string(kVulkanBackendLibrary);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(lib, ec)) return cpu_profile();

  // The high limit comes first because a value that reaches it would also pass the usable check.
  if (p.vram_mb >= kHighMb - kHeadroomMb) {
    p.gpu_tier = GpuTier::kHigh;
    p.flash_attention = true;
    p.speculative_decode = true;
  } else if (is_usable_mb(p.vram_mb)) {
    p.gpu_tier = GpuTier::kMid;
  } else {
    return cpu_profile();
  }
  p.gpu_backend = "vulkan";
  p.quant_level = "Q4_K_M";
  p.vulkan_dll_path = lib;
  return p;
}

// In "Vulkan0: Card (TM) (512 MiB, 500 MiB free)" the id ends at the first ": ", the name at the
// last parenthesis, and the size is the first word after that. Lines that break the pattern are
// skipped.
std::vector<VulkanDevice> parse_vulkan_devices(std::string_view text) {
  std::vector<VulkanDevice> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    auto sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    std::string_view id = line.substr(0, sep);
    // Asks for at least one character after the prefix, since all_of is true for an empty range
    // and a bare "Vulkan" would pass.
    if (id.size() <= 6 || id.substr(0, 6) != "Vulkan") continue;
    if (!std::all_of(id.begin() + 6, id.end(), [](char c) { return ascii::is_digit(c); })) continue;
    std::string_view rest = line.substr(sep + 2);
    auto paren = rest.rfind('(');
    if (paren == std::string_view::npos) continue;
    std::string_view after = rest.substr(paren + 1);
    // When nothing but blanks follows, find_first_not_of gives npos; min turns that into an empty
    // view, where substr alone would throw.
    after = after.substr(std::min(after.size(), after.find_first_not_of(" \t\r\n\f\v")));
    std::string_view piece = after.substr(0, after.find_first_of(" \t\r\n\f\v"));
    auto mib = parse_u64(piece);
    if (!mib) continue;
    out.push_back({std::string(id), std::string(trim(rest.substr(0, paren))), *mib});
  }
  return out;
}

// An absent list means the listing gave no answer, while an empty one means it answered with no
// device; the two lead to different placements.
DevicePlacement choose_device_placement(const AccelProfile& profile,
                                        const std::optional<std::vector<VulkanDevice>>& devices) {
  if (profile.gpu_tier == GpuTier::kNone) return {"no usable GPU: CPU", std::nullopt, false};
  if (!devices) return {"--list-devices gave no answer: one card only (llama-server's device 0)", std::nullopt, true};
  if (devices->empty()) return {"Vulkan listed no device: llama-server runs on the CPU", std::nullopt, false};
  if (devices->size() == 1) {
    const auto& d = devices->front();
    return {fmt::format("one Vulkan device: {} ({} MiB)", d.name, d.mib), std::nullopt, false};
  }

  struct Match {
    bool any = false;
    bool large = false;
  };
  std::vector<Match> matches;
  for (const auto& d : *devices) {
    Match m;
    // The adapter's dedicated memory decides whether a match is large, not the listed MiB: a
    // device listed with 9000 MiB whose adapter has 512 MB is matched but small. matches stays
    // parallel to devices, which pick relies on.
    for (const GpuAdapter* a : collect_adapters_named(profile.adapters, clean_gpu_name(d.name))) {
      m.any = true;
      if (is_usable_mb(a->dedicated_mb)) m.large = true;
    }
    matches.push_back(m);
  }
  auto pick = [&](auto keep) -> const VulkanDevice* {
    const VulkanDevice* best = nullptr;
    for (std::size_t i = 0; i < devices->size(); ++i) {
      if (!keep(matches[i])) continue;
      // The strict comparison keeps the first listed device on equal memory.
      if (best == nullptr || (*devices)[i].mib > best->mib) best = &(*devices)[i];
    }
    return best;
  };
  // Devices matching a usable adapter are preferred, then those matching no adapter, then any
  // device. The last pass always finds one, since at least two devices are left here, so chosen is
  // not null below.
  const VulkanDevice* chosen = pick([](const Match& m) { return m.large; });
  if (!chosen) chosen = pick([](const Match& m) { return !m.any || m.large; });
  if (!chosen) chosen = pick([](const Match&) { return true; });
  return {fmt::format("{} of {} Vulkan devices: {} ({} MiB)", chosen->id, devices->size(), chosen->name, chosen->mib),
          chosen->id, true};
}

std::vector<std::string> build_llama_server_args(std::string_view model, std::uint16_t port, std::uint32_t ctx,
                                                 const DevicePlacement& placement) {
  std::vector<std::string> args = {"--model",    std::string(model), "--port",     std::to_string(port),
                                   "--host",     "127.0.0.1",        "--ctx-size", std::to_string(ctx),
                                   "--embedding"};
  if (placement.split_none) {
    args.emplace_back("--split-mode");
    args.emplace_back("none");
  }
  if (placement.device) {
    args.emplace_back("--device");
    args.push_back(*placement.device);
  }
  return args;
}

// The search is case-sensitive: a line with "offloaded" is kept, one with "Offloaded" is not.
bool is_notable_llama_line(std::string_view line) {
  for (std::string_view needle :
       {"load_backend:", "ggml_vulkan:", "using device", "offloaded", "failed to load", "llama_params_fit"}) {
    if (line.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kestro::gpu
