/*
 * Converts network addresses between bytes and text and builds the base URL of a discovered
 * service. Parsing yields an address that holds its family and sixteen bytes; the text form is
 * chosen by family, and the URL form adds brackets for IPv6. A service's URL takes the first
 * address in the record, or the fallback host when there is none.
 */
#include "p2p/discovered_service.h"

#include <arpa/inet.h>

#include <fmt/core.h>

namespace kestro::p2p {
namespace {

std::string dotted(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> groups{};
  // Bytes are in network order: 0x20 and 0x01 make the group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // ::ffff:a.b.c.d
  bool mapped = groups[5] == 0xffff;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) return "::ffff:" + dotted(b.data() + 12);

  // The longest run of two or more zero groups (the first of equal runs).
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0"; start 8 is never reached by the loop below, so nothing
  // is shortened.
  if (best_len < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // No colon is added right after "::". Groups 2001, db8, five zeros and 1 give "2001:db8", then
    // "::", then "1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
    ++i;
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  std::array<std::uint8_t, 16> bytes{};
  // The other twelve bytes stay zero, so equal IPv4 addresses compare equal.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = octets[i];
  return IpAddress(false, bytes);
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) { return IpAddress(true, octets); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 4> four{};
  if (inet_pton(AF_INET, s.c_str(), four.data()) == 1) return v4(four);
  std::array<std::uint8_t, 16> sixteen{};
  if (inet_pton(AF_INET6, s.c_str(), sixteen.data()) == 1) return v6(sixteen);
  return std::nullopt;
}

std::string IpAddress::to_string() const { return v6_ ? ipv6_text(bytes_) : dotted(bytes_.data()); }

std::string IpAddress::url_host() const { return v6_ ? "[" + to_string() + "]" : to_string(); }

std::optional<std::string_view> ResolvedService::txt_property(std::string_view key) const {
  const auto it = txt.find(key);
  if (it == txt.end()) return std::nullopt;
  // The view points into the map's own string and is valid only while that entry lives unchanged.
  return std::string_view(it->second);
}

std::string service_base_url(const ResolvedService& service) {
  const std::string host =
      service.addresses.empty() ? std::string(kFallbackHost) : service.addresses.front().url_host();
  return fmt::format("http://{}:{}", host, service.port);
}

std::vector<std::string> collect_ip_address_strings(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const IpAddress& a : addresses) out.push_back(a.to_string());
  return out;
}

}  // namespace kestro::p2p
