/*
 * Adds up the free space of the mounted disks, asks the local model server for its model list,
 * reads the graphics tier, and sends one event and one log warning when something falls short. The
 * disk and graphics readings come in through function objects, so a caller can replace them, while
 * the server and the active model are reached through the app handle. The facts gathered on the
 * way fill one struct, which feeds the event, the log line and the returned outcome.
 */
#include "system/readiness.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "endpoints/endpoints.h"
#include "llm/model_manager/model_settings.h"
#include "llm/model_manager/ollama_models.h"
#include "net/http_client.h"

namespace kestro::system {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::setup";

// "\040" and the other octal escapes of the mount table.
std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash, otherwise the backslash is copied as
    // it is. For "\040" the result is (0 << 6) | (4 << 3) | 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Whether the local model server answers its model list with 2xx. No
// time-out of its own; the request ends when the program stops.
bool model_server_answers(const shell::AppHandle& app) {
  net::HttpClient client;
  net::HttpRequest request = net::get(endpoints::ollama_host() + "/api/tags");
  request.cancel = app.runtime().shutdown_token();
  auto reply = client.fetch(std::move(request));
  // Only the status counts: an empty model list with a 2xx still means ready, while a failed
  // request gives false.
  return reply && reply->success();
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string device;
    std::string mount_point;
    // Skips blank lines and lines with a single word. Splitting comes before decoding, because an
    // escaped space would otherwise cut the mount point in two.
    if (!(words >> device >> mount_point)) continue;
    out.push_back({unescape_mount_field(device), unescape_mount_field(mount_point)});
  }
  return out;
}

DiskSources machine_disks() {
  DiskSources d;
  d.mount_table = []() -> std::optional<std::string> {
    std::ifstream in("/proc/self/mounts");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  d.is_block_device = [](const std::string& device) {
    struct stat info {};
    // The prefix test runs first, so a bare name such as "tmpfs" is never looked up as a relative
    // path.
    return device.starts_with("/dev/") && ::stat(device.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
  };
  d.space = [](const std::string& mount_point) -> std::optional<FileSystemSpace> {
    struct stat info {};
    struct statvfs vfs {};
    if (::stat(mount_point.c_str(), &info) != 0 || ::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
    // f_bfree is counted in units of f_frsize, so these two belong together in the product.
    return FileSystemSpace{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(vfs.f_bfree),
                           static_cast<std::uint64_t>(vfs.f_frsize)};
  };
  return d;
}

std::uint64_t free_bytes_of_all_disks(const DiskSources& disks) {
  auto table = disks.mount_table();
  if (!table) return 0;
  std::set<std::uint64_t> counted;
  std::uint64_t total = 0;
  for (const MountEntry& mount : parse_mount_table(*table)) {
    if (!disks.is_block_device(mount.device)) continue;
    auto space = disks.space(mount.mount_point);
    // The device id is recorded only once its space has been read, so a mount point that fails
    // does not hide another mount of the same device.
    if (!space || !counted.insert(space->device_id).second) continue;
    total += space->free_blocks * space->block_size;
  }
  return total;
}

json::Value hardware_warning_payload(const ReadinessFacts& f) {
  json::Object o;
  o.append("bootstrap_model_ready", json::Value(f.bootstrap_model_ready));
  o.append("disk_space_ok", json::Value(f.disk_space_ok));
  o.append("free_bytes", json::Value(f.free_bytes));
  o.append("gpu_tier", json::Value(f.gpu_tier));
  o.append("under_spec", json::Value(f.under_spec));
  o.append("vram_mb", json::Value(f.vram_mb));
  return json::Value(std::move(o));
}

ReadinessOutcome run_readiness_check(const shell::AppHandle& app, const ReadinessInputs& inputs) {
  ReadinessOutcome out;
  ReadinessFacts& f = out.facts;
  f.free_bytes = free_bytes_of_all_disks(inputs.disks);
  f.bootstrap_model_ready = model_server_answers(app);
  const std::string model = llm::resolve_active_chat_model(app);
  const bool installed = llm::check_model_installed(model);
  // Strictly less: free space equal to the need is short. An unreadable mount table gives 0 free
  // bytes, which can never pass.
  f.disk_space_ok = endpoints::model_disk_need_bytes(model, installed) < f.free_bytes;
  const gpu::AccelProfile profile = inputs.profile();
  f.gpu_tier = std::string(gpu::gpu_tier_name(profile.gpu_tier));
  f.vram_mb = profile.vram_mb;
  f.under_spec = profile.gpu_tier == gpu::GpuTier::kNone || !f.disk_space_ok;
  // A server that does not answer warns even on sufficient hardware, and under_spec then stays
  // false in the payload.
  if (f.under_spec || !f.bootstrap_model_ready) {
    app.emit(kHardwareWarningEvent, hardware_warning_payload(f));
    log::warn(kLogTarget,
              "hardware-warning emitted at startup under_spec={} space_ok={} model_ready={} gpu_tier={} vram_mb={}",
              f.under_spec, f.disk_space_ok, f.bootstrap_model_ready, f.gpu_tier, f.vram_mb);
    out.warned = true;
  }
  return out;
}

void check_startup_readiness(const shell::AppHandle& app) {
  // The handle is captured by value because the task may run after this function has returned.
  app.runtime().post_blocking([app] { run_readiness_check(app); });
}

std::uint64_t context_token_budget(gpu::GpuTier tier) { return tier == gpu::GpuTier::kNone ? 2596 : 6692; }

}  // namespace kestro::system
