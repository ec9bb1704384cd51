#pragma once
// Reading a command's arguments from its argument object, one key at a time, in the order of the
// command table. A value that cannot be read gives the shell's plain-text rejection; the text
// names the key, the command and the kind of mismatch, never the value itself (an argument may
// carry a password).

#include <cstdint>
#include <expected>
#include <optional>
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

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object, bool bytes_payload)
      : command_(command), object_(object), bytes_payload_(bytes_payload) {}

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

 private:
  // The value under `key`; a rejection when it is absent, or the call carried bytes.
  ArgResult<const nlohmann::json*> required(std::string_view key) const;
  // The value under `key`, or nullptr when it is absent or null.
  ArgResult<const nlohmann::json*> optional(std::string_view key) const;
  Rejection mismatch(std::string_view key, std::string_view description) const;

  std::string_view command_;
  const nlohmann::json& object_;
  bool bytes_payload_;
};

// The JSON reader's name for the type of a value ("string", "integer", "map", ...), used in
// mismatch descriptions in place of the value.
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace vexa::app
