// A fake Ollama for tests, on a loopback port: GET /api/tags lists its
// models, POST /api/show answers a modelfile whose "FROM" line names the
// model's GGUF file, POST /api/pull streams a pull (scripted per model:
// status, chunks cut anywhere, whether the model is listed afterwards, or a
// stream the test writes), DELETE /api/delete removes a listed model (404
// for another), and the test scripts failures (the next n requests of an
// endpoint answer an error status), POST /api/embed answers one embedding
// per text (below). Everything else answers 404.
//
// In process: construct a FakeOllama and point OLLAMA_HOST at host().
// As a program (fake-ollama, beside the tests): `fake-ollama serve` listens
// where OLLAMA_HOST says (a free port when it names none or port 0) and
// prints "fake-ollama listening on http://127.0.0.1:<port>" on standard
// output; its models come from FAKE_OLLAMA_MODELS ("name=path,name=path",
// each path a GGUF file). It serves until SIGINT or SIGTERM. As a stand-in
// `ollama` on PATH: with FAKE_OLLAMA_RECORD naming a file, each start
// appends one line "serve OLLAMA_HOST=<value> OLLAMA_NOPRUNE=<value>" (a
// variable that is not set shows "unset"); with FAKE_OLLAMA_SILENT=1 it
// then exits at once without listening (an Ollama that never answers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace kestro::testing {

struct FakeOllamaModel {
  std::string name;  // a tag, "tiny:1b"
  std::filesystem::path gguf;
  // "sha256:<64 hex>"; made from the name when empty.
  std::string digest;
  // Listed as "size" instead of the GGUF file's size.
  std::optional<std::uint64_t> size{};
  std::string modified_at = "2026-01-01T00:00:00Z";
};

// How POST /api/pull answers for one model. Unscripted models get a short
// good stream and are listed afterwards.
struct PullScript {
  int status = 200;
  // The body, each piece sent as its own chunk.
  std::vector<std::string> chunks = {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}\n"};
  // Whether the model is listed once the body has been sent.
  bool lists_model = true;
  // When set, the body is what the test writes here instead of `chunks`.
  std::shared_ptr<ReplyStream> stream{};
};

// How POST /api/embed answers.
enum class EmbedMode {
  kVectors,  // {"embeddings":[[...]]}
  kDown,     // the connection closes before any reply (a client may try again)
  kSlow,     // no reply until the fake closes (the client's time-out ends it)
  kStatus500,
  kNotJson,
};

class FakeOllama {
 public:
  static constexpr std::size_t kEmbeddingSize = 768;

  // The vector the fake gives a text: a sum of one pseudo-random vector per
  // word (words cut at white space), so equal texts get equal vectors and
  // texts sharing words lean together.
  static std::vector<float> embedding_of(std::string_view text);
  // A 768-value vector whose similarity to axis_vector() is `similarity`.
  static std::vector<float> vector_at_similarity(float similarity);
  static std::vector<float> axis_vector() { return vector_at_similarity(1.0f); }

  // On a free port, or on `port`; with kWhenOpened it refuses connections
  // (an Ollama that is not running) until open().
  explicit FakeOllama(int port = 0, FakeHttpServer::Listen listen = FakeHttpServer::Listen::kNow);
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  void open() { server_.open(); }
  void add_model(FakeOllamaModel model);
  // The next `count` requests to /api/show (or /api/tags) answer `status`.
  void fail_show(int count, int status = 500);
  void fail_tags(int count, int status = 500);
  void fail_delete(int count, int status = 500);
  void script_pull(const std::string& model, PullScript script);
  // How models without a script of their own are pulled.
  void script_every_pull(PullScript script);
  // The vector answered for exactly this text from now on, instead of
  // embedding_of (any length, including one that does not match).
  void place_embedding(std::string text, std::vector<float> vector);
  // From the next /api/embed request on (or after `after` more requests
  // answered with vectors), answers in `mode`.
  void set_embed_mode(EmbedMode mode, int after = 0);
  // /api/embed requests received, and the "input" of each in order.
  std::size_t embed_requests() const;
  std::vector<std::string> embed_inputs() const;

  // The names listed now.
  std::vector<std::string> model_names() const;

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
  FakeResponse pull(const RecordedRequest& request);
  FakeResponse remove(const RecordedRequest& request);
  FakeResponse embed(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::vector<FakeOllamaModel> models_;
  int show_failures_ = 0;
  int show_failure_status_ = 500;
  int tags_failures_ = 0;
  int tags_failure_status_ = 500;
  int delete_failures_ = 0;
  int delete_failure_status_ = 500;
  std::map<std::string, PullScript> pulls_;
  PullScript default_pull_;
  std::map<std::string, std::vector<float>> placed_;
  EmbedMode embed_mode_ = EmbedMode::kVectors;
  int embeds_before_mode_ = 0;
  std::vector<std::string> embed_inputs_;
  FakeHttpServer server_;
};

}  // namespace kestro::testing
