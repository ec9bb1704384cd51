/*
 * Builds the driver's JSON object. ordered_json keeps insertion order, so headers stay in sending
 * order, and a repeated name keeps its first place but takes the last value.
 */
#include "shell/assets/asset_response_json.hpp"

#include "shell/assets/base64.hpp"

namespace vexa::shell::assets {

nlohmann::ordered_json asset_response_json(const AssetResponse& response) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = response.status;
  out["headers"] = std::move(headers);
  out["body"] = base64_encode(response.body);
  return out;
}

}  // namespace vexa::shell::assets
