// The companion programs this program runs (Ollama, llama-server, the
// backend): started as sidecars, kept in memory by process id for the exit
// path and for "stop the running one", and recorded in the private runtime
// folder so that a later run stops one that a crashed run left behind.
//
// Companions are only ever stopped through these ids and records: a process
// that merely carries a companion's name is never touched.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "platform/companion_records.h"
#include "platform/process.h"
#include "platform/sidecar.h"
#include "shell/app_handle.h"

namespace kestro::companions {

inline constexpr std::string_view kOllamaImage = platform::kOllamaSidecar;
inline constexpr std::string_view kLlamaServerImage = platform::kLlamaServerSidecar;
inline constexpr std::string_view kBackendImage = platform::kBackendSidecar;
// The order in which the exit path stops the companions.
inline constexpr std::array<std::string_view, 3> kCompanionImages = {kOllamaImage, kLlamaServerImage, kBackendImage};

// The companion processes this program has started, by image name: a
// managed state, in memory only (the records on disk are the other half).
// Any thread may call any member.
class CompanionProcesses {
 public:
  // Keeps `child` as a running `image`. Children that have ended are
  // dropped on the way, so the list stays as long as what runs. Once closed,
  // the child is killed at once instead and the answer is false.
  bool add(std::string_view image, platform::ChildProcess child);
  // The program is ending: no child may be kept from now on.
  void close();
  bool closed() const;
  // The kept children of `image`, oldest first.
  std::vector<platform::ChildProcess> children(std::string_view image) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, platform::ChildProcess>> children_;
  bool closed_ = false;
};

// The application's CompanionProcesses, made on first use.
std::shared_ptr<CompanionProcesses> companion_processes(const shell::AppHandle& app);

// The records in the runtime folder's "companions" (the folder is made
// when the first record is written).
Result<platform::CompanionRecords> companion_records(const shell::AppHandle& app);

// Starts the sidecar as the companion `image`: kept in CompanionProcesses
// and recorded on disk; the record goes once the process has been
// collected. A record that cannot be written is logged; the companion runs.
// Fails with kProgramEnding once starts are closed.
Result<platform::StartedSidecar> start_companion(const shell::AppHandle& app, std::string_view image,
                                                 const platform::SidecarCommand& command);

// Starts the sidecar as the companion `image` with its output going nowhere
// (nobody reads it): kept and recorded like start_companion's, the record
// dropped once the process has ended and been collected.
Result<platform::ChildProcess> start_detached_companion(const shell::AppHandle& app, std::string_view image,
                                                        const platform::SidecarCommand& command);

// What a companion's output reader does with each line it prints (standard
// output and standard error alike, the bytes as printed) and with its end:
// `on_exit` gets the exit code as the log writes it ("Some(0)", or "None"
// after a signal).
struct OutputHandlers {
  std::function<void(const std::string& line)> on_line;
  std::function<void(const std::string& exit_code)> on_exit;
};

// Reads the output events of a companion started by start_companion on a
// thread of its own (so it never refers to a runtime that has gone) until
// the process ends; nothing is read after the end. Start errors are passed
// over. A stream that closes without an end calls neither handler again.
void pump_companion_output(Channel<platform::SidecarEvent> events, OutputHandlers handlers);

// Ends at once (SIGKILL) every `image` process this program started, then
// every one that an earlier run recorded and that still matches its record.
// With `wait`, returns once each of them is gone (our own are collected).
void stop_companions(const shell::AppHandle& app, std::string_view image, bool wait);

// The exit path's first step: every later start fails (a companion started
// after the exit path stopped the others would outlive the program).
inline constexpr std::string_view kProgramEnding = "the program is ending";
void close_companion_starts(const shell::AppHandle& app);
bool companion_starts_closed(const shell::AppHandle& app);

// Whether this run may start companions. The modes that live on (serve, the
// window) allow it at start-up; a one-command in-process invoke does not,
// since a companion would outlive it.
void allow_companion_starts(const shell::AppHandle& app);
bool companion_starts_allowed(const shell::AppHandle& app);

}  // namespace kestro::companions
