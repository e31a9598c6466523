// Indexing throughput beside its peers, every row on the same input on the
// same machine, one after the other:
//
//   storing chunks   the indexing run's per-document transaction, against raw
//                    batched inserts of the same chunks (1,000 a transaction,
//                    one prepared statement) into an encrypted vault of the
//                    same schema, and against the run committing every
//                    statement on its own (the benchmark build's switch)
//   hashing          hash_file_blake3 against `b3sum --num-threads 1`
//   PDF text         the PDFium reader and the built-in reader, each opening
//                    the files from their paths, against `pdftotext`, with
//                    each reader's word agreement with pdftotext
//   recognition      ocr_pdf_pages with 1, 2 and all-cores batches at once,
//                    against as many single-thread `tesseract` commands at
//                    once on the same page images, with character agreement
//   index + embed    the text-PDF set indexed, then embedded by the task
//                    executor with the in-process embedder, against the same
//                    chunk texts embedded by the same embedder alone
//   end to end       index_folder on the mixed folder: files and MB a second,
//                    the time by stage and the number of commits (no peer)
//   memory           peak resident size while indexing the large CSV and a
//                    200-page PDF (no peer)
//
// The corpus is written from a seed, twice, and the two trees must be equal
// byte for byte. It goes to /dev/shm when there is room, else to /tmp, and
// is deleted at the end; the vaults go to /tmp (a disk, as a user's vault).
// Threads: one for everything unless a row says otherwise (ONNX Runtime's
// intra-op threads and OpenMP's, for Tesseract and the tesseract command).
//
// Usage: indexing_bench [--seed N] [--files N] [--pdf-pages N] [--scan-pages N]
//                       [--csv-mib N] [--hash-mib N] [--keep]
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "agent/task_executor.h"
#include "app_state/app_state.h"
#include "base/json/value.h"
#include "base/runtime.h"
#include "bench_support.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/embedding_size.h"
#include "db/migrations.h"
#include "db/open_db.h"
#include "db/pool.h"
#include "extractor/pdfium.h"
#include "extractor_formats/extract_worker.h"
#include "extractor_formats/pdf_reader.h"
#include "indexing_corpus.h"
#include "ocr/pdf_pages.h"
#include "platform/text_recognition.h"
#include "shell/app_handle.h"
#include "shell/events.h"
#include "text/sql_functions.h"
#include "vault/embed_now.h"
#include "vault/file_intake.h"
#include "vault/index_run.h"
#include "vault/index_stage_times.h"

// Seven row functions run one after another on a single corpus and append their figures to
// g_lines, which main prints as one table at the end; note() prints at once. Before that, main
// either becomes an extract worker or starts itself again with its thread limits in the
// environment. Rows that index go through index(), which clears and then reads process-wide stage
// times, so two runs must not overlap. Such rows open their own Vault, which deletes its files
// when destroyed. memory() must come last, because its vault and the background rebuild on it
// outlive the call.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestro::bench::must;

// Wall time from a clock that no change of the system time can move. Time spent waiting for child
// processes and other threads is included, which the rows timing commands depend on.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ------------------------------------------------------------------ output

struct Line {
  std::string row;
  std::string unit;
  // A figure in `unit`; where there is a peer, its figure must be in the same unit, since the
  // table divides the two.
  double ours = 0;
  std::optional<double> peer;  // none: the row has no peer
  std::string peer_name;
  std::string beside;
};

// Filled only on the main thread, after a row has joined its own threads, so it needs no lock.
// Rows are printed in the order they were added.
std::vector<Line> g_lines;
std::vector<std::string> g_notes;

// Flushes at once, so progress shows during a long run even when the output goes to a pipe or
// file. The text is moved only after it has been printed.
void note(std::string text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
  g_notes.push_back(std::move(text));
}

// Keeps about three significant digits: 123.4 gives "123", 12.34 gives "12.3" and 1.234 gives
// "1.23".
std::string figure(double v) {
  if (v >= 100) return fmt::format("{:.0f}", v);
  if (v >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}

// ------------------------------------------------------------------ machine

int usable_cores() {
  // The affinity mask counts just the cores this process may run on, which can be fewer than the
  // machine has when it was started under a CPU restriction.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown. The floor of 1 matters because
  // recognition() divides by this number.
  return std::max(1U, std::thread::hardware_concurrency());
}

// The one-minute load average, sampled every two seconds for the whole run.
class LoadSampler {
 public:
  LoadSampler() : thread_([this] { loop(); }) {}
  ~LoadSampler() { stop(); }
  // May be called more than once: main calls it before the summary and the destructor calls it
  // again on an early return. The flag makes the second call leave before join, which would throw
  // on a thread already joined.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Wakes the sampler out of its two-second wait, so join returns promptly. The lock is already
    // released here; holding it across join would deadlock, as loop() needs it to leave the wait.
    cv_.notify_all();
    thread_.join();
  }
  std::string summary() {
    std::lock_guard lock(mu_);
    // min_element and max_element of an empty range return end(), which must not be dereferenced,
    // and the mean would divide by zero.
    if (samples_.empty()) return "no samples";
    double sum = 0;
    for (double s : samples_) sum += s;
    return fmt::format("1-minute load average min {:.2f}, mean {:.2f}, max {:.2f} over {} samples",
                       *std::min_element(samples_.begin(), samples_.end()), sum / static_cast<double>(samples_.size()),
                       *std::max_element(samples_.begin(), samples_.end()), samples_.size());
  }

 private:
  void loop() {
    // The lock is held for the whole loop except inside wait_for, which releases it while
    // sleeping. That is the time in which stop() and summary() can get in.
    std::unique_lock lock(mu_);
    while (!stopped_) {
      std::ifstream in("/proc/loadavg");
      double one = 0;
      if (in >> one) samples_.push_back(one);
      // The predicate is tested before sleeping as well, so a stop requested while a sample was
      // being taken is not missed.
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopped_; });
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<double> samples_;
  // Declared last on purpose: members are built in order of declaration, and the thread starts
  // using the mutex, the flag and the samples as soon as it exists.
  std::thread thread_;
};

// `field` must include the colon, as in "VmRSS:". For a line such as "VmRSS:   2048 kB", stoull
// skips the blanks, reads 2048 and stops at the unit. A field that is not found gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// ------------------------------------------------------------------ commands

struct CommandRun {
  // The exit code, or -1 when the command could not be started or was ended by a signal. Output
  // captured before a failure is still in `out`.
  int status = -1;
  std::string out;
};

// Runs argv with standard output captured and standard error dropped.
CommandRun run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec matters because recognition() starts commands from several threads at once. A
  // child that inherited another command's write end would hold that pipe open and delay its end
  // of file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry the close-on-exec flag, so descriptor 1 survives into the
  // command while both original pipe ends are closed there.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn. The
  // cast only fits the C signature; the strings are not written to.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading. Otherwise the pipe would still have a
  // writer after the command ends and the read loop would never see end of file.
  close(pipe_fds[1]);
  CommandRun run;
  if (rc == 0) {
    char buffer[65536];
    // Drained before waitpid: a command that prints more than the pipe holds would block on
    // writing, and waiting for it first would hang both sides.
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipe_fds[0]);
  return run;
}

// With no newline, find returns npos and substr then gives the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Goes through a shell for the redirection, with the arguments joined by spaces and not quoted.
// Pass only plain words that the shell leaves as they are.
std::string tool_version(const std::vector<std::string>& argv) {
  // pdftotext and tesseract print their version on standard error.
  const std::string command = fmt::format("{} 2>&1", fmt::join(argv, " "));
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out.empty() ? "not installed" : first_line(out);
}

// ------------------------------------------------------------------ text agreement

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string is valid but has unspecified contents, so it is cleared before the
      // next word is built in it.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The share of words the two texts have in common, counted with repeats,
// of the longer one's words.
double word_agreement(std::string_view a, std::string_view b) {
  // Each word of `a` can be matched as often as it occurs there. For "x x y" against "x y y" the
  // counts are x 2 and y 1: x and the first y match, the second y finds 0 left, so the result is 2
  // of 3, or 0.67. Word order plays no part.
  std::unordered_map<std::string, long> counts;
  const auto wa = words_of(a);
  const auto wb = words_of(b);
  for (const auto& w : wa) ++counts[w];
  long common = 0;
  for (const auto& w : wb) {
    if (auto it = counts.find(w); it != counts.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  }
  const std::size_t longer = std::max(wa.size(), wb.size());
  // Two texts without words agree fully. Dividing by the longer count means that both missing and
  // extra words lower the share.
  return longer == 0 ? 1.0 : static_cast<double>(common) / static_cast<double>(longer);
}

// Also drops white space at both ends, so differences in layout or a final newline between two
// readers do not count as errors.
std::string collapse_space(std::string_view text) {
  std::string out;
  for (const auto& w : words_of(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Levenshtein distance over bytes with a single row of the table kept, so memory grows with `b`
// alone while time grows with the product of the lengths. "ab" against "ac" starts from the row 0
// 1 2, becomes 1 0 1 after 'a' and 2 1 1 after 'b', giving 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // The row for an empty prefix of `a`: reaching the first j bytes of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left, which the row overwrites as it goes. It has to be saved
    // before row[0] changes, and `up` does the same for each later column.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The three candidates are a deletion, an insertion, and a match or substitution, in that
      // order. row[j] on the right is still the previous line's value, while row[j - 1] already
      // belongs to this line.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Characters in agreement and characters compared, white space runs taken as
// one space.
struct CharAgreement {
  // Sums over all pages added, so a long page weighs more than a short one; averaging the shares
  // of single pages would give another figure.
  std::size_t same = 0, total = 0;
  void add(std::string_view a, std::string_view b) {
    const std::string x = collapse_space(a), y = collapse_space(b);
    const std::size_t longer = std::max(x.size(), y.size());
    // "a b c" against "a b d" has length 5 and distance 1, so it adds 4 to `same` and 5 to
    // `total`, a share of 0.8. The min keeps the unsigned subtraction from wrapping.
    same += longer - std::min(longer, edit_distance(x, y));
    total += longer;
  }
  double share() const { return total == 0 ? 1.0 : static_cast<double>(same) / static_cast<double>(total); }
};

// ------------------------------------------------------------------ vaults

constexpr std::string_view kVaultKey = "indexing-bench-passphrase-not-a-real-key";

int count_commit(void* counter) {
  // Atomic because the pool's connections may commit from different threads while sharing one
  // counter.
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
  // Zero lets the commit go on; SQLite turns a commit into a rollback when this hook returns
  // anything else.
  return 0;
}

// An encrypted vault with the program's schema, its SQL functions and the
// chunk vector table; every commit on its connections is counted.
struct Vault {
  fs::path file;
  // The hooks hold a bare pointer to this counter. Being declared before `pool`, it is destroyed
  // after it, so a connection that commits while closing still finds it.
  std::shared_ptr<std::atomic<std::uint64_t>> commits = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<kestro::db::DbPool> pool;

  explicit Vault(fs::path path) : file(std::move(path)) {
    fs::create_directories(file.parent_path());
    kestro::db::DbPoolOptions options;
    options.connection.path = file;
    options.connection.key = std::string(kVaultKey);
    // SQLite keeps functions and commit hooks per connection, so both are set up in the connect
    // callback rather than once for the file.
    options.after_connect = [commits = commits](kestro::db::Connection& c) -> kestro::Status {
      KESTRO_TRY_STATUS(kestro::text::register_text_functions(c.handle()));
      sqlite3_commit_hook(c.handle(), count_commit, commits.get());
      return kestro::ok();
    };
    pool = must(kestro::db::DbPool::create(options), "vault");
    auto c = must(pool->acquire(), "acquire");
    // Commits made by the migrations and the table below are counted too. Callers that report
    // commits therefore read the counter after construction and subtract that value.
    must(kestro::db::run_schema_migrations(c.get()), "migrations");
    // The vec0 module must already be registered, which main does before the first vault. The
    // vector length is fixed in the table, so it has to be the embedder's dimension.
    must(c->execute_batch("CREATE VIRTUAL TABLE IF NOT EXISTS vec_embeddings USING vec0("
                          "document_chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
                          std::to_string(kestro::db::kEmbeddingDim) + "])"),
         "vector table");
  }

  // Reads the first column of the first row, whatever its name, and gives 0 when the query returns
  // no row.
  std::int64_t count(std::string_view sql) const {
    auto c = must(pool->acquire(), "acquire");
    auto row = must(c->query_one(sql), "count");
    return row ? must(row->integer(row->columns().front()), "count") : 0;
  }

  ~Vault() {
    // The pool closes first, so that no connection writes to the files or creates the side files
    // again after they are removed. Removing a side file that does not exist is not an error.
    if (pool) pool->close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  }
};

// The background rebuild of the spell corrector that every run starts:
// waited for (untimed) so it does not run into the next row.
void wait_for_spell_rebuild(const std::shared_ptr<kestro::app_state::SpellCorrectorSlot>& slot) {
  const auto until = Clock::now() + std::chrono::minutes(3);
  while (Clock::now() < until) {
    {
      // The lock covers just the check and is dropped before the sleep, so the rebuild can take it
      // to put the corrector in place.
      std::lock_guard lock(slot->mu);
      if (slot->corrector) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  note("(the spell corrector's rebuild did not finish within 3 minutes)");
}

// Keeps the indexing runs' final events, to show what a run passed over.
class FinalEvents final : public kestro::shell::EventSink {
 public:
  void emit(std::string_view event, const kestro::json::Value& payload) override {
    // Progress events come through here as well. Only those marked done are kept, and a later one
    // replaces the earlier, so last() describes the latest finished run.
    if (event != kestro::vault::kVaultIndexingEvent || payload["done"].as_bool() != true) return;
    std::lock_guard lock(mu_);
    last_ = payload;
  }
  kestro::json::Value last() {
    // Returns a copy, so the caller can go through it without the lock while further events
    // arrive.
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  kestro::json::Value last_;
};

// main hands this same object to the app as its event sink; without that, note_failures would have
// nothing to report.
std::shared_ptr<FinalEvents> g_final_events = std::make_shared<FinalEvents>();

// One line on the files a run failed to read, with the first few reasons.
void note_failures(const fs::path& folder) {
  // Must be called after a run and before the next one, as the sink holds a single event. The copy
  // has to outlive `failed`, which refers into it.
  const kestro::json::Value final = g_final_events->last();
  const kestro::json::Value& failed = final["failed"];
  std::string line = fmt::format("{}: {} files failed, {} unsupported", folder.filename().string(), failed.size(),
                                 final["unsupported"].as_u64().value_or(0));
  for (std::size_t i = 0; i < std::min<std::size_t>(3, failed.size()); ++i) {
    line += fmt::format("; {}: {}", fs::path(std::string(failed[i]["file"].as_str().value_or(""))).filename().string(),
                        failed[i]["reason"].as_str().value_or(""));
  }
  note(line);
}

struct IndexRun {
  // Here `seconds` is the wall time of index_folder alone, and `stages` the split recorded during
  // that call.
  kestro::vault::IndexingCounts counts;
  double seconds = 0;
  std::map<std::string, double> stages;  // seconds
};

// Runs one indexing pass and gathers what it left in the shared stage times. The wait for the
// spell corrector and the failure line come after the clock is read, so they are not in the
// figure.
IndexRun index(kestro::shell::AppHandle& app, const Vault& vault, const fs::path& folder, bool wait = true) {
  auto& times = kestro::vault::index_stage_times();
  {
    std::lock_guard lock(times.mu);
    // The times are process-wide and add up, so the last run's share must go first. The
    // commit_each_statement switch in the same object is left as the caller set it.
    times.spent.clear();
  }
  // A new slot for each run: a slot reused from an earlier run would already hold a corrector, and
  // the wait below would return at once.
  auto slot = std::make_shared<kestro::app_state::SpellCorrectorSlot>();
  IndexRun run;
  const auto start = Clock::now();
  run.counts = must(kestro::vault::index_folder(app, folder.string(), *vault.pool, slot), "index_folder");
  run.seconds = seconds_since(start);
  {
    // Copied out under the lock right after the run, so the result does not change when the next
    // run clears the shared map.
    std::lock_guard lock(times.mu);
    for (const auto& [stage, spent] : times.spent) run.stages[stage] = std::chrono::duration<double>(spent).count();
  }
  note_failures(folder);
  if (wait) wait_for_spell_rebuild(slot);
  return run;
}

// The switch stays on for later runs until it is set back, so a caller has to pair the two calls.
void set_commit_each_statement(bool on) {
  auto& times = kestro::vault::index_stage_times();
  std::lock_guard lock(times.mu);
  times.commit_each_statement = on;
}

// Adds to `*files` without resetting it, so the caller starts it at 0; a null pointer skips the
// count. Directories and other non-regular entries are passed over.
std::uint64_t folder_bytes(const fs::path& folder, std::size_t* files) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    bytes += entry.file_size();
    if (files) ++*files;
  }
  return bytes;
}

// ------------------------------------------------------------------ rows

// End to end on the mixed folder.
void end_to_end(kestro::shell::AppHandle& app, const kestro::bench::Corpus& corpus, const fs::path& vaults) {
  std::size_t files = 0;
  // Walks the folder before the run starts, so that the walk is not part of the measured time.
  const std::uint64_t bytes = folder_bytes(corpus.mixed, &files);

  Vault vault(vaults / "end-to-end.db");
  const std::uint64_t commits_before = vault.commits->load();
  const IndexRun run = index(app, vault, corpus.mixed);
  const std::uint64_t commits = vault.commits->load() - commits_before;
  const std::int64_t chunks = vault.count("SELECT COUNT(*) AS n FROM document_chunks");
  const std::int64_t documents = vault.count("SELECT COUNT(*) AS n FROM documents");

  g_lines.push_back({"indexing end to end (index_folder, mixed folder)", "files/s",
                     static_cast<double>(files) / run.seconds, std::nullopt, "",
                     fmt::format("{} files, {:.0f} MB in {:.1f} s: queued {}, skipped {}, unsupported {}", files,
                                 static_cast<double>(bytes) / 1e6, run.seconds, run.counts.queued, run.counts.skipped,
                                 run.counts.unsupported)});
  g_lines.push_back({"indexing end to end (index_folder, mixed folder)", "MB/s",
                     static_cast<double>(bytes) / 1e6 / run.seconds, std::nullopt, "", ""});

  // The split by stage.
  double sum = 0;
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& [stage, s] : run.stages) {
    sum += s;
    ordered.emplace_back(s, stage);
  }
  // Sorting through reverse iterators puts the largest first: (1, a), (3, b), (2, c) becomes b, c,
  // a. The closing note relies on this when it takes the front as the slowest stage.
  std::sort(ordered.rbegin(), ordered.rend());
  note(fmt::format("\n## Stages of the end-to-end run ({} documents stored, {} chunks)\n", documents, chunks));
  note("| stage | seconds | share of the run |\n|---|---|---|");
  for (const auto& [s, stage] : ordered)
    note(fmt::format("| {} | {:.2f} | {:.1f} % |", stage, s, 100.0 * s / run.seconds));
  // A check on the split itself: stages adding up to 9.5 s in a run of 10 s print 95 % and "off by
  // 5 %", which shows time that no stage accounts for, or time counted twice.
  note(fmt::format("| sum of the stages | {:.2f} | {:.1f} % of the measured total {:.2f} s (off by {:.2f} %) |", sum,
                   100.0 * sum / run.seconds, run.seconds, 100.0 * std::abs(sum - run.seconds) / run.seconds));
  // The expected number is one commit per queued document plus two for the run. The subtraction is
  // done in signed numbers, so a run with fewer commits than documents prints a negative figure
  // instead of a huge one.
  note(fmt::format(
      "commits: {} = {} stored documents + {} of the run's own statements (folder registration, "
      "node id){}",
      commits, run.counts.queued, static_cast<std::int64_t>(commits) - static_cast<std::int64_t>(run.counts.queued),
      commits == run.counts.queued + 2 ? "" : "  <-- NOT the expected documents + 2"));

  // The slowest stage, for the closing note.
  if (!ordered.empty())
    note(fmt::format("slowest stage: {} ({:.1f} % of the run)", ordered.front().second,
                     100.0 * ordered.front().first / run.seconds));
}

// Storing chunks on one top-level folder of the mixed corpus: the run's
// per-document transaction, the same chunks inserted raw, and the same run
// with every statement committing on its own.
void storing(kestro::shell::AppHandle& app, const fs::path& folder, const fs::path& vaults) {
  Vault vault(vaults / "storing.db");
  const std::uint64_t commits_before = vault.commits->load();
  const IndexRun run = index(app, vault, folder);
  const std::uint64_t commits = vault.commits->load() - commits_before;
  const std::int64_t chunks = vault.count("SELECT COUNT(*) AS n FROM document_chunks");

  // Ours: the storing stage of that run.
  const double ours_store = run.stages.count(std::string(kestro::vault::kStageStore))
                                ? run.stages.at(std::string(kestro::vault::kStageStore))
                                : 0.0;
  // Divides by the storing stage alone, not by the whole run: reading and hashing files have no
  // counterpart in the raw inserts it is set against.
  const double ours_rate = static_cast<double>(chunks) / ours_store;

  // Peer 1: the same chunks, raw, into a vault of the same schema.
  double raw_rate = 0;
  {
    Vault raw(vaults / "raw-inserts.db");
    auto from = must(vault.pool->acquire(), "acquire");
    auto to = must(raw.pool->acquire(), "acquire");
    {
      auto tx = must(kestro::db::Transaction::begin(to.get()), "begin");
      // The documents are copied with their ids before the clock starts, so that the doc_id values
      // of the copied chunks name rows that exist in the new vault.
      for (const auto& r : must(from->query("SELECT id, source_path, filename, hash_blake3 FROM documents"), "docs")) {
        must(to->execute("INSERT INTO documents (id, source_path, filename, hash_blake3) VALUES (?1, ?2, ?3, ?4)",
                         must(r.integer("id"), "id"), must(r.text("source_path"), "path"),
                         must(r.text("filename"), "name"), must(r.text("hash_blake3"), "hash")),
             "doc");
      }
      must(tx.commit(), "commit");
    }
    // All chunks are loaded into memory first, so the timed part holds inserts only and no reads
    // from the source vault.
    const auto rows =
        must(from->query("SELECT doc_id, content, chunk_index, page FROM document_chunks ORDER BY id"), "chunks");
    from.release();
    const auto start = Clock::now();
    auto insert = must(to->prepare("INSERT INTO document_chunks (doc_id, content, chunk_index, page) "
                                   "VALUES (?1, ?2, ?3, ?4)"),
                       "prepare");
    // The inner loop advances the same `i`, so the outer one has no step of its own. With 2,500
    // rows the transactions end at 1,000, 2,000 and 2,500, and the last is simply shorter.
    for (std::size_t i = 0; i < rows.size();) {
      auto tx = must(kestro::db::Transaction::begin(to.get()), "begin");
      for (std::size_t end = std::min(rows.size(), i + 1000); i < end; ++i) {
        const auto& r = rows[i];
        must(insert.bind(1, must(r.integer("doc_id"), "doc_id")), "bind");
        must(insert.bind(2, must(r.text("content"), "content")), "bind");
        must(insert.bind(3, must(r.integer("chunk_index"), "index")), "bind");
        must(insert.bind(4, must(r.optional_integer("page"), "page")), "bind");
        must(insert.run(), "insert");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next row's binds would fail without this.
        insert.reset();
      }
      must(tx.commit(), "commit");
    }
    raw_rate = static_cast<double>(rows.size()) / seconds_since(start);
  }

  // Peer 2: the same run with every statement committing on its own.
  double each_rate = 0;
  std::uint64_t each_commits = 0;
  {
    Vault each(vaults / "commit-each.db");
    // Turned on just around this one run and off straight after, since the rows that follow must
    // use the normal transaction.
    set_commit_each_statement(true);
    const std::uint64_t before = each.commits->load();
    const IndexRun run_each = index(app, each, folder);
    set_commit_each_statement(false);
    each_commits = each.commits->load() - before;
    const double s = run_each.stages.count(std::string(kestro::vault::kStageStore))
                         ? run_each.stages.at(std::string(kestro::vault::kStageStore))
                         : 0.0;
    each_rate = static_cast<double>(each.count("SELECT COUNT(*) AS n FROM document_chunks")) / s;
    note(fmt::format("one commit per statement: the whole run took {:.1f} s, storing {:.1f} s, {} commits",
                     run_each.seconds, s, each_commits));
  }
  g_lines.push_back(
      {"storing chunks (per-document transaction)", "chunks/s", ours_rate, raw_rate,
       "raw batched inserts, 1,000 a transaction",
       fmt::format("{} chunks; storing {:.2f} s with the document row, supersede and task row", chunks, ours_store)});
  // A second row under the same name with the same figure of ours, so that each peer gets its own
  // ratio in the table.
  g_lines.push_back({"storing chunks (per-document transaction)", "chunks/s", ours_rate, each_rate,
                     "one commit per statement", fmt::format("{} commits against {}", each_commits, commits)});
}

void hashing(const kestro::bench::Corpus& corpus) {
  const double mb = static_cast<double>(fs::file_size(corpus.hash_file)) / 1e6;
  auto start = Clock::now();
  const auto ours = kestro::vault::hash_file_blake3(corpus.hash_file);
  const double ours_s = seconds_since(start);
  start = Clock::now();
  // The command's time includes starting the process, which weighs less the larger the file is.
  const CommandRun peer = run_command({"b3sum", "--num-threads", "1", corpus.hash_file.string()});
  const double peer_s = seconds_since(start);
  // b3sum prints the digest followed by the file name, so the digest only has to match at the
  // start of its output. This also confirms that both sides read the same bytes.
  const bool same = ours && peer.status == 0 && peer.out.rfind(*ours, 0) == 0;
  g_lines.push_back({"hashing (hash_file_blake3)", "MB/s", mb / ours_s,
                     peer.status == 0 ? std::optional<double>(mb / peer_s) : std::nullopt, "b3sum --num-threads 1",
                     fmt::format("{:.0f} MB; digests {}", mb, same ? "equal" : "DIFFERENT or peer missing")});
}

void pdf_text(const kestro::bench::Corpus& corpus) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus.pdf)) files.push_back(e.path());
  // Directory order is unspecified. A fixed order makes runs comparable, and `reference` and
  // `texts` are later paired by index into this list.
  std::sort(files.begin(), files.end());

  // pdftotext first: its text is what the readers are compared with.
  std::vector<std::string> reference;
  auto start = Clock::now();
  // One process per file, so the peer's time includes starting it each time, while the readers
  // below run inside this process.
  for (const auto& f : files) reference.push_back(run_command({"pdftotext", "-q", f.string(), "-"}).out);
  const double peer_s = seconds_since(start);

  const kestro::extractor::pdfium::Api* api = kestro::extractor::bind_pdfium();
  struct Reader {
    const char* name;
    std::function<std::optional<kestro::extractor::ExtractedText>(int fd)> read;
  };
  std::vector<Reader> readers;
  if (api != nullptr) {
    readers.push_back({"PDF text (PDFium reader)", [api](int fd) -> std::optional<kestro::extractor::ExtractedText> {
                         auto r = kestro::extractor::read_pdf_with_pdfium(*api, kestro::extractor::OpenFile{fd},
                                                                          kestro::vault::kIndexTextCap);
                         return r ? r->text : std::nullopt;
                       }});
  } else {
    note("PDFium is missing beside the program: its row is left out");
  }
  readers.push_back({"PDF text (built-in reader)", [](int fd) -> std::optional<kestro::extractor::ExtractedText> {
                       return kestro::extractor::read_pdf_with_object_reader(kestro::extractor::OpenFile{fd},
                                                                             kestro::vault::kIndexTextCap)
                           .text;
                     }});
  for (const auto& reader : readers) {
    std::size_t pages = 0;
    std::vector<std::string> texts;
    start = Clock::now();
    for (const auto& f : files) {
      // Opened inside the timed loop, because pdftotext also opens each file as part of its
      // measured work.
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      auto text = reader.read(fd);
      ::close(fd);
      if (text) pages += text->page_starts.size();
      // A file that could not be read still adds an empty text, which keeps the indexes in step
      // with `reference`. It adds no pages and lowers the word agreement.
      texts.push_back(text ? std::move(text->text) : std::string());
    }
    const double ours_s = seconds_since(start);
    std::string all_ours, all_peer;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The newline keeps the last word of one file from running into the first word of the next,
      // which would make both miss their match.
      all_ours += texts[i] + "\n";
      all_peer += reference[i] + "\n";
    }
    // Both rates use this reader's page count, so the ratio is purely one of times: 100 pages in 2
    // s against 4 s give 50 and 25 pages a second, a ratio of 2.
    g_lines.push_back({reader.name, "pages/s", static_cast<double>(pages) / ours_s, static_cast<double>(pages) / peer_s,
                       "pdftotext",
                       fmt::format("word agreement with pdftotext {:.4f}; {} pages in {} files",
                                   word_agreement(all_ours, all_peer), pages, files.size())});
  }
}

void recognition(const kestro::bench::Corpus& corpus, const fs::path& scratch, int cores) {
  auto probe = kestro::ocr::probe_ocr_availability();
  if (!probe) {
    note("recognition is not available here (" + probe.error().message + "): its rows are left out");
    return;
  }
  const auto data_dir = kestro::platform::ocr_data_dir();
  const auto language = kestro::platform::choose_ocr_language(kestro::platform::user_locale(),
                                                              kestro::platform::installed_ocr_languages(data_dir));
  if (!language) {
    note("no recognition language: " + language.error().message);
    return;
  }
  const std::size_t total = corpus.scan_images.size();
  std::vector<kestro::bench::GreyImage> images;
  // Loaded before any clock starts; the same images then serve to build the PDFs for each number
  // of batches.
  for (const auto& p : corpus.scan_images) images.push_back(kestro::bench::read_pgm(p));

  // Each batch reads the same number of pages whatever the number of
  // batches at once, so every line of the row takes about as long.
  const std::size_t per_batch = (total + static_cast<std::size_t>(cores) - 1) / static_cast<std::size_t>(cores);
  std::vector<int> counts = {1, 2, cores};
  // unique removes neighbouring repeats: with 2 cores the list 1, 2, 2 becomes 1, 2, and the same
  // line is not measured twice.
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int n : counts) {
    struct Batch {
      fs::path pdf;
      std::vector<std::size_t> pages;  // indexes into the scan set
      std::vector<std::string> ours, theirs;
    };
    // Sized once and not changed afterwards, because the threads below hold references to its
    // elements. Each thread touches only its own batch, so the texts need no lock.
    std::vector<Batch> batches(static_cast<std::size_t>(n));
    for (std::size_t b = 0; b < batches.size(); ++b) {
      std::vector<const kestro::bench::GreyImage*> shown;
      // The upper bound is cut to the set's size, so the last batch may be shorter than the
      // others.
      for (std::size_t p = b * per_batch; p < std::min(total, (b + 1) * per_batch); ++p) {
        batches[b].pages.push_back(p);
        shown.push_back(&images[p]);
      }
      batches[b].pdf = scratch / fmt::format("scan-batch-{}-{}.pdf", n, b);
      std::ofstream(batches[b].pdf, std::ios::binary) << kestro::bench::image_pdf(shown);
    }
    // Several threads may set it, hence the atomic. A failure does not stop the other batches; it
    // is written into the row's last column.
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    {
      std::vector<std::thread> threads;
      for (auto& batch : batches) {
        threads.emplace_back([&batch, &failed] {
          std::uint32_t next = 0;
          for (;;) {
            // One call may return before the last page. `more` says whether pages are left and
            // `next_page` where to go on, so the texts arrive in page order over as many calls as
            // it takes.
            auto read =
                kestro::ocr::ocr_pdf_pages(batch.pdf.string(), next, std::chrono::seconds(40), kestro::CancelToken());
            if (!read) {
              fmt::print(stderr, "ocr_pdf_pages: {}\n", read.error().message);
              failed = true;
              return;
            }
            for (auto& page : read->pages) batch.ours.push_back(std::move(page.text));
            if (!read->more) return;
            next = read->next_page;
          }
        });
      }
      // All batches have to finish before the clock is read, so the row measures the slowest one,
      // and the tesseract commands do not start while our threads still run.
      for (auto& t : threads) t.join();
    }
    const double ours_s = seconds_since(start);
    start = Clock::now();
    {
      std::vector<std::thread> threads;
      for (auto& batch : batches) {
        threads.emplace_back([&batch, &corpus, &language, &data_dir] {
          for (std::size_t p : batch.pages) {
            // One command per page, one after another within a batch, so as many commands run at
            // once as there are batches. Each gets the original image file, where ours reads the
            // same image out of a PDF.
            batch.theirs.push_back(run_command({"tesseract", corpus.scan_images[p].string(), "stdout", "--dpi", "200",
                                                "--tessdata-dir", data_dir.string(), "-l", language->code})
                                       .out);
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    const double peer_s = seconds_since(start);
    CharAgreement with_command, with_drawn;
    std::size_t pages = 0;
    for (const auto& batch : batches) {
      for (std::size_t i = 0; i < batch.pages.size(); ++i) {
        // After a failed batch there can be fewer texts than pages. A missing one is compared as
        // empty, which adds its full length to the total and nothing to the matches.
        const std::string ours = i < batch.ours.size() ? batch.ours[i] : std::string();
        with_command.add(ours, i < batch.theirs.size() ? batch.theirs[i] : std::string());
        // `pages` holds positions in the whole scan set, so it is what leads from a batch's own
        // index to the text drawn on that page.
        with_drawn.add(ours, corpus.scan_texts[batch.pages[i]]);
        ++pages;
      }
      fs::remove(batch.pdf);
    }
    g_lines.push_back({fmt::format("recognition (ocr_pdf_pages, {} batch{} at once)", n, n == 1 ? "" : "es"), "pages/s",
                       static_cast<double>(pages) / ours_s, static_cast<double>(pages) / peer_s,
                       fmt::format("{} x tesseract command", n),
                       fmt::format("character agreement with tesseract {:.4f} (with the drawn text {:.4f}); {} pages{}",
                                   with_command.share(), with_drawn.share(), pages, failed ? "; A BATCH FAILED" : "")});
  }
}

// A loopback port nothing listens on.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port; getsockname then tells which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 9;  // discard: closed on any sane machine
  }
  // The socket was bound but never listened, so once it is closed a connection to this port is
  // refused at once instead of waiting for a timeout.
  close(fd);
  return ntohs(addr.sin_port);
}

void index_and_embed(kestro::shell::AppHandle& app, const kestro::bench::Corpus& corpus, const fs::path& vaults) {
  auto model = kestro::onnx_embed::model_of(app);
  // Loaded before the clock starts, so the model's loading time falls on neither side of the
  // comparison.
  model->warm_embedding_model(kestro::onnx_embed::embedding_model_dir());
  if (!model->loaded()) {
    note("the in-process embedder could not load the bench model: the index + embed row is left out");
    return;
  }
  // This flag and the two variables below are not set back here, so they also hold for the rows
  // that run after this one.
  kestro::vault::embed_now_flag(app).store(true);
  // Both model servers at loopback ports nothing listens on: the in-process
  // embedder serves every text.
  setenv("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", closed_port()).c_str(), 1);
  setenv("LLAMA_SERVER_HOST", fmt::format("http://127.0.0.1:{}", closed_port()).c_str(), 1);

  Vault vault(vaults / "index-embed.db");
  const IndexRun run = index(app, vault, corpus.pdf);
  const auto start = Clock::now();
  kestro::agent::TaskContext context{.app = app,
                                     .pool = *vault.pool,
                                     .cancel = kestro::CancelToken(),
                                     .request_training = [] {},
                                     .orchestrator = nullptr,
                                     .ocr_tools = nullptr};
  // Counts task executions and not documents, so it can exceed the number of files when a document
  // takes more than one task.
  std::size_t attempts = 0;
  // Asks the queue again after each round, so that tasks added while the last round ran are picked
  // up too. The loop ends when no pending embedding task is left.
  for (;;) {
    std::vector<kestro::agent::TaskRun> due;
    {
      auto c = must(vault.pool->acquire(), "acquire");
      for (const auto& r : must(c->query("SELECT id, payload, max_steps FROM task_queue WHERE status = 'PENDING' "
                                         "AND task_type = 'EMBED_DOCUMENT' ORDER BY created_at, id"),
                                "tasks")) {
        due.push_back({must(r.text("id"), "id"), "EMBED_DOCUMENT", must(r.text("payload"), "payload"),
                       must(r.integer("max_steps"), "max_steps")});
      }
    }
    if (due.empty()) break;
    for (const auto& task : due) {
      {
        // The connection goes back to the pool at the end of this block, before the task runs,
        // because the executor is given the same pool to draw from.
        auto c = must(vault.pool->acquire(), "acquire");
        must(c->execute("UPDATE task_queue SET status = 'RUNNING' WHERE id = ?1", task.id), "running");
      }
      auto result = kestro::agent::execute_task(context, task);
      ++attempts;
      if (!result) fmt::print(stderr, "embedding attempt failed: {}\n", result.error().message);
      auto c = must(vault.pool->acquire(), "acquire");
      // Set after a failed attempt as well, so that no task is taken up twice and the loop comes
      // to an end. A failure shows on standard error and in the number of vectors stored.
      must(c->execute("UPDATE task_queue SET status = 'COMPLETED' WHERE id = ?1", task.id), "done");
    }
  }
  // Covers the queue queries and status updates as well as the embedding, as all of them belong to
  // getting the vectors stored.
  const double embed_s = seconds_since(start);
  const std::int64_t chunks = vault.count("SELECT COUNT(*) AS n FROM document_chunks");
  const std::int64_t vectors = vault.count("SELECT COUNT(*) AS n FROM vec_embeddings");

  // The limit: the same texts through the same embedder, one after another.
  std::vector<std::string> texts;
  {
    auto c = must(vault.pool->acquire(), "acquire");
    for (const auto& r : must(c->query("SELECT content FROM document_chunks ORDER BY id"), "texts")) {
      texts.push_back(must(r.text("content"), "content"));
    }
  }
  const auto limit_start = Clock::now();
  for (const auto& text : texts) {
    // A new promise for each text. Waiting on it before submitting the next keeps the embedder at
    // one text at a time.
    std::promise<kestro::Result<kestro::onnx_embed::Embedding>> done;
    model->embed_text_onnx(text,
                           [&done](kestro::Result<kestro::onnx_embed::Embedding> e) { done.set_value(std::move(e)); });
    if (!done.get_future().get()) {
      fmt::print(stderr, "the embedder alone failed on a chunk\n");
      // A chunk the embedder cannot handle would make the limit meaningless, so the whole
      // benchmark stops here.
      std::exit(1);
    }
  }
  const double limit_s = seconds_since(limit_start);
  // The ratio shows how near the full path comes to the embedder's own speed: 100 chunks with 5 s
  // of indexing and 15 s of embedding give 5 a second, and against 10 s for the embedder alone the
  // ratio is 0.5.
  g_lines.push_back({"indexing + embedding (text-PDF set)", "chunks/s",
                     static_cast<double>(chunks) / (run.seconds + embed_s), static_cast<double>(texts.size()) / limit_s,
                     "embedding alone (same embedder, same texts)",
                     fmt::format("{} chunks, {} vectors stored; indexing {:.1f} s + embedding {:.1f} s in {} attempts; "
                                 "the embedder alone {:.1f} s",
                                 chunks, vectors, run.seconds, embed_s, attempts, limit_s)});
}

// The last row: the spell corrector's rebuild after it is left running (over
// the CSV's chunks it takes minutes), and its vault open until the end.
void memory(kestro::shell::AppHandle& app, const kestro::bench::Corpus& corpus, const fs::path& vaults) {
  // Never deleted, since the rebuild left running still reads from this vault's pool, and closing
  // it here would pull the connections away from under it.
  const Vault& vault = *new Vault(vaults / "memory.db");
  const double before = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
  // Writing 5 here makes Linux set the peak back to the present resident size; otherwise the
  // figure could come from an earlier row. The temporary stream closes at the end of the
  // statement, so the reset is done before indexing begins.
  std::ofstream("/proc/self/clear_refs") << "5";
  const IndexRun run = index(app, vault, corpus.memory, false);
  // Read straight after the run. The value covers this process alone, not its child processes, and
  // is turned from KiB into MiB.
  const double peak = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
  std::size_t files = 0;
  const std::uint64_t bytes = folder_bytes(corpus.memory, &files);
  g_lines.push_back({"memory: peak resident size indexing the large CSV and a 200-page PDF", "MiB", peak, std::nullopt,
                     "",
                     fmt::format("{:.0f} MB in {} files indexed in {:.1f} s, {} chunks; resident before {:.0f} MiB",
                                 static_cast<double>(bytes) / 1e6, files, run.seconds,
                                 vault.count("SELECT COUNT(*) AS n FROM document_chunks"), before)});
}

// ------------------------------------------------------------------ main

fs::path scratch_root(std::uint64_t needed) {
  struct statvfs st {};
  // Asks for 2 GiB beyond `needed`, as files in /dev/shm take up memory that the benchmark itself
  // also uses. f_bavail counts blocks of f_frsize bytes that an ordinary user may fill.
  if (statvfs("/dev/shm", &st) == 0 && static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize > needed + (2ULL << 30)) {
    return "/dev/shm";
  }
  return fs::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
  // The indexing run reads its files in a worker, as the program does: this
  // benchmark itself, started again as one.
  if (argc >= 2 && argv[1] == kestro::extractor::kExtractWorkerFlag) {
    return kestro::extractor::run_extract_worker(STDIN_FILENO, STDOUT_FILENO,
                                                 std::vector<std::string>(argv + 2, argv + argc));
  }
  // This path leads to the running executable whatever name or directory it was started from.
  kestro::extractor::use_extract_worker("/proc/self/exe");
  // Tesseract's OpenMP reads its thread limit when the library loads, and
  // ONNX Runtime its intra-op threads when the session starts: set both for
  // this process and its commands, then start again with them.
  if (std::getenv("KESTRO_INDEXING_BENCH_STARTED") == nullptr) {
    setenv("KESTRO_INDEXING_BENCH_STARTED", "1", 1);
    setenv("OMP_THREAD_LIMIT", "1", 1);
    // The last argument 0 keeps a value the user has already set, while the OpenMP limit above is
    // forced. The results print both, so a changed value is visible.
    setenv("ORT_INTRA_OP_NUM_THREADS", "1", 0);
#ifdef KESTRO_BENCH_MODEL_DIR
    setenv("KESTRO_MODEL_DIR", KESTRO_BENCH_MODEL_DIR, 0);
#endif
    // Returns only on failure, since on success the new image replaces this one. argv is passed on
    // unchanged, so the options are read after the restart.
    execv("/proc/self/exe", argv);
    std::perror("indexing_bench: cannot start again");
    return 1;
  }

  kestro::bench::CorpusSizes sizes;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::uint64_t {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a number\n", a);
        std::exit(2);
      }
      // Moves the outer loop's index on as well, so the number is not read as an option in the
      // next round.
      return std::stoull(argv[++i]);
    };
    if (a == "--seed") {
      sizes.seed = next();
    } else if (a == "--files") {
      sizes.mixed_files = next();
    } else if (a == "--pdf-pages") {
      sizes.pdf_pages = next();
    } else if (a == "--scan-pages") {
      sizes.scan_pages = next();
    } else if (a == "--csv-mib") {
      // MiB to bytes: 64 becomes 67,108,864.
      sizes.csv_bytes = next() << 20;
    } else if (a == "--hash-mib") {
      sizes.hash_bytes = next() << 20;
    } else if (a == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr,
                 "usage: indexing_bench [--seed N] [--files N] [--pdf-pages N] [--scan-pages N] [--csv-mib N] "
                 "[--hash-mib N] [--keep]\n");
      return 2;
    }
  }

  const int cores = usable_cores();
  LoadSampler load;
  const auto bench_start = Clock::now();
  const fs::path exe_dir = fs::canonical("/proc/self/exe").parent_path();
  // Must come before the first Vault, whose constructor creates a vec0 table. The extension is
  // looked for beside the executable.
  must(kestro::db::register_sqlite_vec(exe_dir), "sqlite-vec");

  // The two large files plus 1 GiB for the rest of the corpus. With 512 MiB to hash and a 256 MiB
  // CSV this is 1.75 GiB, and scratch_root then wants more than 3.75 GiB free.
  const std::uint64_t needed = sizes.hash_bytes + sizes.csv_bytes + (1ULL << 30);
  // The process id in both directory names keeps two benchmarks running at once out of each
  // other's files.
  const fs::path root = scratch_root(needed) / fmt::format("indexing_bench.{}", getpid());
  const fs::path vaults = fs::temp_directory_path() / fmt::format("indexing_bench_vaults.{}", getpid());
  fs::create_directories(vaults);

  fmt::print("# Indexing benchmark\n\ncorpus seed {} under {}\n", sizes.seed, root.string());
  std::fflush(stdout);
  auto start = Clock::now();
  const kestro::bench::Corpus first = kestro::bench::write_corpus(root / "corpus", sizes);
  const double first_s = seconds_since(start);
  const std::string first_digest = kestro::bench::tree_digest(root / "corpus");
  start = Clock::now();
  // Written again over the same path, with the first digest already taken, so the two digests
  // differ only if the generator gave other bytes or names.
  const kestro::bench::Corpus corpus = kestro::bench::write_corpus(root / "corpus", sizes);
  const double second_s = seconds_since(start);
  const std::string second_digest = kestro::bench::tree_digest(root / "corpus");
  note(fmt::format("corpus: {} files, {:.0f} MB, written twice ({:.1f} s, {:.1f} s): tree digests {} ({})",
                   corpus.files, static_cast<double>(corpus.bytes) / 1e6, first_s, second_s,
                   first_digest == second_digest && first.bytes == corpus.bytes ? "equal" : "DIFFERENT",
                   second_digest.substr(0, 16)));
  // Without a repeatable corpus the figures could not be compared between runs, so nothing is
  // measured. The note above has already printed the reason.
  if (first_digest != second_digest) return 1;

  kestro::Runtime runtime(kestro::RuntimeOptions{2, 4, nullptr});
  kestro::shell::AppHandle app{runtime};
  // Set before any row indexes, so that the final event of the very first run is caught.
  app.set_headless_sink(g_final_events);

  hashing(corpus);
  pdf_text(corpus);
  recognition(corpus, root, cores);
  index_and_embed(app, corpus, vaults);
  end_to_end(app, corpus, vaults);
  storing(app, corpus.mixed / "d0", vaults);
  memory(app, corpus, vaults);

  // Stopped before the summary is printed, so the samples cover the measurements and not the tool
  // version commands that follow.
  load.stop();
  const double total_s = seconds_since(bench_start);

  fmt::print("\n## Results\n\n");
  fmt::print("machine: {} cores usable; {}; build type {}\n", cores, load.summary(), KESTRO_BENCH_BUILD_TYPE);
  fmt::print("peers: {}; {}; {}\n", tool_version({"pdftotext", "-v"}), tool_version({"tesseract", "--version"}),
             tool_version({"b3sum", "--version"}));
  // fmt does not accept a null C string, so this line relies on the restart at the top having put
  // both variables in place.
  fmt::print(
      "threads: one per contender unless the row says otherwise (OMP_THREAD_LIMIT={}, "
      "ORT_INTRA_OP_NUM_THREADS={})\n",
      std::getenv("OMP_THREAD_LIMIT"), std::getenv("ORT_INTRA_OP_NUM_THREADS"));
  fmt::print("whole run {:.0f} s\n\n", total_s);
  fmt::print("| row | unit | ours | peer | peer figure | ours ÷ peer | beside |\n|---|---|---|---|---|---|---|\n");
  for (const auto& l : g_lines) {
    if (l.peer) {
      // For the rates in this table a ratio above 1 means ours is faster: 50 against 25 prints
      // 2.00.
      fmt::print("| {} | {} | {} | {} | {} | {:.2f} | {} |\n", l.row, l.unit, figure(l.ours), l.peer_name,
                 figure(*l.peer), l.ours / *l.peer, l.beside);
    } else {
      fmt::print("| {} | {} | {} | no peer | - | - | {} |\n", l.row, l.unit, figure(l.ours), l.beside);
    }
  }
  std::fflush(stdout);

  if (!keep) {
    // Files still open in the last row's vault can be unlinked on Linux; their space is freed when
    // the process ends. With --keep the corpus and that last vault stay, while the other vaults
    // have already deleted their own files.
    fs::remove_all(root);
    fs::remove_all(vaults);
  }
  // The runtime's threads may still hold the embedder; end without unwinding them.
  std::fflush(stdout);
  // Runs no destructors or exit handlers and does not flush stdio, which is why the flush comes
  // first and the directories are removed by hand above.
  std::_Exit(0);
}
