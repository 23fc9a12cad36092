/*
 * Turns outside texts into the session's enums and enums into texts. The parsing functions do not
 * fail: an unfamiliar word becomes Unknown, Unreachable or Other. The text functions index static
 * arrays by enum value, so their references stay valid while the program runs.
 */
#include "session/codec.hpp"

namespace ovrin::session {

const std::string kInvalidText = "invalid";
const std::string kBusyText = "busy";

Op opOf(std::string_view t) {
    if (t == "state") return Op::State;
    if (t == "open") return Op::Open;
    if (t == "stop") return Op::Stop;
    if (t == "start") return Op::Start;
    if (t == "update") return Op::Update;
    return Op::Unknown;
}

const std::string& text(Status s) {
    // Entries stand in the order of the enumerators; one added or moved in the enum needs the same
    // change here, or the index picks a wrong text.
    static const std::string texts[] = {"disconnected", "connecting", "connected", "reasserting",
                                        "disconnecting"};
    return texts[static_cast<int>(s)];
}

const std::string& text(Reason r) {
    static const std::string texts[] = {"",
                                        "SERVER_UNREACHABLE",
                                        "TUNNEL_FAILED",
                                        "TOKEN_INVALID",
                                        "ACCOUNT_BLOCKED",
                                        "MACHINE_FULL",
                                        "LOCATION_UNAVAILABLE",
                                        "NO_ANSWER"};
    return texts[static_cast<int>(r)];
}

Reason reasonOf(std::string_view code) {
    if (code.empty()) return Reason::None;
    // Just these five codes are matched. Even the text "NO_ANSWER" comes out as Unreachable, so
    // NoAnswer cannot enter from outside.
    for (auto r : {Reason::TunnelFailed, Reason::TokenInvalid, Reason::AccountBlocked,
                   Reason::MachineFull, Reason::LocationUnavailable})
        if (code == text(r)) return r;
    return Reason::Unreachable;
}

const std::string& text(Notice n) {
    static const std::string texts[] = {"TRY_WORKED",      "TRY_FAILED",  "TRY_VOID",
                                        "TRY_NOT_FETCHED", "AUTO_NORMAL", "AUTO_STEALTH"};
    return texts[static_cast<int>(n)];
}

// These codes differ from those of reasonOf: a bad login is "UNAUTHENTICATED" here, and
// Session::reconnect maps it to TokenInvalid.
Refusal refusalOf(std::string_view code) {
    if (code.empty()) return Refusal::None;
    if (code == "PROVISION_TIMEOUT") return Refusal::ProvisionTimeout;
    if (code == "ACCOUNT_BLOCKED") return Refusal::AccountBlocked;
    if (code == "UNAUTHENTICATED") return Refusal::Unauthenticated;
    if (code == "MACHINE_FULL") return Refusal::MachineFull;
    if (code == "LOCATION_UNAVAILABLE") return Refusal::LocationUnavailable;
    return Refusal::Other;
}

}  // namespace ovrin::session
