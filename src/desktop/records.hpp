// JSON forms of the records exchanged with the web interface.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "desktop/engine.hpp"

namespace ovrin::desktop {

std::string encodeTunnel(const TunnelState& t);
std::string encodeAnswer(const APIAnswer& a);
std::string encodeConfigs(const std::vector<StoredConfig>& list);
std::string encodeNetworks(const std::vector<desktop::Network>& list);
std::string encodePrefsJSON(const desktop::Prefs& p);
// The decoders return a Result, so a value that does not fit the record can come back as an error
// the caller has to check. The encoders return the JSON text directly.
base::Result<desktop::Prefs> decodePrefs(const base::json::Value& v);
base::Result<APIRequest> decodeAPIRequest(const base::json::Value& v);
base::Result<desktop::Tray> decodeTray(const base::json::Value& v);

}  // namespace ovrin::desktop
