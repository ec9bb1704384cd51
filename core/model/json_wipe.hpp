#pragma once
// Wiping the texts of a parsed JSON value that may hold a password (the arguments of a sign-in,
// a request line of the test driver) before the value is released.

#include <nlohmann/json.hpp>

namespace vexa::core::model {

// Overwrites the buffer of every string value in the tree with zeros and empties it; the
// structure (objects, arrays, keys, numbers) stays. Keys are not touched: no record has a secret
// key. The walk does not recurse, so a tree of any depth is wiped.
void wipe_json_texts(nlohmann::json& value);

// Wipes the texts of a value when it goes out of scope, on every path out of the scope. Declare
// it right after the value, so that it runs before the value is released.
class WipeJsonTextsOnExit {
 public:
  explicit WipeJsonTextsOnExit(nlohmann::json& value) : value_(value) {}
  ~WipeJsonTextsOnExit() { wipe_json_texts(value_); }
  WipeJsonTextsOnExit(const WipeJsonTextsOnExit&) = delete;
  WipeJsonTextsOnExit& operator=(const WipeJsonTextsOnExit&) = delete;

 private:
  nlohmann::json& value_;
};

}  // namespace vexa::core::model
