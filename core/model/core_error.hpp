#pragma once
// CoreError: the one error of every core operation.
//
// Every failure a core operation can report is a CoreError value; an exception or a violated
// invariant is an internal fault and ends the process instead. The variants keep their order
// (the position is the variant's number) because the command error codes follow it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::core {

class CoreError {
 public:
  enum class Kind : std::uint8_t {
    NotConnected = 0,
    Validation = 1,
    NotFound = 2,
    StalePreview = 3,
    Directory = 4,
    Authentication = 5,
    Storage = 6,
    Unsupported = 7,
  };

  // With a text when there was a connection and it was lost: why, and what to do.
  static CoreError not_connected(std::string text = {}) { return CoreError(Kind::NotConnected, std::move(text)); }
  static CoreError validation(std::string text) { return CoreError(Kind::Validation, std::move(text)); }
  static CoreError not_found(std::string text) { return CoreError(Kind::NotFound, std::move(text)); }
  static CoreError stale_preview() { return CoreError(Kind::StalePreview, {}); }
  static CoreError directory(std::string text) { return CoreError(Kind::Directory, std::move(text)); }
  static CoreError authentication(std::string text) {
    return CoreError(Kind::Authentication, std::move(text));
  }
  static CoreError storage(std::string text) { return CoreError(Kind::Storage, std::move(text)); }
  static CoreError unsupported(std::string text) { return CoreError(Kind::Unsupported, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text; empty for StalePreview, which carries none, and for a plain NotConnected.
  const std::string& text() const { return text_; }

  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, CoreError>;

// The command error code of a variant ("notConnected", "validation", ...).
std::string_view core_error_code(CoreError::Kind kind);

// The error's display text, e.g. "Not found: plan", "Not connected to a directory", or
// "Not connected to a directory: the connection to dc1 was lost (a request timed out). Sign in again."
std::string fmt_core_error(const CoreError& error);

// A failure of the JSON reader or writer, as Storage with the reader's own message.
CoreError storage_error_from_json(const nlohmann::json::exception& error);

}  // namespace vexa::core
