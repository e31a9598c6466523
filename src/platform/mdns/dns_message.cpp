/*
 * Turns multicast DNS packets into Message values and back. decode_message moves a Reader through
 * the header counts, the questions and the three record sections; encode_message writes the same
 * order with a Writer. Both refuse packets above kMaxPacket and stop at the first failure, so no
 * partial result is returned. Compressed names are understood when reading, but names are written
 * in full. Name comparison ignores the case of ASCII letters.
 */
#include "platform/mdns/dns_message.h"

#include <fmt/core.h>

namespace kestro::platform::mdns {
namespace {

// Borrows the packet, which must outlive the reader. A failed read ends the decoding, so the
// position is not restored.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  // Subtracting instead of adding n to pos_ avoids overflow, and the first test keeps the
  // subtraction from wrapping.
  bool has(std::size_t n) const { return pos_ <= p_.size() && p_.size() - pos_ >= n; }

  Result<std::uint16_t> u16() {
    if (!has(2)) return fail("mDNS packet truncated");
    // Network byte order, high byte first: 0x14 0xE9 gives 5353.
    const std::uint16_t v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    KESTRO_TRY(const std::uint16_t hi, u16());
    KESTRO_TRY(const std::uint16_t lo, u16());
    return (std::uint32_t{hi} << 16) | lo;
  }

  // A name at the current position; the position moves past its first
  // run of labels (a pointer ends that run). Pointers go only backwards,
  // so following them always ends, and their number is capped too.
  Result<std::string> name() {
    KESTRO_TRY(std::string out, name_at(pos_, &pos_));
    return out;
  }

  // Gives each label a trailing dot ("a.local.") and the root name as ".". Unless null, `end`
  // receives the offset just after the name where it began, not where a pointer led.
  Result<std::string> name_at(std::size_t at, std::size_t* end) const {
    std::string out;
    std::size_t wire_length = 1;  // the final zero octet
    std::size_t jumps = 0;
    std::size_t limit = at;  // a pointer must go below the start of its run
    bool jumped = false;
    while (true) {
      if (at >= p_.size()) return fail("mDNS name truncated");
      const std::uint8_t len = p_[at];
      // Two set top bits mark a pointer with a 14-bit offset: C0 0C means offset 12.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return fail("mDNS name truncated");
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        // Each jump lowers the limit: a name that starts at 40 may point to 12, and from there a
        // pointer must go below 12. A loop is therefore impossible.
        if (target >= limit) return fail("mDNS name pointer does not point backwards");
        if (++jumps > kMaxPointerJumps) return fail("mDNS name has too many pointers");
        // The first pointer alone sets the end, since the bytes after it continue the packet.
        if (!jumped && end) *end = at + 2;
        jumped = true;
        at = target;
        limit = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail("mDNS name has an unknown label type");
      if (len == 0) {
        if (!jumped && end) *end = at + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if (len > kMaxLabel) return fail("mDNS label longer than 63 bytes");
      if (at + 1 + len > p_.size()) return fail("mDNS name truncated");
      // Counts across jumps, so the limit holds for the expanded name: "a.local." takes 1 + 2 + 6
      // = 9 bytes.
      wire_length += 1 + len;
      if (wire_length > kMaxName) return fail("mDNS name longer than 255 bytes");
      out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      out += '.';
      at += 1 + len;
    }
  }

  std::span<const std::uint8_t> bytes() const { return p_; }
  void skip_to(std::size_t pos) { pos_ = pos; }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// One record; `keep` false for a type that is skipped.
Result<ResourceRecord> read_record(Reader& r, bool& keep) {
  ResourceRecord rr;
  KESTRO_TRY(rr.name, r.name());
  KESTRO_TRY(rr.type, r.u16());
  KESTRO_TRY(const std::uint16_t cls, r.u16());
  // In mDNS the top bit of a record's class is the cache-flush flag; the other bits are not
  // checked.
  rr.cache_flush = (cls & 0x8000) != 0;
  KESTRO_TRY(rr.ttl, r.u32());
  KESTRO_TRY(const std::uint16_t rdlength, r.u16());
  // From here on, offsets between start and end are known to lie in the packet, which the direct
  // indexing below relies on.
  if (!r.has(rdlength)) return fail("mDNS record runs past the end of the packet");
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  const auto bytes = r.bytes();
  keep = true;
  switch (rr.type) {
    case kTypeA:
      if (rdlength != 4) return fail("mDNS A record of the wrong length");
      // An IPv4 address fills the first four bytes of the field that an IPv6 address fills whole.
      std::copy(bytes.begin() + start, bytes.begin() + end, rr.address.begin());
      break;
    case kTypeAaaa:
      if (rdlength != 16) return fail("mDNS AAAA record of the wrong length");
      std::copy(bytes.begin() + start, bytes.begin() + end, rr.address.begin());
      break;
    case kTypePtr:
    case kTypeNsec: {
      std::size_t name_end = 0;
      // The name is read against the whole packet, because a pointer may lead outside this record.
      // name_end covers just the bytes inside it; for NSEC, the data after the name is not read.
      KESTRO_TRY(rr.target, r.name_at(start, &name_end));
      if (name_end > end) return fail("mDNS record runs past its length");
      break;
    }
    case kTypeSrv: {
      // Three 16-bit fields and at least the one-byte root name make 7.
      if (rdlength < 7) return fail("mDNS SRV record too short");
      rr.priority = static_cast<std::uint16_t>((bytes[start] << 8) | bytes[start + 1]);
      rr.weight = static_cast<std::uint16_t>((bytes[start + 2] << 8) | bytes[start + 3]);
      rr.port = static_cast<std::uint16_t>((bytes[start + 4] << 8) | bytes[start + 5]);
      std::size_t name_end = 0;
      KESTRO_TRY(rr.target, r.name_at(start + 6, &name_end));
      if (name_end > end) return fail("mDNS record runs past its length");
      break;
    }
    case kTypeTxt:
      for (std::size_t at = start; at < end;) {
        const std::size_t len = bytes[at];
        if (at + 1 + len > end) return fail("mDNS TXT string runs past its record");
        // Empty strings are dropped, so a record of one zero byte gives an empty list, which
        // write_record turns back into that byte.
        if (len > 0) rr.txt.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + 1), len);
        at += 1 + len;
      }
      break;
    default:
      keep = false;
  }
  // Moves to the declared end however much was read, so skipped types and unread data do not shift
  // the next record.
  r.skip_to(end);
  return rr;
}

// Skipped records count towards `count` but are not stored.
Status read_section(Reader& r, std::uint16_t count, std::vector<ResourceRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    bool keep = false;
    KESTRO_TRY(ResourceRecord rr, read_record(r, keep));
    if (keep) out.push_back(std::move(rr));
  }
  return ok();
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // The final dot is optional: "a.local" and "a.local." give the same bytes. On failure the labels
  // already written stay in the buffer, so the caller must give up the message.
  Status name(std::string_view n) {
    std::size_t total = 1;
    while (!n.empty() && n != ".") {
      const std::size_t dot = n.find('.');
      const std::string_view label = n.substr(0, dot);
      if (label.empty()) return fail(fmt::format("mDNS name has an empty label"));
      if (label.size() > kMaxLabel) return fail("mDNS label longer than 63 bytes");
      total += 1 + label.size();
      if (total > kMaxName) return fail("mDNS name longer than 255 bytes");
      u8(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
      n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
    }
    u8(0);
    return ok();
  }
  std::size_t size() const { return out_.size(); }
  // Overwrites two bytes that must already have been written.
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

Status write_record(Writer& w, const ResourceRecord& rr) {
  KESTRO_TRY_STATUS(w.name(rr.name));
  w.u16(rr.type);
  // Class 1 (Internet), with the cache-flush flag in the top bit.
  w.u16(static_cast<std::uint16_t>(rr.cache_flush ? 0x8001 : 0x0001));
  w.u32(rr.ttl);
  // The data length is known only after the data is written, so its place is remembered and filled
  // in at the end.
  const std::size_t length_at = w.size();
  w.u16(0);
  switch (rr.type) {
    case kTypeA:
      for (std::size_t i = 0; i < 4; ++i) w.u8(rr.address[i]);
      break;
    case kTypeAaaa:
      for (auto b : rr.address) w.u8(b);
      break;
    case kTypePtr:
      KESTRO_TRY_STATUS(w.name(rr.target));
      break;
    case kTypeSrv:
      w.u16(rr.priority);
      w.u16(rr.weight);
      w.u16(rr.port);
      KESTRO_TRY_STATUS(w.name(rr.target));
      break;
    case kTypeTxt:
      if (rr.txt.empty()) w.u8(0);  // an empty TXT record holds one empty string
      for (const auto& s : rr.txt) {
        if (s.size() > 255) return fail("mDNS TXT string longer than 255 bytes");
        w.u8(static_cast<std::uint8_t>(s.size()));
        for (char c : s) w.u8(static_cast<std::uint8_t>(c));
      }
      break;
    default:
      // NSEC records can be read but end up here when written.
      return fail(fmt::format("mDNS record type {} is not written", rr.type));
  }
  // The 2 leaves out the length field itself: with length_at 30 and size 36, the length is 4.
  w.patch_u16(length_at, static_cast<std::uint16_t>(w.size() - length_at - 2));
  return ok();
}

}  // namespace

Result<Message> decode_message(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return fail("mDNS packet too large");
  Reader r(packet);
  Message m;
  KESTRO_TRY(m.id, r.u16());
  KESTRO_TRY(m.flags, r.u16());
  KESTRO_TRY(const std::uint16_t qd, r.u16());
  KESTRO_TRY(const std::uint16_t an, r.u16());
  KESTRO_TRY(const std::uint16_t ns, r.u16());
  KESTRO_TRY(const std::uint16_t ar, r.u16());
  // Added as size_t, so four large 16-bit counts cannot wrap round to a small sum.
  if (std::size_t{qd} + an + ns + ar > kMaxRecords) return fail("mDNS packet has too many records");
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    KESTRO_TRY(q.name, r.name());
    KESTRO_TRY(q.type, r.u16());
    KESTRO_TRY(const std::uint16_t cls, r.u16());
    // In a question, the top bit of the class asks for a unicast reply.
    q.unicast_response = (cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  KESTRO_TRY_STATUS(read_section(r, an, m.answers));
  KESTRO_TRY_STATUS(read_section(r, ns, m.authorities));
  KESTRO_TRY_STATUS(read_section(r, ar, m.additionals));
  return m;
}

Result<std::vector<std::uint8_t>> encode_message(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    KESTRO_TRY_STATUS(w.name(q.name));
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.unicast_response ? 0x8001 : 0x0001));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) KESTRO_TRY_STATUS(write_record(w, rr));
  }
  if (w.size() > kMaxPacket) return fail("mDNS packet too large");
  return w.take();
}

// Changes A to Z alone and leaves other bytes, such as UTF-8 sequences, as they are.
std::string lower_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so unequal sizes settle it without copies. A final dot counts:
  // "a.local" and "a.local." differ.
  return a.size() == b.size() && lower_name(a) == lower_name(b);
}

}  // namespace kestro::platform::mdns
