// JSON forms of the records exchanged with the web interface.
#pragma once

#include <string>
#include <vector>

#include "app/engine.hpp"
#include "base/json.hpp"

namespace ovrin::app {

std::string encodeTunnel(const TunnelState& t);
std::string encodeAnswer(const APIAnswer& a);
std::string encodeConfigs(const std::vector<StoredConfig>& list);
std::string encodeNetworks(const std::vector<app::Network>& list);
std::string encodePrefsJSON(const app::Prefs& p);
// The decoders take JSON that is already parsed and hand back a Result, so the caller must check
// for an error before using the record. The encoders return plain text and have no error to
// report.
base::Result<app::Prefs> decodePrefs(const base::json::Value& v);
base::Result<APIRequest> decodeAPIRequest(const base::json::Value& v);
base::Result<app::Tray> decodeTray(const base::json::Value& v);

}  // namespace ovrin::app
