// The front end compiled into the program: every file of the front end's
// build output, stored as one brotli stream per distinct content, with the
// SHA-256 script hashes that the pages' content-security policy lists.
//
// The data is generated at build time (asset_gen) as constant arrays; an
// AssetTable reads it. Files are decompressed on every lookup and nothing is
// cached. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kestro::app_config {

struct AssetStream {
  const unsigned char* data;
  std::size_t size;
};

// A file of the build output: its key ("/index.html", "/_next/x.js") and the
// stream that holds its bytes. Files with identical bytes share a stream.
struct AssetEntry {
  std::string_view key;
  std::uint32_t stream;
};

// The hash sources of one page's inline scripts, in document order.
struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// What the generator writes. `entries` and `pages` are sorted by key.
struct AssetData {
  std::span<const AssetEntry> entries;
  std::span<const AssetStream> streams;
  // One "'sha256-…'" source per script file (every key ending ".js").
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> pages;
};

// The front end this program was built with (one generated definition per
// executable).
const AssetData& compiled_front_end();

class AssetTable {
 public:
  explicit AssetTable(const AssetData& data) : data_(&data) {}

  // The decompressed bytes of `key`; nothing when the key is absent or its
  // stream does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Every script file's hash, then the page's own inline-script hashes when
  // `key` is a page.
  std::vector<std::string_view> script_hashes(std::string_view key) const;
  // Every entry that decompresses, with its bytes, in key order.
  std::vector<std::pair<std::string_view, std::string>> entries() const;

  const AssetData& data() const { return *data_; }

 private:
  const AssetData* data_;
};

// Decompresses one brotli stream; nothing when it is not a complete, valid
// stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

// What the window receives for a request of its local origin.
struct ServedFile {
  std::string key;
  std::string body;
  std::string content_type;
  // The Content-Security-Policy header: pages only.
  std::optional<std::string> policy;
};

// The key a request path names: one trailing "/" removed, percent-decoded
// (invalid UTF-8 becomes U+FFFD), the empty path read as "index.html", and
// the components joined after a leading "/".
std::string request_key(std::string_view path);

// Serves a request path: the key, then the key with ".html", then with
// "/index.html", then "/index.html" itself; the first that yields bytes
// wins. Fails only when not even the index page does.
Result<ServedFile> serve_front_end(const AssetTable& table, std::string_view configured_policy,
                                   std::string_view request_path);

// A page's policy: the configured text as it stands, then a script-src of
// 'self' and the given hash sources in order.
std::string page_policy(std::string_view configured_policy, std::span<const std::string_view> hashes);

// The content type the window sends for a key, from its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace kestro::app_config
