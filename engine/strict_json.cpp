/*
 * Turns JSON text into a tree of Values that remember byte positions, and reports failures with a
 * line and column. The text goes through nlohmann's SAX parser; one builder collects the events
 * into Values, while a second builds an ordinary ordered_json for answers whose overly deep parts
 * are dropped. The builder used by parse shares a byte counter with the input iterator, which is
 * how a value learns where it ended. The read functions then check a Value's kind and range before
 * they write their result, and describe a mismatch with that stored end. Writing and bounded file
 * reading complete the round trip.
 */
#include "engine/strict_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/files.hpp"

namespace strict_json {

namespace {

// An input iterator over the text that tells how many bytes the parser has
// taken so far, so every value can remember where it ended.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller and is shared by every copy of the iterator, so copies made
  // inside the parser still add to one total. It is null for the end iterator, which is compared
  // but not advanced.
  const char* at = nullptr;
  size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    if (consumed) ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

// Tells value_end whether the last byte taken still belongs to a number or is the character that
// stopped it.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// What a syntax error of the parser means for the reader's own wording.
enum class Syntax { Unexpected, Trailing, EndOfText, EndInString };

// nlohmann words an early end as "unexpected end of input; expected …" and
// text after the value as "unexpected …; expected end of input"; the first
// contains the words of the second, so the early end is looked for first.
Syntax classify(std::string_view message) {
  if (message.find("unexpected end of input") != std::string_view::npos) return Syntax::EndOfText;
  if (message.find("missing closing quote") != std::string_view::npos) return Syntax::EndInString;
  if (message.find("; expected end of input") != std::string_view::npos) return Syntax::Trailing;
  return Syntax::Unexpected;
}

// Builds the Value tree from parser events. stack_ points at the open containers, outermost first.
// These pointers stay valid although the vectors grow: a container gains children only while it is
// on top of the stack, and by then its earlier children are closed and no longer on it.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const size_t* consumed, const Limits& limits)
      : text_(text), consumed_(consumed), limits_(limits) {}

  bool null() override { return add(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = value;
    return add(std::move(v));
  }
  // Folds non-negative values into Unsigned, so that Signed always means negative here. For
  // example "-0" reaches this method as the integer 0 and is stored as Unsigned 0.
  bool number_integer(number_integer_t value) override {
    Value v;
    if (value >= 0) {
      v.kind = Kind::Unsigned;
      v.unsigned_number = static_cast<uint64_t>(value);
    } else {
      v.kind = Kind::Signed;
      v.signed_number = value;
    }
    // The true flag marks a number, whose end needs the correction in value_end.
    return add(std::move(v), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_number = value;
    return add(std::move(v), true);
  }
  bool number_float(number_float_t value, const string_t&) override {
    Value v;
    v.kind = Kind::Real;
    v.real = value;
    return add(std::move(v), true);
  }
  bool string(string_t& value) override {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(value);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  // Adds a member with a null value at once; the next value event fills it through place. Repeated
  // keys therefore get a member each, which lets read_record report duplicates.
  bool key(string_t& value) override {
    Member member;
    member.key = std::move(value);
    // The lexer has just taken the closing quote, so the counter stands right behind the key.
    member.key_end = *consumed_;
    stack_.back()->members.push_back(std::move(member));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  // Syntax errors arrive here instead of being thrown. The position is the count of characters
  // read, including the one that failed; returning false ends the parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_offset_ = position;
    syntax_ = classify(ex.what());
    return false;
  }

  Value take_root() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  size_t error_offset() const { return error_offset_; }
  Syntax syntax() const { return syntax_; }
  // What the text was in the middle of when it ended early.
  std::string_view open_container() const {
    // The stack is not unwound on failure, so its top still shows the innermost container that was
    // open.
    if (stack_.empty()) return "a value";
    return stack_.back()->kind == Kind::Object ? "an object" : "a list";
  }

 private:
  // In "[12,5]" the lexer has taken 4 bytes when it reports 12. Byte 3 is the comma, so the end
  // moves back to 3. For the bare text "12" nothing follows, the last byte is a digit, and the end
  // stays 2.
  size_t value_end(bool number) const {
    size_t end = *consumed_;
    // The lexer reads one character past a number to see where it stops.
    if (number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    return end;
  }

  // Stores a value where the current container expects it and returns its final address, which
  // open needs for the stack. With no open container the value is the root.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->kind == Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    // key has already appended the member this value belongs to.
    parent->members.back().value = std::move(v);
    return &parent->members.back().value;
  }

  // Counts scalars and containers alike against the limit. Exactly limits_.values values pass; the
  // next one stops the parse and records how far reading had come.
  bool count() {
    if (++values_ <= limits_.values) return true;
    too_many_ = true;
    error_offset_ = *consumed_;
    return false;
  }

  bool add(Value&& v, bool number = false) {
    if (!count()) return false;
    v.end = value_end(number);
    place(std::move(v));
    return true;
  }

  bool open(Kind kind) {
    // Checked before the container is placed: with a depth of 128, the 129th nested opening is
    // refused.
    if (stack_.size() >= limits_.depth) {
      too_deep_ = true;
      error_offset_ = *consumed_;
      return false;
    }
    if (!count()) return false;
    Value v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }

  // The end of a container is known only now, after its closing bracket has been taken.
  bool close() {
    stack_.back()->end = *consumed_;
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const size_t* consumed_;
  Limits limits_;
  Value root_;
  std::vector<Value*> stack_;
  size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
  size_t error_offset_ = 0;
  Syntax syntax_ = Syntax::Unexpected;
};

// Gives the shortest text that reads back as the same double, and keeps it recognisable as a real:
// 1.0 prints as "1" and becomes "1.0". The "n" in the search leaves "inf" and "nan" without a
// suffix.
std::string shortest_real(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  // The bytes must be unsigned: as a signed char, the bytes of a multi-byte UTF-8 character would
  // be negative and fall under the control character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// nlohmann skips a leading byte-order mark by itself, so parse has to look for it before handing
// the text over.
bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// True for empty text as well, which parse reports as an early end.
bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

double Value::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_number);
    case Kind::Signed: return static_cast<double>(signed_number);
    case Kind::Real: return real;
    // A value that is not a number gives 0, the same as a real zero, so callers check is_number
    // first.
    default: return 0;
  }
}

// Searches in document order, so of repeated keys the earliest wins. A value that is not an object
// has no members and gives null. The pointer refers into this value and lives no longer than it.
const Value* Value::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

std::string with_position(const DecodeError& error, std::string_view text) {
  auto [line, column] = line_and_column(text, error.offset);
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

std::string too_large(uint64_t size, size_t bound) {
  return "too large: " + std::to_string(size) + " bytes, expected at most " + std::to_string(bound);
}

}  // namespace

result::Result<Value> parse(std::string_view text, const Limits& limits) {
  auto failure = [&](std::string message, size_t offset) {
    return result::fail(with_position(DecodeError{std::move(message), offset}, text));
  };
  // The size is tested before any scanning, so an oversized text costs no work and its error needs
  // no position.
  if (text.size() > limits.bytes) return result::fail(too_large(text.size(), limits.bytes));
  if (starts_with_bom(text)) return failure("expected value", 1);
  if (only_white_space(text)) return failure("EOF while parsing a value", text.size());

  size_t consumed = 0;
  // The builder and the iterator must use the same counter, and it has to outlive both.
  TreeBuilder builder(text, &consumed, limits);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), nullptr};
  bool ok = false;
  try {
    // The final true makes the parser demand the end of input after the value, which is what
    // produces the trailing characters error.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return builder.take_root();
  // The limits come first: the builder stops these parses itself without a parse_error event, so
  // its syntax field still holds the default and would name the wrong cause.
  if (builder.too_deep()) return failure("recursion limit exceeded", builder.error_offset());
  if (builder.too_many()) return failure("too many values", builder.error_offset());
  size_t offset = builder.error_offset();
  switch (builder.syntax()) {
    case Syntax::EndInString: return failure("EOF while parsing a string", text.size());
    case Syntax::EndOfText: break;
    case Syntax::Trailing: return failure("trailing characters", std::min(offset, text.size()));
    case Syntax::Unexpected:
      // An unexpected character inside the text is reported where it stands. An offset at or past
      // the end counts as an early end: "tru" breaks off while the lexer looks for a fourth
      // letter, and becomes "EOF while parsing a value".
      if (offset < text.size()) return failure("expected value", offset);
      break;
  }
  return failure("EOF while parsing " + std::string(builder.open_container()), text.size());
}

namespace {

// Depth-first copy with the nesting bounded, so a deep value built elsewhere
// cannot exhaust the stack.
bool convert(const nlohmann::ordered_json& json, size_t depth_left, Value& v) {
  using Type = nlohmann::ordered_json::value_t;
  switch (json.type()) {
    case Type::null:
      break;
    case Type::discarded:
    case Type::binary:
      return false;
    case Type::boolean:
      v.kind = Kind::Boolean;
      v.boolean = json.get<bool>();
      break;
    case Type::number_unsigned:
      v.kind = Kind::Unsigned;
      v.unsigned_number = json.get<uint64_t>();
      break;
    // Integers set from signed variables in code have this type even when positive. Moving them to
    // Unsigned gives them the same kind as parsed text, which read_unsigned relies on.
    case Type::number_integer: {
      int64_t n = json.get<int64_t>();
      if (n >= 0) {
        v.kind = Kind::Unsigned;
        v.unsigned_number = static_cast<uint64_t>(n);
      } else {
        v.kind = Kind::Signed;
        v.signed_number = n;
      }
      break;
    }
    case Type::number_float:
      v.kind = Kind::Real;
      v.real = json.get<double>();
      break;
    case Type::string:
      v.kind = Kind::String;
      v.text = json.get<std::string>();
      break;
    case Type::array:
      if (depth_left == 0) return false;
      v.kind = Kind::Array;
      // Sized before the loop, so each element is converted in place.
      v.items.resize(json.size());
      for (size_t i = 0; i < json.size(); ++i) {
        if (!convert(json[i], depth_left - 1, v.items[i])) return false;
      }
      break;
    case Type::object:
      if (depth_left == 0) return false;
      v.kind = Kind::Object;
      v.members.reserve(json.size());
      for (auto it = json.begin(); it != json.end(); ++it) {
        v.members.push_back(Member{it.key(), Value{}, 0});
        if (!convert(it.value(), depth_left - 1, v.members.back().value)) return false;
      }
      break;
  }
  return true;
}

// Builds an nlohmann value from SAX events within limits; see parse_answer.
class AnswerBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  using Json = nlohmann::ordered_json;
  explicit AnswerBuilder(const Limits& limits) : limits_(limits) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // Remembers where the coming value goes. No other event falls between a key and its value, so
  // the slot is used before the object can grow and move it.
  bool key(string_t& value) override {
    // Keys inside a dropped container have no object to go into; the top of the stack is still the
    // container around it.
    if (skipping_ > 0) return true;
    // A repeated key keeps its first place and takes the later value.
    slot_ = &(*stack_.back())[value];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Json take_root() { return std::move(root_); }

 private:
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool add(Json&& value) {
    // Values inside a dropped container are accepted without being stored or counted.
    if (skipping_ > 0) return true;
    if (++values_ > limits_.values) return false;
    place(std::move(value));
    return true;
  }

  // Past the depth limit a discarded marker takes the container's place and skipping_ tracks the
  // nesting below it. With a depth of 2, the third bracket of [[[1,[2]]]] leaves the marker and
  // sets skipping_ to 1, the inner list raises it to 2, and two closings bring it back to 0 before
  // the stack is popped again.
  bool open(Json&& container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= limits_.depth) {
      // The marker must be added before skipping_ is set, or add would swallow it. It counts as
      // one value.
      if (!add(Json(Json::value_t::discarded))) return false;
      skipping_ = 1;
      return true;
    }
    if (++values_ > limits_.values) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // This closing belongs to a container that was never pushed, so the stack must not be popped.
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Limits limits_;
  Json root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  size_t values_ = 0;
  size_t skipping_ = 0;  // levels open inside a dropped container
};

}  // namespace

// Positions stay 0 because there is no source text, so errors from decoding the result are meant
// to be shown without one.
result::Result<Value> from_nlohmann(const nlohmann::ordered_json& json, size_t depth_limit) {
  Value v;
  if (!convert(json, depth_limit, v)) return result::fail("recursion limit exceeded");
  return v;
}

// Depth does not fail the parse here, unlike in parse; the size limit, the value limit and bad
// syntax do. The caller learns no reason, just that there is no answer.
std::optional<nlohmann::ordered_json> parse_answer(std::string_view text, const Limits& limits) {
  if (text.size() > limits.bytes) return std::nullopt;
  AnswerBuilder builder(limits);
  bool ok = false;
  try {
    ok = nlohmann::ordered_json::sax_parse(text, &builder, nlohmann::ordered_json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return builder.take_root();
}

std::string found_text(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_number) + "`";
    case Kind::Signed: return "integer `" + std::to_string(value.signed_number) + "`";
    case Kind::Real: return "floating point `" + shortest_real(value.real) + "`";
    // Quoted and escaped, so a line break inside the string cannot split the error message.
    case Kind::String: {
      std::string out = "string ";
      append_escaped(out, value.text);
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// The offset is the value's end, so a position in file text points at the last byte of the
// offending value.
DecodeError invalid_type(const Value& value, std::string_view expected) {
  return DecodeError{"invalid type: " + found_text(value) + ", expected " + std::string(expected), value.end};
}

DecodeError invalid_value(const Value& value, std::string_view expected) {
  return DecodeError{"invalid value: " + found_text(value) + ", expected " + std::string(expected), value.end};
}

// Takes the offset separately because a length alone does not say where in the text it was found.
DecodeError invalid_length(size_t length, std::string_view expected, size_t offset) {
  return DecodeError{"invalid length " + std::to_string(length) + ", expected " + std::string(expected), offset};
}

Decoded read_string(const Value& v, std::string& out) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

Decoded read_bool(const Value& v, bool& out) {
  if (v.kind != Kind::Boolean) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

namespace {
// Unsigned integers up to `max`: a negative or larger integer is an invalid
// value, anything else an invalid type.
Decoded read_unsigned(const Value& v, uint64_t max, std::string_view expected, uint64_t& out) {
  // A negative integer has the right type but the wrong range. A real such as 5.0 falls to the
  // next check and is an invalid type, even though it is whole.
  if (v.kind == Kind::Signed) return invalid_value(v, expected);
  if (v.kind != Kind::Unsigned) return invalid_type(v, expected);
  if (v.unsigned_number > max) return invalid_value(v, expected);
  out = v.unsigned_number;
  return std::nullopt;
}
}  // namespace

Decoded read_u32(const Value& v, uint32_t& out) {
  uint64_t n = 0;
  if (auto error = read_unsigned(v, UINT32_MAX, "u32", n)) return error;
  out = static_cast<uint32_t>(n);
  return std::nullopt;
}

// Reads into 64 bits first, so the range is checked before narrowing: 70000 exceeds 65535 and
// gives "invalid value: integer `70000`, expected u16" instead of wrapping to 4464.
Decoded read_u16(const Value& v, uint16_t& out) {
  uint64_t n = 0;
  if (auto error = read_unsigned(v, UINT16_MAX, "u16", n)) return error;
  out = static_cast<uint16_t>(n);
  return std::nullopt;
}

// The maximum is the full range of the type, so just negative numbers and other kinds fail.
Decoded read_u64(const Value& v, uint64_t& out, std::string_view expected) {
  return read_unsigned(v, UINT64_MAX, expected, out);
}

Decoded read_usize(const Value& v, uint64_t& out) { return read_u64(v, out, "usize"); }

// Accepts both integer kinds, since non-negative numbers are stored as Unsigned. The bound is
// compared before the cast: 9223372036854775807 passes, and one more is an invalid value.
Decoded read_i64(const Value& v, int64_t& out) {
  if (v.kind == Kind::Signed) {
    out = v.signed_number;
    return std::nullopt;
  }
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_number > static_cast<uint64_t>(INT64_MAX)) return invalid_value(v, "i64");
    out = static_cast<int64_t>(v.unsigned_number);
    return std::nullopt;
  }
  return invalid_type(v, "i64");
}

// Integers are welcome too, so 5 reads as 5.0. Beyond 2^53 they may be rounded: 9007199254740993
// becomes 9007199254740992.
Decoded read_f64(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_double();
  return std::nullopt;
}

Decoded read_f32(const Value& v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  out = static_cast<float>(v.as_double());
  return std::nullopt;
}

// read_list collects into its own vector, so one element that is not a string fails the whole list
// and leaves out untouched.
Decoded read_string_list(const Value& v, std::vector<std::string>& out) {
  return read_list<std::string>(v, out, read_string);
}

// An indent of -1 puts everything on one line, and false keeps non-ASCII characters as UTF-8. The
// replace handler matters because the default one throws on invalid UTF-8.
std::string write_compact(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_pretty(const nlohmann::ordered_json& json) {
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Turns infinity and NaN into null in the value itself, so code that inspects it before writing
// sees null too.
nlohmann::ordered_json real(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

result::Result<std::string> read_file_at(int dir_fd, const std::filesystem::path& path) {
  files::ReadError error = files::ReadError::None;
  auto bytes = files::read_all_at(dir_fd, path, error, kMaxTextBytes);
  if (bytes) return std::move(*bytes);
  // Uses the fixed error code instead of errno, which later calls may have changed.
  if (error == files::ReadError::Missing) return result::fail(std::strerror(ENOENT));
  if (error != files::ReadError::TooLarge) return result::fail("the file could not be read");
  // The size for the message; a file that grew past the bound while it was
  // read may show less now.
  struct stat info {};
  // The refusal is already decided; this second look by path just supplies the number. If it fails
  // or shows a size within the bound, the message below names the limit alone, so it never claims
  // a size that contradicts it.
  if (::fstatat(dir_fd, path.c_str(), &info, 0) == 0 && static_cast<uint64_t>(info.st_size) > kMaxTextBytes) {
    return result::fail(too_large(static_cast<uint64_t>(info.st_size), kMaxTextBytes));
  }
  return result::fail("too large: more than " + std::to_string(kMaxTextBytes) + " bytes");
}

// AT_FDCWD makes a relative path start at the working folder.
result::Result<std::string> read_file(const std::filesystem::path& path) { return read_file_at(AT_FDCWD, path); }

}  // namespace strict_json
