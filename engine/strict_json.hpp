// Strict JSON: a parsed value that keeps what ordinary JSON libraries hide
// (member order, repeated keys, whether a number was written as an integer),
// a decoding toolkit that turns such values into records with exact error
// texts, and the two writing forms (compact and pretty).
//
// Reading rules: UTF-8 only, no byte-order mark, nothing but white space
// after the value, nesting at most 128 deep.
//
// Error texts follow one scheme everywhere:
//   invalid type: {found}, expected {expected}
//   invalid value: {found}, expected {expected}
//   invalid length {n}, expected {expected}
//   duplicate field `{key}`
//   missing field `{key}`
// Decoding file text appends " at line L column C"; decoding a value that
// arrived as an argument does not.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace strict_json {

enum class Kind : uint8_t { Null, Boolean, Unsigned, Signed, Real, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_number = 0;  // Kind::Unsigned: a non-negative integer
  int64_t signed_number = 0;     // Kind::Signed: a negative integer
  double real = 0;               // Kind::Real: written with a fraction or exponent
  std::string text;              // Kind::String
  std::vector<Value> items;      // Kind::Array
  std::vector<Member> members;   // Kind::Object: document order, repeats kept
  size_t end = 0;                // byte offset just past the value in the parsed text

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Real; }
  // Any number as a double (integers converted to the nearest double).
  double as_double() const;
  // First member with this exact key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
  size_t key_end = 0;  // byte offset just past the key's closing quote
};

// How much a text from outside may hold before reading it stops: at most
// `bytes` bytes, arrays and objects nested at most `depth` deep, at most
// `values` values of every kind (containers included). The values bound
// keeps the memory of a parsed text within a known multiple of what its
// shape allows. The defaults are the bounds of every reader of outside bytes
// (peers' answers, the state files, work files, vision records,
// transcripts): their texts are small (the largest, an inbox of a few
// hundred entries or an hour's transcript, holds tens of thousands of
// values), so the bounds only stop a hostile or broken text early, keeping
// its memory to some tens of megabytes whatever its 10 MiB hold.
inline constexpr size_t kMaxTextBytes = 10 * 1024 * 1024;
struct Limits {
  size_t depth = 128;
  size_t values = 250'000;
  size_t bytes = kMaxTextBytes;
};

// Parses a whole text. The error text carries line and column; a text over
// the bytes bound fails with "too large: N bytes, expected at most M".
result::Result<Value> parse(std::string_view text, const Limits& limits = {});

// The whole file of outside JSON text at `path` (relative to the open folder
// `dir_fd`, else to the working folder), the one way every reader of work
// files, records and transcripts reads one. Its size is taken from the
// opened file before anything is read, so a file over the bytes bound (a
// sparse gigabyte, say) is refused at once with the text `parse` would give
// it, "too large: N bytes, expected at most M". A missing file answers the
// system's text for that; anything else that cannot be read (a folder, a
// FIFO, an input error) "the file could not be read".
result::Result<std::string> read_file(const std::filesystem::path& path);
result::Result<std::string> read_file_at(int dir_fd, const std::filesystem::path& path);

// Converts an nlohmann value (for example one built in code, or part of a
// peer's answer) to a Value. Object members keep the nlohmann order;
// positions are zero. A value nested deeper than the depth limit, or one
// that holds a discarded value, fails with "recursion limit exceeded".
result::Result<Value> from_nlohmann(const nlohmann::ordered_json& json, size_t depth_limit = Limits{}.depth);

// Parses a peer's answer into an nlohmann value for callers that look up a
// few keys. The answer is bounded as it is read: an array or object that
// opens deeper than `limits.depth` is kept as a discarded value (its content
// read past and dropped), which no reader accepts, so one hostile entry makes
// only itself unreadable; more than `limits.values` values, like text that
// is not JSON, answer nothing.
std::optional<nlohmann::ordered_json> parse_answer(std::string_view text, const Limits& limits);

// How a value is named in an "invalid type" text: null, boolean `true`,
// integer `5`, floating point `1.5`, string "a", sequence, map.
std::string found_text(const Value& value);

// ---------------------------------------------------------------------------
// Decoding

struct DecodeError {
  std::string message;
  size_t offset = 0;  // where reading stopped, for the file road's position
};

using Decoded = std::optional<DecodeError>;  // nothing = fine

DecodeError invalid_type(const Value& value, std::string_view expected);
DecodeError invalid_value(const Value& value, std::string_view expected);
DecodeError invalid_length(size_t length, std::string_view expected, size_t offset);

// The message with " at line L column C" for the offset in text.
std::string with_position(const DecodeError& error, std::string_view text);
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset);

// Scalar readers. Each writes `out` only on success.
Decoded read_string(const Value& v, std::string& out);                 // "a string"
Decoded read_bool(const Value& v, bool& out);                          // "a boolean"
Decoded read_u32(const Value& v, uint32_t& out);                       // "u32"
Decoded read_u16(const Value& v, uint16_t& out);                       // "u16"
Decoded read_u64(const Value& v, uint64_t& out, std::string_view expected = "u64");
Decoded read_usize(const Value& v, uint64_t& out);                     // "usize"
Decoded read_i64(const Value& v, int64_t& out);                        // "i64"
Decoded read_f64(const Value& v, double& out);                         // "f64"
Decoded read_f32(const Value& v, float& out);                          // "f32"
Decoded read_string_list(const Value& v, std::vector<std::string>& out);  // "a sequence"

// A fixed-length list of reals, such as a box of four ("an array of length 4").
// A longer list fails with "invalid length N, expected fewer elements in array".
template <size_t N>
Decoded read_reals(const Value& v, std::array<double, N>& out);

// null → nothing; otherwise the inner reader.
template <class T, class Reader>
Decoded read_optional(const Value& v, std::optional<T>& out, Reader inner) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T item{};
  if (auto error = inner(v, item)) return error;
  out = std::move(item);
  return std::nullopt;
}

// An array of items with one reader each ("a sequence").
template <class T, class Reader>
Decoded read_list(const Value& v, std::vector<T>& out, Reader inner) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const Value& element : v.items) {
    T item{};
    if (auto error = inner(element, item)) return error;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

// One declared field of a record: its key and how its value is read into
// the record. A required field that is absent fails with "missing field";
// an absent optional one keeps the record's default.
template <class T>
struct Field {
  std::string_view key;
  std::function<Decoded(const Value&, T&)> read;
  bool required = false;
};

// Decodes a record: an object (declared keys read in document order,
// undeclared keys skipped, a repeated declared key an error) or an array of
// field values in declared order (missing trailing ones keep their defaults,
// a longer array is an error). `out` starts as the record's default; it is
// left partly written on failure, so callers decode into a scratch copy.
template <class T>
Decoded read_record(const Value& v, std::string_view struct_name, std::span<const Field<T>> fields,
                    T& out) {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : v.members) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != member.key) continue;
        if (seen[i]) {
          return DecodeError{"duplicate field `" + member.key + "`", member.key_end};
        }
        seen[i] = true;
        if (auto error = fields[i].read(member.value, out)) return error;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return DecodeError{"missing field `" + std::string(fields[i].key) + "`", v.end};
      }
    }
    return std::nullopt;
  }
  if (v.kind == Kind::Array) {
    const size_t given = std::min(v.items.size(), fields.size());
    for (size_t i = 0; i < given; ++i) {
      if (auto error = fields[i].read(v.items[i], out)) return error;
    }
    if (v.items.size() > fields.size()) {
      return invalid_length(v.items.size(), "fewer elements in array", v.end);
    }
    for (size_t i = v.items.size(); i < fields.size(); ++i) {
      if (fields[i].required) {
        return invalid_length(v.items.size(), std::string(struct_name) + " with " +
                                                  std::to_string(fields.size()) + " elements",
                              v.end);
      }
    }
    return std::nullopt;
  }
  return invalid_type(v, struct_name);
}

// Decodes file text into a record with `decode`; errors carry line and column.
template <class T>
result::Result<T> decode_text(std::string_view text, const std::function<Decoded(const Value&, T&)>& decode,
                              T initial = T{}, const Limits& limits = {}) {
  auto parsed = parse(text, limits);
  if (!parsed) return result::fail(parsed.error());
  T out = std::move(initial);
  if (auto error = decode(parsed.value(), out)) return result::fail(with_position(*error, text));
  return out;
}

// Decodes an argument value into a record; errors carry no position.
template <class T>
result::Result<T> decode_value(const Value& value, const std::function<Decoded(const Value&, T&)>& decode,
                               T initial = T{}) {
  T out = std::move(initial);
  if (auto error = decode(value, out)) return result::fail(error->message);
  return out;
}

// ---------------------------------------------------------------------------
// Writing. Records build an nlohmann::ordered_json with their keys in
// declared order; these two functions give the file and reply forms.
// Reals come out in their shortest round-trip form with a "." or an
// exponent; non-finite reals as null; invalid UTF-8 becomes U+FFFD.

std::string write_compact(const nlohmann::ordered_json& json);
std::string write_pretty(const nlohmann::ordered_json& json);  // two spaces, no final newline

// A real for writing: non-finite values become null.
nlohmann::ordered_json real(double value);
// An optional for writing: absent becomes null.
template <class T>
nlohmann::ordered_json optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  return nlohmann::ordered_json(*value);
}

// ---------------------------------------------------------------------------

template <size_t N>
Decoded read_reals(const Value& v, std::array<double, N>& out) {
  static const std::string expected = "an array of length " + std::to_string(N);
  if (v.kind != Kind::Array) return invalid_type(v, expected);
  std::array<double, N> values{};
  for (size_t i = 0; i < v.items.size() && i < N; ++i) {
    if (auto error = read_f64(v.items[i], values[i])) return error;
  }
  if (v.items.size() > N) return invalid_length(v.items.size(), "fewer elements in array", v.end);
  if (v.items.size() < N) return invalid_length(v.items.size(), expected, v.end);
  out = values;
  return std::nullopt;
}

}  // namespace strict_json
