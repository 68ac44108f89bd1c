// Application state and the small JSON files the application keeps.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"
#include "engine/strict_json.hpp"

namespace state {

// Stores `value` in `path` as pretty JSON: the parent folder is created, the
// text goes to the "json.tmp" sibling, is synced and renamed over the target.
// A failed temporary write is deleted and leaves the target untouched; only
// when the rename fails is the target written directly. Writes of one path
// never overlap. Failures are silent.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Reads a record from `path`: nothing when the file is missing, unreadable,
// not UTF-8, not JSON or not of the record's shape.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path,
                           const std::function<strict_json::Decoded(const strict_json::Value&, T&)>& decode,
                           T initial = T{});

// The file's text when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);

template <class T>
std::optional<T> read_json(const std::filesystem::path& path,
                           const std::function<strict_json::Decoded(const strict_json::Value&, T&)>& decode,
                           T initial) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto record = strict_json::decode_text<T>(*text, decode, std::move(initial));
  if (!record) return std::nullopt;
  return std::move(record).value();
}

}  // namespace state
