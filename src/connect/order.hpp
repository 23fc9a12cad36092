// Protocol steps, the list of steps a connect tries in turn, and the verdict on
// a backend answer received while a tunnel runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ovrin::connect {

// One protocol step of a connect result.
struct Step {
    std::string Protocol;   // "protocol"
    std::string Transport;  // "transport", left out when empty

    friend bool operator==(const Step&, const Step&) = default;
};

inline const Step kWireGuardStep{"wireguard", ""};
inline const Step kRealityRawStep{"vless-reality", "raw"};
inline const Step kRealityXhttpStep{"vless-reality", "xhttp"};

// The alias {"vless-reality", ""} becomes the REALITY raw step; anything else is
// returned as it is.
Step normalize(const Step& s);
// One of the four known step values (the alias included).
bool knownStep(const Step& s);

void encode(base::json::Writer& w, const Step& s);
base::Result<Step> decodeStep(const base::json::Value& v);

struct StepList {
    std::vector<Step> steps;
    bool fixed = false;  // the list was dictated by the user's preference
};

// The steps to try, in order. kind is the result's kind, preferred the user's
// protocol preference ("auto", "wireguard", "vless-reality"), order the result's
// protocol order, remembered the step that last worked on this network.
StepList Steps(std::string_view kind, std::string_view preferred, const std::vector<Step>& order,
               const std::optional<Step>& remembered);

enum class Check { None, Reconnect, Stop };

struct CheckOutcome {
    Check outcome = Check::None;
    std::string code;  // the stop reason when outcome is Stop

    friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// The verdict on a backend answer during a run. code is the answer's error code
// (empty for success), answered false when nothing came back, counts true when a
// failure counts against the tunnel.
CheckOutcome SelfCheck(std::string_view code, bool answered, bool counts);

}  // namespace ovrin::connect
