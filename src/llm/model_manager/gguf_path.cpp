/*
 * Finds a model's GGUF file by asking Ollama for its modelfile, with retries, and then by deriving
 * a blob path from the digest in the model list. Helpers report each kind of failure as an empty
 * optional, so resolve_gguf_path decides on retry or fallback without knowing the cause. Both
 * routes check that the file exists before returning its path.
 */
#include "llm/model_manager/gguf_path.h"

#include "base/log.h"
#include "base/pause.h"
#include "base/utf8.h"
#include "endpoints/endpoints.h"
#include "net/http_client.h"
#include "text/unicode.h"

namespace kestro::llm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGgufLogTarget = "kestro_desktop::llm::model_manager";

bool path_exists(const std::string& path) {
  // With an error code passed in, a failed lookup, such as one for lack of permission, counts as
  // "not there" instead of throwing.
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// One /api/show attempt: the GGUF path, or nothing.
std::optional<std::string> show_attempt(const shell::AppHandle& app, std::string_view tag) {
  json::Value body;
  body.member("name") = tag;
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  auto reply = client.fetch(net::post_json(endpoints::ollama_host() + "/api/show", body.dump(), kShowTimeout));
  if (!reply || !reply->success()) return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) return std::nullopt;
  auto modelfile = (*parsed)["modelfile"].as_str();
  if (!modelfile) return std::nullopt;
  // A modelfile that names no existing path also comes back empty, so the caller retries it just
  // like a failed request.
  return modelfile_gguf_path(*modelfile);
}

std::optional<std::string> tags_fallback(const shell::AppHandle& app, std::string_view tag) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  auto reply = client.fetch(net::get(endpoints::ollama_host() + "/api/tags", kTagsTimeout));
  if (!reply || !reply->success()) return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) return std::nullopt;
  auto digest = tags_digest(*parsed, tag);
  if (!digest) return std::nullopt;
  auto path = blob_path(*digest);
  if (!path) return std::nullopt;
  const std::string text = utf8::to_valid(path->native());
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    log::info(kGgufLogTarget, "[GGUF] Found via /api/tags fallback: {}", text);
    return text;
  }
  log::warn(kGgufLogTarget, "[GGUF] Blob not at expected path: {}", text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> modelfile_gguf_path(std::string_view modelfile) {
  while (!modelfile.empty()) {
    const std::size_t lf = modelfile.find('\n');
    std::string_view line = modelfile.substr(0, lf);
    // On the last line there is no line feed: the view becomes empty and the loop ends after this
    // pass.
    modelfile = lf == std::string_view::npos ? std::string_view() : modelfile.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "FROM ") continue;
    const std::string rest(text::trim_white_space(line.substr(5)));
    // A model name is tested as a path too, relative to the working directory, and is passed over
    // because no such file exists there.
    if (!rest.empty() && path_exists(rest)) return rest;
  }
  return std::nullopt;
}

std::optional<std::string> tags_digest(const json::Value& tags, std::string_view tag) {
  const json::Array* models = tags["models"].if_array();
  if (models == nullptr) return std::nullopt;
  for (const json::Value& entry : *models) {
    auto name = entry["name"].as_str();
    if (!name) continue;
    const bool same = *name == tag;
    // The length test comes first so that the index is in range. The colon keeps "nomic" from
    // matching "nomic-embed-text:latest", where the next character is '-'.
    const bool versioned =
        name->size() > tag.size() && name->substr(0, tag.size()) == tag && (*name)[tag.size()] == ':';
    if (!same && !versioned) continue;
    auto digest = entry["digest"].as_str();
    // The first matching name settles the search, so later entries are not tried even when this
    // one has no usable digest.
    if (!digest) return std::nullopt;
    return std::string(*digest);
  }
  return std::nullopt;
}

std::optional<fs::path> blob_path(std::string_view digest) {
  auto models = endpoints::ollama_models_dir();
  if (!models) return std::nullopt;
  // A digest names one file in the blob folder, never a path elsewhere.
  if (digest.empty() || digest == "." || digest == ".." || digest.find('/') != std::string_view::npos ||
      digest.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string name(digest);
  for (char& c : name) {
    if (c == ':') c = '-';
  }
  return *models / "blobs" / name;
}

std::optional<std::string> resolve_gguf_path(const shell::AppHandle& app, std::string_view tag) {
  // Five attempts have four pauses between them. With time-outs of 5 s and pauses of 3 s, that is
  // up to 25 + 12 = 37 s before the fallback starts.
  for (int attempt = 1; attempt <= kShowAttempts; ++attempt) {
    if (auto path = show_attempt(app, tag)) return path;
    if (attempt < kShowAttempts) {
      log::debug(kGgufLogTarget, "[GGUF] /api/show attempt {}/5 failed — retrying in 3 s", attempt);
      // When the pause reports false the lookup ends at once, without the fallback.
      if (!pause_blocking(app.runtime(), kShowRetryPause)) return std::nullopt;
    }
  }
  log::warn(kGgufLogTarget, "[GGUF] /api/show failed 5× — falling back to /api/tags blob path");
  return tags_fallback(app, tag);
}

}  // namespace kestro::llm
