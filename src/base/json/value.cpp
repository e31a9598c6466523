// The JSON value type, the writer, number formatting and hexadecimal text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/json/record.h"
#include "base/utf8.h"

namespace kestro::json {

// ---------------------------------------------------------------------------
// Numbers.

Number Number::from_u64(std::uint64_t v) {
  Number n;
  n.kind_ = Kind::kUnsigned;
  n.u_ = v;
  return n;
}

// A value of zero or more is stored as kUnsigned, so from_i64(5) and from_u64(5) give the same
// kind, and kSigned made here holds negative numbers only. as_u64 relies on this: it looks at the
// kind alone.
Number Number::from_i64(std::int64_t v) {
  if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
  Number n;
  n.kind_ = Kind::kSigned;
  n.i_ = v;
  return n;
}

// Infinity and NaN have no JSON form, so they give nullopt and never become a kFloat here.
std::optional<Number> Number::from_f64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  Number n;
  n.kind_ = Kind::kFloat;
  n.f_ = v;
  return n;
}

// Goes by the stored kind, not by the numeric value: a kFloat holding 2.0 still gives nullopt.
std::optional<std::uint64_t> Number::as_u64() const {
  if (kind_ == Kind::kUnsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (kind_ == Kind::kSigned) return i_;
  // The bound is tested before the cast, so 9223372036854775808, one past INT64_MAX, gives nullopt
  // instead of turning negative.
  if (kind_ == Kind::kUnsigned && u_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded to the nearest double.
double Number::as_f64() const {
  switch (kind_) {
    case Kind::kUnsigned:
      return static_cast<double>(u_);
    case Kind::kSigned:
      return static_cast<double>(i_);
    case Kind::kFloat:
      break;
  }
  return f_;
}

namespace {

// Shortest round-trip digits laid out as the writer wants them: plain
// decimals with a fraction part for moderate magnitudes, an exponent beyond
// `max_int_digits` integer digits or below `min_exp` leading zeros.
template <class F>
std::string format_float(F v, int max_int_digits, int min_exp) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // With no precision given, to_chars yields the fewest digits that read back as the same F, so
  // 21.2 becomes "2.12e+01". Instantiating for float matters: widening to double first would bring
  // out extra digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  // The view into buf is not null-terminated, hence the std::string copy before atoi, which also
  // takes the leading plus sign.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Zero is settled here because it has no leading digit to place by exponent. The sign is already
  // in `out`, so negative zero gives "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  // kk is the number of digits before the decimal point, and k the number of zeros missing after
  // the digits. For 21.2 the digits are "212", so length is 3, kk is 2 and k is -1.
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    // A whole number: 1500 has digits "15", kk 4 and k 2, which gives "15", "00" and ".0".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits: with kk 2, "212" splits into "21" and "2".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    // Below 0.1, -kk zeros follow the point: 0.00012 has digits "12" and kk -3, giving "0.",
    // "000", "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1. A single digit gets no point:
    // 1e300, but 1.5e-7.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Doubles stay plain up to 16 integer digits, so 1e15 is written out with ".0" and 1e16 as "1e16";
// at the small end 0.00001 is plain and the next power down is "1e-6".
std::string format_f64(double v) { return format_float(v, 16, -5); }
// Floats switch at other points: 1e12 is still plain and 1e13 is not, while 0.000001 is plain and
// the next power down is "1e-7".
std::string format_f32(float v) { return format_float(v, 13, -6); }

// ---------------------------------------------------------------------------
// Values.

Value::Value(double v) {
  // A non-finite v leaves data_ as default-constructed.
  if (auto n = Number::from_f64(v)) data_ = *n;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = if_bool()) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const Number* n = if_number()) return n->as_i64();
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const Number* n = if_number()) return n->as_u64();
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const Number* n = if_number()) return n->as_f64();
  return std::nullopt;
}

std::optional<std::string_view> Value::as_str() const {
  if (const std::string* s = if_string()) return std::string_view(*s);
  return std::nullopt;
}

// Null pointer both for a value that is not an object and for an absent key. A member that is
// present but null gives a real pointer, a difference operator[] hides.
const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

namespace {
const Value& shared_null() {
  // A static, so the references handed out by operator[] and element stay valid and lookups can be
  // chained through absent members.
  static const Value kNull;
  return kNull;
}
}  // namespace

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : shared_null();
}

const Value& Value::element(std::size_t index) const {
  const Array* a = if_array();
  return a && index < a->size() ? (*a)[index] : shared_null();
}

// A null value turns into an empty object first, so nested members can be built by assignment. On
// any other kind that is not an object, std::get throws. An absent key is added with a default
// Value.
Value& Value::member(std::string_view key) {
  if (is_null()) data_ = Object();
  return std::get<Object>(data_)[key];
}

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<std::pair<std::string, Value>> members) {
  // A key listed twice keeps the later value, and the members end up in byte order whatever order
  // they are listed in.
  for (const auto& [key, value] : members) insert_or_assign(key, value);
}

Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }

Object::iterator Object::find(std::string_view key) {
  // A linear scan, because members may stand in text order; a binary search would miss keys there.
  return std::find_if(members_.begin(), members_.end(), [key](const Member& m) { return m.first == key; });
}

Object::const_iterator Object::find(std::string_view key) const {
  return std::find_if(members_.begin(), members_.end(), [key](const Member& m) { return m.first == key; });
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no such member");
  return it->second;
}

// Before the first member whose key sorts after `key`: in an object built
// member by member that keeps the keys in byte order.
Object::iterator Object::sorted_position(std::string_view key) {
  // Yields end() when no key is greater. In an object kept in text order the result is merely the
  // first greater key: adding "aa" to "b", "a" puts it in front of "b".
  return std::find_if(members_.begin(), members_.end(), [key](const Member& m) { return key < m.first; });
}

Value& Object::operator[](std::string_view key) {
  auto it = find(key);
  // Inserting shifts the members behind it, so references and iterators obtained earlier must not
  // be used afterwards.
  if (it == end()) it = members_.insert(sorted_position(key), Member{std::string(key), Value()});
  return it->second;
}

std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  auto it = find(key);
  // An existing member wins: its value stays and the one passed in is dropped.
  if (it != end()) return {it, false};
  // The position is found in its own statement because the next one moves from `key`; within a
  // single call the order of the two would not be fixed.
  auto pos = sorted_position(key);
  return {members_.insert(pos, Member{std::move(key), std::move(value)}), true};
}

std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Value value) {
  return emplace(std::move(key), std::move(value));
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  auto it = find(key);
  if (it != end()) {
    // Only the value changes; the member keeps its place.
    it->second = std::move(value);
    return {it, false};
  }
  auto pos = sorted_position(key);
  return {members_.insert(pos, Member{std::move(key), std::move(value)}), true};
}

// Adds at the end without regard to byte order, which is how text order can be built up. A
// repeated key takes the new value but stays where it first stood.
void Object::append(std::string key, Value value) {
  auto it = find(key);
  if (it != end()) {
    it->second = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
}

std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  members_.erase(it);
  return 1;
}

void Object::clear() { members_.clear(); }

// Member order does not count. Keys are unique within an object, so with equal sizes it is enough
// to look up each member of `a` in `b`.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a.members_) {
    auto it = b.find(m.first);
    if (it == b.end() || !(it->second == m.second)) return false;
  }
  return true;
}

// Resolves repeated keys by sorting indexes, which avoids a scan of the object for each member.
// For b:1, a:2, b:3 the result is b:3, a:2 in text order, or a:2, b:3 in byte order.
Object Object::from_text_members(std::vector<Member> members, bool keep_text_order) {
  Object out;
  const std::size_t n = members.size();
  if (n <= 1) {
    out.members_ = std::move(members);
    return out;
  }
  // Members grouped by key, text order kept within each group.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // The sort must be stable: the loop below takes the first and last index of each group as the
  // earliest and latest member in the text. In the example `order` becomes 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  // The last of each group holds the value that stands; `keep[i]` marks the
  // member that carries it (the group's first in text order, or its only one).
  std::vector<bool> keep(n, false);
  for (std::size_t g = 0; g < n;) {
    std::size_t end = g + 1;
    while (end < n && members[order[end]].first == members[order[g]].first) ++end;
    const std::size_t first = order[g];
    const std::size_t last = order[end - 1];
    // The test avoids moving a value onto itself when the key occurs once. Only the value moves,
    // and the member it leaves is not marked in `keep`.
    if (last != first) members[first].second = std::move(members[last].second);
    keep[first] = true;
    g = end;
  }
  out.members_.reserve(n);
  if (keep_text_order) {
    for (std::size_t i = 0; i < n; ++i) {
      if (keep[i]) out.members_.push_back(std::move(members[i]));
    }
  } else {
    // `order` runs through the keys in byte order, so passing over it leaves the members sorted.
    for (std::size_t i : order) {
      if (keep[i]) out.members_.push_back(std::move(members[i]));
    }
  }
  return out;
}

Status Codec<Object>::read(Reader& r, Object& out) {
  std::vector<Member> members;
  KESTRO_TRY_STATUS(r.open_object());
  for (;;) {
    KESTRO_TRY(auto key, r.next_key());
    if (!key) break;
    // The key is copied at once, since the view from next_key lasts only until the next call on
    // the reader.
    members.push_back(Member{std::string(*key), Value()});
    KESTRO_TRY_STATUS(Codec<Value>::read(r, members.back().second));
  }
  KESTRO_TRY_STATUS(r.close_object());
  // `out` is assigned only after the closing brace has been read, so a failed read leaves it
  // untouched.
  out = Object::from_text_members(std::move(members), r.keep_member_order());
  return ok();
}

Result<Value> parse_keeping_order(std::string_view text) {
  Reader r(text);
  // Must be set before reading starts, because Codec<Object>::read asks the reader for it as each
  // object ends.
  r.set_keep_member_order(true);
  Value out;
  KESTRO_TRY_STATUS(Codec<Value>::read(r, out));
  KESTRO_TRY_STATUS(r.finish());
  return out;
}

void Codec<Object>::write(Writer& w, const Object& m) {
  w.begin_object();
  // Members go out in stored order with no sorting here, so an object kept in text order is
  // written that way.
  for (const auto& [k, v] : m) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

void Value::push_back(Value v) {
  // Like member(): null becomes an empty array first, and any other kind that is not an array
  // makes std::get throw.
  if (is_null()) data_ = Array();
  std::get<Array>(data_).push_back(std::move(v));
}

std::size_t Value::size() const {
  if (const Array* a = if_array()) return a->size();
  if (const Object* o = if_object()) return o->size();
  // Scalars count as 0, strings included, so 0 does not prove an empty array or object.
  return 0;
}

std::string Value::dump() const {
  Writer w;
  w.value(*this);
  return w.take();
}

std::string Value::dump_pretty() const {
  Writer w(true);
  w.value(*this);
  return w.take();
}

// ---------------------------------------------------------------------------
// Writer.

void Writer::newline() {
  out_.push_back('\n');
  // Two spaces per open compound. The end_* methods pop first_ before calling this, which puts the
  // closing bracket one level further out.
  out_.append(first_.size() * 2, ' ');
}

// Every value, scalar or compound, starts here exactly once. After a key the separator is already
// written, so only the flag is cleared; at the root there is none. Otherwise this is an array
// element, with a comma before all but the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (pretty_) newline();
}

void Writer::null_value() {
  before_value();
  out_ += "null";
}

void Writer::bool_value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::int_value(std::int64_t v) {
  before_value();
  // The longest 64-bit integer, sign included, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::uint_value(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::double_value(double v) {
  before_value();
  out_ += format_f64(v);
}

void Writer::float_value(float v) {
  before_value();
  out_ += format_f32(v);
}

namespace {
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison below,
    // hence the cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        // A byte that starts no valid sequence is replaced by U+FFFD. Only that one byte is
        // skipped, so the text after it is examined afresh.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}
}  // namespace

void Writer::string_value(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::begin_object() {
  // Comes before the push, so that the comma and indentation are decided by the enclosing compound
  // and not by the new one.
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

// Needs an open object, since first_.back() is read at once. It writes the comma itself and sets
// after_key_, so that the value following adds neither comma nor line break. The key skips
// string_value, which would run before_value.
void Writer::key(std::string_view k) {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (pretty_) newline();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop discards it. An empty object stays "{}" in pretty output too.
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  const bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline();
  out_.push_back(']');
}

// Calls itself for elements and members, one level of recursion per level of nesting. The
// dereferences rely on the kind just switched on, for which the matching if_* or as_* result is
// present.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      null_value();
      return;
    case Value::Kind::kBool:
      bool_value(*v.if_bool());
      return;
    case Value::Kind::kNumber: {
      const Number& n = *v.if_number();
      switch (n.kind()) {
        case Number::Kind::kUnsigned:
          uint_value(*n.as_u64());
          return;
        case Number::Kind::kSigned:
          int_value(*n.as_i64());
          return;
        case Number::Kind::kFloat:
          double_value(n.as_f64());
          return;
      }
      return;
    }
    case Value::Kind::kString:
      string_value(*v.if_string());
      return;
    case Value::Kind::kArray:
      begin_array();
      for (const Value& e : *v.if_array()) value(e);
      end_array();
      return;
    case Value::Kind::kObject:
      begin_object();
      for (const auto& [k, e] : *v.if_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

}  // namespace kestro::json
