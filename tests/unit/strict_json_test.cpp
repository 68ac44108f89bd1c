/*
 * Checks strict JSON reading and writing through a small sample record, then through parsed trees
 * and nlohmann values. Text goes through a parser into a value tree that keeps repeated keys, and
 * table-driven record readers turn that tree into a struct or an error message. Because the
 * messages are compared as text, their wording and columns are part of what is fixed here. The
 * later tests cover the bounds on depth, number of values and bytes, the lenient answer parser
 * that drops deep content, and the exact form of written text. The cases share helpers but no
 * state, so they run in any order.
 */
#include "engine/strict_json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace sj = strict_json;

namespace {

// A small record shaped like the application's own: a u32, a real, an
// optional box, a list and a nested record.
struct Inner {
  std::string name = "inner";
  bool on = true;
};

// The initial values double as the decoding defaults: a key absent from the text leaves its member
// as set here. The array form depends on the order of the table in read_sample, not on the order
// of these members.
struct Sample {
  uint32_t version = 1;
  double split = 0.4;
  std::optional<std::array<double, 4>> box;
  std::vector<std::string> tags;
  Inner inner;
};

// Serves as a field reader inside read_sample, so an error in the nested record comes back through
// the outer one. The type name passed below is what messages print, as in "expected struct Inner".
sj::Decoded read_inner(const sj::Value& v, Inner& out) {
  static const sj::Field<Inner> fields[] = {
      {"name", [](const sj::Value& x, Inner& r) { return sj::read_string(x, r.name); }},
      {"on", [](const sj::Value& x, Inner& r) { return sj::read_bool(x, r.on); }},
  };
  return sj::read_record<Inner>(v, "struct Inner", fields, out);
}

sj::Decoded read_sample(const sj::Value& v, Sample& out) {
  // The order of the entries is the order of the array form: `[7,0.5]` puts 7 in version and 0.5
  // in split. Moving an entry changes what such arrays mean.
  static const sj::Field<Sample> fields[] = {
      {"version", [](const sj::Value& x, Sample& r) { return sj::read_u32(x, r.version); }},
      {"split", [](const sj::Value& x, Sample& r) { return sj::read_f64(x, r.split); }},
      {"box",
       [](const sj::Value& x, Sample& r) {
         // Null leaves the box empty, while anything else must be four reals. Whole numbers count
         // as reals: `[0,0,1]` is refused for its length of 3, not for the type of its elements.
         return sj::read_optional<std::array<double, 4>>(x, r.box, sj::read_reals<4>);
       }},
      {"tags", [](const sj::Value& x, Sample& r) { return sj::read_string_list(x, r.tags); }},
      {"inner", [](const sj::Value& x, Sample& r) { return read_inner(x, r.inner); }},
  };
  return sj::read_record<Sample>(v, "struct Sample", fields, out);
}

// Keys are written in the order they are assigned here, and the golden text in
// PrettyFormMatchesGoldenText relies on that order.
nlohmann::ordered_json to_json(const Sample& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["split"] = sj::real(s.split);
  // An empty box is written as null rather than left out, and read_optional accepts that null on
  // the way back.
  j["box"] = s.box ? nlohmann::ordered_json(*s.box) : nlohmann::ordered_json(nullptr);
  j["tags"] = s.tags;
  j["inner"] = {{"name", s.inner.name}, {"on", s.inner.on}};
  return j;
}

result::Result<Sample> decode_text(std::string_view text) {
  return sj::decode_text<Sample>(text, read_sample);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string expected;  // error text, or "" for success
};

// The column in a decoding error is that of the last character read for the offending item. In
// `{"version":1.0}` the number fills columns 12 to 14, so the error says 14; a wrong array length
// is reported at the closing bracket, and a duplicate at the closing quote of the second key,
// column 22.
TEST(StrictJsonDecoding, TableOfFileTexts) {
  const DecodeCase cases[] = {
      {"empty object takes defaults", "{}", ""},
      {"undeclared key skipped", R"({"other":[1,{"x":2}],"version":3})", ""},
      {"duplicate declared key", R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {"u32 given as 1.0", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"u32 given as -1", R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"u32 given as 2^32", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"u32 at its maximum", R"({"version":4294967295})", ""},
      {"box of three", R"({"box":[0,0,1]})", "invalid length 3, expected an array of length 4 at line 1 column 14"},
      {"box of five", R"({"box":[0,0,1,1,1]})",
       "invalid length 5, expected fewer elements in array at line 1 column 18"},
      {"box of strings", R"({"box":["a",0,1,1]})", "invalid type: string \"a\", expected f64 at line 1 column 11"},
      {"null for a non-optional field", R"({"split":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {"null for an optional field", R"({"box":null})", ""},
      {"nested record of the wrong kind", R"({"inner":5})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
      {"record as an array", R"([7,0.5,null,["a"],["n",false]])", ""},
      {"record as a too long array", R"([7,0.5,null,[],{},1])",
       "invalid length 6, expected fewer elements in array at line 1 column 20"},
      {"top level of the wrong kind", "true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"invalid UTF-8 in a string", "{\"tags\":[\"\xC3\x28\"]}", "expected value at line 1 column 11"},
      {"not JSON at all", "", "EOF while parsing a value at line 1 column 0"},
      {"type error on a later line", "{\n  \"version\": \"x\"\n}",
       "invalid type: string \"x\", expected u32 at line 2 column 16"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_text(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << (decoded.ok() ? "" : decoded.error());
    } else {
      // Stops the test here when decoding succeeds, since the checks below need an error to read.
      ASSERT_FALSE(decoded.ok()) << c.name;
      // Syntax errors name the place; their wording beyond the first words is
      // the parser's, so only the start is fixed for those.
      if (c.expected.rfind("invalid", 0) == 0 || c.expected.rfind("duplicate", 0) == 0) {
        EXPECT_EQ(decoded.error(), c.expected) << c.name;
      } else {
        // Both sides are cut to the length of the expected text before " at line". For the empty
        // text that is the 25 characters of "EOF while parsing a value", so the position in such a
        // row is not compared.
        EXPECT_EQ(decoded.error().substr(0, c.expected.find(" at line")),
                  c.expected.substr(0, c.expected.find(" at line")))
            << c.name << ": " << decoded.error();
      }
    }
  }
}

// A short array is accepted: the two values fill the first two fields, and box and inner keep
// their defaults. One value too many is an error, as the table above shows.
TEST(StrictJsonDecoding, ArrayFormFillsFieldsInOrderAndDefaultsTheRest) {
  auto decoded = decode_text(R"([7,0.5])");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->version, 7u);
  EXPECT_EQ(decoded->split, 0.5);
  EXPECT_FALSE(decoded->box.has_value());
  EXPECT_EQ(decoded->inner.name, "inner");
}

// A tree that is already parsed is decoded without its source text, so the message is the same as
// from decode_text but ends before " at line".
TEST(StrictJsonDecoding, ValueRoadCarriesNoPosition) {
  auto parsed = sj::parse(R"({"version":1.5})");
  ASSERT_TRUE(parsed.ok());
  auto decoded = sj::decode_value<Sample>(parsed.value(), read_sample);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "invalid type: floating point `1.5`, expected u32");
}

// Scalars are named with their value, containers by kind alone. Reals are printed from the number
// and not from its spelling, so `1e2` reads as `100.0`, and quotes inside strings are escaped
// again.
TEST(StrictJsonDecoding, FoundWordings) {
  struct Case {
    std::string json;
    std::string found;
  } cases[] = {
      {"null", "null"},       {"true", "boolean `true`"},       {"5", "integer `5`"},
      {"-3", "integer `-3`"}, {"1.5", "floating point `1.5`"}, {"100.0", "floating point `100.0`"},
      {"1e2", "floating point `100.0`"},                        {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},    {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto parsed = sj::parse(c.json);
    ASSERT_TRUE(parsed.ok()) << c.json;
    EXPECT_EQ(sj::found_text(parsed.value()), c.found) << c.json;
  }
}

TEST(StrictJsonParsing, KeepsMemberOrderRepeatsAndNumberKinds) {
  auto parsed = sj::parse(R"({"b":1,"a":-2,"b":3.0,"c":18446744073709551615})");
  ASSERT_TRUE(parsed.ok());
  const auto& members = parsed->members;
  // Four members for three distinct keys: the parser keeps the second "b", which is what lets
  // record decoding report a duplicate field.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.kind, sj::Kind::Unsigned);
  EXPECT_EQ(members[1].value.kind, sj::Kind::Signed);
  EXPECT_EQ(members[2].key, "b");
  // The decimal point decides the kind, not the value, so 3.0 is a real. This is why `1.0` is
  // refused for a u32.
  EXPECT_EQ(members[2].value.kind, sj::Kind::Real);
  // 18446744073709551615 is 2^64 - 1, which a signed 64-bit integer or a double could not hold
  // exactly.
  EXPECT_EQ(members[3].value.unsigned_number, UINT64_MAX);
}

TEST(StrictJsonParsing, RefusesDeepNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(sj::parse(deep).ok());
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(sj::parse(fine).ok());
}

// The whole message is compared here, position included. At an early end the column counts the
// characters read on the last line, so a text ending in a newline gives column 0 of the next line.
// Trailing characters are placed at the first one after the value that is not a space.
TEST(StrictJsonParsing, EarlyEndIsReportedAsTheEndOfTheFile) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"engine": "a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"engine": )", "EOF while parsing an object at line 1 column 11"},
      {"[1, [2]", "EOF while parsing a list at line 1 column 7"},
      {R"({"engine": "a)", "EOF while parsing a string at line 1 column 13"},
      {"{\n  \"version\": 1,\n", "EOF while parsing an object at line 3 column 0"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {R"({"engine": "a"} {)", "trailing characters at line 1 column 17"},
      {"[1] 2", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto parsed = sj::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
}

std::string nested_arrays(size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// Builds the same shape as nested_arrays, but as a value and without the parser. The innermost
// empty array is level one, so the loop adds depth - 1 wrappers.
nlohmann::ordered_json nested_json(size_t depth) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  // Moving hands the nest over to its new outer array; copying would duplicate all inner levels on
  // each pass.
  for (size_t i = 1; i < depth; ++i) value = nlohmann::ordered_json::array({std::move(value)});
  return value;
}

TEST(StrictJsonParsing, ValueLimitStopsReadingEarly) {
  std::string many = "[0";
  for (int i = 1; i < 500; ++i) many += ",0";
  many += "]";  // 501 values with the array
  // The bound is inclusive: 501 values pass a limit of 501 and fail one of 500.
  EXPECT_TRUE(sj::parse(many, {128, 501}).ok());
  auto refused = sj::parse(many, {128, 500});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().substr(0, 15), "too many values");
}

TEST(StrictJsonConversion, DeepValuesFailInsteadOfExhaustingTheStack) {
  // Depth is inclusive too: 128 levels convert and 129 do not. The 30000 levels below must come
  // back as an ordinary error, not as a crash.
  EXPECT_TRUE(sj::from_nlohmann(nested_json(128)).ok());
  auto deep = sj::from_nlohmann(nested_json(30000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_FALSE(sj::from_nlohmann(nested_json(129)).ok());
  nlohmann::ordered_json holding_discarded = {{"a", 1}};
  // The discarded kind has no JSON form, so one such member makes the whole conversion fail.
  holding_discarded["b"] = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  EXPECT_FALSE(sj::from_nlohmann(holding_discarded).ok());
}

TEST(StrictJsonAnswers, DeepContainersAreDroppedAndTheRestKept) {
  // The nest in the text holds 30000 arrays, well over the 10,000 values allowed, yet the parse
  // succeeds: what lies below the depth limit is not counted.
  const sj::Limits limits{128, 10'000};
  const std::string text = R"({"messages":[{"id":1,"body":)" + nested_arrays(30000, R"({"x":"y"})") +
                           R"(},{"id":2,"body":"kept"}],"after":)" + nested_arrays(5) + "}";
  auto answer = sj::parse_answer(text, limits);
  ASSERT_TRUE(answer.has_value());
  const auto& messages = (*answer)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["body"], "kept");
  EXPECT_EQ((*answer)["after"], nested_json(5));
  // The deep entry is cut where the limit lies and can no longer be read.
  EXPECT_FALSE(sj::from_nlohmann(messages[0]).ok());
  EXPECT_TRUE(sj::from_nlohmann(messages[1]).ok());
}

TEST(StrictJsonAnswers, TextThatIsNotJsonOrTooLargeGivesNothing) {
  const sj::Limits limits{128, 6};
  EXPECT_FALSE(sj::parse_answer("", limits));
  EXPECT_FALSE(sj::parse_answer(R"({"a":1)", limits));
  EXPECT_FALSE(sj::parse_answer(R"({"a":1} x)", limits));
  // Five numbers and their array make six values, exactly the limit; a sixth number makes seven.
  EXPECT_TRUE(sj::parse_answer("[1,2,3,4,5]", limits));
  EXPECT_FALSE(sj::parse_answer("[1,2,3,4,5,6]", limits));
  // What lies below the depth limit is read past without being kept.
  EXPECT_TRUE(sj::parse_answer(nested_arrays(100000), {128, 129}));
  // Unlike the strict parser, this one merges a repeated key: the last value wins, in the place
  // where the key first stood.
  auto repeated = sj::parse_answer(R"({"a":1,"b":2,"a":3})", limits);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->dump(), R"({"a":3,"b":2})");
}

// Fixes two-space indentation, an empty list on one line, whole reals with their ".0", UTF-8
// letters written unescaped, and no newline at the end.
TEST(StrictJsonWriting, PrettyFormMatchesGoldenText) {
  Sample s;
  s.box = std::array<double, 4>{0.0, 0.25, 1.0, 0.1};
  s.inner.name = "n\"q\xC3\xA9";
  const std::string golden =
      "{\n"
      "  \"version\": 1,\n"
      "  \"split\": 0.4,\n"
      "  \"box\": [\n"
      "    0.0,\n"
      "    0.25,\n"
      "    1.0,\n"
      "    0.1\n"
      "  ],\n"
      "  \"tags\": [],\n"
      "  \"inner\": {\n"
      "    \"name\": \"n\\\"q\xC3\xA9\",\n"
      "    \"on\": true\n"
      "  }\n"
      "}";
  EXPECT_EQ(sj::write_pretty(to_json(s)), golden);
}

TEST(StrictJsonWriting, CompactFormRealsAndReplacement) {
  nlohmann::ordered_json j;
  j["a"] = sj::real(1.0);
  // The sum is not exactly 0.3, and the text must carry enough digits to read back as the same
  // double.
  j["b"] = sj::real(0.1 + 0.2);
  // JSON has no infinity, so null is written instead.
  j["c"] = sj::real(std::numeric_limits<double>::infinity());
  j["d"] = sj::real(1e21);
  // The byte 0xFF is never valid in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, where
  // nlohmann's default dump would throw.
  j["p"] = std::string("bad\xFFpath");
  const std::string text = sj::write_compact(j);
  EXPECT_EQ(text, "{\"a\":1.0,\"b\":0.30000000000000004,\"c\":null,\"d\":1e+21,\"p\":\"bad\xEF\xBF\xBDpath\"}");
}

// The four members set here differ from their defaults, so a key lost in writing or reading would
// show up as a default value.
TEST(StrictJsonWriting, RoundTripThroughDecoding) {
  Sample s;
  s.version = 9;
  s.split = 0.123456789;
  s.tags = {"x", "y"};
  s.box = std::array<double, 4>{0.1, 0.2, 0.3, 0.4};
  auto back = decode_text(sj::write_pretty(to_json(s)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->version, 9u);
  EXPECT_EQ(back->split, 0.123456789);
  EXPECT_EQ(back->tags, s.tags);
  EXPECT_EQ(back->box, s.box);
}

}  // namespace

TEST(StrictJsonParsing, DefaultBoundsAreThoseOfEveryOutsideReader) {
  // 10 MiB of some 3.5 million empty arrays grew a reader without a values
  // bound by half a gigabyte; the default bounds refuse it after 250,000.
  std::string arrays = "[[]";
  while (arrays.size() + 4 < sj::kMaxTextBytes) arrays += ",[]";
  // The loop leaves room for one more element and this bracket, so the text stays under the bytes
  // bound and the refusal comes from the number of values.
  arrays += "]";
  auto refused = sj::parse(arrays);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().substr(0, 15), "too many values");
  EXPECT_FALSE(sj::parse_answer(arrays, sj::Limits{}));
  // A text over the bytes bound is refused before it is read.
  const std::string large(sj::kMaxTextBytes + 1, ' ');
  auto too_large = sj::parse(large);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "too large: 10485761 bytes, expected at most 10485760");
  // An array followed by spaces is valid JSON, so its size is the one reason to refuse it.
  EXPECT_FALSE(sj::parse_answer("[0]" + large, sj::Limits{}));
}
