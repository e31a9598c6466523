// Our own JSON value type: any JSON value kept whole as a tree (for "any
// JSON" members, command arguments and event payloads), the error texts of
// the reader's family, and the number formats of the writer.
//
// The reader is in reader.h, the writer in writer.h, and record descriptions
// with the read<T>() / write() entry points in record.h (which most code
// includes). Everything here is a pure function of its input; any thread
// may call it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
  static Number from_i64(std::int64_t v);           // non-negative values are kUnsigned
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
  Value(std::nullptr_t) {}     // NOLINT(google-explicit-constructor)
  Value(bool b) : data_(b) {}  // NOLINT(google-explicit-constructor)
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) Value(I v)  // NOLINT(google-explicit-constructor)
      : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(v))
                                  : Number::from_u64(static_cast<std::uint64_t>(v))) {}
  Value(double v);                                      // NOLINT: non-finite gives null
  Value(float v) : Value(static_cast<double>(v)) {}     // NOLINT(google-explicit-constructor)
  Value(Number n) : data_(n) {}                         // NOLINT(google-explicit-constructor)
  Value(std::string s) : data_(std::move(s)) {}         // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : data_(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Value(Array a) : data_(std::move(a)) {}               // NOLINT(google-explicit-constructor)
  Value(Object o) : data_(std::move(o)) {}              // NOLINT(google-explicit-constructor)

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

}  // namespace kestro::json
