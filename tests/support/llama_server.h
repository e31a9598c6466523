// A llama-server process serving one GGUF model on a loopback port of its
// own choosing (it prints its address once the model is loaded), with two
// threads (its default would spin every core of a shared machine), stopped
// when the object goes. For the tests and benchmarks that need the real
// server that scripts/setup.sh builds.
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
  // Waits until the server listens or has ended.
  LlamaServer(const std::filesystem::path& program, const std::filesystem::path& model);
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
