/*
 * Decides which protocol steps a connect tries and in what order, and what follows from a backend
 * answer during a run. Steps are compared only after normalize has replaced the alias, so both
 * spellings match. The functions keep no state; the caller supplies the remembered step and the
 * answer.
 */
#include "connect/order.hpp"

#include <algorithm>

namespace ovrin::connect {

Step normalize(const Step& s) {
    if (s.Protocol == "vless-reality" && s.Transport.empty()) return kRealityRawStep;
    return s;
}

bool knownStep(const Step& s) {
    Step n = normalize(s);
    return n == kWireGuardStep || n == kRealityRawStep || n == kRealityXhttpStep;
}

void encode(base::json::Writer& w, const Step& s) {
    w.beginObject().member("protocol", s.Protocol);
    if (!s.Transport.empty()) w.member("transport", s.Transport);
    w.endObject();
}

base::Result<Step> decodeStep(const base::json::Value& v) {
    Step s;
    base::json::Reader r(v);
    r.get("protocol", s.Protocol).get("transport", s.Transport);
    if (auto st = r.status(); !st) return base::fail(st.error());
    return s;
}

StepList Steps(std::string_view kind, std::string_view preferred, const std::vector<Step>& order,
               const std::optional<Step>& remembered) {
    if (kind == "normal" && preferred == "wireguard") return {{kWireGuardStep}, true};
    if (kind == "normal" && preferred == "vless-reality") return {{kRealityRawStep}, true};

    StepList out;
    out.steps.reserve(order.size());
    for (const auto& s : order) out.steps.push_back(normalize(s));
    if (out.steps.empty()) {
        if (kind == "stealth") {
            out.steps = {kRealityRawStep, kRealityXhttpStep};
        } else {
            out.steps = {kWireGuardStep, kRealityRawStep};
        }
    }
    if (remembered) {
        Step want = normalize(*remembered);
        auto it = std::find(out.steps.begin(), out.steps.end(), want);
        // Moves the remembered step to the front and keeps the rest in order: wireguard, raw,
        // xhttp with xhttp remembered gives xhttp, wireguard, raw. A step absent from the list is
        // ignored, never added.
        if (it != out.steps.end() && it != out.steps.begin()) {
            std::rotate(out.steps.begin(), it, it + 1);
        }
    }
    return out;
}

CheckOutcome SelfCheck(std::string_view code, bool answered, bool counts) {
    if (answered && (code == "UNAUTHENTICATED" || code == "SESSION_REVOKED"))
        return {Check::Stop, "TOKEN_INVALID"};
    if (answered && code == "ACCOUNT_BLOCKED") return {Check::Stop, "ACCOUNT_BLOCKED"};
    if (answered && code.empty()) return {counts ? Check::Reconnect : Check::None, ""};
    // Reached by a missing answer and by other error codes alike; when counts is false, both leave
    // the tunnel alone.
    if (counts) return {Check::Stop, "SERVER_UNREACHABLE"};
    return {Check::None, ""};
}

}  // namespace ovrin::connect
