#include "agent/tool_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "query/orchestrator/orchestrator.h"
#include "setup/app_state.h"
#include "text/unicode.h"

namespace kestro::agent {
namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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

// The file's text. Opened without blocking, so a FIFO or a device cannot
// hold the task; only a regular file of at most the limit is read.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto cannot_read = [](std::string_view why) { return fail(fmt::format("TOOL_ERR: fs_read cannot read file: {}", why)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot_read(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return cannot_read(system_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_read("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kFsReadLimit) return fail("TOOL_ERR: fs_read file exceeds 1MB read limit");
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

}  // namespace

std::optional<std::filesystem::path> vault_root(const TaskContext& context) {
  std::shared_ptr<setup::OrchestratorSlot> slot = context.orchestrator;
  if (!slot) {
    if (auto state = context.app.state().get<setup::AppState>()) slot = state->orchestrator;
  }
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
    print_line(fmt::format("[TOOL:fs_read] BLOCKED task={} path={}", task.id, received));
    return fail(fmt::format("TOOL_ERR: fs_read path traversal blocked \u2014 '{}' is outside vault boundary", received));
  }
  print_line(fmt::format("[TOOL:fs_read] task={} path={}", task.id, path.string()));
  auto text = read_text_file(path);
  if (!text) return text;
  print_line(fmt::format("[TOOL:fs_read] task={} bytes_read={}", task.id, text->size()));
  return text;
}

Result<std::string> python_exec_task(const TaskContext& context, const TaskRun& task) {
  if (!task.payload || task.payload->empty()) return fail("TOOL_ERR: python_exec requires code in payload");
  if (!vault_root(context)) return fail("TOOL_ERR: vault_root not configured");
  record_task_step(context, task, 1);
  return fail("PYTHON_EXEC: Python execution is not available in this build");
}

}  // namespace kestro::agent
