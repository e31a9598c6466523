#include "extractor_formats/extract_worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/process.h"

// The address-space limit cannot be used under AddressSanitizer, which maps
// terabytes of shadow memory; there the resident-memory watch alone holds.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_WORKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_WORKER_SANITIZED 1
#endif
#endif

namespace kestro::extractor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// How often the caller looks at the worker's resident memory while it waits.
constexpr auto kMemoryWatchPeriod = std::chrono::milliseconds(10);
// The largest answer a worker can send: the text bound, its page starts and
// its log lines, with room to spare. Anything longer is a broken worker.
constexpr std::uint64_t kMaxAnswerBytes = kMaxTextBytes * 2 + 64 * kMiB;
constexpr std::size_t kAnswerReadBytes = std::size_t{1} << 20;
#ifdef KESTRO_WORKER_SANITIZED
constexpr bool kAddressSpaceBound = false;
#else
// Whether workers run under an address-space bound (a reader that passes it
// may crash on a failed allocation instead of answering).
constexpr bool kAddressSpaceBound = true;
#endif

// What a worker writes once it is ready for requests.
constexpr char kReadySignal = 'R';
// How long a worker may take to start (not counted in any file's budget).
constexpr auto kWorkerStartLimit = std::chrono::seconds(60);

enum class AnswerKind : std::uint64_t { kText = 0, kFailure = 1, kOutOfMemory = 2 };

// The program named as worker; set once before any thread starts.
std::optional<fs::path>& named_worker_program() {
  static std::optional<fs::path> program;
  return program;
}

// ---- The wire: every message is an 8-byte little-endian length and a body
// of 8-byte numbers and length-prefixed texts.

void put_number(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

std::uint64_t number_at(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// Reads a body field by field; any field past the end marks it broken.
class WireBody {
 public:
  explicit WireBody(std::string_view body) : body_(body) {}
  std::uint64_t number() {
    if (body_.size() - pos_ < 8) {
      broken_ = true;
      return 0;
    }
    const std::uint64_t value = number_at(body_.substr(pos_, 8));
    pos_ += 8;
    return value;
  }
  std::string_view text() {
    const std::uint64_t size = number();
    if (broken_ || size > body_.size() - pos_) {
      broken_ = true;
      return {};
    }
    const std::string_view value = body_.substr(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return value;
  }
  bool broken() const { return broken_; }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  bool broken_ = false;
};

std::string framed(std::string body) {
  std::string out;
  out.reserve(body.size() + 8);
  put_number(out, body.size());
  out += body;
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A write to a worker that has died must fail, not end this program with
// SIGPIPE: the signal is blocked on this thread for the write and a pending
// one taken before it is unblocked.
bool write_to_worker(int fd, std::string_view bytes) {
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  const bool written = write_all(fd, bytes);
  if (!written) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

bool read_exact(int fd, char* at, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> positive_setting(const char* name, std::uint64_t most) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > most) return std::nullopt;
  return number;
}

// The first two numbers of /proc/<pid>/statm (address space, resident) in
// bytes; zeros when it cannot be read (the process has gone).
std::pair<std::uint64_t, std::uint64_t> memory_of(const std::string& statm_path) {
  std::ifstream in(statm_path);
  std::uint64_t size_pages = 0, resident_pages = 0;
  in >> size_pages >> resident_pages;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return {size_pages * page, resident_pages * page};
}

// ---- The worker's side.

// Keeps the log records of one request for the answer, so that they reach
// the program's own log.
class WorkerLogSink final : public log::Sink {
 public:
  void write(log::Record record) override {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  void flush(Duration) override {}
  std::vector<log::Record> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

// Bounds the worker's address space to what it holds now plus the budget:
// past it every allocation fails, and the reader answers that it ran out
// of memory. Returns whether the bound is in force.
bool limit_address_space(std::uint64_t budget_bytes) {
#ifdef KESTRO_WORKER_SANITIZED
  (void)budget_bytes;
  return false;
#else
  const std::uint64_t now = memory_of("/proc/self/statm").first;
  if (now == 0) return false;
  const rlimit bound{static_cast<rlim_t>(now + budget_bytes), static_cast<rlim_t>(now + budget_bytes)};
  return ::setrlimit(RLIMIT_AS, &bound) == 0;
#endif
}

// Bounds the processor time of the coming request to its wall time and a
// second: a reader that spins in a loop ends with SIGXCPU even when nobody
// watches the wall clock.
void limit_cpu_time(std::uint64_t wall_seconds) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return;
  const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
  const rlimit bound{used + static_cast<rlim_t>(wall_seconds) + 1, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CPU, &bound);
}

std::string answer_body(const Result<ExtractedText>& result, bool memory_bound, std::vector<log::Record> records) {
  std::string body;
  if (result) {
    put_number(body, static_cast<std::uint64_t>(AnswerKind::kText));
    put_number(body, result->truncated ? 1 : 0);
    put_number(body, result->page_starts.size());
    for (const PageStart& start : result->page_starts) {
      put_number(body, start.offset);
      put_number(body, start.page);
    }
    put_text(body, result->text);
  } else {
    const bool out_of_memory = memory_bound && result.error().message == kTooLargeForMemory;
    put_number(body, static_cast<std::uint64_t>(out_of_memory ? AnswerKind::kOutOfMemory : AnswerKind::kFailure));
    put_text(body, result.error().message);
  }
  put_number(body, records.size());
  for (const log::Record& record : records) {
    put_number(body, static_cast<std::uint64_t>(record.level));
    put_text(body, record.target);
    put_text(body, record.message);
  }
  return body;
}

// ---- The caller's side.

struct Answer {
  Result<ExtractedText> result;
  bool out_of_memory = false;
};

Answer decode_answer(std::string_view body) {
  WireBody in(body);
  const auto kind = static_cast<AnswerKind>(in.number());
  Answer answer{fail(std::string(kReaderStopped))};
  if (kind == AnswerKind::kText) {
    ExtractedText text;
    text.truncated = in.number() != 0;
    const std::uint64_t pages = in.number();
    for (std::uint64_t i = 0; i < pages && !in.broken(); ++i) {
      PageStart start;
      start.offset = in.number();
      start.page = static_cast<std::uint32_t>(in.number());
      text.page_starts.push_back(start);
    }
    text.text = std::string(in.text());
    answer.result = std::move(text);
  } else {
    answer.result = fail(std::string(in.text()));
    answer.out_of_memory = kind == AnswerKind::kOutOfMemory;
  }
  const std::uint64_t records = in.number();
  for (std::uint64_t i = 0; i < records && !in.broken(); ++i) {
    const auto level = static_cast<log::Level>(in.number());
    const std::string_view target = in.text();
    const std::string_view message = in.text();
    if (!in.broken() && log::enabled(level, target)) log::emit(level, target, std::string(message));
  }
  if (in.broken()) answer.result = fail(std::string(kReaderStopped));
  return answer;
}

}  // namespace

ExtractBudget extract_budget_from_env() {
  ExtractBudget budget;
  if (const auto seconds = positive_setting(kExtractSecondsVar, 24 * 3600))
    budget.wall = std::chrono::seconds(*seconds);
  if (const auto mib = positive_setting(kExtractMemoryVar, std::uint64_t{1} << 20)) budget.memory_bytes = *mib * kMiB;
  return budget;
}

std::string over_time_text(const ExtractBudget& budget) {
  return fmt::format("took longer than {} s", budget.wall.count());
}

std::string over_memory_text(const ExtractBudget& budget) {
  if (budget.memory_bytes % kGiB == 0) return fmt::format("needed more than {} GiB", budget.memory_bytes / kGiB);
  return fmt::format("needed more than {} MiB", budget.memory_bytes / kMiB);
}

void use_extract_worker(std::filesystem::path program) { named_worker_program() = std::move(program); }

int run_extract_worker(int in_fd, int out_fd, const std::vector<std::string>& args) {
  std::uint64_t memory_bytes = ExtractBudget{}.memory_bytes;
  if (!args.empty()) {
    std::uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(args[0].data(), args[0].data() + args[0].size(), parsed);
    if (ec == std::errc() && end == args[0].data() + args[0].size() && parsed > 0) memory_bytes = parsed;
  }
  const bool memory_bound = limit_address_space(memory_bytes);
  auto sink = std::make_shared<WorkerLogSink>();
  log::install(sink, log::Filter(log::Level::kTrace));
  // Ready: the caller starts a file's clock only now, so a slow start never
  // counts against the first file.
  if (!write_all(out_fd, std::string_view(&kReadySignal, 1))) return 1;
  int code = 0;
  for (;;) {
    char header[8];
    if (!read_exact(in_fd, header, sizeof header)) break;
    const std::uint64_t size = number_at(std::string_view(header, sizeof header));
    if (size > kMiB) {
      code = 1;
      break;
    }
    std::string body(static_cast<std::size_t>(size), '\0');
    if (!read_exact(in_fd, body.data(), body.size())) break;
    WireBody in(body);
    const std::uint64_t cap = in.number();
    const auto form = in.number() == 0 ? PathInErrors::kQuoted : PathInErrors::kLeftOut;
    const std::uint64_t wall_seconds = in.number();
    const std::string kind(in.text());
    const std::string path(in.text());
    if (in.broken()) {
      code = 1;
      break;
    }
    limit_cpu_time(wall_seconds);
    std::string answer;
    bool out_of_memory = false;
    try {
      const Result<ExtractedText> result = extract_text(kind, DocumentPath{path, form}, cap);
      out_of_memory = memory_bound && !result && result.error().message == kTooLargeForMemory;
      answer = framed(answer_body(result, memory_bound, sink->take()));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      answer = framed(answer_body(fail(std::string(kTooLargeForMemory)), true, {}));
    }
    if (!write_all(out_fd, answer)) break;
    // A heap that ran dry is not trusted with the next file.
    if (out_of_memory) break;
  }
  log::install(nullptr, log::Filter());
  return code;
}

struct ExtractWorker::Impl {
  std::optional<fs::path> program;
  ExtractBudget budget;
  std::optional<platform::ChildProcess> child;
  platform::Fd to_worker;
  platform::Fd from_worker;

  ~Impl() { stop(); }

  Status start() {
    platform::SpawnOptions options;
    options.program = *program;
    options.args = {std::string(kExtractWorkerFlag), std::to_string(budget.memory_bytes)};
    options.in = platform::StdStream::kPipe;
    options.out = platform::StdStream::kPipe;
    KESTRO_TRY(auto started, platform::ChildProcess::spawn(options));
    to_worker = started.take_stdin();
    from_worker = started.take_stdout();
    child = std::move(started);
    pollfd watch{from_worker.get(), POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWorkerStartLimit);
    char ready = 0;
    int polled = 0;
    while ((polled = ::poll(&watch, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (polled <= 0 || !read_exact(from_worker.get(), &ready, 1) || ready != kReadySignal) {
      stop();
      return fail(std::string(kReaderStopped));
    }
    return ok();
  }

  // Ends the worker at once: it holds nothing that needs saving.
  void stop() {
    to_worker.reset();
    from_worker.reset();
    if (!child) return;
    (void)child->kill();
    child->wait();
    child.reset();
  }

  Result<ExtractedText> run(std::string_view kind, const DocumentPath& source, std::uint64_t cap) {
    if (!program) return extract_text(kind, source, cap);
    std::string body;
    put_number(body, cap);
    put_number(body, source.path_in_errors == PathInErrors::kQuoted ? 0 : 1);
    put_number(body, static_cast<std::uint64_t>(budget.wall.count()));
    put_text(body, kind);
    put_text(body, source.path);
    const std::string request = framed(std::move(body));
    // A worker that ended since the last file gets one successor.
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
      if (!child) {
        if (Status started = start(); !started) {
          return fail(cannot_read_file_text(source.path, started.error().message, source.path_in_errors));
        }
      }
      sent = write_to_worker(to_worker.get(), request);
      if (!sent) stop();
    }
    if (!sent) return fail(cannot_read_file_text(source.path, kReaderStopped, source.path_in_errors));
    return await_answer(source);
  }

  Result<ExtractedText> await_answer(const DocumentPath& source) {
    const auto failure = [&](std::string_view reason) -> Result<ExtractedText> {
      stop();
      return fail(cannot_read_file_text(source.path, reason, source.path_in_errors));
    };
    const std::string statm = fmt::format("/proc/{}/statm", child->pid());
    const Clock::time_point deadline = Clock::now() + budget.wall;
    std::uint64_t peak_resident = 0;
    std::uint64_t peak_size = 0;
    std::string received;
    std::optional<std::uint64_t> expected;
    std::string chunk(kAnswerReadBytes, '\0');
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return failure(over_time_text(budget));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      pollfd watch{from_worker.get(), POLLIN, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kMemoryWatchPeriod).count()));
      if (ready > 0) {
        const ssize_t n = ::read(from_worker.get(), chunk.data(), chunk.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          // The worker ended without its answer: a limit of its own, or a
          // reader that crashed.
          const platform::ExitStatus status = child->wait();
          if (status.signal == SIGXCPU) return failure(over_time_text(budget));
          if (status.signal == SIGKILL || peak_resident * 2 >= budget.memory_bytes ||
              (kAddressSpaceBound && peak_size >= budget.memory_bytes)) {
            return failure(over_memory_text(budget));
          }
          return failure(kReaderStopped);
        }
        if (n > 0) received.append(chunk.data(), static_cast<std::size_t>(n));
        if (!expected && received.size() >= 8) {
          expected = number_at(received);
          if (*expected > kMaxAnswerBytes) return failure(kReaderStopped);
        }
        if (expected && received.size() >= *expected + 8) {
          Answer answer = decode_answer(std::string_view(received).substr(8, static_cast<std::size_t>(*expected)));
          if (answer.out_of_memory) return failure(over_memory_text(budget));
          return std::move(answer.result);
        }
      }
      const auto [size, resident] = memory_of(statm);
      peak_size = std::max(peak_size, size);
      peak_resident = std::max(peak_resident, resident);
      if (resident > budget.memory_bytes) return failure(over_memory_text(budget));
    }
  }
};

ExtractWorker::ExtractWorker() : ExtractWorker(named_worker_program(), extract_budget_from_env()) {}

ExtractWorker::ExtractWorker(std::optional<std::filesystem::path> program, ExtractBudget budget)
    : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
  impl_->budget = budget;
}

ExtractWorker::~ExtractWorker() = default;

Result<ExtractedText> ExtractWorker::extract(std::string_view kind, const DocumentPath& source, std::uint64_t cap) {
  return impl_->run(kind, source, cap);
}

const ExtractBudget& ExtractWorker::budget() const { return impl_->budget; }

std::optional<int> ExtractWorker::worker_pid() const {
  if (!impl_->child) return std::nullopt;
  return impl_->child->pid();
}

}  // namespace kestro::extractor
