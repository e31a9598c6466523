#include "agent/tool_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "agent/agent_commands.h"
#include "app_state/app_state.h"
#include "base/json/record.h"
#include "base/progress.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/web-search/shared_client.h"
#include "db/backend_db_key.h"
#include "db/erase.h"
#include "platform/linux/file_credential_store.h"
#include "query/orchestrator/orchestrator.h"
#include "shell/app_handle_paths.h"
#include "text/unicode.h"

namespace kestro::agent {
namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The path's leading components equal all of the root's, one by one (not as
// a text prefix: /data/vault2 is not under /data/vault).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// The program's own secrets and stores in the data folder: the file
// credential store, the backend companion's folder (its JWT secret and sealed
// store) and the database files. fs_read never reads these, whatever folder
// the vault root names.
bool is_protected_file(const std::filesystem::path& path) {
  auto data = shell::app_data_dir();
  if (!data) return false;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(*data, ec);
  if (ec) return false;
  for (const std::string_view name :
       {platform::kCredentialFileName, db::kBackendDataDirName, db::kDbFileName, db::kDbWalName, db::kDbShmName,
        db::kDbSnapshotName, std::string_view("kestro.db-journal")}) {
    if (lies_under(path, folder / name)) return true;
  }
  return false;
}

// The file's text. Opened without blocking, so a FIFO or a device cannot
// hold the task; only a regular file of at most the limit is read.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto cannot_read = [](std::string_view why) {
    return fail(fmt::format("TOOL_ERR: fs_read cannot read file: {}", why));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot_read(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_read(system_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_read("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kFsReadLimit)
    return fail("TOOL_ERR: fs_read file exceeds 1MB read limit");
  // A file that grows while it is read stops one byte past the limit.
  std::string text;
  text.resize(kFsReadLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(system_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.size() > kFsReadLimit) return fail("TOOL_ERR: fs_read file exceeds 1MB read limit");
  if (!utf8::is_valid(text)) return cannot_read("stream did not contain valid UTF-8");
  return text;
}

// The context's orchestrator, else the app state's; null without either.
std::shared_ptr<app_state::OrchestratorSlot> orchestrator_slot(const TaskContext& context) {
  if (context.orchestrator) return context.orchestrator;
  if (auto state = context.app.state().get<app_state::AppState>()) return state->orchestrator;
  return nullptr;
}

// A value that a callback hands to a waiting blocking thread. A value that
// arrives after the waiter has gone is dropped at once (a lease releases
// its lock).
template <class T>
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool gone = false;

  void deliver(T v) {
    std::lock_guard lock(mu);
    if (gone) return;
    value.emplace(std::move(v));
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// Waits for the value until the attempt is cancelled or the runtime stops
// (then nothing).
template <class T>
std::optional<T> wait_for_handoff(const std::shared_ptr<Handoff<T>>& handoff, const CancelToken& cancel,
                                  const CancelToken& shutdown) {
  auto wake = [handoff] { handoff->wake(); };
  const std::uint64_t on_cancel = cancel.on_cancel(wake);
  const std::uint64_t on_stop = shutdown.on_cancel(wake);
  std::optional<T> out;
  {
    std::unique_lock lock(handoff->mu);
    handoff->cv.wait(lock, [&] { return handoff->value.has_value() || cancel.cancelled() || shutdown.cancelled(); });
    out = std::move(handoff->value);
    handoff->value.reset();
    handoff->gone = true;
  }
  cancel.forget(on_cancel);
  shutdown.forget(on_stop);
  return out;
}

using SearchResults = std::vector<web_search::WebSearchResult>;

// The search under the client's lock, held until the providers have
// answered: the results' JSON text, or the error text (a rate-limit message
// as it stands, any other behind "WEB_SEARCH_ERR: ").
Result<std::string> search_under_client_lock(const TaskContext& context,
                                             const std::shared_ptr<web_search::SharedWebSearchClient>& client,
                                             const std::string& query) {
  if (!client) return fail("WEB_SEARCH_ERR: no web-search client");
  Runtime& runtime = context.app.runtime();
  auto leased = std::make_shared<Handoff<web_search::SharedWebSearchClient::Lease>>();
  client->lock(runtime,
               [leased](web_search::SharedWebSearchClient::Lease lease) { leased->deliver(std::move(lease)); });
  const auto lease = wait_for_handoff(leased, context.cancel, runtime.shutdown_token());
  if (!lease) return fail(kCancelled);
  auto answered = std::make_shared<Handoff<Result<SearchResults>>>();
  web_search::search_web_providers(lease->client(), query, context.cancel,
                                   [answered](Result<SearchResults> found) { answered->deliver(std::move(found)); });
  auto found = wait_for_handoff(answered, context.cancel, runtime.shutdown_token());
  if (!found) return fail(kCancelled);
  if (!*found) {
    const std::string& text = found->error().message;
    if (text.find(web_search::kRateLimitMarker) != std::string::npos) return fail(text);
    return fail("WEB_SEARCH_ERR: " + text);
  }
  return json::write(**found);
}

constexpr std::string_view kRecordSearchSql =
    "INSERT INTO documents (source_path, filename, size_bytes, hash_blake3) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash_blake3) DO NOTHING";

}  // namespace

std::optional<std::filesystem::path> vault_root(const TaskContext& context) {
  const std::shared_ptr<app_state::OrchestratorSlot> slot = orchestrator_slot(context);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (!slot->orchestrator) return std::nullopt;
  return slot->orchestrator->vault_root();
}

Result<std::string> fs_read_task(const TaskContext& context, const TaskRun& task) {
  const std::string received(text::trim_white_space(task.payload.value_or("")));
  if (received.empty()) return fail("TOOL_ERR: fs_read requires a file path in payload");
  const std::optional<std::filesystem::path> root = vault_root(context);
  if (!root) return fail("TOOL_ERR: fs_read vault boundary not configured");

  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(received, ec);
  if (ec) return fail(fmt::format("TOOL_ERR: fs_read cannot resolve path '{}': {}", received, ec.message()));
  const std::filesystem::path canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) return fail(fmt::format("TOOL_ERR: fs_read cannot resolve vault root: {}", ec.message()));
  if (!lies_under(path, canonical_root)) {
    progress::line(kLogTarget, fmt::format("[TOOL:fs_read] BLOCKED task={} path_len={}", task.id, received.size()));
    return fail(
        fmt::format("TOOL_ERR: fs_read path traversal blocked \u2014 '{}' is outside vault boundary", received));
  }
  if (is_protected_file(path)) {
    progress::line(kLogTarget, fmt::format("[TOOL:fs_read] BLOCKED task={} path_len={}", task.id, received.size()));
    return fail(fmt::format("TOOL_ERR: fs_read refused \u2014 '{}' holds the program's keys or database", received));
  }
  // The log shows the path's length only: a path is the user's content.
  progress::line(kLogTarget, fmt::format("[TOOL:fs_read] task={} path_len={}", task.id, path.native().size()));
  auto text = read_text_file(path);
  if (!text) return text;
  progress::line(kLogTarget, fmt::format("[TOOL:fs_read] task={} bytes_read={}", task.id, text->size()));
  return text;
}

Result<std::string> python_exec_task(const TaskContext& context, const TaskRun& task) {
  if (!task.payload || task.payload->empty()) return fail("TOOL_ERR: python_exec requires code in payload");
  if (!vault_root(context)) return fail("TOOL_ERR: vault_root not configured");
  record_task_step(context, task, 1);
  return fail("PYTHON_EXEC: Python execution is not available in this build");
}

Result<std::string> web_search_task(const TaskContext& context, const TaskRun& task) {
  const std::string query(text::trim_white_space(task.payload.value_or("")));
  if (query.empty()) return fail("TOOL_ERR: web_search requires a non-empty query");
  if (query.size() > kWebSearchQueryLimit) {
    return fail(
        fmt::format("TOOL_ERR: web_search query too long ({} chars, max {})", query.size(), kWebSearchQueryLimit));
  }
  progress::line(kLogTarget, fmt::format("[TOOL:web_search] task={} query_len={}", task.id, query.size()));
  record_task_step(context, task, 1);

  // The orchestrator's lock only to copy the client's handle: the search
  // holds the client's own lock, so questions are not held up by it.
  std::shared_ptr<web_search::SharedWebSearchClient> client;
  if (const auto slot = orchestrator_slot(context)) {
    std::lock_guard lock(slot->mu);
    if (slot->orchestrator) client = slot->orchestrator->web_search();
  }
  Result<std::string> found = search_under_client_lock(context, client, query);
  if (!found) return fail(fmt::format("TOOL_ERR: web_search failed \u2014 {}", found.error().message));

  progress::line(kLogTarget, fmt::format("[TOOL:web_search] task={} result_bytes={}", task.id, found->size()));
  // The search is recorded once per task: a retry repeats its hash.
  if (auto connection = context.pool.acquire()) {
    (void)(*connection)
        ->execute(kRecordSearchSql, "WEB_SEARCH:" + query, "web_search_" + task.id + ".json",
                  static_cast<std::int64_t>(found->size()), "ws-" + task.id);
  }
  return found;
}

Result<std::string> route_model_probe(const TaskContext& context, const TaskRun& task) {
  const std::string question = task.payload.value_or("");
  const auto slot = orchestrator_slot(context);
  if (!slot) return fail("ROUTE_PROBE: no query orchestrator");
  query::QueryIntent intent{};
  {
    std::lock_guard lock(slot->mu);
    if (!slot->orchestrator) return fail("ROUTE_PROBE: no query orchestrator");
    intent = query::classify_meta_intent(*slot->orchestrator, question);
  }
  std::string model;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->orchestrator) return fail("ROUTE_PROBE: no query orchestrator");
    model = query::select_route_model(*slot->orchestrator, intent);
  }
  record_task_step(context, task, 2);
  return model;
}

}  // namespace kestro::agent
