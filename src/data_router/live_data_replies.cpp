/*
 * Parses the JSON body of a live-data reply into its record through json::read; which members are
 * required or may be absent is set by the json_fields functions beside the records.
 */
#include "data_router/live_data_replies.h"

namespace kestro::data_router {

Result<IpResp> deserialize_ip_resp(std::string_view body) { return json::read<IpResp>(body); }

Result<GeoResp> deserialize_geo_resp(std::string_view body) { return json::read<GeoResp>(body); }

Result<OmResp> deserialize_om_resp(std::string_view body) { return json::read<OmResp>(body); }

Result<FrankfurterResp> deserialize_frankfurter_resp(std::string_view body) {
  return json::read<FrankfurterResp>(body);
}

Result<YfChart> deserialize_yf_chart_root(std::string_view body) { return json::read<YfChart>(body); }

}  // namespace kestro::data_router
