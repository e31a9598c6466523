// Feeds one input to the JSON reader and to every record reader of the
// outside services' replies. Besides crashes and sanitizer reports it checks
// that what reads also writes and reads back to the same thing, and that
// every error points inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "connector_gdrive/gdrive_replies.h"
#include "core/web-search/web_search_replies.h"
#include "data_router/live_data_replies.h"

namespace {

using kestro::Result;
namespace json = kestro::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// "... at line L column C": L within the input's lines, C within line L.
void check_position(std::string_view input, const std::string& message) {
  const auto at = message.rfind(" at line ");
  check(at != std::string::npos);
  const auto col = message.find(" column ", at);
  check(col != std::string::npos);
  const std::size_t line = std::strtoull(message.c_str() + at + 9, nullptr, 10);
  const std::size_t column = std::strtoull(message.c_str() + col + 8, nullptr, 10);
  check(line >= 1);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    start = input.find('\n', start);
    check(start != std::string_view::npos);
    ++start;
  }
  std::size_t end = input.find('\n', start);
  if (end == std::string_view::npos) end = input.size();
  check(column <= end - start + 1);
}

template <class T>
void round_trip(std::string_view input, const Result<T>& first) {
  if (!first) {
    check_position(input, first.error().message);
    return;
  }
  const std::string text = json::write(*first);
  auto again = json::read<T>(text);
  check(again.has_value());
  check(json::to_value(*again) == json::to_value(*first));
  check(json::read<T>(json::write_pretty(*first)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace dr = kestro::data_router;
  namespace ws = kestro::web_search;
  namespace gd = kestro::connector_gdrive;

  auto value = json::parse(input);
  round_trip(input, value);
  if (value) check(*json::parse(value->dump_pretty()) == *value);

  round_trip(input, dr::deserialize_ip_resp(input));
  round_trip(input, dr::deserialize_geo_resp(input));
  round_trip(input, dr::deserialize_om_resp(input));
  round_trip(input, dr::deserialize_frankfurter_resp(input));
  round_trip(input, dr::deserialize_yf_chart_root(input));
  round_trip(input, ws::deserialize_brave_response(input));
  round_trip(input, ws::deserialize_searx_response(input));
  round_trip(input, ws::deserialize_web_results(input));
  round_trip(input, gd::deserialize_token_response(input));
  round_trip(input, gd::deserialize_auth_url_response(input));
  round_trip(input, gd::deserialize_status_response(input));
  round_trip(input, gd::deserialize_folder_response(input));
  round_trip(input, gd::deserialize_file_list_response(input));
  return 0;
}
