/*
 * Records processes as small JSON files, one per image and pid, and later kills those that are
 * still the same process. add stores the start time, executable and boot id read from /proc. list
 * reads the files back and leaves out those that do not parse or do not fit their names.
 * stop_matching describes each listed pid afresh, sends SIGKILL only when the new description
 * equals the record, and then removes the file.
 */
#include "platform/companion_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/json/record.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;

// How long stop_matching waits for a signalled process to be gone.
constexpr int kGoneWaitMs = 5000;

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = read_file_no_follow(path, 65536);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

// The process's state letter and start time (fields 3 and 22 of its stat
// line; the command name in parentheses may hold blanks and parentheses).
bool read_stat(int pid, char& state, std::uint64_t& start_ticks) {
  auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return false;
  // The last ')' ends the command name: in "12 (a) b) S 1" a search from the front would stop
  // inside the name and take 'b' for the state.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  in >> state;  // field 3
  // Skips fields 4 to 21, so the next read meets field 22.
  for (int i = 4; i < 22; ++i) in >> field;
  in >> start_ticks;
  return static_cast<bool>(in);
}

fs::path record_path(const fs::path& dir, std::string_view image, int pid) {
  return dir / fmt::format("{}.{}", image, pid);
}

std::string record_line(const CompanionRecord& r) {
  json::Value v;
  v.member("boot_id") = r.boot_id;
  v.member("executable") = r.executable;
  v.member("image") = r.image;
  v.member("pid") = r.pid;
  v.member("start_ticks") = r.start_ticks;
  return v.dump() + "\n";
}

std::optional<CompanionRecord> parse_record(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  CompanionRecord r;
  auto image = (*v)["image"].as_str();
  auto pid = (*v)["pid"].as_i64();
  auto ticks = (*v)["start_ticks"].as_u64();
  auto exe = (*v)["executable"].as_str();
  auto boot = (*v)["boot_id"].as_str();
  // The range check comes before the cast to int. Zero and negative ids are refused because kill
  // would take them for process groups.
  if (!image || !pid || !ticks || !exe || !boot || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  r.image = *image;
  r.pid = static_cast<int>(*pid);
  r.start_ticks = *ticks;
  r.executable = *exe;
  r.boot_id = *boot;
  return r;
}

// Waits until the process behind `pidfd` has ended, at most kGoneWaitMs.
void wait_gone(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, kGoneWaitMs) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<CompanionRecord> describe_process(int pid, std::string_view image) {
  char state = 0;
  CompanionRecord r;
  // A zombie (Z) keeps its /proc entry until its parent reaps it, yet counts as ended here.
  if (!read_stat(pid, state, r.start_ticks) || state == 'Z' || state == 'X') return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  r.image = std::string(image);
  r.pid = pid;
  r.executable = exe.string();
  // Start ticks count from boot, so after a restart the same pid and ticks can come round again;
  // the boot id tells the two apart.
  r.boot_id = boot_id();
  return r;
}

Status CompanionRecords::add(std::string_view image, int pid) const {
  auto described = describe_process(pid, image);
  if (!described) return fail(fmt::format("process {} cannot be described (it has ended)", pid));
  KESTRO_TRY_STATUS(create_private_directories(dir_));
  return replace_file_private(record_path(dir_, image, pid), record_line(*described));
}

void CompanionRecords::drop(std::string_view image, int pid) const { ::unlink(record_path(dir_, image, pid).c_str()); }

std::vector<CompanionRecord> CompanionRecords::list(std::string_view image) const {
  std::vector<CompanionRecord> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // The prefix test only spares reading other images' files: for image foo it also lets
    // foo.bar.12 through, which the image comparison below rejects.
    if (!image.empty() && name.rfind(std::string(image) + ".", 0) != 0) continue;
    auto text = read_small_file(it->path());
    if (!text) continue;
    auto record = parse_record(*text);
    if (!record || (!image.empty() && record->image != image)) continue;
    // With an empty folder record_path gives the bare name, so a file named foo.12 whose content
    // says pid 34 is not listed.
    if (name != record_path({}, record->image, record->pid).string()) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

std::vector<int> CompanionRecords::stop_matching(std::string_view image, bool wait) const {
  std::vector<int> signalled;
  for (const CompanionRecord& record : list(image)) {
    // The descriptor pins the process: once it is open, the checks below
    // and the signal all refer to the same process, even if the id is
    // reused in between.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0));
    if (pidfd >= 0) {
      // Image and pid are passed in from the record itself, so the comparison rests on start time,
      // executable and boot id. An ended process gives nullopt, which equals no record.
      if (describe_process(record.pid, record.image) == record &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
        signalled.push_back(record.pid);
        if (wait) wait_gone(pidfd);
      }
      ::close(pidfd);
    } else if (errno != ESRCH && describe_process(record.pid, record.image) == record) {
      // No process descriptors on this kernel: the plain signal, right
      // after the check.
      if (::kill(record.pid, SIGKILL) == 0) signalled.push_back(record.pid);
    }
    // The file goes even when nothing was signalled, so records of ended processes and reused ids
    // do not pile up.
    drop(record.image, record.pid);
  }
  return signalled;
}

}  // namespace kestro::platform
