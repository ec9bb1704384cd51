#pragma once
// JsonWriter: compact JSON text written straight into one buffer, for replies too large to be
// built as a tree of values first.
//
// The text is byte for byte what nlohmann's dump() gives for the same value: no blanks, object
// keys in the order written, strings escaped as dump() escapes them (the quotation mark, the
// backslash and the control characters U+0000 to U+001F: \b \t \n \f \r by name, the others as
// \u00xx with lower-case hexadecimal digits), everything else, UTF-8 above ASCII and U+007F
// included, copied as it is. A text that is not well-formed UTF-8 cannot be carried by JSON: the
// writer notes it and finish() returns the same Storage error as dump_json, quoting no byte of the
// text (it may be a secret).
//
// The caller writes a well-formed value: keys only inside objects and each followed by one value,
// every container closed. The writer does not check that; it only places the commas.
//
// A writer is a plain value: one thread at a time.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/core_error.hpp"

namespace vexa::core::model {

class JsonWriter {
 public:
  // `capacity`: the expected length of the text, reserved once so that the buffer does not
  // grow by copying while the text is written.
  explicit JsonWriter(std::size_t capacity = 0);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member's key; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& number(T value) {
    if constexpr (std::signed_integral<T>) return signed_number(static_cast<std::int64_t>(value));
    return unsigned_number(static_cast<std::uint64_t>(value));
  }
  // Any value, written as dump() writes it; for the small records that already have a to_json.
  JsonWriter& value(const nlohmann::ordered_json& value);

  // The text, or Storage when a string or key was not well-formed UTF-8.
  Result<std::string> finish() &&;

 private:
  JsonWriter& signed_number(std::int64_t value);
  JsonWriter& unsigned_number(std::uint64_t value);
  // The comma before a value or key that follows another in the same container.
  void separate();
  void quoted(std::string_view text);

  std::string out_;
  bool after_item_ = false;  // an item of the open container was written last
  bool not_utf8_ = false;
};

}  // namespace vexa::core::model
