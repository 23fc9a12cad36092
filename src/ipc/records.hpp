// The records spoken on the pipe between the desktop program and the service,
// their validity rules and their JSON codecs. Format version 1.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "connect/auto.hpp"
#include "connect/routes.hpp"
#include "hosts/list.hpp"

namespace ovrin::ipc {

// Call puts this into requests and refuses answers with another value. It must not become 0, which
// is what an unusable version number decodes to.
inline constexpr int kVersion = 1;

// Valid wants 1 to 128 bytes of DeviceID and 1 to 1024 of ConnectToken, both printable ASCII
// without spaces, and a 32-byte key. A default Account therefore fails.
struct Account {
    std::string DeviceID;
    std::string ConnectToken;
    std::vector<uint8_t> PrivateKey;
    friend bool operator==(const Account&, const Account&) = default;
};

struct Prefs {
    // One of "auto", "wireguard" or "vless-reality"; the empty default is not valid.
    std::string Protocol;
    bool KillSwitch = false;
    bool DirectSites = false;
    bool OnDemand = false;
    friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Auto {
    std::string Stealth;
    std::string Normal;
    bool MoveBack = false;
    bool SwitchDuring = false;
    // 0 means not set and is left out of the JSON; Valid refuses negative values.
    int64_t StealthUntil = 0;
    std::string DeadStealth;
    friend bool operator==(const Auto&, const Auto&) = default;
};

struct Start {
    std::string Config;  // raw JSON: the connect result as received
    // The field has the name of its type, so the type is written with ipc:: to keep the two apart
    // inside the struct.
    ipc::Account Account;
    ipc::Prefs Prefs;
    std::string Country;
    // Network type to label. The accepted keys are "wifi", "cellular" and "other", so there are at
    // most three entries.
    std::map<std::string, std::string> Networks;
    connect::Memory Memory;
    hosts::State Hosts;
    // May be absent. If present, Valid asks for country code "IR" and a version above 0.
    std::optional<connect::DirectRoutes> Routes;
    std::optional<ipc::Auto> Auto;
    connect::Kinds Kinds;
    bool AutoRows = false;
};

struct Try {
    std::string LocationID;
    friend bool operator==(const Try&, const Try&) = default;
};

// A set of changes in which an absent field is simply not sent. Being optional keeps that apart
// from a field sent with default content.
struct Update {
    std::optional<ipc::Prefs> Prefs;
    std::optional<ipc::Account> Account;
    std::optional<ipc::Try> Try;
    std::optional<connect::Kinds> Kinds;
};

struct Request {
    // 64 bits wide so that 4294967297 stays a wrong version instead of being cut to 1.
    int64_t V = 0;
    std::string Op;
    bool Hold = false;
    std::string Ack;
    std::optional<ipc::Start> Start;
    std::optional<ipc::Update> Update;
};

// The ID does not count as content for Empty.
struct Batch {
    std::string ID;
    std::vector<connect::Report> Reports;
    std::vector<std::string> Configs;  // raw JSON values
    std::string Notice;
    std::string StopReason;
    connect::Kinds Kinds;
};

// The answer to a Request. Strings, flags and times left at their defaults are not sent, except
// Status.
struct State {
    int64_t V = 0;
    std::string Error;
    std::string Build;
    std::string Run;
    std::string Status;
    bool Blocked = false;
    std::string LocationID;
    std::string Kind;
    std::string CountryCode;
    std::map<std::string, std::string> City;
    std::string Protocol;
    // Sent even at 0, as is Down.
    int64_t Up = 0;
    int64_t Down = 0;
    base::Time ConnectedAt;
    base::Time StableSince;
    bool Trying = false;
    connect::Memory Memory;
    std::string LastGood;
    base::Time LastGoodAt;
    base::Time LastSyncAt;
    std::optional<ipc::Batch> Batch;
};

// Validity rules.
bool Valid(const Account& a);
bool Valid(const Prefs& p);
bool Valid(const std::optional<Auto>& a);
// Applies the three rules above along with its own. Decoding does not run it, so call it before
// using a decoded Start.
bool Valid(const Start& s);
// A batch with no reports, configs, notice, stop reason or kind list.
bool Empty(const Batch& b);

// Codecs. Encoding writes members in table order and leaves out what the
// format leaves out; decoding follows the lenient rules of base::json.
std::string encode(const Request& r);
std::string encode(const State& s);
base::Result<Request> decodeRequest(const base::json::Value& v);
base::Result<State> decodeState(const base::json::Value& v);

// These write one value at the writer's current position, so inside an object the caller sets the
// key first.
void encode(base::json::Writer& w, const Account& a);
void encode(base::json::Writer& w, const Prefs& p);
void encode(base::json::Writer& w, const Auto& a);
void encode(base::json::Writer& w, const Start& s);
void encode(base::json::Writer& w, const Update& u);
void encode(base::json::Writer& w, const Batch& b);
// These check form only and leave limits and allowed values to Valid.
base::Result<Account> decodeAccount(const base::json::Value& v);
base::Result<Prefs> decodePrefs(const base::json::Value& v);
base::Result<Auto> decodeAuto(const base::json::Value& v);
base::Result<Start> decodeStart(const base::json::Value& v);
base::Result<Update> decodeUpdate(const base::json::Value& v);
base::Result<Batch> decodeBatch(const base::json::Value& v);

}  // namespace ovrin::ipc
