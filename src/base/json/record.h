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

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace kestro::json {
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
concept IsRecord = requires {
  json_fields(Tag<T>{});
};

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
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <std::integral I>
requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static Status read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      KESTRO_TRY_STATUS(
          r.read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), detail::int_name<I>()));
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
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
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
  static Status read(Reader& r, T& out) { return detail::read_record(r, out, json_fields(Tag<T>{})); }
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
    constexpr std::size_t kMembers = std::tuple_size_v<decltype(json_fields(Tag<T>{}).fields)>;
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
