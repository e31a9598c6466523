// Services found on the local network by multicast-DNS browsing, as the
// discovery loop keeps them: their addresses, their TXT properties and the
// base URL a service is reached at. Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestro::p2p {

// The sync service type every workstation and master record is browsed under.
inline constexpr std::string_view kSyncServiceType = "_kestro._tcp.local.";
// The host of a base URL when the record carries no address.
inline constexpr std::string_view kFallbackHost = "127.0.0.1";

// An IPv4 or IPv6 address.
class IpAddress {
 public:
  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // Dotted decimal or IPv6 text (no zone); nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v6() const { return v6_; }
  // The standard text form: dotted decimal, or IPv6 as RFC 5952 writes it
  // (lower case, the longest run of two or more zero groups as "::",
  // an IPv4-mapped address as ::ffff:a.b.c.d).
  std::string to_string() const;
  // The form a URL's host takes: IPv6 in square brackets.
  std::string url_host() const;
  // The address bytes: IPv4 in the first four.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress(bool v6, const std::array<std::uint8_t, 16>& bytes) : v6_(v6), bytes_(bytes) {}

  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
};

// One resolved service record as the responder delivers it.
struct ResolvedService {
  std::string service_type;
  std::string fullname;  // instance name, ".", service type
  std::string hostname;
  // Without duplicates and in no defined order.
  std::vector<IpAddress> addresses;
  std::uint16_t port = 0;
  // A key without a value, or with one that is not UTF-8, holds "".
  std::map<std::string, std::string, std::less<>> txt;

  // The property's text, or nullopt when the key is missing.
  std::optional<std::string_view> txt_property(std::string_view key) const;
};

// The discovered services by full name.
using ServiceMap = std::unordered_map<std::string, ResolvedService>;

// "http://" + host + ":" + port, the host being the first address the record
// yields (IPv6 in brackets), or 127.0.0.1 when it has none.
std::string service_base_url(const ResolvedService& service);

// Every address in its standard text form, in the order the record holds them.
std::vector<std::string> collect_ip_address_strings(const std::vector<IpAddress>& addresses);

}  // namespace kestro::p2p
