/*
 * Pins down the JSON reader, value type and writer by exact results: error texts with their
 * positions, accepted forms, number formatting and member order. Three small records, described to
 * the library by their json_fields functions, serve as typed targets, while parse() covers untyped
 * values. Most reader tests are tables of input and expected text run through error_of, so a
 * change in wording or column shows up as a failing row. Later tests feed written text back into
 * the reader to check that the two agree, and the last one covers the hex helpers.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kestro::json {
namespace {

struct Pair {
  std::string a;
  std::int64_t b = 0;
};
// The order of the fields here is also the element order of the array form, so ["x",1] fills a and
// then b.
constexpr auto json_fields(Tag<Pair>) { return record<Pair>("Pair", field("a", &Pair::a), field("b", &Pair::b)); }

struct Mixed {
  std::optional<std::string> note;
  std::uint8_t code = 0;
  // The default is not zero, so the tests can tell a level that was left alone from one that was
  // cleared.
  double level = 7.5;
  std::vector<std::optional<std::uint32_t>> counts;
};
// Shows two ways for a member to be absent. note is an ordinary field whose optional type allows
// it to be missing or null; level and counts keep their initial values when missing, but null is
// refused for them.
constexpr auto json_fields(Tag<Mixed>) {
  return record<Mixed>("Mixed", field("note", &Mixed::note), field("code", &Mixed::code),
                       defaulted("level", &Mixed::level), defaulted("counts", &Mixed::counts));
}

// Puts a record inside another, once required and once optional, to test errors and array forms
// across levels.
struct Outer {
  Pair inner;
  std::optional<Pair> maybe;
};
constexpr auto json_fields(Tag<Outer>) {
  return record<Outer>("Outer", field("inner", &Outer::inner), field("maybe", &Outer::maybe));
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Success becomes a text too, so input that is wrongly accepted shows up as a plain mismatch and
  // error() is not called on a good result.
  return r ? std::string("<ok>") : r.error().message;
}

// Puts all the openings before all the closings with nothing between them: nested(2, "[", "]")
// gives "[[]]".
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, RecordErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string input;
    std::string error;
  };
  // "invalid type" and "invalid value" differ on purpose: 1e2 equals 100 but is written as a
  // floating point number, so its type is wrong for i64, while 9223372036854775808 is an integer
  // one above the largest i64, so its value is wrong.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":"x","b":1} x)", "trailing characters at line 1 column 17"},
      {R"({"a":"x","b":1}{})", "trailing characters at line 1 column 16"},
      {R"({"a":"x"})", "missing field `b` at line 1 column 9"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a":"x","a":"y","b":1})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x","b":1,"b":null})", "duplicate field `b` at line 1 column 18"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"(["x",])", "trailing comma at line 1 column 6"},
      {"null", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"("p")", "invalid type: string \"p\", expected struct Pair at line 1 column 3"},
      {R"({"a":null,"b":1})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"a":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"a":[],"b":1})", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"({"a":"x","b":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {R"({"a":"x","b":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 16"},
      {R"({"a":"x","b":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 16"},
      {R"({"a":"x","b":true})", "invalid type: boolean `true`, expected i64 at line 1 column 17"},
      {R"({"a":"x","b":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {R"({"a":"x" "b":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({"a":"x",})", "trailing comma at line 1 column 10"},
      {R"({"a":"x",1:2})", "key must be a string at line 1 column 10"},
      {R"({"a":"x","b":1)", "EOF while parsing an object at line 1 column 14"},
      {R"({"a":"x","b":)", "EOF while parsing a value at line 1 column 13"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a":"x","b":01})", "invalid number at line 1 column 15"},
      {R"({"a":"x","b":-})", "invalid number at line 1 column 15"},
      {R"({"a":"x","b":1.})", "invalid number at line 1 column 16"},
      {R"({"a":"x","b":nul})", "expected ident at line 1 column 17"},
      {R"({"a":"x","b":?})", "expected value at line 1 column 14"},
      {R"({"a":"\q","b":1})", "invalid escape at line 1 column 8"},
      {R"({"a":"\ud800","b":1})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"a":"\udc00","b":1})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"a\":\"x\x01\",\"b\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\":\"\xff\",\"b\":1}", "invalid unicode code point at line 1 column 8"},
      {"{\"a\":\"x\",\"b\":1e400}", "number out of range at line 1 column 18"},
      {"{\n  \"a\": \"x\",\n  \"b\": \"2\"\n}", "invalid type: string \"2\", expected i64 at line 3 column 10"},
      // A skipped member must still be well-formed.
      {R"({"zz":[1,],"a":"x","b":1})", "expected value at line 1 column 10"},
      {R"({"zz":{"k":1,},"a":"x","b":1})", "key must be a string at line 1 column 14"},
      {R"({"zz":[1 2],"a":"x","b":1})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":[{"k" 1}],"a":"x","b":1})", "expected `:` at line 1 column 13"},
      {R"({"zz":[1,2)", "EOF while parsing a list at line 1 column 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read<Pair>(c.input)), c.error) << c.input;
  }
}

TEST(JsonReader, RecordsReadFromEitherFormAndSkipUnknownKeys) {
  const char* inputs[] = {
      R"({"a":"x","b":-3})",
      R"( {"b":-3,"a":"x"} )",
      "\t\r\n[\"x\",-3]\n",
      R"({"\u0061":"x","A":1,"b":-3})",
      R"({"zz":[[{"q":[1,{"w":"\ud83d\ude00 \u00e9"}]}]],"a":"x","zz":"\/","b":-3,"n":null})",
      // Skipped text need not be valid UTF-8 nor hold paired surrogates.
      "{\"zz\":\"\xff\\udc00\",\"a\":\"x\",\"b\":-3}",
  };
  for (const char* input : inputs) {
    auto p = read<Pair>(input);
    // Stops the test on a failure, since the lines below dereference p.
    ASSERT_TRUE(p) << input << ": " << p.error().message;
    EXPECT_EQ(p->a, "x");
    EXPECT_EQ(p->b, -3);
  }
}

TEST(JsonReader, OptionalAndDefaultedMembers) {
  // Just code is required, and 255 is the largest value that a u8 holds.
  auto m = read<Mixed>(R"({"code":255})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->note);
  EXPECT_EQ(m->code, 255);
  EXPECT_EQ(m->level, 7.5);
  EXPECT_TRUE(m->counts.empty());

  // An integer is accepted for a double, and null is accepted inside counts because its elements
  // are optional. 4294967295 is the u32 maximum.
  m = read<Mixed>(R"({"note":null,"code":0,"level":3,"counts":[1,null,4294967295]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->note);
  EXPECT_EQ(m->level, 3.0);
  ASSERT_EQ(m->counts.size(), 3u);
  EXPECT_EQ(m->counts[0], 1u);
  EXPECT_FALSE(m->counts[1]);
  EXPECT_EQ(m->counts[2], 4294967295u);

  // The array form may leave defaulted members off at the end, nothing else.
  m = read<Mixed>(R"(["hi",4])");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->note, "hi");
  EXPECT_EQ(m->level, 7.5);
  // One element stops short of code, which has no default. The message names the full count of 4,
  // although 2 elements were enough above.
  EXPECT_EQ(error_of(read<Mixed>(R"([null])")),
            "invalid length 1, expected struct Mixed with 4 elements at line 1 column 6");

  struct Case {
    const char* input;
    const char* error;
  };
  // The rows sit at the edges: 256 is one above the u8 range, and -0 reads as the floating point
  // number -0.0, so it fails by type and not by value. The repeated note is refused even though
  // the first one was null, so an empty optional does not count as "not seen yet".
  const Case cases[] = {
      {R"({"code":256})", "invalid value: integer `256`, expected u8 at line 1 column 11"},
      {R"({"code":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 10"},
      {R"({"code":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 10"},
      {R"({"code":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 11"},
      {R"({"code":1,"level":null})", "invalid type: null, expected f64 at line 1 column 22"},
      {R"({"code":1,"counts":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"code":1,"counts":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"code":1,"counts":[4294967296]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"note":5,"code":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"note":null,"note":"x","code":1})", "duplicate field `note` at line 1 column 19"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read<Mixed>(c.input)), c.error) << c.input;
  }
}

TEST(JsonReader, NestedRecords) {
  auto o = read<Outer>(R"({"maybe":null,"inner":{"a":"x","b":1}})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->inner.a, "x");
  EXPECT_FALSE(o->maybe);
  o = read<Outer>(R"([["x",1],["y",2]])");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->maybe->a, "y");
  // Column 18 is the closing brace of the inner object, where the lack of b is found, not the end
  // of the outer one.
  EXPECT_EQ(error_of(read<Outer>(R"({"inner":{"a":"x"}})")), "missing field `b` at line 1 column 18");
  EXPECT_EQ(error_of(read<Outer>(R"({"inner":7})")),
            "invalid type: integer `7`, expected struct Pair at line 1 column 10");
  // A record in array form may stand inside one in object form.
  EXPECT_EQ(error_of(read<Outer>(R"({"inner":["x",1]})")).substr(0, 13), "<ok>");
  EXPECT_EQ(error_of(read<Outer>(R"({"maybe":{"a":"x","b":1}})")), "missing field `inner` at line 1 column 25");
}

TEST(JsonReader, NestingLimitCountsSkippedValuesToo) {
  // 127 levels in all, the record's own object being the first.
  const std::string ok_text = R"({"zz":)" + nested(126, "[", "]") + R"(,"a":"x","b":1})";
  EXPECT_TRUE(read<Pair>(ok_text)) << error_of(read<Pair>(ok_text));
  // The record's own brace and 127 brackets make 128 levels. The text before the brackets has 6
  // bytes, so the last opening bracket is at 6 + 127 = 133.
  const std::string deep = R"({"zz":)" + nested(127, "[", "]") + R"(,"a":"x","b":1})";
  EXPECT_EQ(error_of(read<Pair>(deep)), "recursion limit exceeded at line 1 column 133");
  // Each opening takes 5 bytes, so the 127th brace is at 6 + 126 * 5 + 1 = 637. The innermost
  // object has no value, which does not matter because the limit is hit first.
  const std::string objects = R"({"zz":)" + nested(127, R"({"k":)", "}") + R"(,"a":"x","b":1})";
  EXPECT_EQ(error_of(read<Pair>(objects)), "recursion limit exceeded at line 1 column 637");

  // Without a surrounding record the limit is plain to see: 127 brackets pass and the 128th fails.
  EXPECT_TRUE(parse(nested(127, "[", "]")));
  EXPECT_EQ(error_of(parse(nested(128, "[", "]"))), "recursion limit exceeded at line 1 column 128");

  // Ten mebibytes of open brackets must be refused at the limit instead of using up the stack. The
  // typed read below shows that vector levels and Value levels share one count.
  const std::string flood(10 * 1024 * 1024, '[');
  EXPECT_EQ(error_of(parse(flood)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(read<Pair>(R"({"zz":)" + flood)), "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(error_of(read<std::vector<std::vector<Value>>>(flood)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, Values) {
  // The later b replaces the whole array, and the output is in key order, so a comes first.
  auto v = parse(R"( {"b":[1,-2,2.5,"x\u00e9",true,false,null],"a":{},"b":0} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"a":{},"b":0})");  // a repeated key keeps the later value
  // The first two are the largest u64 and the smallest i64. The next two lie one step outside and
  // become floating point numbers. -0 keeps its sign by becoming -0.0, and 1e-400 is too small for
  // a double and reads as zero, unlike 1e400, which is refused as out of range.
  v = parse(R"([18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,-0,1e-400,0.0])");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ((*v)[0].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*v)[1].as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*v)[2].if_number()->is_float());
  EXPECT_TRUE((*v)[3].if_number()->is_float());
  EXPECT_EQ(v->dump(),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,"
            "-9.223372036854776e18,-0.0,0.0,0.0]");
  EXPECT_EQ(error_of(parse("[1] [2]")), "trailing characters at line 1 column 5");
  EXPECT_EQ(error_of(parse("tru")), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of(parse("/* c */ 1")), "expected value at line 1 column 1");
  EXPECT_EQ(error_of(parse("'a'")), "expected value at line 1 column 1");
}

TEST(JsonReader, NumbersReadAsTheNearestDouble) {
  // Short decimals take a fast path; every number must still read exactly as
  // the standard library's correctly rounded conversion reads it.
  std::uint64_t state = 88172645463325252ULL;
  // A xorshift generator with a fixed seed, so each run tests the same numbers and a failure can
  // be repeated.
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    // The remainder has at most 15 digits before a point or exponent is added.
    std::string text = std::to_string(next() % 1000000000000000ULL);
    const std::size_t digits = next() % 16;
    // Leaves at least one digit before the point, as JSON requires: "123" with digits 9 uses
    // min(9, 2) = 2 and becomes "1.23".
    if (digits > 0 && text.size() > 1) text.insert(text.size() - std::min(digits, text.size() - 1), ".");
    if (next() % 2) text.insert(0, "-");
    // A third of the numbers get an exponent from -30 to 29.
    if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto got = read<double>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_EQ(*read<double>("0.1"), 0.1);
  // 2^53 + 1 lies halfway between two doubles, and the tie goes to the even one, 2^53.
  EXPECT_EQ(*read<double>("9007199254740993"), 9007199254740992.0);
  // This line and the next two test the ends of the range: the largest double, the smallest
  // positive one, and a value just below the smallest normal double.
  EXPECT_EQ(*read<double>("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(*read<double>("4.9e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(*read<double>("2.2250738585072011e-308"), 2.2250738585072011e-308);
}

TEST(JsonReader, ObjectsWithManyMembersReadInTime) {
  // Repeated keys keep the later value: at the first key's place when the
  // text's order is kept, in byte order otherwise.
  const char* text = R"({"b":1,"a":2,"c":3,"a":4,"b":5})";
  EXPECT_EQ(parse(text)->dump(), R"({"a":4,"b":5,"c":3})");
  // b and a stay where they first appeared but hold their second values, 5 and 4.
  EXPECT_EQ(parse_keeping_order(text)->dump(), R"({"b":5,"a":4,"c":3})");

  // 200000 members (half of them repeats) must not cost quadratic time.
  std::string big = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i) big += ",";
    // Keys repeat after 100000 members, so k5 is written with 5 and later with 100005, and the
    // checks below expect the later value.
    big += "\"k" + std::to_string(i % 100000) + "\":" + std::to_string(i);
  }
  big += "}";
  auto v = parse(big);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->size(), 100000u);
  EXPECT_EQ(v->find("k5")->as_i64(), 100005);
  auto ordered = parse_keeping_order(big);
  ASSERT_TRUE(ordered);
  // k0 keeps the first place from i = 0, while its value comes from i = 100000.
  EXPECT_EQ(ordered->if_object()->begin()->first, "k0");
  EXPECT_EQ(ordered->if_object()->begin()->second.as_i64(), 100000);
}

TEST(JsonValue, AccessorsAndBuilding) {
  Value v;
  // A new Value is null and becomes an object on its first member(); in the same way the new list
  // member becomes an array on its first push_back.
  v.member("name") = "kestro";
  v.member("n") = 3;
  v.member("list").push_back(1.5);
  v.member("list").push_back(Value());
  // JSON has no infinity, so the text below shows null for it.
  v.member("inf") = std::numeric_limits<double>::infinity();
  EXPECT_EQ(v.dump(), R"({"inf":null,"list":[1.5,null],"n":3,"name":"kestro"})");
  EXPECT_EQ(v["name"].as_str(), "kestro");
  EXPECT_EQ(v["n"].as_i64(), 3);
  EXPECT_EQ(v["n"].as_f64(), 3.0);
  // Looking up an absent key or index gives null and adds nothing, so the size checked below is
  // still 4.
  EXPECT_FALSE(v["missing"].as_i64());
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v["list"][0].as_f64(), 1.5);
  EXPECT_TRUE(v["list"][7].is_null());
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(describe(Value("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(Value(-4)), "integer `-4`");
  EXPECT_EQ(describe(Value(false)), "boolean `false`");
  // The parsed text holds null for inf, so this equality needs v to hold null there as well.
  EXPECT_EQ(*parse(v.dump()), v);
}

TEST(JsonValue, FromValueGivesTheReaderTextsWithoutPosition) {
  // 70000 is above the u16 maximum of 65535. A Value has no place in a text, so these messages end
  // without a line and column.
  EXPECT_EQ(error_of(from_value<std::uint16_t>(Value(70000))), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(error_of(from_value<std::uint32_t>(Value(80.5))), "invalid type: floating point `80.5`, expected u32");
  EXPECT_EQ(error_of(from_value<std::string>(Value())), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(from_value<bool>(Value("yes"))), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error_of(from_value<Pair>(*parse(R"({"a":"x"})"))), "missing field `b`");
  // Null is a successful read of an empty optional here, not an error; the star unwraps the
  // Result, and what is left is compared with nullopt.
  EXPECT_EQ(*from_value<std::optional<std::int64_t>>(Value()), std::nullopt);
  EXPECT_EQ(*from_value<std::uint16_t>(Value(8080)), 8080);
  EXPECT_EQ(from_value<Pair>(*parse(R"({"a":"x","b":2})"))->b, 2);
  EXPECT_EQ(to_value(Pair{"q", 4}), *parse(R"({"a":"q","b":4})"));
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows pin where fixed notation gives way to an exponent: 1e15 is written out and 1e16 is
  // not, 0.00001 is and 0.000001 is not. Whole numbers keep ".0", so they read back as floating
  // point, and NaN and infinity become null because JSON cannot express them.
  const Case doubles[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-1.25, "-1.25"},
      {-0.0, "-0.0"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : doubles) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  // Uses the shortest digits that identify the float. Taken as a double, 21.2f would need more
  // digits, as it is not the double nearest to 21.2.
  EXPECT_EQ(format_f32(21.2f), "21.2");
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_f32(1e13f), "1e13");
  // The switch to an exponent comes later than for doubles: 1e-6 is still written out as a float,
  // though the table above has 1e-6 for the double.
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f32(1e-7f), "1e-7");
  EXPECT_EQ(write(std::vector<float>{21.2f, 2.0f}), "[21.2,2.0]");
  EXPECT_EQ(write(std::vector<double>{21.2, 2.0, std::nan("")}), "[21.2,2.0,null]");
}

TEST(JsonWriter, RecordsInDeclarationOrderObjectsInByteOrder) {
  Mixed m;
  m.code = 9;
  m.counts = {1, std::nullopt};
  // An empty optional is written as null, not left out, and the members follow the order in
  // json_fields rather than the alphabet.
  EXPECT_EQ(write(m), R"({"note":null,"code":9,"level":7.5,"counts":[1,null]})");
  auto back = read<Mixed>(write(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counts, m.counts);

  std::unordered_map<std::string, int> counts;
  // An unordered_map promises no order of its own, so these mixed keys check that the writer sorts
  // them. Byte order puts "Apple" before "apple", as capitals have lower codes.
  for (const char* k : {"kiwi", "Apple", "apple", "banana", "fig", "date", "cherry"}) counts[k] = 1;
  EXPECT_EQ(write(counts), R"({"Apple":1,"apple":1,"banana":1,"cherry":1,"date":1,"fig":1,"kiwi":1})");

  auto v = parse(R"({"b":1,"a":2,"B":3,"\u00e9":4,"":5})");
  ASSERT_TRUE(v);
  // The escaped key is written back as its two UTF-8 bytes and sorts last, since 0xC3 is above the
  // ASCII range; the empty key sorts first.
  EXPECT_EQ(v->dump(), "{\"\":5,\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
  EXPECT_EQ(v->dump_pretty(), "{\n  \"\": 5,\n  \"B\": 3,\n  \"a\": 2,\n  \"b\": 1,\n  \"\xc3\xa9\": 4\n}");
  // Empty arrays and objects stay on one line even in the indented form.
  EXPECT_EQ(parse(R"({"a":[1,[]],"b":{}})")->dump_pretty(), "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWriter, Strings) {
  EXPECT_EQ(write(std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9")),
            "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  // Bytes that are not UTF-8 never make the output unreadable.
  const std::string bad = write(std::string("a\xff\xc3"));
  // 0xFF cannot start a sequence and 0xC3 lacks its second byte, so each becomes one U+FFFD, and
  // the result reads back without an error.
  EXPECT_EQ(bad, "\"a\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(*read<std::string>(bad), "a\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonHex, LowerCaseBothWays) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  // 0xAB is negative where char is signed, so this checks that the text overload treats its input
  // as unsigned bytes.
  EXPECT_EQ(to_hex(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(from_hex("000FA0ff"), bytes);
  // Refused for its odd length, while the next one has an even length but no hex digits.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace kestro::json
