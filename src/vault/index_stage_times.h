// Where an indexing run's time goes, for the indexing benchmark: the time
// spent in each stage (the walk, classification, hashing, the hash lookup,
// extraction per kind, chunking, storing, the run's start and end), summed
// over the process, and a switch that stores a document with every statement
// committing on its own instead of in one transaction.
//
// Only benchmark builds (KESTRO_INDEX_BENCH) measure anything: elsewhere a
// stage mark is an empty object and the switch is always off, so the program
// carries neither. A stage opened inside another pauses the outer one, so
// each moment counts once. The counts are kept for the process; the
// benchmark resets them between runs, with no run in flight.
#pragma once

#include <string>
#include <string_view>

#ifdef KESTRO_INDEX_BENCH
#include <chrono>
#include <map>
#include <mutex>
#endif

namespace kestro::vault {

inline constexpr std::string_view kStageWalk = "walk";
inline constexpr std::string_view kStageClassify = "classification";
inline constexpr std::string_view kStageHash = "hash";
inline constexpr std::string_view kStageLookup = "hash lookup";
inline constexpr std::string_view kStageExtract = "extraction: ";  // followed by the kind
inline constexpr std::string_view kStageChunk = "chunking";
inline constexpr std::string_view kStageStore = "storing";
inline constexpr std::string_view kStageRunEnds = "run start and end";

#ifdef KESTRO_INDEX_BENCH

struct IndexStageTimes {
  std::mutex mu;
  std::map<std::string, std::chrono::nanoseconds> spent;
  bool commit_each_statement = false;
};

inline IndexStageTimes& index_stage_times() {
  static IndexStageTimes times;
  return times;
}

// The time from construction to destruction counts for `stage`, less the
// time of stages opened inside it on the same thread.
class IndexStage {
 public:
  explicit IndexStage(std::string_view stage, std::string_view detail = {})
      : stage_(std::string(stage) + std::string(detail)), outer_(current()) {
    switch_to(this);
  }
  ~IndexStage() { switch_to(outer_); }
  IndexStage(const IndexStage&) = delete;
  IndexStage& operator=(const IndexStage&) = delete;

 private:
  using Clock = std::chrono::steady_clock;

  static IndexStage*& current() {
    thread_local IndexStage* open = nullptr;
    return open;
  }

  static void switch_to(IndexStage* next) {
    const Clock::time_point now = Clock::now();
    if (IndexStage* open = current(); open != nullptr) {
      IndexStageTimes& times = index_stage_times();
      std::lock_guard lock(times.mu);
      times.spent[open->stage_] += now - open->since_;
    }
    if (next != nullptr) next->since_ = now;
    current() = next;
  }

  std::string stage_;
  IndexStage* outer_;
  Clock::time_point since_{};
};

inline bool index_commit_each_statement() {
  IndexStageTimes& times = index_stage_times();
  std::lock_guard lock(times.mu);
  return times.commit_each_statement;
}

#else

class IndexStage {
 public:
  explicit constexpr IndexStage(std::string_view, std::string_view = {}) {}
  // Not trivial, so a mark held only for its scope is no unused variable.
  ~IndexStage() {}  // NOLINT(modernize-use-equals-default)
};

constexpr bool index_commit_each_statement() { return false; }

#endif

}  // namespace kestro::vault
