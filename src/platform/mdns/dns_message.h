// The DNS message form that multicast DNS speaks (header, questions and the
// three record sections), read and written. Only the record types service
// discovery needs are kept (PTR, SRV, TXT, A, AAAA, NSEC); the others are
// skipped. The reader treats every packet as hostile: it follows a name
// pointer only backwards and at most kMaxPointerJumps times, and refuses a
// label over 63 bytes, a name over 255, a record past the end of the packet
// and a packet of more than kMaxRecords records. Plain functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro::platform::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;

inline constexpr std::size_t kMaxPointerJumps = 16;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;
inline constexpr std::size_t kMaxRecords = 256;
// The largest packet read or written (an Ethernet frame's payload is less).
inline constexpr std::size_t kMaxPacket = 9000;

struct Question {
  std::string name;  // dotted, with the final dot
  std::uint16_t type = 0;
  bool unicast_response = false;  // the top bit of the class
};

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // By type: PTR target, SRV target, NSEC next name.
  std::string target;
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                      // TXT strings, raw bytes
  std::array<std::uint8_t, 16> address{};            // A (first four) or AAAA
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// A record of a name and type, its data left to fill.
inline ResourceRecord rr(std::string name, std::uint16_t type, std::uint32_t ttl, bool cache_flush) {
  ResourceRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = cache_flush;
  return r;
}

// A response with the authoritative-answer bit, as a responder sends it.
inline constexpr std::uint16_t kResponseFlags = 0x8400;

Result<Message> decode_message(std::span<const std::uint8_t> packet);
// Names are written without compression. Fails on a label or name over the
// limits, or a packet over kMaxPacket.
Result<std::vector<std::uint8_t>> encode_message(const Message& message);

// ASCII lower case: DNS names compare without regard to case.
std::string lower_name(std::string_view name);
bool same_name(std::string_view a, std::string_view b);

}  // namespace kestro::platform::mdns
