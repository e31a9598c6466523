/*
 * Binds each reply type to `json::read` out of line; the `json_fields` beside each record decide
 * which members are required and what is refused.
 */
#include "core/web-search/web_search_replies.h"

namespace kestro::web_search {

Result<BraveResponse> deserialize_brave_response(std::string_view body) { return json::read<BraveResponse>(body); }

Result<SearxResponse> deserialize_searx_response(std::string_view body) { return json::read<SearxResponse>(body); }

Result<std::vector<R>> deserialize_web_results(std::string_view text) { return json::read<std::vector<R>>(text); }

}  // namespace kestro::web_search
