#include "core/model/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "core/model/json_text.hpp"

namespace vexa::core::model {
namespace {

// The length of the well-formed UTF-8 sequence that starts with the byte at `at` (not ASCII), or
// 0 when there is none: the byte ranges of the Unicode standard's table of well-formed sequences,
// which exclude overlong forms, the surrogates and everything above U+10FFFF. These are exactly
// the sequences dump() accepts.
std::size_t utf8_sequence_length(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = at[0];
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong form
    if (lead == 0xED) second_high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong form
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) return 0;
  if (at[1] < second_low || at[1] > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

// The escape of an ASCII byte that JSON text cannot hold as it is, as dump() writes it.
void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const std::array<char, 6> escaped{'\\', 'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0x0FU]};
      out.append(escaped.data(), escaped.size());
    }
  }
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

JsonWriter::JsonWriter(std::size_t capacity) { out_.reserve(capacity); }

void JsonWriter::separate() {
  if (after_item_) out_ += ',';
  after_item_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  after_item_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  after_item_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  after_item_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  after_item_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  quoted(name);
  out_ += ':';
  after_item_ = false;  // the member's value follows without a comma
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  quoted(text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t value) {
  separate();
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), written.ptr);
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t value) {
  separate();
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), written.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      begin_object();
      for (auto member = value.begin(); member != value.end(); ++member) {
        key(member.key());
        this->value(member.value());
      }
      return end_object();
    case Type::array:
      begin_array();
      for (const nlohmann::ordered_json& element : value) this->value(element);
      return end_array();
    case Type::string: return string(value.get_ref<const std::string&>());
    case Type::boolean: return boolean(value.get<bool>());
    case Type::null: return null();
    case Type::number_integer: return signed_number(value.get<std::int64_t>());
    case Type::number_unsigned: return unsigned_number(value.get<std::uint64_t>());
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      // Written by dump() itself, which holds no text here and so cannot fail.
      separate();
      out_ += value.dump();
      return *this;
  }
  std::abort();
}

Result<std::string> JsonWriter::finish() && {
  if (not_utf8_) return std::unexpected(CoreError::storage(std::string(kJsonNotUtf8Message)));
  return std::move(out_);
}

// Copies runs of bytes that need no escape in one append each; most texts are one such run.
void JsonWriter::quoted(std::string_view text) {
  out_ += '"';
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  const auto* run = at;
  while (at != end) {
    const unsigned char byte = *at;
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(at, end);
      if (length == 0) {
        not_utf8_ = true;
        break;
      }
      at += length;
      continue;
    }
    if (!needs_escape(byte)) {
      ++at;
      continue;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
    append_escape(out_, byte);
    run = ++at;
  }
  out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
  out_ += '"';
}

}  // namespace vexa::core::model
