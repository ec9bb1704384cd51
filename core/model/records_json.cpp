/*
 * Converts the configuration and snapshot records to and from JSON. Writing builds an ordered_json
 * value per record, with keys in field order and absent optionals as null, and dumps it through
 * dump_json. Reading goes through per-record builders that take fields by position and check the
 * required ones at the end; record_from_json feeds them already parsed values, and
 * RecordTextReader feeds them stored text. Stored text is parsed through nlohmann's SAX interface
 * with a TrackingIterator, so each event knows its byte offset. That offset lets a failure report
 * a line and column, and the readers refuse a key given twice.
 */
#include "core/model/records_json.hpp"

#include "core/model/json_text.hpp"
#include "core/model/json_record_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/model/try.hpp"

namespace vexa::core::model {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Position i is the text of the Transport whose value is i; transport_text and parse_transport
// convert by casting the index, so this order must match the enum's.
constexpr std::array<std::string_view, 3> kTransportTexts{"ldaps", "startTls", "kerberosSealed"};

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
ordered_json nullable(const std::optional<T>& value) {
  // An absent optional becomes null instead of being left out, so every key of a record is always
  // written.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// dump_json's Result carries the Storage failure for a text that is not well-formed UTF-8; the
// serialize_ functions return it unchanged.
Result<std::string> dump(const ordered_json& value) { return dump_json(value); }

// ---------------------------------------------------------------------------------------------
// Reading: field values (the shared ones come from json_record_reader.hpp)

using json_read::invalid_length;
using json_read::invalid_type;
using json_read::key_index;
using json_read::Read;
using json_read::read_optional_text;
using json_read::read_port;
using json_read::read_text;
using json_read::read_text_list;
using json_read::record_from_json;

// The only reader message that quotes the input: a transport text is a setting, so naming it is
// allowed.
std::string unknown_transport(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", text, kTransportTexts[0],
                     kTransportTexts[1], kTransportTexts[2]);
}

// null means no transport was chosen; a non-string fails with a type message listing the three
// texts, and a string must match one of them exactly.
Read<std::optional<Transport>> read_transport(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    return std::unexpected(invalid_type(
        value, fmt::format("one of `{}`, `{}`, `{}`", kTransportTexts[0], kTransportTexts[1], kTransportTexts[2])));
  }
  VEXA_TRY(const Transport transport, parse_transport(value.get_ref<const std::string&>()));
  return transport;
}

// ---------------------------------------------------------------------------------------------
// Reading: records. A builder takes the fields one at a time (by their position in the record)
// and checks the required ones at the end, so that the object form, the array form and the stored
// text all share the same rules and texts.

constexpr std::array<std::string_view, 6> kProfileKeys{"server", "port", "transport", "domain", "username", "baseDn"};

// Holds the three required texts in optionals until finish() so a missing one can be told apart
// from an empty one; the optional fields go straight into profile_, where their default is already
// nullopt.
class ProfileBuilder {
 public:
  static constexpr std::string_view kName = "ConnectionProfile";
  static constexpr std::span<const std::string_view> keys() { return kProfileKeys; }

  // Read by RecordTextReader::on_key to refuse a key given twice in stored text.
  bool seen(std::size_t field) const { return seen_[field]; }

  Read<void> set(std::size_t field, const json& value) {
    // Marked before the value is read, so a field counts as seen even when its value is refused.
    seen_[field] = true;
    switch (field) {
      case 0: { VEXA_TRY(server_, read_text(value)); return {}; }
      case 1: { VEXA_TRY(profile_.port, read_port(value)); return {}; }
      case 2: { VEXA_TRY(profile_.transport, read_transport(value)); return {}; }
      case 3: { VEXA_TRY(domain_, read_text(value)); return {}; }
      case 4: { VEXA_TRY(username_, read_text(value)); return {}; }
      case 5: { VEXA_TRY(profile_.base_dn, read_optional_text(value)); return {}; }
      // Callers pass only positions within keys(): array elements beyond the record and unknown
      // keys are skipped before set is called.
      default: std::abort();
    }
  }

  // Checked in field order, so the first missing required key is the one reported: an object
  // holding only "username" fails with "missing field `server`".
  Read<ConnectionProfile> finish() && {
    if (!server_) return std::unexpected(std::string("missing field `server`"));
    if (!domain_) return std::unexpected(std::string("missing field `domain`"));
    if (!username_) return std::unexpected(std::string("missing field `username`"));
    profile_.server = std::move(*server_);
    profile_.domain = std::move(*domain_);
    profile_.username = std::move(*username_);
    return std::move(profile_);
  }

 private:
  ConnectionProfile profile_;
  std::optional<std::string> server_;
  std::optional<std::string> domain_;
  std::optional<std::string> username_;
  std::array<bool, 6> seen_{};
};

constexpr std::array<std::string_view, 3> kDraftKeys{"attribute", "sourceValues", "targetValue"};

// All three fields are required; it has no seen(), since it is only read from parsed command
// arguments.
class DraftBuilder {
 public:
  static constexpr std::string_view kName = "GroupDraft";
  static constexpr std::span<const std::string_view> keys() { return kDraftKeys; }

  Read<void> set(std::size_t field, const json& value) {
    switch (field) {
      case 0: { VEXA_TRY(attribute_, read_text(value)); return {}; }
      case 1: { VEXA_TRY(source_values_, read_text_list(value)); return {}; }
      case 2: { VEXA_TRY(target_value_, read_text(value)); return {}; }
      default: std::abort();
    }
  }

  // As in ProfileBuilder, the first missing key in field order is reported.
  Read<GroupDraft> finish() && {
    if (!attribute_) return std::unexpected(std::string("missing field `attribute`"));
    if (!source_values_) return std::unexpected(std::string("missing field `sourceValues`"));
    if (!target_value_) return std::unexpected(std::string("missing field `targetValue`"));
    return GroupDraft{std::move(*attribute_), std::move(*source_values_), std::move(*target_value_)};
  }

 private:
  std::optional<std::string> attribute_;
  std::optional<std::vector<std::string>> source_values_;
  std::optional<std::string> target_value_;
};

// ---------------------------------------------------------------------------------------------
// Reading stored text. nlohmann's own parser keeps the last of two equal keys and does not say
// where a value ends, so the stored columns are read through its SAX interface, with an input
// iterator that records how far the parser has read.

class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // `reached` receives the position after every increment, so the reader always knows how far the
  // lexer has read; pass null for an iterator that is only compared against.
  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (reached_ != nullptr) *reached_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, so an iterator that has read everything equals the end iterator
  // whatever its `reached` pointer.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** reached_ = nullptr;
};

// The shared part of the stored-text readers: positions, failures, and the events reduced to
// four hooks. Every event reaches its hook right after the parser has read the event's token.
class StoredTextReader : public nlohmann::json_sax<json> {
 public:
  // reached_ starts at the first byte so that a failure before any character is read reports
  // offset 0.
  explicit StoredTextReader(std::string_view text) : text_(text), reached_(text.data()) {}

  // Parses the whole text (nothing may follow the value); on failure Storage with the description
  // and the position where reading stopped.
  Result<void> run() {
    TrackingIterator first(text_.data(), &reached_);
    TrackingIterator last(text_.data() + text_.size(), nullptr);
    // sax_parse in strict mode also fails when anything but whitespace follows the value; it
    // returns false both for a syntax error and when a hook returned false.
    if (json::sax_parse(first, last, this)) return {};
    // failure_ holds the text set by fail(), or the default when the parser stopped without
    // calling it.
    return std::unexpected(CoreError::storage(failure_));
  }

  bool null() final { return on_value(json(nullptr), consumed()); }
  bool boolean(bool value) final { return on_value(json(value), consumed()); }
  bool number_integer(number_integer_t value) final { return on_value(json(value), number_end()); }
  bool number_unsigned(number_unsigned_t value) final { return on_value(json(value), number_end()); }
  bool number_float(number_float_t value, const string_t&) final { return on_value(json(value), number_end()); }
  bool string(string_t& value) final { return on_value(json(std::move(value)), consumed()); }
  // Binary values come only from binary formats, never from JSON text, but the hook must still be
  // answered.
  bool binary(binary_t&) final { return fail("invalid type: byte array", consumed()); }  // not in JSON text
  bool start_object(std::size_t) final { return on_open(true, consumed()); }
  bool key(string_t& name) final { return on_key(name, consumed()); }
  bool end_object() final { return on_close(consumed()); }
  bool start_array(std::size_t) final { return on_open(false, consumed()); }
  bool end_array() final { return on_close(consumed()); }

  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& error) final {
    // Clamped to the text length so that fail() never reads past the end of the text.
    return fail(syntax_description(error, last_token), std::min(position, text_.size()));
  }

 protected:
  // `at` is the offset just after the token of the event.
  virtual bool on_value(json value, std::size_t at) = 0;
  virtual bool on_open(bool object, std::size_t at) = 0;
  virtual bool on_close(std::size_t at) = 0;
  virtual bool on_key(std::string& name, std::size_t at) = 0;

  // Records the failure and stops the parser.
  bool fail(std::string_view description, std::size_t at) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    failure_ = fmt::format("{} at line {} column {}", description, line, at - line_start);
    return false;
  }

 private:
  // Offset just after the last byte the lexer has taken, as recorded by TrackingIterator.
  std::size_t consumed() const { return static_cast<std::size_t>(reached_ - text_.data()); }

  // The lexer knows that a number has ended only after reading the character behind it.
  std::size_t number_end() const {
    // Example: in "[12,3]" the lexer has already read the comma when 12 is reported, so consumed()
    // is 4; ',' is not a digit, so the end is 3. At the end of the text nothing more is read, and
    // the last byte is a digit, so the offset is kept.
    std::size_t at = consumed();
    if (at > 0) {
      const char last = text_[at - 1];
      if (last < '0' || last > '9') --at;
    }
    return at;
  }

  // nlohmann's message without its position prefix (the position is added in our own form) and
  // without the "last read" echo of the offending token, which may hold part of a value.
  static std::string syntax_description(const json::exception& error, const std::string& last_token) {
    // This error is given a fixed text, so none of nlohmann's wording for it reaches the
    // description.
    if (error.id == 406) return "number out of range";
    std::string message = error.what();
    // Drops everything up to the first ": ", the library's id and its own "line, column" form,
    // leaving the description itself.
    if (const auto start = message.find(": "); start != std::string::npos) message.erase(0, start + 2);
    // The echo is rebuilt exactly as nlohmann writes it, so that it can be found and cut out of
    // the message.
    const std::string echo = fmt::format("; last read: '{}'", last_token);
    if (const auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
    return message;
  }

  std::string_view text_;
  const char* reached_;
  std::string failure_ = "cannot read JSON";
};

// A stored record: the object or array form at the top; values of unknown keys (and any nested
// container under them) are skipped.
template <class Builder>
class RecordTextReader final : public StoredTextReader {
 public:
  using Record = typename decltype(std::declval<Builder>().finish())::value_type;

  using StoredTextReader::StoredTextReader;

  // Call only after run() succeeded; on_close sets record_ when the top-level container closes,
  // and the parser cannot succeed before that.
  Record take() && {
    if (!record_) std::abort();  // run() succeeded, so the top-level container was closed
    return std::move(*record_);
  }

 protected:
  // A scalar as the whole text fails the record type; inside skipped containers, under unknown
  // keys and beyond the last field, values are ignored.
  bool on_value(json value, std::size_t at) override {
    if (skipping_ > 0) return true;
    if (form_ == Form::None) return fail(invalid_type(value, fmt::format("struct {}", Builder::kName)), at);
    const auto field = next_field();
    if (!field) return true;
    if (auto set = builder_.set(*field, value); !set) return fail(set.error(), at);
    return true;
  }

  // The first container fixes the form; a container under a known field is handed to the builder
  // as an empty value so that the field's own reader refuses it by type, and its contents are then
  // skipped.
  bool on_open(bool object, std::size_t at) override {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (form_ == Form::None) {
      form_ = object ? Form::Object : Form::Array;
      return true;
    }
    const auto field = next_field();
    if (field) {
      // The builder judges the container by its type; no field of these records is one.
      auto set = builder_.set(*field, object ? json::object() : json::array());
      if (!set) return fail(set.error(), at);
    }
    // 1 counts this container itself; its matching close brings the depth back to 0.
    skipping_ = 1;
    return true;
  }

  // Reached unskipped only for the top-level container, since every nested one is skipped.
  bool on_close(std::size_t at) override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const std::size_t wanted = Builder::keys().size();
    // Surplus elements are counted, so an array of 7 values for a 6-field profile fails here with
    // the count 7.
    if (form_ == Form::Array && elements_ != wanted) return fail(invalid_length(elements_, Builder::kName, wanted), at);
    auto record = std::move(builder_).finish();
    if (!record) return fail(record.error(), at);
    record_ = std::move(*record);
    return true;
  }

  // Only top-level keys reach key_index; an unknown key gives no field, so its value is skipped,
  // and duplicates are refused only for known keys.
  bool on_key(std::string& name, std::size_t at) override {
    if (skipping_ > 0) return true;
    field_ = key_index(Builder::keys(), name);
    if (field_ && builder_.seen(*field_)) return fail(fmt::format("duplicate field `{}`", Builder::keys()[*field_]), at);
    return true;
  }

 private:
  enum class Form : std::uint8_t { None, Object, Array };

  // The field that the next top-level value fills, or none when the value is skipped.
  std::optional<std::size_t> next_field() {
    // Every top-level array element takes the next position, including ones beyond the record's
    // last field, which are skipped but still counted.
    if (form_ == Form::Array) {
      const std::size_t index = elements_++;
      if (index < Builder::keys().size()) return index;
      return std::nullopt;
    }
    return field_;
  }

  Builder builder_;
  Form form_ = Form::None;
  std::size_t skipping_ = 0;  // depth inside a skipped container
  std::optional<std::size_t> field_;
  std::size_t elements_ = 0;
  std::optional<Record> record_;
};

// `norm_groups.source_values`: an array of strings.
class SourceValuesReader final : public StoredTextReader {
 public:
  using StoredTextReader::StoredTextReader;

  std::vector<std::string> take() && { return std::move(values_); }

 protected:
  // Only strings directly inside the top-level array are kept, in order; a top-level scalar fails
  // as not a sequence.
  bool on_value(json value, std::size_t at) override {
    if (!open_) return fail(invalid_type(value, "a sequence"), at);
    if (!value.is_string()) return fail(invalid_type(value, "a string"), at);
    values_.push_back(std::move(value.get_ref<std::string&>()));
    return true;
  }
  // The array must be the top level; any container inside it, or a top-level object, is refused,
  // so at most one container is ever open.
  bool on_open(bool object, std::size_t at) override {
    const json found = object ? json::object() : json::array();
    if (open_) return fail(invalid_type(found, "a string"), at);
    if (object) return fail(invalid_type(found, "a sequence"), at);
    open_ = true;
    return true;
  }
  // Only the top-level array can close, because every nested container fails on opening.
  bool on_close(std::size_t) override { return true; }
  // A key event follows only a start_object, and every start_object here fails and stops the
  // parser.
  bool on_key(std::string&, std::size_t) override { std::abort(); }  // only inside an object, which fails first

 private:
  bool open_ = false;
  std::vector<std::string> values_;
};

// `snapshot_users.attributes`: an object whose values are arrays of strings.
class UserAttributesReader final : public StoredTextReader {
 public:
  using StoredTextReader::StoredTextReader;

  std::map<std::string, std::vector<std::string>> take() && { return std::move(attributes_); }

 protected:
  // depth_ 0 is the top, 1 is inside the object (values must be arrays), 2 is inside one of those
  // arrays (values must be strings).
  bool on_value(json value, std::size_t at) override {
    switch (depth_) {
      case 0: return fail(invalid_type(value, "a map"), at);
      case 1: return fail(invalid_type(value, "a sequence"), at);
      default:
        if (!value.is_string()) return fail(invalid_type(value, "a string"), at);
        current_->push_back(std::move(value.get_ref<std::string&>()));
        return true;
    }
  }
  bool on_open(bool object, std::size_t at) override {
    const json found = object ? json::object() : json::array();
    switch (depth_) {
      case 0:
        if (!object) return fail(invalid_type(found, "a map"), at);
        break;
      case 1:
        if (object) return fail(invalid_type(found, "a sequence"), at);
        // The entry for the last key is created when its array opens; std::map keeps the pointer
        // valid while later keys are inserted.
        current_ = &attributes_[std::move(name_)];
        break;
      default: return fail(invalid_type(found, "a string"), at);
    }
    ++depth_;
    return true;
  }
  // Nothing is checked here; nesting deeper than 2 fails on opening, so the depth stays between 0
  // and 2.
  bool on_close(std::size_t) override {
    --depth_;
    return true;
  }
  bool on_key(std::string& name, std::size_t at) override {
    // A key is refused if an earlier key of the same name already has its array: the entry exists
    // from that array's opening on.
    if (attributes_.contains(name)) return fail(fmt::format("duplicate field `{}`", name), at);
    name_ = std::move(name);
    return true;
  }

 private:
  int depth_ = 0;
  std::string name_;
  std::vector<std::string>* current_ = nullptr;
  std::map<std::string, std::vector<std::string>> attributes_;
};

}  // namespace

// The enum value indexes kTransportTexts; .at throws for a value outside the three that are
// defined.
std::string_view transport_text(Transport transport) { return kTransportTexts.at(static_cast<std::size_t>(transport)); }

// Linear search over the three texts; the matching index is cast back to the enum, so "startTls"
// gives StartTls and "StartTls" fails.
std::expected<Transport, std::string> parse_transport(std::string_view text) {
  for (std::size_t i = 0; i < kTransportTexts.size(); ++i) {
    if (kTransportTexts[i] == text) return static_cast<Transport>(i);
  }
  return std::unexpected(unknown_transport(text));
}

// Keys follow ConnectionProfile's field order; the transport is written as its text, and absent
// optionals are written as null.
ordered_json to_json(const ConnectionProfile& profile) {
  ordered_json out = ordered_json::object();
  out["server"] = profile.server;
  out["port"] = nullable(profile.port);
  out["transport"] = profile.transport ? ordered_json(transport_text(*profile.transport)) : ordered_json(nullptr);
  out["domain"] = profile.domain;
  out["username"] = profile.username;
  out["baseDn"] = nullable(profile.base_dn);
  return out;
}

ordered_json to_json(const Project& project) {
  ordered_json out = ordered_json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["connection"] = to_json(project.connection);
  out["createdAt"] = project.created_at;
  out["updatedAt"] = project.updated_at;
  return out;
}

ordered_json to_json(const Plan& plan) {
  ordered_json out = ordered_json::object();
  out["id"] = plan.id;
  out["projectId"] = plan.project_id;
  out["name"] = plan.name;
  // Written from the counted value even though it is never stored.
  out["groupCount"] = plan.group_count;
  out["createdAt"] = plan.created_at;
  out["updatedAt"] = plan.updated_at;
  return out;
}

ordered_json to_json(const NormGroup& group) {
  ordered_json out = ordered_json::object();
  out["id"] = group.id;
  out["planId"] = group.plan_id;
  out["attribute"] = group.attribute;
  out["sourceValues"] = group.source_values;
  out["targetValue"] = group.target_value;
  out["createdAt"] = group.created_at;
  out["updatedAt"] = group.updated_at;
  return out;
}

ordered_json to_json(const Snapshot& snapshot) {
  ordered_json out = ordered_json::object();
  out["id"] = snapshot.id;
  out["projectId"] = snapshot.project_id;
  out["provider"] = snapshot.provider;
  out["domain"] = snapshot.domain;
  out["server"] = snapshot.server;
  out["baseDn"] = snapshot.base_dn;
  out["takenAt"] = snapshot.taken_at;
  out["userCount"] = snapshot.user_count;
  out["outdated"] = snapshot.outdated;
  return out;
}

namespace {

// std::map iterates in byte order of the names, which is the written order.
ordered_json attributes_json(const std::map<std::string, std::vector<std::string>>& attributes) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, values] : attributes) out[name] = values;
  return out;
}

}  // namespace

ordered_json to_json(const SnapshotUser& user) {
  ordered_json out = ordered_json::object();
  out["dn"] = user.dn;
  out["displayName"] = user.display_name;
  out["accountName"] = user.account_name;
  // Written as an object keyed by attribute name, in the map's byte order.
  out["attributes"] = attributes_json(user.attributes);
  return out;
}

Result<std::string> serialize_connection_profile(const ConnectionProfile& profile) { return dump(to_json(profile)); }
Result<std::string> serialize_project(const Project& project) { return dump(to_json(project)); }
Result<std::string> serialize_plan(const Plan& plan) { return dump(to_json(plan)); }
Result<std::string> serialize_norm_group(const NormGroup& group) { return dump(to_json(group)); }
Result<std::string> serialize_snapshot(const Snapshot& snapshot) { return dump(to_json(snapshot)); }

// An empty span gives an empty array.
Result<std::string> serialize_snapshot_users(std::span<const SnapshotUser> users) {
  ordered_json out = ordered_json::array();
  for (const SnapshotUser& user : users) out.push_back(to_json(user));
  return dump(out);
}

Result<std::string> serialize_source_values(std::span<const std::string> values) {
  ordered_json out = ordered_json::array();
  for (const std::string& value : values) out.push_back(value);
  return dump(out);
}

Result<std::string> serialize_user_attributes(const std::map<std::string, std::vector<std::string>>& attributes) {
  return dump(attributes_json(attributes));
}

// The same builder as parse_connection_profile, so both accept the same fields and give the same
// messages.
std::expected<ConnectionProfile, std::string> connection_profile_from_json(const json& value) {
  return record_from_json<ProfileBuilder>(value);
}

std::expected<GroupDraft, std::string> group_draft_from_json(const json& value) {
  return record_from_json<DraftBuilder>(value);
}

// take() follows a successful run() only, which guarantees the record exists.
Result<ConnectionProfile> parse_connection_profile(std::string_view stored) {
  RecordTextReader<ProfileBuilder> reader(stored);
  VEXA_CHECK(reader.run());
  return std::move(reader).take();
}

Result<std::vector<std::string>> parse_source_values(std::string_view stored) {
  SourceValuesReader reader(stored);
  VEXA_CHECK(reader.run());
  return std::move(reader).take();
}

Result<std::map<std::string, std::vector<std::string>>> parse_user_attributes(std::string_view stored) {
  UserAttributesReader reader(stored);
  VEXA_CHECK(reader.run());
  return std::move(reader).take();
}

}  // namespace vexa::core::model
