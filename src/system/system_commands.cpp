#include "system/system_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "backend/backend_client.h"
#include "base/fd_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/erase.h"
#include "db/open_db.h"
#include "db/pool.h"
#include "endpoints/endpoints.h"
#include "identity/credential_entries.h"
#include "llm/model_manager/model_settings.h"
#include "net/http_client.h"
#include "platform/cpu_features.h"
#include "platform/credential_store.h"
#include "platform/proc_stats.h"
#include "shell/dispatch.h"
#include "system/system_health.h"

namespace kestro::system {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCheckpointSql = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::uint64_t kBytesPerGib = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMinimumRamBytes = 8 * kBytesPerGib;

std::string system_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Created, or truncated and rewritten, in one write.
Status write_sentinel(const fs::path& dir, std::string_view content) {
  const fs::path path = dir / db::kEraseSentinel;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  const bool written = write_all(fd, content);
  const int write_error = errno;
  if (::close(fd) != 0 && written) return fail(system_error_text(errno));
  if (!written) return fail(system_error_text(write_error));
  return ok();
}

// The model tag the check looks for: KESTRO_MODEL when set and valid UTF-8
// (even empty), else the active chat model.
std::string model_tag(const shell::AppHandle& app) {
  const char* value = std::getenv(kKestroModelVar.data());
  if (value != nullptr && utf8::is_valid(value)) return value;
  return llm::resolve_active_chat_model(app);
}

std::string lower_tier_name(gpu::GpuTier tier) {
  std::string name(gpu::gpu_tier_name(tier));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

// Installed memory from the proc file system; 0 when it cannot be read.
std::uint64_t total_ram_bytes(const fs::path& proc_root) {
  auto memory = platform::ProcReader(proc_root).memory();
  return memory ? memory->total_bytes : 0;
}

json::Value readiness(const shell::AppHandle& app, const SystemCommandSeams& seams) {
  const std::uint64_t free_bytes = free_bytes_of_all_disks(seams.disks);
  const std::uint64_t ram = total_ram_bytes(seams.proc_root);
  const bool avx2 = platform::cpu_has_avx2();
  const std::string tag = model_tag(app);

  // One client, its time-outs on the runtime's clock; the two requests one
  // after the other.
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  auto listing = client.fetch(net::get(endpoints::ollama_host() + "/api/tags", kModelListTimeout));
  const bool present = listing && listing->success() && model_listed(listing->body, tag);
  auto health = client.fetch(net::get(endpoints::llama_server_url() + "/health", kInferenceHealthTimeout));
  const bool healthy = health && health->success();

  const std::uint64_t need = endpoints::model_disk_need_bytes(tag, present);
  const gpu::AccelProfile profile = seams.profile();
  json::Object o;
  o["avx2_ok"] = json::Value(avx2);
  o["bootstrap_model_ready"] = json::Value(present && healthy);
  o["disk_space_ok"] = json::Value(free_bytes > need);
  o["free_bytes"] = json::Value(free_bytes);
  o["gpu_tier"] = json::Value(lower_tier_name(profile.gpu_tier));
  o["ram_gb"] = json::Value(ram / kBytesPerGib);
  o["ram_ok"] = json::Value(ram >= kMinimumRamBytes);
  o["vram_mb"] = json::Value(profile.vram_mb);
  return json::Value(std::move(o));
}

// The flush, the finalisation and the close that both resets end with.
void close_database(const db::DbPool& pool) {
  (void)pool.execute_batch(kCheckpointSql);
  db::finalize_change_tracking(pool);
  pool.close();
}

shell::Reply erase_all_data(const shell::AppHandle& app, const db::DbPool& pool) {
  auto dir = app.app_data_dir();
  if (!dir) return fail(std::string(kAppDataErrPrefix) + dir.error().message);
  // The sentinel first: written last, a failure would leave the program
  // without its database and no erase to follow.
  if (Status written = write_sentinel(*dir, erase_sentinel_text(app.runtime().clock().now())); !written) {
    return fail(std::string(kSentinelErrPrefix) + written.error().message);
  }
  // Only the companion this program started gets the local secret; any
  // reply, failure or silence is the same to the erase.
  (void)backend::fetch_backend(
      app,
      backend::BackendCall{.method = "POST", .path = std::string(kEraseLocalDataPath), .timeout = kEraseRequestTimeout},
      backend::BackendClientOptions{.scheduler = &app.runtime().scheduler()});
  close_database(pool);
  log::info(kSystemCommandsLogTarget, "{}", kSentinelWrittenLine);
  app.request_exit(0);
  return json::Value();
}

// Deletes kestro.db with its "-wal" and "-shm" files now; the first failure
// answers the system's text.
shell::Reply delete_database_files(const fs::path& dir) {
  for (std::string_view name : {db::kDbFileName, db::kDbWalName, db::kDbShmName}) {
    const fs::path path = dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  }
  return json::Value();
}

shell::Reply reset_node(const shell::AppHandle& app, platform::CredentialStore& store) {
  identity::delete_session_tokens(store);
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error().message);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*dir / db::kDbFileName, ec))) return json::Value();
  const std::shared_ptr<db::DbPool> pool = app.state().get<db::DbPool>();
  if (!pool || pool->closed()) return delete_database_files(*dir);
  // This process has the files open: deleting them under its connections
  // would leave the old log to be replayed into the next database. The next
  // start deletes them before anything opens them.
  if (const std::error_code failed = db::request_database_erase(*dir)) return fail(failed.message());
  close_database(*pool);
  app.request_exit(0);
  return json::Value();
}

}  // namespace

std::string erase_sentinel_text(SystemTime t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = since_epoch - secs;
  if (nanos < nanoseconds::zero()) {
    nanos += seconds(1);
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  const long long ns = nanos.count();
  if (ns % 1'000'000 == 0 && ns != 0) {
    text += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0 && ns != 0) {
    text += fmt::format(".{:06}", ns / 1'000);
  } else if (ns != 0) {
    text += fmt::format(".{:09}", ns);
  }
  return text + "+00:00";
}

bool model_listed(std::string_view body, std::string_view tag) {
  auto parsed = json::parse(body);
  if (!parsed) return false;
  const json::Value* models = parsed->find("models");
  if (models == nullptr || !models->is_array()) return false;
  for (const json::Value& model : *models->if_array()) {
    const json::Value* name = model.find("name");
    if (name != nullptr && name->as_str() == tag) return true;
  }
  return false;
}

Status register_system_commands(shell::CommandRegistry& registry, SystemCommandSeams seams) {
  auto shared = std::make_shared<const SystemCommandSeams>(std::move(seams));
  KESTRO_TRY_STATUS(registry.add(
      "get_system_health",
      [shared](const shell::CommandCall& call) -> shell::Reply {
        return json::to_value(sample_system_health(call.app().runtime(), platform::ProcReader(shared->proc_root)));
      },
      shell::HandlerOptions().run_blocking()));
  KESTRO_TRY_STATUS(registry.add(
      "check_system_readiness",
      [shared](const shell::CommandCall& call) -> shell::Reply { return readiness(call.app(), *shared); },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking()));
  KESTRO_TRY_STATUS(registry.add(
      "erase_all_data",
      [](const shell::CommandCall& call) { return erase_all_data(call.app(), call.state<db::DbPool>()); },
      shell::HandlerOptions().state<db::DbPool>("db").run_blocking()));
  return registry.add(
      "reset_node",
      [](const shell::CommandCall& call) { return reset_node(call.app(), call.state<platform::CredentialStore>()); },
      shell::HandlerOptions().state<platform::CredentialStore>("store").run_blocking());
}

}  // namespace kestro::system
