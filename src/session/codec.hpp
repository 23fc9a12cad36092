// The session's words and their texts. The state machine works with the
// enums; the texts on the pipe and from the backend are made and read only
// here. Internal to the module.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::session {

// What a pipe request asks for.
enum class Op { State, Open, Stop, Start, Update, Unknown };
Op opOf(std::string_view text);

enum class Status { Disconnected, Connecting, Connected, Reasserting, Disconnecting };
const std::string& text(Status s);

// Why a run stops; None while it goes on. NoAnswer (the backend was not
// reached) never leaves the monitor.
enum class Reason {
    None,
    Unreachable,
    TunnelFailed,
    TokenInvalid,
    AccountBlocked,
    MachineFull,
    LocationUnavailable,
    NoAnswer,
};
const std::string& text(Reason r);
// A stop code of the connect rules ("TOKEN_INVALID", ...); Unreachable for
// one it does not know, None for the empty text.
Reason reasonOf(std::string_view code);

// What the desktop program is told of tries and automatic switches.
enum class Notice { TryWorked, TryFailed, TryVoid, TryNotFetched, AutoNormal, AutoStealth };
const std::string& text(Notice n);

// The backend's answer to a connect request that brought no result.
enum class Refusal {
    None,  // a result came, or nothing came back at all
    ProvisionTimeout,
    AccountBlocked,
    Unauthenticated,
    MachineFull,
    LocationUnavailable,
    Other,
};
Refusal refusalOf(std::string_view code);

// Error texts of pipe answers.
extern const std::string kInvalidText;  // "invalid"
extern const std::string kBusyText;     // "busy"

}  // namespace ovrin::session
