#pragma once
// The JSON form of an asset response, as the headless driver writes it:
// {"status":200,"headers":{"Content-Type":…,…},"body":"<base64 of the body>"}.

#include <nlohmann/json.hpp>

#include "shell/assets/serve_asset.hpp"

namespace vexa::shell::assets {

nlohmann::ordered_json asset_response_json(const AssetResponse& response);

}  // namespace vexa::shell::assets
