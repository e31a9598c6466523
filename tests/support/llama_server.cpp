/*
 * Starts the server process and reads its stderr on a separate thread until the pipe ends. The
 * constructor blocks until that thread has either found the listening address or seen the end of
 * output; mu_ guards the state they share.
 */
#include "tests/support/llama_server.h"

#include <unistd.h>

#include <cerrno>
#include <regex>

namespace kestro::testing {

LlamaServer::LlamaServer(const std::filesystem::path& program, const std::filesystem::path& model,
                         int reply_token_limit) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = {"--model", model.string(), "--host", "127.0.0.1",  "--port",
                  "0",       "--ctx-size",   "4096",   "--parallel", "1"};
  if (reply_token_limit > 0) {
    options.args.push_back("--n-predict");
    options.args.push_back(std::to_string(reply_token_limit));
  }
  options.env = {{"LLAMA_ARG_THREADS", "2"}};
  options.out = platform::StdStream::kNull;
  options.err = platform::StdStream::kPipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    failure_ = child.error().message;
    return;
  }
  child_ = std::move(*child);
  reader_ = std::thread([this, fd = child_->take_stderr()]() mutable { read_log(std::move(fd)); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !url_.empty() || ended_; });
  if (url_.empty()) failure_ = "llama-server ended before it listened:\n" + log_;
}

LlamaServer::~LlamaServer() {
  // The process must end before the join, since the reader leaves its loop only when the pipe
  // closes or fails. After a failed spawn there is neither child nor thread.
  if (child_) {
    (void)child_->kill();
    child_->wait();
  }
  if (reader_.joinable()) reader_.join();
}

void LlamaServer::read_log(platform::Fd fd) {
  static const std::regex listening(R"(listening on (http://127\.0\.0\.1:([0-9]+)))");
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      const std::string line = pending.substr(0, lf);
      std::lock_guard lock(mu_);
      // The start-up lines only: a long run must not grow the log without end.
      if (url_.empty()) log_ += line + "\n";
      std::smatch m;
      // Only the first address counts, but reading goes on so that a full pipe cannot stall the
      // server.
      if (url_.empty() && std::regex_search(line, m, listening)) {
        url_ = m[1];
        port_ = std::stoi(m[2]);
        cv_.notify_all();
      }
    }
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace kestro::testing
