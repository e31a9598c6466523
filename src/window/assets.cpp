/*
 * Answers a request path with a file from the compiled-in arrays. serve_front_end drives the work:
 * request_key cleans the path, then candidate keys go one after another through AssetTable::get,
 * which finds the entry by binary search and inflates its stream. An absent key and an undecodable
 * stream both come back as an empty optional, so either one moves the search on to the next
 * candidate. Bodies are fresh strings, while the keys and hashes handed out by AssetTable are
 * views into the AssetData arrays.
 */
#include "window/assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "base/hex.h"

namespace kestro::app_config {
namespace {

constexpr std::string_view kIndexKey = "/index.html";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// lower_bound stops at the first item whose key is not less than the wanted one, so the equality
// test tells a hit from the mere insertion point. The result points into `items`; on unsorted
// items a key that is present could be missed.
template <class T>
const T* find_sorted(std::span<const T> items, std::string_view key) {
  auto it =
      std::lower_bound(items.begin(), items.end(), key, [](const T& item, std::string_view k) { return item.key < k; });
  return it != items.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  // These two live outside the loop because the decoder advances them, and the next call has to
  // resume where the last one stopped. The output chunk starts afresh each round: 20,000 decoded
  // bytes take one full chunk and 3,616 bytes of a second.
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, since the call that finishes the stream can deliver
    // bytes too.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not the stream we stored.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends inside the stream
  }
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find_sorted(data_->entries, key);
  // An entry whose stream index lies outside the table is reported just like an absent key.
  if (entry == nullptr || entry->stream >= data_->streams.size()) return std::nullopt;
  const AssetStream& s = data_->streams[entry->stream];
  return brotli_decompress({s.data, s.size});
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view key) const {
  std::vector<std::string_view> out(data_->script_hashes.begin(), data_->script_hashes.end());
  if (const PageScriptHashes* page = find_sorted(data_->pages, key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string>> AssetTable::entries() const {
  std::vector<std::pair<std::string_view, std::string>> out;
  out.reserve(data_->entries.size());
  for (const AssetEntry& e : data_->entries) {
    if (auto bytes = get(e.key)) out.emplace_back(e.key, std::move(*bytes));
  }
  return out;
}

std::string request_key(std::string_view path) {
  // Cut before decoding, so only a literal slash counts here. The split below runs on the decoded
  // text, where "%2F" separates components like any other slash.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path, PercentDecoded::kValidUtf8);
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";
  std::string key;
  // "//docs/./guide.html" loses its first slash and splits into "", "docs", "." and "guide.html",
  // which gives "/docs/guide.html". A ".." gets no special treatment and becomes part of the key.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty and "." components name nothing.
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // push_back, not assignment: GCC 12 at -O2 misreads the assignment as an
  // overlapping copy (-Wrestrict).
  if (key.empty()) key.push_back('/');
  return key;
}

std::string page_policy(std::string_view configured_policy, std::span<const std::string_view> hashes) {
  std::string out(configured_policy);
  // "a" becomes "a; script-src 'self'", "a;" gains only the space, and an empty policy starts
  // directly with script-src.
  if (!out.empty() && out.back() != ';') out.push_back(';');
  if (!out.empty()) out.push_back(' ');
  out.append("script-src 'self'");
  for (std::string_view h : hashes) {
    out.push_back(' ');
    out.append(h);
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  };
  // The match is case-sensitive. No listed extension is a suffix of another, so the order of the
  // table does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return type;
  }
  return "application/octet-stream";
}

Result<ServedFile> serve_front_end(const AssetTable& table, std::string_view configured_policy,
                                   std::string_view request_path) {
  const std::string key = request_key(request_path);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kIndexKey)};
  for (const std::string& candidate : candidates) {
    auto bytes = table.get(candidate);
    if (!bytes) continue;
    ServedFile file;
    file.key = candidate;
    file.body = std::move(*bytes);
    file.content_type = std::string(content_type_for(candidate));
    // Type and policy follow the candidate that was found, not the request: an unknown path
    // answered with the index page carries the index page's own script hashes.
    if (ends_with(candidate, ".html")) {
      file.policy = page_policy(configured_policy, table.script_hashes(candidate));
    }
    return file;
  }
  return fail("the front end has no index page");
}

}  // namespace kestro::app_config
