// Reading untrusted documents under a budget. Every reader (PDF, Office,
// mail, web pages, ...) runs in a worker process: a copy of this program
// started with kExtractWorkerFlag that reads one file at a time on request.
// The caller's side stops the worker (SIGKILL) when a file takes longer than
// the budget's wall time or when the worker's resident memory passes the
// budget's memory, lists the file as failed with the reason, and starts a new
// worker for the next file. Whatever a file does, the caller gets an answer
// within the budget and the program's own memory is never touched.
//
// A program that never named its worker (the test programs of the modules)
// reads in-process, without a budget.
//
// An ExtractWorker belongs to one caller and is used by one thread at a time;
// its reads block (run them on the blocking pool). Failures are the readers'
// one-line texts, or the budget's texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extractor/extracted_text.h"
#include "extractor_formats/extract_text.h"

namespace kestro::extractor {

// The first argument that turns the program into an extraction worker.
inline constexpr std::string_view kExtractWorkerFlag = "--extract-worker";
// Settings of the budget: whole seconds of wall time, and mebibytes of memory.
inline constexpr const char* kExtractSecondsVar = "KESTRO_EXTRACT_SECONDS";
inline constexpr const char* kExtractMemoryVar = "KESTRO_EXTRACT_MEMORY_MIB";
// What a worker that ended without an answer and within its budget leaves.
inline constexpr std::string_view kReaderStopped = "the reader stopped before it finished";

struct ExtractBudget {
  std::chrono::seconds wall{30};
  std::uint64_t memory_bytes = std::uint64_t{1} << 30;
};

// The budget of the settings; a setting that is missing, not a positive
// whole number or absurdly large keeps the default.
ExtractBudget extract_budget_from_env();

// "took longer than 30 s" and "needed more than 1 GiB" (or "512 MiB").
std::string over_time_text(const ExtractBudget& budget);
std::string over_memory_text(const ExtractBudget& budget);

// Names the program that serves as worker (normally "/proc/self/exe"). Call
// once, before any thread starts.
void use_extract_worker(std::filesystem::path program);

// The worker's side: reads requests on `in_fd`, answers on `out_fd`, until
// `in_fd` ends. `args` are the arguments after kExtractWorkerFlag. Returns
// the process's exit code.
int run_extract_worker(int in_fd, int out_fd, const std::vector<std::string>& args);

class ExtractWorker {
 public:
  // The worker the program named and the budget of the settings.
  ExtractWorker();
  // An explicit worker program (none: in-process) and budget.
  ExtractWorker(std::optional<std::filesystem::path> program, ExtractBudget budget);
  ~ExtractWorker();
  ExtractWorker(const ExtractWorker&) = delete;
  ExtractWorker& operator=(const ExtractWorker&) = delete;

  // extract_text (extract_text.h) on the file, within the budget.
  Result<ExtractedText> extract(std::string_view kind, const DocumentPath& source, std::uint64_t cap);

  const ExtractBudget& budget() const;
  // The process id of the running worker, when one runs.
  std::optional<int> worker_pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::extractor
