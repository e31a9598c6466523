// A llama-server process serving one GGUF model on a loopback port of its
// own choosing (it prints its address once the model is loaded), with two
// threads (its default would spin every core of a shared machine), stopped
// when the object goes. For the tests and benchmarks that need the real
// server that scripts/setup.sh builds.
//
// The test models have random weights and write until their context is
// full unless told otherwise, which takes minutes on a busy machine; so the
// server writes at most `reply_token_limit` tokens per reply (it caps a
// request's own limit too), and every reply comes within a second or two.
// Zero leaves replies unbounded (the benchmarks, which time real writing).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace kestro::testing {

class LlamaServer {
 public:
  static constexpr int kTestReplyTokenLimit = 32;

  // Waits until the server listens or has ended.
  LlamaServer(const std::filesystem::path& program, const std::filesystem::path& model,
              int reply_token_limit = kTestReplyTokenLimit);
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // "http://127.0.0.1:<port>"; empty when the server did not start.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // Why it did not start (with its log); empty when it listens.
  const std::string& failure() const { return failure_; }

 private:
  void read_log(platform::Fd fd);

  std::optional<platform::ChildProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_;
  int port_ = 0;
  std::string log_;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace kestro::testing
