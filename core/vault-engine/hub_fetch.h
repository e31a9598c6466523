// The one HTTP GET of a model download, the whole body held in memory.
#pragma once

#include <string>

#include "base/result.h"

namespace kestro::vault_engine {

// Errors: "GET request failed: {url}" (no answer), "Download failed for
// {url}: HTTP {code} {reason}" (a status outside 200..299), "Failed to read
// response bytes" (the body broke off).
Result<std::string> fetch_body(const std::string& url);

}  // namespace kestro::vault_engine
