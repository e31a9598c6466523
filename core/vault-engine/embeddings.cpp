/*
 * Turns text into a unit-length vector by tokenising it, running the ONNX model and averaging the
 * rows it gives for the tokens. create() first sees that both files are in the model folder, each
 * download being held whole in memory, checked and then renamed into place, and only then opens
 * the model and parses the tokenizer. embed() tokenises without a lock and holds the session mutex
 * for the run and the averaging. A run that throws sets a flag under that mutex, after which no
 * further run is tried on that object.
 */
#include "core/vault-engine/embeddings.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "base/json/record.h"
#include "base/log.h"
#include "core/vault-engine/hub_fetch.h"
#include "core/vault-engine/utf8.h"

namespace kestro::vault_engine {
namespace {

namespace fs = std::filesystem;

constexpr char kLogTarget[] = "vault_engine::embeddings";

// Wraps a failure in the caller-facing text; the cause is kept in the log,
// since callers show only the outer text.
tl::unexpected<Error> wrap(std::string outer, const Error& cause) {
  log::info(kLogTarget, "{}: {}", outer, cause.message);
  return fail(std::move(outer));
}

// Present when its metadata can be read; any failure counts as missing.
bool present(const fs::path& path) {
  // Only existence is tested, and links are followed: a directory or an empty file of that name
  // counts as well, and create() then starts no download for it.
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

std::string hub_address(const std::string& base, std::string_view path) {
  std::string address = base;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += path;
  return address;
}

std::vector<std::uint8_t> sha256(std::string_view data) {
  // Room for the longest digest OpenSSL makes, cut afterwards to the 32 bytes of SHA-256. An empty
  // result means that hashing failed, and callers must test for it before comparing.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  digest.resize(length);
  return digest;
}

// Writes `body` to a fresh file beside `destination` and renames it into
// place once it is complete on disk.
Status write_into_place(const fs::path& destination, std::string_view body) {
  const std::string failed = fmt::format("Failed to write file to {}", destination.string());
  // The temporary file has to share the destination's folder because rename() works only within
  // one file system. A bare file name has an empty parent, which stands for the current folder.
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // the same text built with operator+.
  std::string name = ".";
  name += destination.filename().string();
  name += ".part-XXXXXX";
  std::string temp = (folder / name).string();
  // mkstemp() overwrites the six X's inside `temp`, so from here on `temp` names the real file.
  // The file is created readable and writable by its owner only, and keeps that mode after the
  // rename.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return wrap(failed, Error(std::strerror(errno)));
  bool written = true;
  int saved_errno = 0;
  // write() may take fewer bytes than offered: if 6 of 10 are taken, the next turn offers the last
  // 4 from offset 6. A call interrupted by a signal is repeated with nothing lost.
  for (std::size_t done = 0; done < body.size();) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      saved_errno = errno;
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The order matters: data is flushed before the rename, so the final name never points at
  // content still waiting to be written. close() runs even after a failure, but only the first
  // error is kept, and it is saved before unlink() can change errno.
  if (written && ::fsync(fd) != 0) saved_errno = errno, written = false;
  if (::close(fd) != 0 && written) saved_errno = errno, written = false;
  if (written && ::rename(temp.c_str(), destination.c_str()) != 0) saved_errno = errno, written = false;
  if (!written) {
    ::unlink(temp.c_str());
    return wrap(failed, Error(std::strerror(saved_errno)));
  }
  return ok();
}

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // The entry lives in static storage that a later lookup may overwrite; building the returned
  // path copies the text out of it.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

fs::path default_model_dir() {
  if (const char* dir = std::getenv("KESTRO_MODEL_DIR"); dir != nullptr && is_valid_utf8(dir)) return dir;
  fs::path home = home_folder();
  if (home.empty()) return fs::path(".") / ".kestro" / "models";
  return home / ".kestro" / "models";
}

Status download_file(const std::string& url, const fs::path& destination, const BodyCheck& check) {
  KESTRO_TRY(std::string body, fetch_body(url));
  // A refused body never reaches the disk, and a file already at `destination` stays as it was.
  if (check) KESTRO_TRY_STATUS(check(body));
  return write_into_place(destination, body);
}

std::vector<float> l2_normalize(std::vector<float> values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  // For {3, 4} the sum is 25 and the norm 5, giving {0.6, 0.8}. A NaN norm makes this comparison
  // false, so no division takes place.
  if (norm > 1e-8) {
    for (float& v : values) v = static_cast<float>(static_cast<double>(v) / norm);
  }
  return values;
}

ModelInputs model_inputs(const Encoding& encoding) {
  const std::size_t n = std::min(encoding.ids.size(), kMaxPositions);
  ModelInputs inputs;
  inputs.input_ids.assign(encoding.ids.begin(), encoding.ids.begin() + static_cast<std::ptrdiff_t>(n));
  // Clamped separately so that a mask shorter than the ids is not read past its end. With 200 ids
  // and 200 mask values, both are cut to 128.
  const std::size_t masked = std::min(n, encoding.attention_mask.size());
  inputs.attention_mask.assign(encoding.attention_mask.begin(),
                               encoding.attention_mask.begin() + static_cast<std::ptrdiff_t>(masked));
  inputs.token_type_ids.assign(n, 0);
  return inputs;
}

struct SentenceEmbedder::Impl {
  Impl(Tokenizer t, std::unique_ptr<OnnxSession> s) : tokenizer(std::move(t)), session(std::move(s)) {}
  Tokenizer tokenizer;
  // Guards `session` and `poisoned`. Mutable because embed() is const but still has to lock and to
  // set the flag.
  mutable std::mutex session_mu;
  mutable bool poisoned = false;  // set when a run threw while holding the lock
  std::unique_ptr<OnnxSession> session;
};

SentenceEmbedder::SentenceEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the full definition of Impl, which the
// header only declares.
SentenceEmbedder::~SentenceEmbedder() = default;

const Tokenizer& SentenceEmbedder::tokenizer() const { return impl_->tokenizer; }

Result<std::unique_ptr<SentenceEmbedder>> SentenceEmbedder::create(const fs::path& model_dir,
                                                                   const ModelSource& source) {
  const fs::path model_path = model_dir / kModelFileName;
  const fs::path tokenizer_path = model_dir / kTokenizerFileName;
  const bool have_model = present(model_path);
  const bool have_tokenizer = present(tokenizer_path);

  // The folder is created only when something has to be stored in it, so a complete folder may be
  // read-only. An empty path means the current folder, which create_directories() would reject.
  if ((!have_model || !have_tokenizer) && !model_dir.empty()) {
    std::error_code ec;
    fs::create_directories(model_dir, ec);
    if (ec) return wrap(fmt::format("Failed to create model directory {}", model_dir.string()), Error(ec.message()));
  }

  if (!have_model) {
    log::info(kLogTarget, "Downloading all-minilm-l6-v2 ONNX model (~23MB)...");
    const std::string url = hub_address(source.hub_base_url, kModelHubPath);
    // A model is code the runtime executes: only the pinned file is stored.
    auto pinned = [&](std::string_view body) -> Status {
      const std::vector<std::uint8_t> digest = sha256(body);
      if (digest.empty() || json::from_hex(source.model_sha256) != digest) {
        return fail(fmt::format("SHA-256 of {} is {}, expected {}", url, json::to_hex(digest), source.model_sha256));
      }
      return ok();
    };
    // The model is stored before the tokenizer is asked for, so if the tokenizer fails, the next
    // call has only that file left to fetch.
    if (auto st = download_file(url, model_path, pinned); !st) return wrap("Failed to download ONNX model", st.error());
    log::info(kLogTarget, "Model downloaded to {}", model_path.string());
  }

  if (!have_tokenizer) {
    log::info(kLogTarget, "Downloading tokenizer config...");
    const std::string url = hub_address(source.hub_base_url, kTokenizerHubPath);
    // A file that does not parse is not stored, so it is fetched again next time.
    auto parses = [](std::string_view body) -> Status {
      if (auto t = Tokenizer::from_json(body); !t) return fail(t.error());
      return ok();
    };
    if (auto st = download_file(url, tokenizer_path, parses); !st) {
      return wrap("Failed to download tokenizer", st.error());
    }
    log::info(kLogTarget, "Tokenizer downloaded to {}", tokenizer_path.string());
  }

  KESTRO_TRY(std::unique_ptr<OnnxSession> session, OnnxSession::open(model_path));
  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  // Unlike the wrapped errors, this one carries its cause in the returned text.
  if (!tokenizer) return fail(fmt::format("Failed to load tokenizer: {}", tokenizer.error().message));

  auto impl = std::make_unique<Impl>(std::move(*tokenizer), std::move(session));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<SentenceEmbedder>(new SentenceEmbedder(std::move(impl)));
}

Result<Embedding> SentenceEmbedder::embed(std::string_view text) const {
  auto encoding = impl_->tokenizer.encode(text);
  if (!encoding) return fail(fmt::format("Tokenization failed: {}", encoding.error().message));
  const ModelInputs inputs = model_inputs(*encoding);
  const std::size_t n = inputs.input_ids.size();
  // Nothing to average: a tokenizer without special tokens given no words.
  if (n == 0) return fail("Tokenization failed: the text gives no tokens");

  std::lock_guard lock(impl_->session_mu);
  if (impl_->poisoned) return fail("Embedding session lock was poisoned");
  try {
    KESTRO_TRY(ModelOutput output, impl_->session->run(inputs));
    // The pooling below reads n * 384 floats through a raw pointer, so both the shape and the
    // number of values are checked first. For n = 128 that is 49152 values.
    const bool shaped =
        output.shape.size() == 3 && output.shape[0] == 1 && output.shape[1] == static_cast<std::int64_t>(n) &&
        output.shape[2] == static_cast<std::int64_t>(kEmbeddingDim) && output.values.size() >= n * kEmbeddingDim;
    if (!shaped) {
      std::string dims;
      for (auto d : output.shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
      return wrap("Failed to extract last_hidden_state from model output",
                  Error(fmt::format("shape [{}], expected [1, {}, {}]", dims, n, kEmbeddingDim)));
    }
    std::vector<float> pooled(kEmbeddingDim, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      // Rows lie one after another: the row of position 2 starts at value 768.
      const float* row = output.values.data() + i * kEmbeddingDim;
      for (std::size_t j = 0; j < kEmbeddingDim; ++j) pooled[j] += row[j];
    }
    for (float& v : pooled) v /= static_cast<float>(n);
    return l2_normalize(std::move(pooled));
  } catch (const std::exception& e) {
    // The lock is declared outside the try block, so it is still held while the flag is set. An
    // error that run() returns as a value does not set the flag.
    impl_->poisoned = true;
    return wrap("ONNX inference failed", Error(e.what()));
  } catch (...) {
    impl_->poisoned = true;
    return fail("ONNX inference failed");
  }
}

}  // namespace kestro::vault_engine
