/*
 * Walks the crash folder once and, for each file with the record suffix, posts its text to the
 * backend if the setting allows it, then unlinks it. The setting is read once before the loop, so
 * one answer holds for the whole pass. start_crash_relay only fetches the managed state and queues
 * that pass on the blocking pool.
 */
#include "crash_report/crash_relay.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "backend/backend_client.h"
#include "base/utf8.h"
#include "config/config_store.h"
#include "crash_report/crash_reporter.h"

namespace kestro::crash_report {
namespace fs = std::filesystem;
namespace {

// The whole file as UTF-8 text; nothing when it cannot be read or is not
// text.
std::optional<std::string> read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace

void relay_crash_reports(const shell::AppHandle& app, const db::DbPool& pool, platform::CredentialStore& store,
                         const RelayOptions& options) {
  const fs::path dir = options.dir.empty() ? crash_dir() : options.dir;
  std::error_code ec;
  // Opened before the setting is read: a missing or unreadable folder ends the run without
  // touching the configuration store.
  fs::directory_iterator it(dir, ec);
  if (ec) return;

  auto setting = config::read_config_value(pool, store, kCrashReportingKey);
  // A failed read and an absent value both count as no.
  const bool relay = setting && *setting && **setting == "true";

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != kCrashFileSuffix) continue;
    if (relay) {
      // A record that cannot be read or is not valid UTF-8 skips the request but is still deleted
      // below.
      if (auto text = read_text(path)) {
        backend::BackendCall call{.method = "POST",
                                  .path = std::string(kCrashRelayPath),
                                  .body = std::move(*text),
                                  .content_type = "application/json",
                                  .timeout = kCrashRelayTimeout};
        // The answer, its status and any failure change nothing: one attempt.
        (void)backend::fetch_backend(app, call, {.scheduler = options.scheduler});
      }
    }
    ::unlink(path.c_str());
  }
}

void start_crash_relay(const shell::AppHandle& app) {
  auto pool = app.state().get<db::DbPool>();
  auto store = app.state().get<platform::CredentialStore>();
  if (!pool || !store) return;
  // Captured by copy, because the task can run after this function has returned and its locals are
  // gone.
  app.runtime().post_blocking([app, pool, store] { relay_crash_reports(app, *pool, *store); });
}

}  // namespace kestro::crash_report
