/*
 * Builds connect results and start records, drives a session the way a client would, and sets up
 * the test around both. Desk::send() is the one path to the session: the named requests and the
 * polling waits go through it, so new batches are filed and then acknowledged by the next request.
 * The collecting methods read only what has been filed, so they show nothing newer than the last
 * reply. SessionTest owns the session and Desk merely points to it, so replacing the session means
 * pointing the desk at the new one. Timeouts use the steady clock, so a frozen test clock does not
 * hold them up.
 */
#include "session/testing/fixture.hpp"

#include "connect/config.hpp"

namespace ovrin::session::testing {

namespace {

// Any name but "wireguard" becomes the transport: "raw" gives
// {"protocol":"vless-reality","transport":"raw"}.
std::string stepJSON(const std::string& s) {
    if (s == "wireguard") return R"({"protocol":"wireguard"})";
    return R"({"protocol":"vless-reality","transport":")" + s + "\"}";
}

// A bare member without braces or a leading comma around it; result() adds the comma when it
// appends this.
const char* kWireGuard =
    R"("wireguard":{"address":"10.66.0.2/32","dns":["10.66.0.1"],"mtu":1420,)"
    R"("peerPublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","endpoint":"203.0.113.5:51820",)"
    R"("allowedIPs":["0.0.0.0/0"],"persistentKeepalive":25})";

// Also a bare member. Only xhttp gets xhttpSettings, and its flow is empty. The four braces at the
// end close realitySettings, streamSettings, outbound and the record itself.
std::string tovo(const std::string& name, const std::string& network, const std::string& addr) {
    const bool xhttp = network == "xhttp";
    return "\"" + name + R"(":{"dns":["1.1.1.1"],"outbound":{"settings":{"vnext":[{"address":")" +
           addr + R"(","port":443,"users":[{"id":"11111111-2222-3333-4444-555555555555","flow":")" +
           (xhttp ? "" : "xtls-rprx-vision") + R"("}]}]},"streamSettings":{"network":")" + network +
           "\"," + (xhttp ? R"("xhttpSettings":{"path":"/x","mode":"auto"},)" : "") +
           R"("security":"reality","realitySettings":{"serverName":"www.example.com",)"
           R"("fingerprint":"chrome","password":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
           R"("shortId":"abcd","spiderX":"/"}}}})";
}

}  // namespace

std::string result(const std::string& machine, const std::string& location, const std::string& kind,
                   const std::vector<std::string>& order, const std::vector<std::string>& records) {
    std::string steps;
    for (const auto& s : order) steps += (steps.empty() ? "" : ",") + stepJSON(s);
    std::string out =
        R"({"machineId":")" + machine + R"(","locationId":")" + location + R"(","kind":")" + kind +
        R"(","countryCode":"NL","city":{"en":"Amsterdam"},"protocolOrder":[)" + steps + "]";
    // Records are chosen apart from the order, so a test can list a step without its record. Names
    // other than these three add nothing.
    for (const auto& r : records) {
        if (r == "wireguard") out += std::string(",") + kWireGuard;
        if (r == "raw") out += "," + tovo("tovo", "raw", "203.0.113.9");
        if (r == "xhttp") out += "," + tovo("tovoXhttp", "xhttp", "203.0.113.10");
    }
    out += "}";
    // Parsing here makes a broken template fail where it was built. The text is returned even
    // then, as EXPECT does not stop the test.
    EXPECT_TRUE(connect::ParseConnect(out).has_value()) << out;
    return out;
}

std::string normalResult(const std::string& machine, const std::string& location) {
    return result(machine, location, "normal", {"wireguard", "raw"}, {"wireguard", "raw"});
}

std::string stealthResult(const std::string& machine, const std::string& location) {
    return result(machine, location, "stealth", {"raw", "xhttp"}, {"raw", "xhttp"});
}

ipc::Start startRecord(std::string config) {
    ipc::Start st;
    st.Config = std::move(config);
    st.Account.DeviceID = "dev-1";
    st.Account.ConnectToken = "tok-1";
    st.Account.PrivateKey = std::vector<uint8_t>(32, 7);
    st.Prefs.Protocol = "auto";
    st.Country = "DE";
    st.Networks = {{"wifi", "AS64500"}};
    EXPECT_TRUE(ipc::Valid(st));
    return st;
}

ipc::State Desk::send(ipc::Request r) {
    r.V = 1;
    // Overwrites whatever the caller put there, so a test cannot acknowledge a batch by hand
    // through this method.
    r.Ack = ack_;
    auto st = s_->Handle(sid_, pid_, r);
    if (st.Batch) {
        // A batch handed out again with the same ID as the last one filed is not filed twice, but
        // it is acknowledged again. After a reply with batch "b1", the next request carries Ack
        // "b1".
        if (batches_.empty() || batches_.back().ID != st.Batch->ID) batches_.push_back(*st.Batch);
        ack_ = st.Batch->ID;
    }
    return st;
}

ipc::State Desk::state() {
    ipc::Request r;
    r.Op = "state";
    return send(r);
}

ipc::State Desk::start(const ipc::Start& st) {
    ipc::Request r;
    r.Op = "start";
    r.Start = st;
    return send(r);
}

ipc::State Desk::stop(bool hold) {
    ipc::Request r;
    r.Op = "stop";
    r.Hold = hold;
    return send(r);
}

ipc::State Desk::update(const ipc::Update& u) {
    ipc::Request r;
    r.Op = "update";
    r.Update = u;
    return send(r);
}

ipc::State Desk::open() {
    ipc::Request r;
    r.Op = "open";
    return send(r);
}

ipc::State Desk::waitFor(const std::function<bool(const ipc::State&)>& pred,
                         base::Duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    ipc::State st = state();
    while (!pred(st)) {
        // Checked only after the predicate has failed on the newest state, so a state that arrives
        // late but fits still passes. On timeout the failure is recorded and the last state
        // returned.
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "timed out; status " << st.Status;
            return st;
        }
        std::this_thread::sleep_for(2ms);
        st = state();
    }
    return st;
}

ipc::State Desk::waitStatus(const std::string& status, base::Duration timeout) {
    // Sees only the statuses that a poll happens to catch, so one that comes and goes between two
    // polls is missed.
    return waitFor([&](const ipc::State& st) { return st.Status == status; }, timeout);
}

std::vector<connect::Report> Desk::reports() const {
    std::vector<connect::Report> out;
    for (const auto& b : batches_) out.insert(out.end(), b.Reports.begin(), b.Reports.end());
    return out;
}

std::vector<std::string> Desk::configs() const {
    std::vector<std::string> out;
    for (const auto& b : batches_) out.insert(out.end(), b.Configs.begin(), b.Configs.end());
    return out;
}

std::vector<std::string> Desk::notices() const {
    std::vector<std::string> out;
    // Batches without a notice are skipped, so positions in the result do not match positions in
    // batches().
    for (const auto& b : batches_)
        if (!b.Notice.empty()) out.push_back(b.Notice);
    return out;
}

std::vector<std::string> Desk::stopReasons() const {
    std::vector<std::string> out;
    for (const auto& b : batches_)
        if (!b.StopReason.empty()) out.push_back(b.StopReason);
    return out;
}

std::optional<connect::Kinds> Desk::lastKinds() const {
    // Searched from the newest back, so a later batch with no kinds does not hide an earlier one
    // that had some.
    for (auto it = batches_.rbegin(); it != batches_.rend(); ++it)
        if (!it->Kinds.empty()) return it->Kinds;
    return std::nullopt;
}

SessionTest::SessionTest() {
    opts.Build = "1.0.4";
    opts.Now = clock.clock();
    opts.Tick = 50ms;
    opts.Scale = 200;
    // Takes a lock because the session may log from another thread while the test reads logs().
    opts.Log = [this](const std::string& what, const base::Error& err) {
        std::lock_guard l(logMu_);
        logs_.push_back(what + ": " + err.message());
    };
    s = Session::New(core, opts);
    desk.use(*s);
}

void SessionTest::remake(const std::function<void(SessionOptions&)>& change) {
    // Works on the kept options, so changes from several calls add up.
    change(opts);
    // The old session has to be gone before the log is cleared, or calls from its shutdown could
    // land among those of the new one.
    s.reset();
    core.forget();
    s = Session::New(core, opts);
    desk.use(*s);
}

SessionTest::~SessionTest() {
    // Members are destroyed in reverse order, which would take the log and its mutex before the
    // session. Ending the session here keeps its Log callback from touching them afterwards.
    s.reset();
}

std::vector<std::string> SessionTest::logs() {
    std::lock_guard l(logMu_);
    return logs_;
}

bool SessionTest::eventually(const std::function<bool()>& pred, base::Duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // Unlike Desk::waitFor(), this records no failure, so the caller has to check the result.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> SessionTest::startsOf(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    // Keeps entries that begin with "start " and cuts those six characters: "start raw" gives
    // "raw", while "stop" is dropped.
    for (const auto& c : calls)
        if (c.rfind("start ", 0) == 0) out.push_back(c.substr(6));
    return out;
}

}  // namespace ovrin::session::testing
