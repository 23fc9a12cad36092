// The desktop program's engine: everything it knows about the user, the
// account, the networks it has seen and the service's last state, the two
// files it persists itself in, the backend client, the call surface offered to
// the web interface, tunnel control over the pipe, updates and the background
// refresh of hosts, routes and reports.
//
// Locking: `mu` guards the fields and is held only for short field work, never
// across a pipe, HTTP or Host call. `saveMu` serialises saves and is taken
// before `mu`; `refreshMu` serialises token refreshes. clang checks the
// annotations (-Wthread-safety).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "connect/auto.hpp"
#include "connect/config.hpp"
#include "connect/routes.hpp"
#include "desktop/host.hpp"
#include "desktop/log.hpp"
#include "hosts/send.hpp"
#include "ipc/records.hpp"

namespace ovrin::desktop {

extern const base::Error kNotAllowed;     // "request not allowed"
extern const base::Error kSignedOut;      // "signed out"
extern const base::Error kNothingStored;  // "nothing stored"
extern const base::Error kNoTokens;       // "no tokens"

// ---- records ---------------------------------------------------------------------

// A kept backend answer: its JSON as received and when it was kept.
struct Stored {
    std::string Raw;
    base::Time At;
};

struct Secrets {
    std::string Access;
    std::string Refresh;
    std::vector<uint8_t> WGKey;
    std::string DeviceID;
    std::string ConnectToken;
    std::map<std::string, Stored> Configs;  // "locationId|kind"
    std::optional<Stored> Prefetch;
};

// The service's preferences and the desktop program's own, with the defaults
// of a first start (the service's record has the wire's).
struct Prefs : ipc::Prefs {
    bool LaunchAtLogin = false;
    bool ConnectAtLogin = false;
    bool AutoOn = false;
    Prefs() : ipc::Prefs{"auto", false, true, false} {}
    friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Plain {
    std::string InstallationID;
    desktop::Prefs Prefs;
    hosts::State Hosts;
    std::map<std::string, std::string> Addresses;
    int64_t HostsTried = 0;
    base::Time HostsFetchedAt;
    std::string Country;
    std::map<std::string, std::string> Networks;
    connect::Memory Memory;
    connect::Kinds Kinds;
    base::Time StealthUntil;
    std::vector<connect::Report> Reports;
    base::Time LastSyncAt;
    std::map<std::string, std::string> ETags;  // never stored
    std::string RoutesETag;
    base::Time RoutesAt;
    std::optional<connect::DirectRoutes> Routes;  // kept in "direct-routes.json"
    std::map<std::string, std::string> UI;
    std::string Ack;
    std::string Update;  // raw JSON, empty when none
    base::Time UpdateAt;
    int64_t UpdateSeen = 0;
    int64_t UpdateFetched = 0;
};

// What the interface sees of a kept connect result.
struct StoredConfig {
    std::string LocationID;
    std::string Kind;
    std::string CountryCode;
    std::map<std::string, std::string> City;
    int64_t At = 0;  // Unix ms
};

struct APIRequest {
    std::string Method;
    std::string Path;
    std::string Body;  // raw JSON, empty when none
    std::optional<bool> Auth;
    bool Conditional = false;
};

struct APIAnswer {
    int Status = 0;
    std::string Body;
    std::optional<int64_t> RetryAfter;
};

struct TunnelState {
    std::string Status;
    std::string LocationID;
    std::string Kind;
    std::string CountryCode;
    std::map<std::string, std::string> City;
    std::string Protocol;
    int64_t Up = 0;
    int64_t Down = 0;
    int64_t ConnectedAt = 0;
    int64_t StableSince = 0;
    bool Trying = false;
    std::string StopReason;
    std::string Notice;
    bool Service = false;
    bool Busy = false;
    bool Blocked = false;
};

struct Network {
    std::string Key;
    std::string Type;
    std::string Net;
    std::string Kind;
    std::string Choice;
};

struct Download {
    double Progress = 0;
    std::string Error;  // message key, empty while running
};

// Waits of the engine; tests shorten them.
struct Timing {
    std::chrono::milliseconds UnprotectGap{300};
    std::chrono::milliseconds Lost{15000};  // compared on the engine's clock
    std::chrono::milliseconds PollFast{1000};
    std::chrono::milliseconds PollSlow{5000};
    std::chrono::milliseconds RefreshRetryGap{2000};
    std::chrono::milliseconds RefreshGiveUp{45000};
};

// Deployment values of the desktop program.
struct Deployment {
    std::string WebURL = "https://ovrin.app";
    std::string DownloadPage = "https://ovrin.app/download";
    std::string SupportMail = "support@ovrin.app";
    std::vector<std::string> LinkHosts = {"ovrin.app",       "www.ovrin.app", "apps.apple.com",
                                          "play.google.com", "github.com",    "git.zx2c4.com"};
};

// "1.0.4" -> 10004; anything else 0.
int64_t buildNumber(std::string_view version);
// "11 (22631)" -> "10.0.22631", "6.3 (9600)" -> "6.3.9600".
std::string dottedOS(std::string_view hostVersion);
// Seconds from a "Retry-After" value, none when unusable.
std::optional<int64_t> retryAfter(std::string_view value, base::Time now);
// The backend's {"error": {"code": ...}}, empty when absent.
using hosts::errorCode;
// Version 4 UUID text from the cryptographic random source.
std::string uuid();

// ---- the engine --------------------------------------------------------------------

// What an engine is made with; fixed for its life.
struct EngineOptions {
    std::filesystem::path Dir;  // the state directory
    std::string Version;
    desktop::Host* Host = nullptr;
    std::string BuiltInRoutes;  // the direct routes shipped with the program, JSON
    desktop::Timing Timing;
    std::string Platform;  // "windows" or "linux"; empty means the one built for
    bool Hidden = false;
    base::Clock Now;     // the system clock when empty
    hosts::Sender Send;  // the direct HTTPS sender when empty
    std::string Override;
    std::string Licences;
    desktop::Deployment Deploy;
    std::string Arch;               // "x64" or "arm64"; this processor's when empty
};

class Engine {
  public:
    // Creates the state directory (0700), reads the files and makes the
    // installation id on a first start. Any error is fatal for the program.
    static base::Result<std::unique_ptr<Engine>> New(EngineOptions opts);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- state and storage
    std::map<std::string, std::string> Load() OVRIN_EXCLUDES(mu);
    base::Status Save(std::string_view key, std::optional<std::string> value) OVRIN_EXCLUDES(mu);
    desktop::Prefs Prefs() OVRIN_EXCLUDES(mu);
    base::Status SetPrefs(const desktop::Prefs& p) OVRIN_EXCLUDES(mu);
    std::vector<StoredConfig> Configs() OVRIN_EXCLUDES(mu);
    base::Status DropDevice() OVRIN_EXCLUDES(mu);
    base::Status SignOut(bool full) OVRIN_EXCLUDES(mu);

    // ---- backend client
    base::Result<APIAnswer> API(const base::Context& ctx, const APIRequest& req) OVRIN_EXCLUDES(mu);
    base::Status NewKey() OVRIN_EXCLUDES(mu);
    // Milliseconds with their fraction: a nearby server connects in well under one.
    std::optional<double> Probe(const base::Context& ctx, std::string_view host, int port)
        OVRIN_EXCLUDES(mu);
    bool Allowed(std::string_view link) const;

    // ---- tunnel control
    base::Status Start(std::string_view location, std::string_view kind,
                       const std::optional<ipc::Auto>& autoRec) OVRIN_EXCLUDES(mu);
    base::Status Stop(bool hold) OVRIN_EXCLUDES(mu);
    base::Status TryNormal(std::string_view location) OVRIN_EXCLUDES(mu);
    base::Status Unblock() OVRIN_EXCLUDES(mu);
    void KeepRunning() OVRIN_EXCLUDES(mu);
    base::Status PrefetchNormal(const base::Context& ctx, std::string_view location)
        OVRIN_EXCLUDES(mu);
    TunnelState Tunnel() OVRIN_EXCLUDES(mu);
    std::vector<desktop::Network> Networks() OVRIN_EXCLUDES(mu);
    base::Status SetNetwork(std::string_view key, std::string_view choice) OVRIN_EXCLUDES(mu);
    base::Status KeepStealth() OVRIN_EXCLUDES(mu);
    base::Status Migrate(bool on) OVRIN_EXCLUDES(mu);
    void Run(const base::Context& ctx) OVRIN_EXCLUDES(mu);

    // ---- updates
    void LookForUpdates() OVRIN_EXCLUDES(mu);
    void InstallUpdate() OVRIN_EXCLUDES(mu);

    // ---- interface
    std::string InfoJSON() OVRIN_EXCLUDES(mu);
    // The call surface: name and arguments (a JSON array) to a JSON result.
    base::Result<std::string> Call(std::string_view name, std::string_view args) OVRIN_EXCLUDES(mu);

    // Waits until every detached task (fetches, checks, downloads, restarts) ended.
    void WaitTasks();

    // Snapshots for tests and the shell.
    Plain plainCopy();
    Secrets secretsCopy();
    ipc::State stateCopy();

  private:
    Engine() = default;

    // Set by New; not changed after.
    std::string Version;
    std::string Platform;
    bool Hidden = false;
    desktop::Host* Host = nullptr;
    std::filesystem::path Dir;
    base::Clock Now;
    hosts::Sender Send;
    std::string Override;
    std::string Licences;
    desktop::Timing Timing;
    desktop::Deployment Deploy;
    std::string Arch;
    std::unique_ptr<desktop::Log> log;

    // storage
    struct StoreData;
    // The files' contents, made usable (a new installation id sets made);
    // only while the engine is made.
    base::Result<StoreData> read(std::string_view builtInRoutes, bool& made);
    base::Result<StoreData> readFiles();
    // Writes both files; a failure is logged and the loop tries again until a
    // save lands, so what only memory holds (a rotated refresh token) is not lost.
    base::Status save() OVRIN_EXCLUDES(saveMu, mu);
    // save, for callers that have nobody to hand its failure to.
    void persist() OVRIN_EXCLUDES(saveMu, mu);
    // Logs a failure, with the secrets the engine holds taken out of its text.
    void report(std::string_view what, const base::Error& err) OVRIN_EXCLUDES(mu);
    std::string encodePlain(const Plain& p) const;
    std::string encodeSecrets(const Secrets& s) const;
    void keep(std::string_view raw, const connect::ConnectResult& r);
    std::vector<std::pair<std::string, Stored>> sorted() const OVRIN_REQUIRES(mu);
    void forget();
    base::Status signOut(bool full, bool hold);

    // backend
    base::Result<std::string> fill(std::string_view method, std::string_view path,
                                   std::string_view body);
    base::Result<std::string> take(std::string body, uint64_t epoch, std::string_view method,
                                   std::string_view path);
    base::Result<hosts::Response> request(const base::Context& ctx, std::string_view method,
                                          std::string_view path, bool auth,
                                          std::map<std::string, std::string> extra,
                                          std::string_view body) OVRIN_EXCLUDES(mu);
    base::Result<hosts::Response> send(const base::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body,
                                       std::map<std::string, std::string> headers,
                                       base::Duration timeout, hosts::Sink sink) OVRIN_EXCLUDES(mu);
    base::Result<hosts::Answer> reachWith(const base::Context& ctx, const hosts::Sender& sender,
                                          std::string_view method, std::string_view path,
                                          std::string_view body,
                                          std::map<std::string, std::string> headers,
                                          base::Duration timeout, hosts::Sink sink)
        OVRIN_EXCLUDES(mu);
    void note(const hosts::Response& resp, const std::string& host, bool direct);
    base::Status refresh(const base::Context& ctx, const std::string& failed) OVRIN_EXCLUDES(mu);
    void revoked();
    base::Result<std::string> publicKey();
    void pushAccount();
    std::string userAgent() const;

    // tunnel
    base::Result<ipc::State> pipe(ipc::Request req) OVRIN_EXCLUDES(mu);
    // A request for op carrying the id of the last filed batch.
    ipc::Request request(std::string op);
    void apply(const ipc::State& answer);
    bool follow(const ipc::State& answer) OVRIN_REQUIRES(mu);  // true asks for a restart
    void lost();
    void emit(const TunnelState& t) OVRIN_EXCLUDES(mu);
    void wake();
    TunnelState tunnelLocked() const OVRIN_REQUIRES(mu);
    TunnelState take1();
    std::string key(const NetInterface& i) const OVRIN_REQUIRES(mu);
    base::Status editKinds(const std::function<connect::Kinds(const connect::Kinds&)>& change);
    ipc::Prefs servicePrefs(const desktop::Prefs& p) const;

    // updates
    void lookForUpdate();
    void fetchUpdate(int64_t hint, bool hinted);
    base::Status fetchFile(const std::string& path, const std::filesystem::path& dest, int64_t size)
        OVRIN_EXCLUDES(mu);
    void failDownload(const std::string& key);

    // refresh
    void fetchHosts() OVRIN_EXCLUDES(mu);
    void fetchRoutes() OVRIN_EXCLUDES(mu);
    void sendReports(std::vector<connect::Report> reports) OVRIN_EXCLUDES(mu);

    // interface
    struct Args;
    // One operation of the call surface: the arguments it needs at least and its handler.
    struct Op {
        size_t args;
        base::Result<std::string> (*run)(Engine&, Args&);
    };
    static const std::map<std::string, Op, std::less<>>& ops();
    std::string infoJSON();
    void info() OVRIN_EXCLUDES(mu);

    // tasks
    void spawn(std::function<void()> f);

    mutable base::Mutex mu;
    base::Mutex refreshMu;
    base::Mutex saveMu OVRIN_ACQUIRED_BEFORE(mu);

    // What the two files hold.
    struct StoreData {
        Secrets s;
        Plain p;
    };
    // The backend client's own state.
    struct BackendData {
        uint64_t epoch = 0;  // counts sign-outs: an answer of an older epoch is dropped
        base::Time reports;  // when reports were last sent
        bool sending = false;  // a send of reports runs: the next waits for it, or the
                               // same reports would go out twice
        base::Time saved;    // when the files were last saved by the refresh
    };
    // Tunnel control: the service's last answer and what was made of it.
    struct TunnelData {
        ipc::State state;
        bool service = false;                                   // the service answers
        bool known = false;                                     // an answer came since the start
        std::optional<std::pair<std::string, std::string>> up;  // (location, kind) asked for
        bool tried = false;
        std::string run;
        base::Time since;
        bool ready = false;
        std::string reason;
        std::string notice;
        std::string lastJS;  // the tunnel event last emitted
    };
    struct UpdateData {
        bool asks = false;  // the interface wants to hear of updates
        base::Time askedAt;
        bool fetching = false;
        std::optional<desktop::Download> dl;
    };
    StoreData store OVRIN_GUARDED_BY(mu);
    BackendData backend OVRIN_GUARDED_BY(mu);
    TunnelData tunnel OVRIN_GUARDED_BY(mu);
    UpdateData updates OVRIN_GUARDED_BY(mu);
    std::string lastInf OVRIN_GUARDED_BY(mu);  // the info event last emitted
    bool unsaved OVRIN_GUARDED_BY(mu) = false;  // the last save failed

    // poke: a queue of capacity one
    base::Mutex pokeMu;
    std::condition_variable pokeCv;
    bool poked OVRIN_GUARDED_BY(pokeMu) = false;

    base::Mutex tasksMu;
    std::condition_variable tasksCv;
    int tasks OVRIN_GUARDED_BY(tasksMu) = 0;
};

}  // namespace ovrin::desktop
