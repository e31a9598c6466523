// The sentence embedder: turns one text into a 384-value sentence embedding
// of unit length with the all-MiniLM-L6-v2 model, run in this process by ONNX
// Runtime. It owns the model folder and fetches the model and its tokenizer
// file from the model hub the first time either is missing.
//
// One SentenceEmbedder is kept per process by the in-process embedding
// service, which also serialises create() calls. embed() may be called from
// several threads at once; runs of the model take turns on one lock, and
// tokenising happens outside it. All calls block (file and network input and
// output, model runs): never call them on an asynchronous worker thread.
//
// Failures are error values whose message is the outermost text a caller
// shows ("Failed to download ONNX model", "Tokenization failed: ..."); the
// underlying cause is written to the log under "vault_engine::embeddings".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/vault-engine/onnx_session.h"
#include "core/vault-engine/tokenizer.h"
#include "db/embedding_size.h"

namespace kestro::vault_engine {

using db::kEmbeddingDim;

// At most this many token positions are fed to the model.
inline constexpr std::size_t kMaxPositions = 128;

inline constexpr char kModelFileName[] = "all-minilm-l6-v2.onnx";
inline constexpr char kTokenizerFileName[] = "all-minilm-l6-v2-tokenizer.json";
inline constexpr char kModelHubPath[] = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx";
inline constexpr char kTokenizerHubPath[] = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/tokenizer.json";
inline constexpr char kDefaultModelHub[] = "https://huggingface.co";
// SHA-256 of the published model file; a download with any other digest is
// refused before it is stored or loaded.
inline constexpr char kDefaultModelSha256[] = "6fd5d72fe4589f189f8ebc006442dbb529bb7ce38f8082112682524616046452";

using Embedding = std::vector<float>;

// Where missing files come from; both are settings of the program.
struct ModelSource {
  std::string hub_base_url = kDefaultModelHub;
  std::string model_sha256 = kDefaultModelSha256;  // hex, either case
};

// KESTRO_MODEL_DIR when set and valid UTF-8 (used as it is, even relative or
// empty); else $HOME/.kestro/models (the passwd entry's home when HOME is
// unset or empty); else ./.kestro/models. Never fails.
std::filesystem::path default_model_dir();

// A check of a downloaded body before it is stored; its error becomes the
// download's error.
using BodyCheck = std::function<Status(std::string_view body)>;

// One GET of `url`; the body, once whole and checked, is written to a
// temporary file in the destination's folder and renamed over `destination`,
// so an interrupted download never leaves a file that looks present.
// Errors: "GET request failed: {url}", "Download failed for {url}: HTTP {code}
// {reason}", "Failed to read response bytes", "Failed to write file to {path}",
// or the check's own error.
Status download_file(const std::string& url, const std::filesystem::path& destination, const BodyCheck& check = {});

// Scales to unit Euclidean length; a vector whose norm is at most 1e-8, or not
// a number, is handed back unchanged.
std::vector<float> l2_normalize(std::vector<float> values);

// The positions fed to the model: the first kMaxPositions of the encoding
// (so a long text loses its trailing separator), with all-zero type ids.
ModelInputs model_inputs(const Encoding& encoding);

class SentenceEmbedder {
 public:
  ~SentenceEmbedder();
  SentenceEmbedder(const SentenceEmbedder&) = delete;
  SentenceEmbedder& operator=(const SentenceEmbedder&) = delete;

  // Makes sure both files are in `model_dir` (fetching a missing model, then
  // a missing tokenizer file, from `source`), opens the model and loads the
  // tokenizer. Errors: "Failed to create model directory {}", "Failed to
  // download ONNX model", "Failed to download tokenizer", "Failed to create
  // ONNX session builder", "Failed to load ONNX model from {}", "Failed to
  // load tokenizer: {}".
  static Result<std::unique_ptr<SentenceEmbedder>> create(const std::filesystem::path& model_dir,
                                                          const ModelSource& source = {});

  // 384 floats: the mean of the model's token vectors over every fed position
  // (special tokens and padding included), scaled to unit length.
  Result<Embedding> embed(std::string_view text) const;

  const Tokenizer& tokenizer() const;

 private:
  struct Impl;
  explicit SentenceEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::vault_engine
