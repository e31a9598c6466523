/*
 * Checks that addresses parsed from text come back in one standard spelling, and that a resolved
 * service gives its address texts and TXT values. A table runs each input through IpAddress::parse
 * and to_string; the lookups work on a hand-built ResolvedService, with no network.
 */
#include "p2p/discovered_service.h"

#include <gtest/gtest.h>

namespace kestro::p2p {
namespace {

TEST(IpAddressText, StandardForms) {
  const struct {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"fe80::1", "fe80::1"},
      {"FE80:0000:0000:0000:0000:0000:0000:0001", "fe80::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // equal runs: the first
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8::", "2001:db8::"},
      {"::ffff:192.0.2.128", "::ffff:192.0.2.128"},
      {"::192.0.2.128", "::c000:280"},  // only mapped addresses are mixed
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    const auto a = IpAddress::parse(c.in);
    // Ends the test on a failed parse, since the next line dereferences the optional.
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.text) << c.in;
  }
  for (std::string_view bad : {"", "10.0.0", "fe80::1%eth0", "host.local", "1.2.3.4.5"}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
}

TEST(ServiceRecord, AddressTextsAndTxtLookup) {
  ResolvedService service;
  service.addresses = {*IpAddress::parse("192.168.1.20"), *IpAddress::parse("fe80::1")};
  service.txt = {{"type", "master"}, {"version", ""}};
  EXPECT_EQ(collect_ip_address_strings(service.addresses), (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
  EXPECT_TRUE(collect_ip_address_strings({}).empty());
  EXPECT_EQ(service.txt_property("type"), "master");
  EXPECT_EQ(service.txt_property("version"), "");
  // An absent key gives nullopt, while "version" above is present with an empty value, so the two
  // can be told apart.
  EXPECT_EQ(service.txt_property("tag"), std::nullopt);
}

}  // namespace
}  // namespace kestro::p2p
