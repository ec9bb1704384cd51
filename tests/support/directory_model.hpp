#pragma once
// A directory of a few users that treats a run's modifications as the tests' slapd does (checked
// against slapd by a test of its own): every attribute matches its values with caseIgnoreMatch
// (case folded, runs of blanks counted as one and blanks at the ends ignored; a tab is no blank), a value is deleted by a matching value, not by its
// bytes, a value that matches one already held cannot be added, the single-valued attributes hold
// at most one value, and one modification's delete and add take effect together or not at all.
//
// Every value that the model holds knows who put it there, so that a test can say whose value a
// modification took away.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

// Who put a value where it is.
struct ValueOwner {
  enum class Kind : std::uint8_t { Initial, ThirdParty, Program };
  Kind kind = Kind::Initial;
  // Program: the change whose modification added it.
  std::int64_t change_id = 0;

  bool operator==(const ValueOwner&) const = default;
};

struct ModelValue {
  std::string text;
  ValueOwner owner;

  bool operator==(const ModelValue&) const = default;
};

// slapd's equality for the attributes of a run: the texts folded to lower case with their runs of
// blanks squeezed to one and their ends trimmed.
bool directory_values_match(std::string_view a, std::string_view b);

// The twelve attributes of a run as the tests' slapd defines them: single-valued but for
// description and departmentNumber.
bool single_valued_attribute(std::string_view attribute);

// LDAP result codes of a modification, as slapd answers them.
inline constexpr int kLdapSuccess = 0;
inline constexpr int kLdapNoSuchAttribute = 16;
inline constexpr int kLdapConstraintViolation = 19;
inline constexpr int kLdapTypeOrValueExists = 20;
inline constexpr int kLdapNoSuchObject = 32;

struct ModelModification {
  std::string dn;
  std::string attribute;
  std::optional<std::string> remove;
  std::optional<std::string> add;
};

// What one modification did: its result code, and, when it succeeded, the value that it took away
// (the held value that matched `remove`, which may be written otherwise).
struct ModelOutcome {
  int code = kLdapSuccess;
  std::optional<ModelValue> removed;
};

class DirectoryModel {
 public:
  // A user with its values; each attribute's values as given, owned as Initial.
  void add_user(std::string dn, std::string display_name,
                const std::map<std::string, std::vector<std::string>>& attributes);

  // DNs as added, in the order added.
  const std::vector<std::string>& users() const { return order_; }
  std::string display_name(std::string_view dn) const;
  bool has_user(std::string_view dn) const;

  // The values held, in the order they came (an added value goes last), with their owners; empty
  // when the attribute has none; none when there is no such object.
  std::optional<std::vector<ModelValue>> values(std::string_view dn, std::string_view attribute) const;
  // Every attribute of a user that has values.
  std::map<std::string, std::vector<std::string>> attributes(std::string_view dn) const;

  // Deletes `remove` and adds `add` in one step, as slapd does; `owner` owns the added value,
  // unless it is the removed value written again as it was.
  ModelOutcome modify(const ModelModification& m, ValueOwner owner);
  // Names the owner of a held value once it is known who put it there (`from` still owns it).
  void reassign(std::string_view dn, std::string_view attribute, std::string_view text, ValueOwner from, ValueOwner to);

 private:
  struct User {
    std::string display_name;
    std::map<std::string, std::vector<ModelValue>> attributes;
  };
  std::map<std::string, User, std::less<>> users_;
  std::vector<std::string> order_;
};

}  // namespace vexa::test
