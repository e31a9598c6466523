// The strict streaming JSON reader that record readers and hand-written
// codecs drive (see record.h for the rules and the read<T>() entry point).
// Pure; any thread may use its own reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace kestro::json {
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
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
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

}  // namespace kestro::json
