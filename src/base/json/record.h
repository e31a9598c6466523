// Our own JSON: a value type for "any JSON" members and event payloads, one
// strict reader that every record of the program is read with, and the writer.
//
// Reading. `read<T>(text)` reads one whole JSON text into T in one pass and
// hands back T or an error; there are no partial results. The input is
// RFC 8259 JSON only (no comments, no trailing commas, strings that are read
// must be valid UTF-8), nothing but white space may follow the value, and
// arrays and objects nest at most kMaxDepth deep (the outermost counting as
// the first), also inside values that are read past. Nothing recurses deeper
// than that limit, so hostile input cannot exhaust the stack.
//
// Error texts follow one family ("missing field `id`", "duplicate field `ip`",
// "invalid type: null, expected a sequence", "invalid value: integer `256`,
// expected u8", "invalid length 1, expected struct X with 2 elements",
// "trailing characters", "EOF while parsing a value", ...), each followed by
// " at line L column C": lines count from 1; the column counts the bytes of
// that line up to and including the one the error is about (the character
// that could not be read, or the last one of a value that was read whole),
// so an error before anything on the line was read gives column 0.
//
// Records. A record type is described once, next to its declaration, by a
// `json_fields` function found through argument-dependent lookup:
//
//   struct Folder { std::string id; };
//   constexpr auto json_fields(json::Tag<Folder>) {
//     return json::record<Folder>("Folder", json::field("id", &Folder::id));
//   }
//
// Declare `json_fields` right after the record, before anything reads or
// writes it. A record reads from an object (keys in any order, compared
// exactly after their escapes are decoded, unknown keys read past, a listed
// key given twice refused) or from an array of its member values in member
// order (defaulted members may be left off at the end). `field` members are
// required unless their type is std::optional (absent or null then reads as
// nullopt); `defaulted` members keep the value the record's default
// constructor gives them when their key is absent. Null is accepted only by
// std::optional. A type with a JSON form of its own specialises Codec<T>
// on the Reader and Writer below.
//
// Writing. Records are written with their members in declaration order;
// Value objects (built member by member) with their keys in ascending byte
// order. Doubles and floats are written in the shortest form that reads back
// as the same value of their own precision (21.2f gives 21.2), with a
// fraction part (2.0) or an exponent (1e300); non-finite numbers as null.
//
// Everything here is a pure function of its input; any thread may call it.
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/hex.h"
#include "base/result.h"

namespace kestro::json {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 127;

class Value;
using Array = std::vector<Value>;
struct Member;

// An object's members, kept in the order they are written in. Members added
// one by one (operator[], emplace, insert_or_assign, an initializer list) and
// members read from a JSON text take their place in ascending byte order of
// their keys, which is how such objects are written. A record turned into a
// Value (to_value) keeps its declaration order instead, so a command that
// answers with a record writes it as the record's own writer would. One
// value per key; equality ignores order.
class Object {
 public:
  using value_type = Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<std::pair<std::string, Value>> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const Value& at(std::string_view key) const;  // throws std::out_of_range

  // The member with that key, added as null in byte order when absent.
  Value& operator[](std::string_view key);
  std::pair<iterator, bool> emplace(std::string key, Value value);
  std::pair<iterator, bool> try_emplace(std::string key, Value value);
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
  // Adds a member after the others (its value replaces an earlier one with the
  // same key in place): the order of a text being read.
  void append(std::string key, Value value);
  // The members of a text in text order, a later one with the same key
  // replacing the value of the earlier one; in byte order of their keys
  // unless `keep_text_order`. Costs n log n, so a hostile text with many
  // members cannot make reading slow.
  static Object from_text_members(std::vector<Member> members, bool keep_text_order);
  std::size_t erase(std::string_view key);
  void clear();

  friend bool operator==(const Object& a, const Object& b);

 private:
  iterator sorted_position(std::string_view key);
  std::vector<Member> members_;
};

// A JSON number as it was read: a non-negative integer, a negative integer,
// or anything else (fraction, exponent, or an integer beyond 64 bits) as a
// double. Only finite doubles are held.
class Number {
 public:
  enum class Kind { kUnsigned, kSigned, kFloat };

  Number() = default;
  static Number from_u64(std::uint64_t v);
  static Number from_i64(std::int64_t v);  // non-negative values are kUnsigned
  static std::optional<Number> from_f64(double v);  // nullopt when not finite

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::kFloat; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  std::optional<std::uint64_t> as_u64() const;  // integers that fit
  std::optional<std::int64_t> as_i64() const;   // integers that fit
  double as_f64() const;                        // any number, nearest double

  friend bool operator==(const Number&, const Number&) = default;

 private:
  Kind kind_ = Kind::kUnsigned;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
};

// Any JSON value, kept whole as a tree. Objects keep one value per key (a key
// read twice keeps the later value).
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}                        // NOLINT(google-explicit-constructor)
  Value(bool b) : data_(b) {}                     // NOLINT(google-explicit-constructor)
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Value(I v)  // NOLINT(google-explicit-constructor)
      : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(v))
                                  : Number::from_u64(static_cast<std::uint64_t>(v))) {}
  Value(double v);                                // NOLINT: non-finite gives null
  Value(float v) : Value(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)
  Value(Number n) : data_(n) {}                   // NOLINT(google-explicit-constructor)
  Value(std::string s) : data_(std::move(s)) {}   // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : data_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Value(Array a) : data_(std::move(a)) {}         // NOLINT(google-explicit-constructor)
  Value(Object o) : data_(std::move(o)) {}        // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // The held value when it is of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const Number* if_number() const { return std::get_if<Number>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // Lenient accessors: nullopt when the value is of another kind or does not fit.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;
  std::optional<std::string_view> as_str() const;

  // Object member, or nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  // Object member or array element; a shared null when absent.
  const Value& operator[](std::string_view key) const;
  template <std::integral I>
  const Value& operator[](I index) const {
    return element(static_cast<std::size_t>(index));
  }
  const Value& element(std::size_t index) const;  // shared null when absent
  // Member for writing, added as null when absent; a null value becomes an
  // empty object first. (There is no non-const operator[], so reading a
  // member never adds one.)
  Value& member(std::string_view key);
  // Appends to an array: a null value becomes an empty array first.
  void push_back(Value v);
  // Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const;

  std::string dump() const;         // compact text
  std::string dump_pretty() const;  // two-space indentation

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string first;
  Value second;
  friend bool operator==(const Member&, const Member&) = default;
};

// How the reader describes a value it found in an "invalid type" or
// "invalid value" error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

// The error texts, for code that checks JSON values itself (command arguments).
namespace text {
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "struct Name with 3 elements" ("element" when the count is 1).
std::string struct_with_elements(std::string_view name, std::size_t count);
}  // namespace text

// Numbers as the writer writes them (also the form inside error texts).
std::string format_f64(double v);  // "2.0", "0.1", "1e300", "null" when not finite
std::string format_f32(float v);   // shortest for single precision: 21.2f gives "21.2"

// Byte strings are written as hexadecimal text (base/hex.h).
using kestro::from_hex;
using kestro::to_hex;

// ---------------------------------------------------------------------------
// The streaming reader. Record readers and hand-written codecs drive it;
// ordinary callers use read<T>() below.
class Reader {
 public:
  enum class Form { kObject, kArray };

  explicit Reader(std::string_view text);

  // Scalars. Each skips leading white space and reads one value; a value of
  // another JSON type is an "invalid type" error naming `expected`.
  Status read_string(std::string& out);
  Status read_bool(bool& out);
  // Integers written without fraction or exponent, within [min, max]; out of
  // range is an "invalid value" error naming `expected` ("u8", "i64").
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view expected);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  Status read_f64(double& out);  // any number
  Status read_f32(float& out);   // any number, rounded to single precision
  Status read_value(Value& out);
  // Reads past one value of any kind (checked, not kept).
  Status skip_value();
  // Consumes a null and answers true when one stands next; false otherwise.
  Result<bool> read_null();

  // Compounds. open_* reports an "invalid type" error naming `expected` when
  // something else stands there, and refuses nesting beyond kMaxDepth.
  Status open_array(std::string_view expected = "a sequence");
  Status open_object(std::string_view expected = "a map");
  // A record: an object or an array of member values; `name` as in "struct Name".
  Result<Form> open_record(std::string_view name);
  // True when another element follows (read it next); false at the "]".
  Result<bool> next_element();
  Status close_array();
  // The next key (valid until the next call on this reader), or nullopt at
  // the "}". The key's value must be read or skipped next.
  Result<std::optional<std::string_view>> next_key();
  Status close_object();

  // Record-level errors, positioned where the reader stands.
  Error missing_field(std::string_view key);
  Error duplicate_field(std::string_view key);
  // The array form of a record ended after `found` elements (the reader
  // stands at its "]").
  Error short_record(std::size_t found, std::string_view name, std::size_t count);
  Error error_here(std::string_view message);

  // After the root value: only white space may remain.
  Status finish();

  // Leave " at line L column C" off every error (for values that are not
  // the text of a document, such as command arguments).
  void set_positions(bool on) { positions_ = on; }
  // Objects read into a Value keep the text's member order instead of byte
  // order (for records turned into values).
  void set_keep_member_order(bool on) { keep_member_order_ = on; }
  bool keep_member_order() const { return keep_member_order_; }

 private:
  Result<int> begin_value();  // pending colon, white space, peek
  Status enter();
  void leave();
  Result<int> next_item(char close, std::string_view comma_or_end, std::string_view eof);
  Status parse_number(Number& out);
  Result<Number> read_number(std::string_view expected);
  Status parse_string(std::string_view& out, bool validate);
  Status skip_string();
  Status scan_plain();
  Status parse_ident(std::string_view rest);
  Error invalid_type_here(std::string_view expected);
  Error syntax(std::string_view message, bool at_peek);
  Error error_at(std::size_t index, std::string_view message);
  int skip_ws();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool pending_colon_ = false;
  bool positions_ = true;
  bool keep_member_order_ = false;
  std::vector<bool> first_;  // per open compound: no element read yet
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// The writer. Compact by default; pretty prints with two-space indentation.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void null_value();
  void bool_value(bool v);
  void int_value(std::int64_t v);
  void uint_value(std::uint64_t v);
  void double_value(double v);
  void float_value(float v);
  void string_value(std::string_view v);  // invalid UTF-8 becomes U+FFFD
  void value(const Value& v);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();

  std::string out_;
  std::vector<bool> first_;  // per open compound: nothing written yet
  bool after_key_ = false;
  bool pretty_;
};

// ---------------------------------------------------------------------------
// Records and codecs.

template <class T>
struct Tag {};

enum class Presence { kRequired, kOptional, kDefaulted };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  bool skip_if_absent = false;  // writing: leave an absent optional out

  constexpr Field skip_when_absent() const {
    Field f = *this;
    f.skip_if_absent = true;
    return f;
  }
};

template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

// A member that must be present (or, for std::optional, may be absent or null).
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, kIsOptional<M> ? Presence::kOptional : Presence::kRequired};
}
// A member whose absence keeps the record's default value.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::kDefaulted};
}

template <class T, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

template <class T>
concept IsRecord = requires { json_fields(Tag<T>{}); };

// Codec<T>: static Status read(Reader&, T&) and static void write(Writer&, const T&).
// Specialise it for a type with a JSON form of its own.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Status read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.bool_value(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static Status read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      KESTRO_TRY_STATUS(r.read_signed(v, std::numeric_limits<I>::min(),
                                      std::numeric_limits<I>::max(), detail::int_name<I>()));
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      KESTRO_TRY_STATUS(r.read_unsigned(v, std::numeric_limits<I>::max(), detail::int_name<I>()));
      out = static_cast<I>(v);
    }
    return ok();
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.int_value(v);
    } else {
      w.uint_value(v);
    }
  }
};

template <>
struct Codec<double> {
  static Status read(Reader& r, double& out) { return r.read_f64(out); }
  static void write(Writer& w, double v) { w.double_value(v); }
};

template <>
struct Codec<float> {
  static Status read(Reader& r, float& out) { return r.read_f32(out); }
  static void write(Writer& w, float v) { w.float_value(v); }
};

template <>
struct Codec<std::string> {
  static Status read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
};

template <>
struct Codec<Value> {
  static Status read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& out) {
    KESTRO_TRY(bool is_null, r.read_null());
    if (is_null) {
      out.reset();
      return ok();
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null_value();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Reader& r, std::vector<T>& out) {
    out.clear();
    KESTRO_TRY_STATUS(r.open_array());
    for (;;) {
      KESTRO_TRY(bool more, r.next_element());
      if (!more) break;
      out.emplace_back();
      KESTRO_TRY_STATUS(Codec<T>::read(r, out.back()));
    }
    return r.close_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

namespace detail {
// Text-keyed maps: a key given twice keeps the later value.
template <class Map>
struct MapCodec {
  using V = typename Map::mapped_type;
  static Status read(Reader& r, Map& out) {
    out.clear();
    KESTRO_TRY_STATUS(r.open_object());
    for (;;) {
      KESTRO_TRY(auto key, r.next_key());
      if (!key) break;
      std::string k(*key);
      V v{};
      KESTRO_TRY_STATUS(Codec<V>::read(r, v));
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return r.close_object();
  }
  // Keys in ascending byte order, whatever order the map keeps.
  static void write(Writer& w, const Map& m) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* e : entries) {
      w.key(e->first);
      Codec<V>::write(w, e->second);
    }
    w.end_object();
  }
};
}  // namespace detail

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> : detail::MapCodec<std::map<std::string, V, C, A>> {};
template <class V, class H, class E, class A>
struct Codec<std::unordered_map<std::string, V, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, V, H, E, A>> {};

// Objects read from a text: members in byte order of their keys, or in the
// text's order when the reader keeps it (set_keep_member_order).
template <>
struct Codec<Object> {
  static Status read(Reader& r, Object& out);
  static void write(Writer& w, const Object& m);
};

namespace detail {
template <class T, class... Fs>
Status read_record(Reader& r, T& out, const RecordDesc<T, Fs...>& desc) {
  constexpr std::size_t kCount = sizeof...(Fs);
  KESTRO_TRY(Reader::Form form, r.open_record(desc.name));
  Status status = ok();
  if (form == Reader::Form::kArray) {
    std::size_t index = 0;
    auto one = [&](const auto& f) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      auto more = r.next_element();
      if (!more) {
        status = fail(std::move(more).error());
      } else if (*more) {
        status = Codec<M>::read(r, out.*(f.member));
      } else if (f.presence != Presence::kDefaulted) {
        status = fail(r.short_record(index, desc.name, kCount));
      }
      ++index;
      return status.has_value();
    };
    std::apply([&](const auto&... f) { (one(f) && ...); }, desc.fields);
    KESTRO_TRY_STATUS(status);
    return r.close_array();
  }

  std::array<bool, kCount> seen{};
  for (;;) {
    KESTRO_TRY(auto key, r.next_key());
    if (!key) break;
    std::size_t index = 0;
    bool matched = false;
    auto one = [&](const auto& f) {
      if (f.key == *key) {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        matched = true;
        if (seen[index]) {
          status = fail(r.duplicate_field(f.key));
        } else {
          seen[index] = true;
          status = Codec<M>::read(r, out.*(f.member));
        }
        return false;
      }
      ++index;
      return true;
    };
    std::apply([&](const auto&... f) { (one(f) && ...); }, desc.fields);
    KESTRO_TRY_STATUS(status);
    if (!matched) KESTRO_TRY_STATUS(r.skip_value());
  }
  KESTRO_TRY_STATUS(r.close_object());
  std::size_t index = 0;
  auto settle = [&](const auto& f) {
    if (!seen[index++]) {
      if (f.presence == Presence::kRequired) {
        status = fail(r.missing_field(f.key));
        return false;
      }
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if constexpr (kIsOptional<M>) {
        if (f.presence == Presence::kOptional) (out.*(f.member)).reset();
      }
    }
    return true;
  };
  std::apply([&](const auto&... f) { (settle(f) && ...); }, desc.fields);
  return status;
}

template <class T, class... Fs>
void write_record(Writer& w, const T& v, const RecordDesc<T, Fs...>& desc) {
  w.begin_object();
  auto one = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    if constexpr (kIsOptional<M>) {
      if (f.skip_if_absent && !(v.*(f.member))) return;
    }
    w.key(f.key);
    Codec<M>::write(w, v.*(f.member));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, desc.fields);
  w.end_object();
}
}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static Status read(Reader& r, T& out) {
    return detail::read_record(r, out, json_fields(Tag<T>{}));
  }
  static void write(Writer& w, const T& v) { detail::write_record(w, v, json_fields(Tag<T>{})); }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads a whole JSON text as T (a record, a list of records, a Value, ...).
template <class T>
Result<T> read(std::string_view text) {
  Reader r(text);
  T out{};
  KESTRO_TRY_STATUS(Codec<T>::read(r, out));
  KESTRO_TRY_STATUS(r.finish());
  return out;
}

// Reads a whole JSON text as a Value.
Result<Value> parse(std::string_view text);

template <class T>
std::string write(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
  Writer w(true);
  Codec<T>::write(w, v);
  return w.take();
}

// A Value read as T with the reader's error texts, without a position: a
// command argument as "u16" gives "invalid value: integer `70000`, expected u16".
// An array form longer than its record is refused by its length once its
// members have read ("invalid length 6, expected fewer elements in array"),
// as readers of already parsed values word it.
template <class T>
Result<T> from_value(const Value& v) {
  if constexpr (IsRecord<T>) {
    constexpr std::size_t kMembers =
        std::tuple_size_v<decltype(json_fields(Tag<T>{}).fields)>;
    if (const Array* items = v.if_array(); items != nullptr && items->size() > kMembers) {
      const auto end = items->begin() + static_cast<std::ptrdiff_t>(kMembers);
      KESTRO_TRY_STATUS(from_value<T>(Value(Array(items->begin(), end))));
      return fail(text::invalid_length(items->size(), "fewer elements in array"));
    }
  }
  const std::string text = v.dump();
  Reader r(text);
  r.set_positions(false);
  T out{};
  KESTRO_TRY_STATUS(Codec<T>::read(r, out));
  return out;
}

// Reads a whole JSON text as a Value whose objects keep the text's order.
Result<Value> parse_keeping_order(std::string_view text);

// T as a Value; records keep their declaration order.
template <class T>
Value to_value(const T& v) {
  auto parsed = parse_keeping_order(write(v));
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace kestro::json
