#pragma once
// Reading a command's arguments from its argument object, one key at a time, in the order of the
// command table. A value that cannot be read gives the shell's plain-text rejection; the text
// names the key, the command and the kind of mismatch, never the value itself (an argument may
// carry a password).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_error.hpp"

namespace vexa::app {

template <class T>
using ArgResult = std::expected<T, Rejection>;

// What a record reader reports: the JSON reader's description of the mismatch.
template <class T>
using RecordReader = std::expected<T, std::string> (*)(const nlohmann::json&);
// A reader that also refuses a key of the record given twice; it gets the keys that occurred more
// than once directly in the record's object as it was sent.
template <class T>
using StrictRecordReader = std::expected<T, std::string> (*)(const nlohmann::json&, std::span<const std::string>);

class Args {
 public:
  // `repeated_keys`: JSON pointers, relative to `object`, of the keys that occurred more than
  // once in their object as the call was sent (`object` holds one value for each).
  Args(std::string_view command, const nlohmann::json& object, bool bytes_payload,
       std::span<const std::string> repeated_keys = {})
      : command_(command), object_(object), bytes_payload_(bytes_payload), repeated_keys_(repeated_keys) {}

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::int64_t> integer(std::string_view key) const;
  ArgResult<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  ArgResult<std::optional<std::uint32_t>> optional_count(std::string_view key) const;
  ArgResult<std::vector<std::string>> texts(std::string_view key) const;

  template <class T>
  ArgResult<T> record(std::string_view key, RecordReader<T> reader) const {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value).error());
    auto parsed = reader(**value);
    if (!parsed) return std::unexpected(mismatch(key, parsed.error()));
    return std::move(*parsed);
  }
  template <class T>
  ArgResult<T> record(std::string_view key, StrictRecordReader<T> reader) const {
    auto value = required(key);
    if (!value) return std::unexpected(std::move(value).error());
    auto parsed = reader(**value, repeated_keys_in(key));
    if (!parsed) return std::unexpected(mismatch(key, parsed.error()));
    return std::move(*parsed);
  }

 private:
  // The value under `key`; a rejection when it is absent, or the call carried bytes.
  ArgResult<const nlohmann::json*> required(std::string_view key) const;
  // The value under `key`, or nullptr when it is absent or null.
  ArgResult<const nlohmann::json*> optional(std::string_view key) const;
  Rejection mismatch(std::string_view key, std::string_view description) const;
  // The keys repeated directly in the object under `key`, in the order they were found.
  std::vector<std::string> repeated_keys_in(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& object_;
  bool bytes_payload_;
  std::span<const std::string> repeated_keys_;
};

// The JSON reader's name for the type of a value ("string", "integer", "map", ...), used in
// mismatch descriptions in place of the value.
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace vexa::app
