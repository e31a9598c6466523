// Embeddings per second of the in-process embedding service against a bare
// ONNX Runtime session on the same model and the same inputs, for texts of
// 8, 64 and 128 tokens on 1, 2 and all of the processors this process may use.
//
// The model is a BERT encoder with random weights shaped like the published
// one (six layers, hidden size 384), made at build time by
// make_bench_model.py; the tokenizer file has the published settings
// (truncate and pad to a fixed 128). The service path is the whole call an
// interactive caller makes: embed_text_onnx (blocking-pool hop, lock,
// tokenising, the model run, mean pooling, scaling) waited for one call at a
// time; "direct" is run_onnx_embedding called on the benchmark's own thread,
// the same without the hop. The bare path is OrtApi::Run on tensors made once from the very token
// ids the service feeds. A third column runs the bare session on the text's
// own tokens without the padding, to show what the fixed padding costs.
//
// Each processor count k runs in a child process pinned to k processors
// before ONNX Runtime is loaded. The bare session keeps the default options;
// the embedder's differ only in that the runtime's threads do not spin
// between runs. Both take the runtime's intra-op thread count from
// ORT_INTRA_OP_NUM_THREADS, which the child sets to k (left as it is when
// already set). Without it this runtime build runs one intra-op thread,
// whatever the number of processors.
// Usage: embedding_bench [seconds-per-case]
#include <dlfcn.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "base/runtime.h"
#include "core/vault-engine/embeddings.h"
#include "core/vault-engine/onnx_embed.h"
#include "core/vault-engine/onnx_session.h"
#include "core/vault-engine/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestro::vault_engine::ModelInputs;

constexpr std::array<int, 3> kTokenCounts = {8, 64, 128};
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "embedding_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// A text of exactly `tokens` positions: the separator and classification
// tokens plus one vocabulary word per remaining position.
std::string text_of(int tokens) {
  static const std::array<const char*, 12> kWords = {"the",  "quick", "brown", "fox",  "hello", "world",
                                                     "word", "over",  "play",  "cafe", "naive", "resume"};
  std::string text;
  for (int i = 0; i < tokens - 2; ++i) {
    if (i) text += ' ';
    text += kWords[static_cast<std::size_t>(i) % kWords.size()];
  }
  return text;
}

// Calls per second of each contender, best of kRounds rounds of `seconds` /
// kRounds each. The rounds take turns, so a busy spell on the machine slows
// every contender alike instead of one of them.
std::vector<double> best_rates(double seconds, const std::vector<std::function<void()>>& contenders) {
  std::vector<double> best(contenders.size(), 0.0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      const auto start = Clock::now();
      const auto until = start + std::chrono::duration<double>(seconds / kRounds);
      long n = 0;
      auto now = start;
      do {
        contenders[c]();
        ++n;
        now = Clock::now();
      } while (now < until);
      best[c] = std::max(best[c], static_cast<double>(n) / std::chrono::duration<double>(now - start).count());
    }
  }
  return best;
}

// One ONNX Runtime session with default options, driven through the C API
// with nothing around it.
class BareSession {
 public:
  explicit BareSession(const fs::path& model) {
    void* lib = dlopen(kestro::vault_engine::onnx_runtime_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) die("cannot load ONNX Runtime");
    auto base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
    api_ = base ? base()->GetApi(ORT_API_VERSION) : nullptr;
    if (!api_) die("ONNX Runtime offers no API of this version");
    check(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env_));
    check(api_->CreateSessionOptions(&options_));
    check(api_->CreateSession(env_, model.c_str(), options_, &session_));
    check(api_->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_));
  }

  // Input tensors made once over lists the caller keeps alive and unchanged.
  struct Inputs {
    std::array<std::int64_t, 2> shape{};
    std::array<OrtValue*, 3> values{};
  };

  std::unique_ptr<Inputs, std::function<void(Inputs*)>> make_inputs(ModelInputs& lists) {
    std::unique_ptr<Inputs, std::function<void(Inputs*)>> inputs(new Inputs, [api = api_](Inputs* in) {
      for (OrtValue* v : in->values) {
        if (v) api->ReleaseValue(v);
      }
      delete in;
    });
    inputs->shape = {1, static_cast<std::int64_t>(lists.input_ids.size())};
    std::size_t i = 0;
    for (auto* list : {&lists.input_ids, &lists.attention_mask, &lists.token_type_ids}) {
      check(api_->CreateTensorWithDataAsOrtValue(memory_, list->data(), list->size() * sizeof(std::int64_t),
                                                 inputs->shape.data(), inputs->shape.size(),
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs->values[i++]));
    }
    return inputs;
  }

  void run(const Inputs& inputs) {
    static constexpr std::array<const char*, 3> kNames = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    OrtValue* output = nullptr;
    check(api_->Run(session_, nullptr, kNames.data(), inputs.values.data(), inputs.values.size(), &output_name, 1,
                    &output));
    api_->ReleaseValue(output);
  }

 private:
  void check(OrtStatus* status) {
    if (status) die(api_->GetErrorMessage(status));
  }

  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

ModelInputs unpadded(ModelInputs inputs, std::size_t n) {
  inputs.input_ids.resize(n);
  inputs.attention_mask.resize(n);
  inputs.token_type_ids.resize(n);
  return inputs;
}

// Runs every text length on the processors this process is pinned to.
void run_cases(int cores, double seconds, const fs::path& model_dir) {
  using namespace kestro;
  setenv("KESTRO_MODEL_DIR", model_dir.c_str(), 1);
  setenv("ORT_INTRA_OP_NUM_THREADS", std::to_string(cores).c_str(), 0);
  Runtime runtime;
  onnx_embed::EmbeddingModel service(runtime);
  service.warm_embedding_model(onnx_embed::embedding_model_dir());
  if (!service.loaded()) die("the service could not load the bench model");

  BareSession bare(model_dir / vault_engine::kModelFileName);

  auto tokenizer = vault_engine::Tokenizer::from_file(model_dir / vault_engine::kTokenizerFileName);
  if (!tokenizer) die(tokenizer.error().message);

  for (int tokens : kTokenCounts) {
    const std::string text = text_of(tokens);
    auto encoding = tokenizer->encode(text);
    if (!encoding) die(encoding.error().message);
    ModelInputs fed = vault_engine::model_inputs(*encoding);
    std::size_t real = 0;
    for (auto m : fed.attention_mask) real += m != 0 ? 1 : 0;
    if (real != static_cast<std::size_t>(tokens)) die("the text does not have the intended token count");

    auto embed_once = [&] {
      std::promise<Result<onnx_embed::Embedding>> done;
      service.embed_text_onnx(text, [&](Result<onnx_embed::Embedding> r) { done.set_value(std::move(r)); });
      if (!done.get_future().get()) die("an embedding failed");
    };
    ModelInputs own = unpadded(fed, real);
    auto same_inputs = bare.make_inputs(fed);
    auto own_inputs = bare.make_inputs(own);
    auto direct_once = [&] {
      if (!service.run_onnx_embedding(model_dir, text)) die("an embedding failed");
    };
    auto bare_once = [&] { bare.run(*same_inputs); };
    auto unpadded_once = [&] { bare.run(*own_inputs); };
    for (int i = 0; i < 3; ++i) {
      embed_once();
      direct_once();
      bare_once();
      unpadded_once();
    }
    const std::vector<double> rate = best_rates(seconds, {embed_once, direct_once, bare_once, unpadded_once});

    std::printf("| %5d | %7s | %6d | %9zu | %9.1f | %9.1f | %9.1f | %5.3f | %12.3f | %15.1f |\n", cores,
                std::getenv("ORT_INTRA_OP_NUM_THREADS"), tokens, fed.input_ids.size(), rate[0], rate[1], rate[2],
                rate[0] / rate[2], rate[1] / rate[2], rate[3]);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) die("usage: embedding_bench [seconds-per-case]");
  const fs::path model_dir = KESTRO_BENCH_MODEL_DIR;

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) die("cannot read the processor set");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  std::vector<int> counts = {1, 2, static_cast<int>(cpus.size())};
  counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > static_cast<int>(cpus.size()); }),
               counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  std::printf(
      "Embeddings per second (best of %d alternating rounds, %.1f s per contender and case); "
      "ratio = service / bare\n",
      kRounds, seconds);
  std::printf(
      "| cores | threads | tokens | positions | service/s | direct/s  | bare/s    | ratio | direct ratio | bare "
      "unpadded/s |\n");
  std::printf(
      "|-------|---------|--------|-----------|-----------|-----------|-----------|-------|--------------|-------------"
      "----|\n");
  std::fflush(stdout);
  for (int cores : counts) {
    const pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int i = 0; i < cores; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &set);
      if (sched_setaffinity(0, sizeof(set), &set) != 0) die("cannot pin the process");
      run_cases(cores, seconds, model_dir);
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
