/*
 * Parses a JSON text with its own reader so that it can bound nesting, record repeated keys and
 * keep string bytes in buffers that get wiped. Reader::read_text is a loop over Expect states, not
 * recursion: open and close push and pop Frames for containers within max_nesting, and beyond it
 * they keep only the bracket kinds in skipped_. member and next_element hand out the slot the next
 * value is written to, which is null inside skipped containers. A repeated key wipes and nulls the
 * earlier value and records its JSON pointer, capped by count and by total bytes, and run turns
 * the outcome into a JsonMessage with its Problem.
 */
#include "core/model/json_message.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/model/json_wipe.hpp"
#include "core/model/text.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;

// Exactly the four JSON whitespace characters; a \v or \f between tokens makes the text fail.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes; read_escape never passes a surrogate. U+00E9 gives
// 0xC3 0xA9 (0xC0|3, then 0x80|0x29).
void append_utf8(std::string& out, std::uint32_t c) {
  const auto byte = [](std::uint32_t b) { return static_cast<char>(static_cast<unsigned char>(b)); };
  if (c < 0x80) {
    out.push_back(byte(c));
  } else if (c < 0x800) {
    out.push_back(byte(0xC0 | (c >> 6)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(byte(0xE0 | (c >> 12)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  } else {
    out.push_back(byte(0xF0 | (c >> 18)));
    out.push_back(byte(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(byte(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(byte(0x80 | (c & 0x3F)));
  }
}

// RFC 6901: "~" and "/" inside a reference token.
std::string pointer_token(std::string_view key) {
  // The key "a/b~c" becomes "a~1b~0c"; each character is replaced on its own, so no escape is
  // escaped again.
  std::string token;
  token.reserve(key.size());
  for (const char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token.push_back(c);
    }
  }
  return token;
}

// Floating-point numbers are read as strtod reads them, whatever the process locale (the window
// sets the user's, whose decimal separator may not be ".").
double c_locale_strtod(const std::string& token) {
  // Made once on first use and kept for the process; failing to make the C locale ends the
  // process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) std::abort();
  // read_number has already checked the token's syntax, so strtod_l reads all of it and the end
  // pointer is not needed.
  return strtod_l(token.c_str(), nullptr, c_locale);
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_nesting) : text_(text), max_nesting_(max_nesting) {}

  JsonMessage run() && {
    JsonMessage message;
    // On a syntax error every string built so far is wiped and the value becomes discarded, with
    // no repeated keys reported.
    const bool read = read_text(message.value);
    if (!read) {
      wipe_json_texts(message.value);
      message.value = json(json::value_t::discarded);
      message.problem = JsonMessage::Problem::NotJson;
      return message;
    }
    message.repeated_keys = std::move(repeated_keys_);
    // TooDeep wins when both problems occur; the built value is still returned, with its too-deep
    // parts null.
    if (too_deep_) {
      message.problem = JsonMessage::Problem::TooDeep;
    } else if (!recording_) {
      message.problem = JsonMessage::Problem::TooManyRepeats;
    }
    return message;
  }

 private:
  // One open container within the bound, being built.
  struct Frame {
    // Points into the parent's storage and stays valid while this container is open, because the
    // parent gains no member or element until it closes.
    json* value;
    bool object;
    std::size_t elements = 0;  // arrays: elements so far
    std::string key;           // objects: the key of the member being read
    // Repetitions recorded while this container was open, and the keys of its members whose
    // (closed) values hold recorded repetitions: a member given again drops those.
    std::size_t recorded_inside = 0;
    std::vector<std::string> keys_holding_repeats;
  };

  // Value: any value may start; First: just after an opening bracket, where a close or the first
  // member or element comes; Key: after a comma in an object; AfterValue: a comma, a close, or the
  // end once nothing is open.
  enum class Expect : std::uint8_t { Value, First, Key, AfterValue };

  // Returns false on any syntax error, including text after the root value.
  bool read_text(json& root) {
    Expect expect = Expect::Value;
    json* slot = &root;
    for (;;) {
      skip_space();
      switch (expect) {
        case Expect::Value: {
          if (at_end()) return false;
          const char c = text_[pos_];
          // Containers are entered without recursion, so deep nesting uses no call stack; slot is
          // null here only inside a skipped container, which open never writes to.
          if (c == '{' || c == '[') {
            open(slot, c == '{');
            expect = Expect::First;
            continue;
          }
          if (!read_scalar(slot)) return false;
          expect = Expect::AfterValue;
          continue;
        }
        case Expect::First:
          if (peek(top_is_object() ? '}' : ']')) {
            ++pos_;
            close();
            expect = Expect::AfterValue;
            continue;
          }
          if (!top_is_object()) {
            slot = next_element();
            expect = Expect::Value;
            continue;
          }
          // In an object the first member is read like any later one.
          [[fallthrough]];
        case Expect::Key: {
          if (!peek('"')) return false;
          std::string key;
          if (!read_string(&key)) return false;
          skip_space();
          if (!peek(':')) return false;
          ++pos_;
          slot = member(std::move(key));
          expect = Expect::Value;
          continue;
        }
        case Expect::AfterValue: {
          // Nothing open means the root value is complete and only whitespace may follow, so "{}
          // x" fails.
          if (open_empty()) return at_end();
          if (at_end()) return false;
          const bool object = top_is_object();
          const char c = text_[pos_++];
          if (c == ',') {
            if (object) {
              expect = Expect::Key;
            } else {
              slot = next_element();
              expect = Expect::Value;
            }
            continue;
          }
          if (c != (object ? '}' : ']')) return false;
          close();
          continue;
        }
      }
    }
  }

  // `slot` is null exactly when the container is inside one beyond the bound.
  void open(json* slot, bool object) {
    ++pos_;
    // Once one container is skipped, every container inside it is too; with max_nesting 2,
    // "[[[1]]]" builds two arrays and leaves the second one's element null.
    if (!skipped_.empty() || stack_.size() >= max_nesting_) {
      // Beyond the bound: read, never built; only its kind is kept, to check the brackets.
      too_deep_ = true;  // the slot keeps its null
      skipped_.push_back(object);
      return;
    }
    *slot = object ? json::object() : json::array();
    stack_.push_back(Frame{slot, object, 0, {}, 0, {}});
  }

  bool open_empty() const { return stack_.empty() && skipped_.empty(); }
  bool top_is_object() const { return skipped_.empty() ? stack_.back().object : skipped_.back(); }
  void close() {
    if (!skipped_.empty()) {
      skipped_.pop_back();
      return;
    }
    // A closed container that recorded repeats is noted under its key in the enclosing object, so
    // that a later repeat of that key can withdraw them; arrays are not noted because their
    // elements are never replaced.
    const bool held = stack_.back().recorded_inside > 0;
    stack_.pop_back();
    if (held && !stack_.empty() && stack_.back().object) stack_.back().keys_holding_repeats.push_back(stack_.back().key);
  }

  // The JSON pointer of the innermost container's member `key`.
  std::string pointer_to(const std::string& key) const {
    std::string pointer;
    // Each enclosing container adds its current member key or its last element's index: in
    // {"a":[{"b":…}]} the pointer for key "b" is /a/0/b.
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_[i - 1];
      pointer.push_back('/');
      pointer += parent.object ? pointer_token(parent.key) : std::to_string(parent.elements - 1);
    }
    // Appended in place: GCC 12 at -O3 takes `pointer + "/" + ...` for a copy of overlapping memory
    // (-Wrestrict) and would stop the build on that false alarm.
    pointer.push_back('/');
    pointer += pointer_token(key);
    return pointer;
  }

  // A key given again in the innermost container: the repetitions recorded inside the value it
  // replaces went with that value, and this one is recorded. Recording stops for good at the
  // first repetition beyond kMaxRepeatedKeys or beyond the message's own size in bytes, which
  // makes the message one to refuse.
  void repeated(const std::string& key, bool replaced_container) {
    Frame& top = stack_.back();
    if (replaced_container) {
      // Only a replaced container that held recorded repeats withdraws them:
      // {"a":{"x":1,"x":2},"a":3} ends with /a recorded and /a/x removed.
      if (const auto held = std::ranges::find(top.keys_holding_repeats, key); held != top.keys_holding_repeats.end()) {
        top.keys_holding_repeats.erase(held);
        const std::string inside = pointer_to(key) + "/";
        std::erase_if(repeated_keys_, [&](const std::string& pointer) { return pointer.starts_with(inside); });
      }
    }
    if (!recording_) return;
    std::string pointer = pointer_to(key);
    // The byte cap ties the memory of the recorded pointers to the input's length; after either
    // cap, no later repeat is recorded and run reports TooManyRepeats.
    if (repeated_keys_.size() >= kMaxRepeatedKeys || recorded_bytes_ + pointer.size() > text_.size()) {
      recording_ = false;
      return;
    }
    recorded_bytes_ += pointer.size();
    repeated_keys_.push_back(std::move(pointer));
    // Every open frame counts the repeat, so each enclosing object learns on close that it holds
    // one.
    for (Frame& frame : stack_) ++frame.recorded_inside;
  }

  json* next_element() {
    if (!skipped_.empty()) return nullptr;
    Frame& top = stack_.back();
    ++top.elements;
    // The new element starts null and is the slot the next value is written to.
    return &top.value->get_ref<json::array_t&>().emplace_back();
  }

  json* member(std::string key) {
    if (!skipped_.empty()) return nullptr;
    Frame& top = stack_.back();
    auto& members = top.value->get_ref<json::object_t&>();
    // try_emplace keeps the first member's position; on a repeat the old value is wiped and nulled
    // before the new one is read into the same slot, so the last value wins.
    const auto [it, inserted] = members.try_emplace(key);
    if (!inserted) {
      const bool container = it->second.is_structured();
      wipe_json_texts(it->second);
      it->second = nullptr;
      repeated(key, container);
    }
    // Kept for pointer_to and close, which name this member while its value is read.
    top.key = std::move(key);
    return &it->second;
  }

  bool read_scalar(json* slot) {
    const char c = text_[pos_];
    if (c == '"') {
      std::string* out = nullptr;
      // The string is made in the slot first and decoded straight into it, so no temporary holds
      // its bytes.
      if (slot != nullptr) {
        *slot = json(json::value_t::string);
        out = &slot->get_ref<std::string&>();
      }
      return read_string(out);
    }
    if (c == '-' || is_digit(c)) return read_number(slot);
    // Literals match by prefix; a following letter is left for the next step, so "truex" fails
    // there.
    for (const auto& [word, value] : {std::pair<std::string_view, json>{"true", json(true)},
                                      {"false", json(false)},
                                      {"null", json(nullptr)}}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (slot != nullptr) *slot = value;
        return true;
      }
    }
    return false;
  }

  // The string that starts at the quotation mark under pos_, decoded into `out` (when given).
  // `out` is sized once, from the raw length, so that it never moves its bytes to a new buffer.
  bool read_string(std::string* out) {
    ++pos_;
    if (out != nullptr) {
      // The scan jumps over each backslash pair, so an escaped quote does not end it; escapes
      // never decode longer than they are written, so the raw length bounds the result.
      std::size_t end = pos_;
      while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? std::size_t{2} : std::size_t{1};
      out->reserve(std::min(end, text_.size()) - pos_);
    }
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        // Runs of plain ASCII, with no quote, backslash or control byte, are copied in one append.
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++pos_;
      }
      if (out != nullptr) out->append(text_.substr(run, pos_ - run));
      if (at_end()) return false;
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      // A raw control character below 0x20 may not appear inside a JSON string.
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!read_escape(out)) return false;
        continue;
      }
      const std::size_t start = pos_;
      // A non-ASCII byte must start a well-formed UTF-8 sequence, which is copied as it is; an
      // ill-formed one fails the read.
      if (next_code_point(text_, pos_) < 0) return false;
      if (out != nullptr) out->append(text_.substr(start, pos_ - start));
    }
  }

  bool read_escape(std::string* out) {
    ++pos_;
    if (at_end()) return false;
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const auto first = hex4();
        if (!first) return false;
        std::uint32_t c = *first;
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          const auto second = hex4();
          if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
          c = 0x10000 + ((c - 0xD800) << 10) + (*second - 0xDC00);
        }
        if (out != nullptr) append_utf8(*out, c);
        return true;
      }
      default: return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    // Fewer than four characters left means a truncated escape.
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      std::uint32_t digit = 0;
      if (is_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  bool read_number(json* slot) {
    const std::size_t start = pos_;
    const bool negative = peek('-');
    if (negative) ++pos_;
    // A leading zero stands alone, so "01" reads 0 and then fails on the stray 1.
    if (peek('0')) {
      ++pos_;
    } else if (!at_end() && is_digit(text_[pos_])) {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
      return false;
    }
    bool integer = true;
    if (peek('.')) {
      integer = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      integer = false;
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return false;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    // Integers keep full 64-bit precision: negatives as int64 down to -9223372036854775808, others
    // as uint64 up to 18446744073709551615.
    if (integer) {
      const char* first = token.data();
      const char* last = token.data() + token.size();
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          if (slot != nullptr) *slot = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) {
          if (slot != nullptr) *slot = value;
          return true;
        }
      }
      // Beyond 64 bits: a floating-point number, as nlohmann reads it.
    }
    // Fractions, exponents and larger integers arrive here; a value beyond double range, such as
    // 1e400, becomes infinite and fails.
    const double value = c_locale_strtod(std::string(token));
    if (!std::isfinite(value)) return false;
    if (slot != nullptr) *slot = value;
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool peek(char c) const { return !at_end() && text_[pos_] == c; }

  std::string_view text_;
  // Containers deeper than this are parsed but not built.
  std::size_t max_nesting_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<bool> skipped_;  // the open containers beyond the bound: whether each is an object
  bool too_deep_ = false;
  std::vector<std::string> repeated_keys_;
  // Cleared for good once a cap is hit; it decides TooManyRepeats.
  bool recording_ = true;
  // Total length of the recorded pointers, compared with the message's length.
  std::size_t recorded_bytes_ = 0;
};

}  // namespace

JsonMessage read_json_message(std::string_view text, std::size_t max_nesting) {
  // The Reader is used once: run is rvalue-qualified.
  return Reader(text, max_nesting).run();
}

std::string refusal_text(JsonMessage::Problem problem, std::string_view what) {
  switch (problem) {
    // Only the two refusals have a text; None and NotJson end the process here, so callers ask
    // only after ruling those out.
    case JsonMessage::Problem::TooDeep: return fmt::format("the {} nests deeper than {} levels", what, kMaxJsonNesting);
    case JsonMessage::Problem::TooManyRepeats:
      // The positional arguments let `what` appear twice in the one message.
      return fmt::format("the {0} repeats keys more often than {1} times (or under paths longer than the {0})", what,
                         kMaxRepeatedKeys);
    case JsonMessage::Problem::None:
    case JsonMessage::Problem::NotJson: break;
  }
  std::abort();
}

}  // namespace vexa::core::model
