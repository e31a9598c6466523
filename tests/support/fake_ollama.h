// A fake Ollama for tests, on a loopback port: GET /api/tags lists its
// models, POST /api/show answers a modelfile whose "FROM" line names the
// model's GGUF file, and the test scripts failures (the next n requests of
// an endpoint answer an error status). Everything else answers 404.
//
// In process: construct a FakeOllama and point OLLAMA_HOST at host().
// As a program (fake-ollama, beside the tests): `fake-ollama serve` listens
// where OLLAMA_HOST says (a free port when it names none or port 0) and
// prints "fake-ollama listening on http://127.0.0.1:<port>" on standard
// output; its models come from FAKE_OLLAMA_MODELS ("name=path,name=path",
// each path a GGUF file). It serves until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace kestro::testing {

struct FakeOllamaModel {
  std::string name;  // a tag, "tiny:1b"
  std::filesystem::path gguf;
  // "sha256:<64 hex>"; made from the name when empty.
  std::string digest;
};

class FakeOllama {
 public:
  // On a free port, or on `port`.
  explicit FakeOllama(int port = 0);
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  void add_model(FakeOllamaModel model);
  // The next `count` requests to /api/show (or /api/tags) answer `status`.
  void fail_show(int count, int status = 500);
  void fail_tags(int count, int status = 500);

  // "http://127.0.0.1:<port>", for OLLAMA_HOST.
  std::string host() const;
  int port() const { return server_.port(); }
  // Every request received, in order; and the server to add routes to.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

  // The digest the fake gives a model without one.
  static std::string digest_for(const std::string& name);

 private:
  FakeResponse show(const RecordedRequest& request);
  FakeResponse tags();

  mutable std::mutex mu_;
  std::vector<FakeOllamaModel> models_;
  int show_failures_ = 0;
  int show_failure_status_ = 500;
  int tags_failures_ = 0;
  int tags_failure_status_ = 500;
  FakeHttpServer server_;
};

}  // namespace kestro::testing
