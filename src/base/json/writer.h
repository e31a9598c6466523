// The JSON writer that record writers and hand-written codecs drive (see
// record.h for the rules and the write() entry point). Pure; any thread may
// use its own writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace kestro::json {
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

}  // namespace kestro::json
