/*
 * Answers Ollama's HTTP endpoints from scripted state instead of a real model. The constructor
 * binds five routes on the fake HTTP server to handlers; the test sets up models, failures, pull
 * scripts and embeddings through the setters, and mu_ guards that state on both sides. Show, tags
 * and delete use up their scripted failures before they look at the model list. A pull can add to
 * that same list, so a pulled model then appears in tags and show and can be deleted.
 */
#include "tests/support/fake_ollama.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "base/json/record.h"

namespace kestro::testing {

FakeOllama::FakeOllama(int port, FakeHttpServer::Listen listen) : server_(listen, port) {
  // The handlers capture this and touch the other members. server_ is declared last in the class,
  // so it is built after that state and destroyed before it; keep that order when adding members.
  server_.route("POST", "/api/show", [this](const RecordedRequest& r) { return show(r); });
  server_.route("GET", "/api/tags", [this](const RecordedRequest&) { return tags(); });
  server_.route("POST", "/api/pull", [this](const RecordedRequest& r) { return pull(r); });
  server_.route("DELETE", "/api/delete", [this](const RecordedRequest& r) { return remove(r); });
  server_.route("POST", "/api/embed", [this](const RecordedRequest& r) { return embed(r); });
}

// The sum is not normalised, so longer texts tend to give longer vectors, and word order does not
// count. Empty or all-blank text gives 768 zeros.
std::vector<float> FakeOllama::embedding_of(std::string_view text) {
  std::vector<float> out(kEmbeddingSize, 0.0f);
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // Trailing white space ends here. Without the break an empty word would be hashed and added,
    // and "a " would get another vector than "a".
    if (end == at) break;
    // A small linear congruential sequence seeded by the word's hash.
    std::uint64_t state = std::hash<std::string_view>{}(text.substr(at, end - at)) | 1u;
    for (auto& value : out) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift keeps the top 24 bits, 0 to 16777215; taking off 2^23 and dividing by 2^23 maps
      // them to -1 up to just under 1. For example 12582912 becomes 4194304 / 8388608 = 0.5.
      value += static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1LL << 23)) / static_cast<float>(1 << 23);
    }
    at = end;
  }
  return out;
}

// The axis vector is 1 followed by zeros, so the dot product with it is out[0]. The second value
// brings the length to 1, which makes that product the cosine too: 0.6 gives (0.6, 0.8, 0, ...).
// The max keeps the square root from a negative argument; outside -1 to 1 the vector is no longer
// of unit length.
std::vector<float> FakeOllama::vector_at_similarity(float similarity) {
  std::vector<float> out(kEmbeddingSize, 0.0f);
  out[0] = similarity;
  out[1] = std::sqrt(std::max(0.0f, 1.0f - similarity * similarity));
  return out;
}

void FakeOllama::place_embedding(std::string text, std::vector<float> vector) {
  std::lock_guard lock(mu_);
  placed_[std::move(text)] = std::move(vector);
}

// With `after` = 2 the next two requests get vectors and the third is the first answered in
// `mode`, which then stays until set again.
void FakeOllama::set_embed_mode(EmbedMode mode, int after) {
  std::lock_guard lock(mu_);
  embed_mode_ = mode;
  embeds_before_mode_ = after;
}

std::size_t FakeOllama::embed_requests() const {
  std::lock_guard lock(mu_);
  return embed_inputs_.size();
}

std::vector<std::string> FakeOllama::embed_inputs() const {
  std::lock_guard lock(mu_);
  return embed_inputs_;
}

// A body that does not parse, or whose "input" is not a string, counts as empty text.
FakeResponse FakeOllama::embed(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  std::string input;
  if (body) {
    if (auto text = (*body)["input"].as_str()) input = *text;
  }
  std::optional<std::vector<float>> vector;
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the mode switch, so requests that are dropped, held or failed are counted
    // as well.
    embed_inputs_.push_back(input);
    if (embeds_before_mode_ > 0) {
      --embeds_before_mode_;
    } else {
      switch (embed_mode_) {
        case EmbedMode::kVectors:
          break;
        case EmbedMode::kDown: {
          FakeResponse dropped;
          dropped.drop = FakeResponse::Drop::kBeforeReply;
          return dropped;
        }
        case EmbedMode::kSlow: {
          FakeResponse held = FakeResponse::json(R"({"embeddings":[[1.0]]})");
          // No one else gets this gate, so the test cannot release it; the reply stays held until
          // the server closes or the client hangs up.
          held.hold = std::make_shared<Gate>();
          return held;
        }
        case EmbedMode::kStatus500:
          return FakeResponse::json(R"({"error":"scripted failure"})", 500);
        case EmbedMode::kNotJson:
          return FakeResponse::text("not json");
      }
    }
    auto placed = placed_.find(input);
    if (placed != placed_.end()) vector = placed->second;
  }
  // Runs after the lock is released: a placed vector was copied out above, and embedding_of uses
  // no shared state.
  if (!vector) vector = embedding_of(input);
  json::Value reply;
  reply.member("model") = "nomic-embed-text";
  json::Value values = json::Array{};
  for (float v : *vector) values.push_back(v);
  // Pushes the whole vector as one element, giving the nested form [[...]] with a single
  // embedding.
  reply.member("embeddings").push_back(std::move(values));
  return FakeResponse::json(reply.dump());
}

// Sets the remaining count rather than adding to it, so a count of 0 cancels failures still
// pending.
void FakeOllama::fail_delete(int count, int status) {
  std::lock_guard lock(mu_);
  delete_failures_ = count;
  delete_failure_status_ = status;
}

// A script is not used up: it answers each later pull of this model until replaced. Copies of it
// share the same `stream`, if one is set.
void FakeOllama::script_pull(const std::string& model, PullScript script) {
  std::lock_guard lock(mu_);
  pulls_[model] = std::move(script);
}

void FakeOllama::script_every_pull(PullScript script) {
  std::lock_guard lock(mu_);
  default_pull_ = std::move(script);
}

std::vector<std::string> FakeOllama::model_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& model : models_) out.push_back(model.name);
  return out;
}

namespace {

// "name" wins over "model" when both are given; a body with neither, or one that does not parse,
// yields an empty name.
std::string requested_name(const RecordedRequest& request) {
  auto body = json::parse(request.body);
  std::string name;
  if (body) {
    if (auto n = (*body)["name"].as_str()) name = *n;
    if (auto m = (*body)["model"].as_str(); name.empty() && m) name = *m;
  }
  return name;
}

}  // namespace

FakeResponse FakeOllama::pull(const RecordedRequest& request) {
  const std::string name = requested_name(request);
  PullScript script;
  {
    std::lock_guard lock(mu_);
    auto it = pulls_.find(name);
    // Copied under the lock, so the chunks can be moved out below without changing the stored
    // script.
    script = it != pulls_.end() ? it->second : default_pull_;
  }
  FakeResponse response;
  response.status = script.status;
  response.headers = {{"Content-Type", "application/x-ndjson"}};
  if (script.status < 200 || script.status > 299) {
    response.body = R"({"error":"scripted pull failure"})";
    return response;
  }
  if (script.stream) {
    // Returns before the listing step, so lists_model plays no part here; add_model can list the
    // model.
    response.stream = script.stream;
    return response;
  }
  // Listed before the body goes out: the client verifies after the stream.
  if (script.lists_model) {
    std::lock_guard lock(mu_);
    bool listed = false;
    for (const auto& model : models_) listed = listed || model.name == name;
    // There is no GGUF file behind a pulled model. The explicit size 0 keeps tags() from asking
    // the file system for one.
    if (!listed) models_.push_back({name, {}, digest_for(name), 0, "2026-01-01T00:00:00Z"});
  }
  response.stream = std::make_shared<ReplyStream>();
  for (auto& chunk : script.chunks) response.stream->send(std::move(chunk));
  // All steps are queued before the server sends anything. Without this last one it would wait for
  // another step after the final chunk.
  response.stream->finish();
  return response;
}

FakeResponse FakeOllama::remove(const RecordedRequest& request) {
  const std::string name = requested_name(request);
  std::lock_guard lock(mu_);
  if (delete_failures_ > 0) {
    --delete_failures_;
    return FakeResponse::json(R"({"error":"scripted failure"})", delete_failure_status_);
  }
  // Matches the exact name only, without the ":latest" fallback that show() has, and removes every
  // entry of that name.
  const auto erased = std::erase_if(models_, [&](const FakeOllamaModel& m) { return m.name == name; });
  if (erased == 0) return FakeResponse::json(R"({"error":"model not found"})", 404);
  return FakeResponse::json("{}");
}

// Names are not checked for duplicates: tags() lists both entries, while show() answers from the
// earlier one.
void FakeOllama::add_model(FakeOllamaModel model) {
  if (model.digest.empty()) model.digest = digest_for(model.name);
  std::lock_guard lock(mu_);
  models_.push_back(std::move(model));
}

void FakeOllama::fail_show(int count, int status) {
  std::lock_guard lock(mu_);
  show_failures_ = count;
  show_failure_status_ = status;
}

void FakeOllama::fail_tags(int count, int status) {
  std::lock_guard lock(mu_);
  tags_failures_ = count;
  tags_failure_status_ = status;
}

std::string FakeOllama::host() const { return server_.url(); }

std::string FakeOllama::digest_for(const std::string& name) {
  // A stable, well-formed digest (not a real hash of anything).
  const std::size_t h = std::hash<std::string>{}(name);
  // Padded to 16 digits, so four copies make the 64 that a sha256 digest has.
  std::string hex = fmt::format("{:016x}", h);
  std::string digest = "sha256:";
  for (int i = 0; i < 4; ++i) digest += hex;
  return digest;
}

FakeResponse FakeOllama::show(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (show_failures_ > 0) {
    --show_failures_;
    return FakeResponse::json(R"({"error":"scripted failure"})", show_failure_status_);
  }
  const std::string name = requested_name(request);
  for (const auto& model : models_) {
    // A request for "tiny" also finds "tiny:latest", but one for "tiny:latest" does not find a
    // model listed as "tiny".
    if (model.name != name && model.name != name + ":latest") continue;
    json::Value reply;
    // fmt halves doubled braces, so the template line reads {{ .Prompt }}. The commented FROM
    // carries the model's name; the bare one carries the path.
    reply.member("modelfile") = fmt::format(
        "# Modelfile generated by \"ollama show\"\n# To build a new Modelfile based on this, replace FROM with:\n"
        "# FROM {}\n\nFROM {}\nTEMPLATE {{{{ .Prompt }}}}\n",
        model.name, model.gguf.string());
    reply.member("details").member("format") = "gguf";
    return FakeResponse::json(reply.dump());
  }
  return FakeResponse::json(fmt::format(R"({{"error":"model '{}' not found"}})", name), 404);
}

FakeResponse FakeOllama::tags() {
  std::lock_guard lock(mu_);
  if (tags_failures_ > 0) {
    --tags_failures_;
    return FakeResponse::json(R"({"error":"scripted failure"})", tags_failure_status_);
  }
  json::Value reply;
  // Set up front so that an empty list is sent as [] and the member is still there.
  reply.member("models") = json::Array{};
  for (const auto& model : models_) {
    json::Value entry;
    entry.member("name") = model.name;
    entry.member("model") = model.name;
    entry.member("digest") = model.digest;
    std::error_code ec;
    // The error_code overload does not throw: a missing file is listed with size 0. With an
    // explicit size the file is not looked at and ec stays clear.
    const auto size = model.size ? *model.size : std::filesystem::file_size(model.gguf, ec);
    entry.member("size") = ec ? 0 : size;
    entry.member("modified_at") = model.modified_at;
    reply.member("models").push_back(std::move(entry));
  }
  return FakeResponse::json(reply.dump());
}

}  // namespace kestro::testing
