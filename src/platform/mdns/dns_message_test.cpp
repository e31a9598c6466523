/*
 * Checks the DNS reader and writer in three ways: a message encoded and decoded again, packets put
 * together byte by byte for forms such as name compression, and names beyond the limits. A
 * hand-made packet starts with header, which writes the section counts but no entries, so a test
 * then appends the entries it announced, or deliberately something that does not fit them. The
 * tests share no state beyond these helpers.
 */
#include "platform/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::platform::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve bytes long, so the first name after it lies at offset 12, on which the pointers below
// rely. The flags equal kResponseFlags. Question and answer counts are written high byte first, so
// 10000 becomes 0x27, 0x10; the other two keep just their low byte and must stay under 256.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0,
          0,
          0x84,
          0,
          static_cast<std::uint8_t>(qd >> 8),
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          0,
          static_cast<std::uint8_t>(ns),
          0,
          static_cast<std::uint8_t>(ar)};
}

void append(Bytes& b, std::initializer_list<int> more) {
  for (int v : more) b.push_back(static_cast<std::uint8_t>(v));
}

// Neither checks the length nor ends the name: the caller appends the closing zero or a pointer,
// and can write a label that is too long on purpose.
void append_label(Bytes& b, const std::string& label) {
  b.push_back(static_cast<std::uint8_t>(label.size()));
  b.insert(b.end(), label.begin(), label.end());
}

// An A record "a.local." whose class, ttl and length follow.
Bytes one_a_record(std::uint16_t rdlength, std::size_t rdata_bytes) {
  Bytes b = header(0, 1);
  append_label(b, "a");
  append_label(b, "local");
  // The leading 0 ends the name. The declared length is separate from the number of data bytes, so
  // a test can make them disagree.
  append(b, {0, 0, 1, 0, 1, 0, 0, 0, 120, rdlength >> 8, rdlength & 0xff});
  for (std::size_t i = 0; i < rdata_bytes; ++i) b.push_back(10);
  return b;
}

TEST(DnsMessage, RoundTripOfTheRecordsDiscoveryUses) {
  Message m;
  m.flags = kResponseFlags;
  m.questions.push_back({"_kestro._tcp.local.", kTypePtr, true});
  // A PTR name is shared by the hosts offering the type, so it goes without cache_flush, while the
  // records owned by one host set it.
  ResourceRecord ptr = rr("_kestro._tcp.local.", kTypePtr, 120, false);
  ptr.target = "kestro-master._kestro._tcp.local.";
  ResourceRecord srv = rr(ptr.target, kTypeSrv, 120, true);
  srv.target = "kestro-master.local.";
  srv.port = 3002;
  ResourceRecord txt = rr(ptr.target, kTypeTxt, 120, true);
  txt.txt = {"version=2.0.0", "type=master", "flag"};
  ResourceRecord a = rr("kestro-master.local.", kTypeA, 120, true);
  // The other twelve bytes stay zero, so comparing whole arrays later also checks that the reader
  // leaves them zero.
  a.address = {192, 168, 1, 20};
  ResourceRecord aaaa = rr("kestro-master.local.", kTypeAaaa, 120, true);
  aaaa.address = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  m.answers = {ptr, srv, txt};
  m.additionals = {a, aaaa};

  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->is_response());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_EQ(back->answers[0].target, ptr.target);
  EXPECT_FALSE(back->answers[0].cache_flush);
  EXPECT_EQ(back->answers[1].port, 3002);
  EXPECT_EQ(back->answers[1].target, "kestro-master.local.");
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[2].txt, txt.txt);
  ASSERT_EQ(back->additionals.size(), 2u);
  EXPECT_EQ(back->additionals[0].address, a.address);
  EXPECT_EQ(back->additionals[1].address, aaaa.address);
}

TEST(DnsMessage, CompressedNamesAndSkippedTypes) {
  // A PTR whose target points back at the owner name, then a record of a
  // type we do not keep (HINFO), then an NSEC.
  Bytes b = header(0, 3);
  const std::size_t owner = b.size();
  append_label(b, "_kestro");
  append_label(b, "_tcp");
  append_label(b, "local");
  b.push_back(0);
  // The data length of 8 is the label "node1" with its length byte, 6, plus a 2-byte pointer.
  append(b, {0, 12, 0, 1, 0, 0, 0, 120, 0, 8});
  append_label(b, "node1");
  append(b, {0xC0, static_cast<int>(owner)});
  // The reader has to use the length, 2, to step over this data; otherwise the NSEC after it would
  // be read from the wrong offset.
  append(b, {0xC0, static_cast<int>(owner), 0, 13, 0, 1, 0, 0, 0, 120, 0, 2, 0, 0});
  append(b, {0xC0, static_cast<int>(owner), 0, 47, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, static_cast<int>(owner)});
  auto m = decode_message(b);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "_kestro._tcp.local.");
  EXPECT_EQ(m->answers[0].target, "node1._kestro._tcp.local.");
  EXPECT_EQ(m->answers[1].type, kTypeNsec);
}

TEST(DnsMessage, HostilePacketsAreRefused) {
  Bytes loop = header(1, 0);
  append(loop, {0xC0, 12, 0, 1, 0, 1});  // a pointer to itself
  Bytes forward = header(1, 0);
  // Offset 20 is the last byte of this 21-byte packet and holds a zero, a valid end of name, so
  // the refusal must come from the direction of the pointer.
  append(forward, {0xC0, 20, 0, 1, 0, 1, 0, 0, 0});  // points ahead
  Bytes out_of_range = header(1, 0);
  // Without its two marker bits this pointer means offset 0x3FFF, 16383, far past the end.
  append(out_of_range, {0xFF, 0xFF, 0, 1, 0, 1});
  Bytes long_label = header(1, 0);
  append_label(long_label, std::string(64, 'x'));
  append(long_label, {0, 0, 1, 0, 1});
  Bytes long_name = header(1, 0);
  // Five labels of 60 bytes take 5 * 61 = 305 bytes: each label is legal, the name as a whole is
  // not.
  for (int i = 0; i < 5; ++i) append_label(long_name, std::string(60, 'y'));
  append(long_name, {0, 0, 1, 0, 1});
  Bytes truncated = one_a_record(4, 2);
  truncated.resize(truncated.size() - 1);
  Bytes past_end = one_a_record(40, 4);
  Bytes many = header(0, 10000);
  for (int i = 0; i < 10000; ++i) {
    append(many, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 1});
  }
  Bytes txt_overrun = header(0, 1);
  append_label(txt_overrun, "t");
  // The record holds 3 bytes, but its string claims 9 after the length byte, where 2 are left.
  append(txt_overrun, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 9, 'a', 'b'});

  const struct {
    const char* what;
    const Bytes& packet;
  } cases[] = {
      {"compression loop", loop},
      {"pointer forward", forward},
      {"pointer out of range", out_of_range},
      {"label over 63 bytes", long_label},
      {"name over 255 bytes", long_name},
      {"truncated record", truncated},
      {"record length past the end", past_end},
      {"10,000 answers", many},
      {"TXT string past its record", txt_overrun},
      {"empty packet", Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_message(c.packet)) << c.what;
}

TEST(DnsMessage, WriterRefusesNamesOverTheLimits) {
  Message m;
  m.questions.push_back({std::string(64, 'a') + ".local.", kTypePtr, false});
  EXPECT_FALSE(encode_message(m));
  m.questions[0].name.clear();
  for (int i = 0; i < 5; ++i) m.questions[0].name += std::string(60, 'b') + ".";
  EXPECT_FALSE(encode_message(m));
  EXPECT_TRUE(same_name("Kestro-Master.LOCAL.", "kestro-master.local."));
}

}  // namespace
}  // namespace kestro::platform::mdns
