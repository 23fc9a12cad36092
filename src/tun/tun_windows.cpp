// The TUN device on Windows: a Wintun adapter with one packet session, set up
// through the adapter's system seam (IP Helper in the product, a fake in the
// tests), and the socket controller of the proxy core's dials.
// The project's headers first: windows.h defines "interface", a name they use.
#include "base/wide_windows.hpp"
#include "tun/tun.hpp"
#include "tun/wintun_windows.hpp"
// wintun_windows.hpp brought Winsock and windows.h in that order.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ovrin::tun {

namespace {

using base::Addr;

// ---- the library -------------------------------------------------------------

template <typename F>
bool bindFn(HMODULE lib, const char* name, F& slot) {
    // The slot is written even when the name is not exported, so it then holds null and the result
    // tells the caller.
    slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    return slot != nullptr;
}

base::Result<WintunApi> loadFrom(HMODULE lib) {
    WintunApi a;
    bool ok = bindFn(lib, "WintunCreateAdapter", a.CreateAdapter) &&
              bindFn(lib, "WintunOpenAdapter", a.OpenAdapter) &&
              bindFn(lib, "WintunCloseAdapter", a.CloseAdapter) &&
              bindFn(lib, "WintunGetAdapterLUID", a.GetAdapterLUID) &&
              bindFn(lib, "WintunGetRunningDriverVersion", a.GetRunningDriverVersion) &&
              bindFn(lib, "WintunStartSession", a.StartSession) &&
              bindFn(lib, "WintunEndSession", a.EndSession) &&
              bindFn(lib, "WintunGetReadWaitEvent", a.GetReadWaitEvent) &&
              bindFn(lib, "WintunReceivePacket", a.ReceivePacket) &&
              bindFn(lib, "WintunReleaseReceivePacket", a.ReleaseReceivePacket) &&
              bindFn(lib, "WintunAllocateSendPacket", a.AllocateSendPacket) &&
              bindFn(lib, "WintunSendPacket", a.SendPacket) &&
              bindFn(lib, "WintunSetLogger", a.SetLogger);
    if (!ok) return base::failSystem("wintun.dll", GetLastError());
    return a;
}

void CALLBACK driverLog(WintunLogLevel level, DWORD64, const wchar_t* message) {
    Severity s = level == kWintunLogError  ? Severity::Error
                 : level == kWintunLogWarn ? Severity::Warning
                                           : Severity::Info;
    log(s, "[tun] wintun: " + base::narrow(message ? message : L""));
}

// ---- the data path -------------------------------------------------------------

// The session ring: packets one by one, no offload, one queue. I/O holds the
// lock shared; closing takes it exclusively, so no packet is touched while the
// session ends.
class WintunPath final : public DataPath {
  public:
    // The table is kept by reference and must outlive the path. The session and its wait event
    // come from the caller; end() ends the session, and the destructor closes wake_ alone.
    WintunPath(const WintunApi& api, WintunSession s, HANDLE readWait, int mtu)
        : api_(api), session_(s), readWait_(readWait), mtu_(mtu) {
        // Ours, so a reader woken by close never waits on a handle that the
        // ended session took with it.
        wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~WintunPath() override {
        if (wake_) CloseHandle(wake_);
    }

    size_t queues() const override { return 1; }
    int mtu() const override { return mtu_; }

    base::Result<size_t> read(size_t, std::span<Packet> pkts, Large) override {
        if (pkts.empty()) return size_t(0);
        for (;;) {
            {
                std::shared_lock lk(mu_);
                if (closed_) return std::unexpected(kClosed);
                size_t n = 0;
                while (n < pkts.size()) {
                    DWORD size = 0;
                    BYTE* p = api_.ReceivePacket(session_, &size);
                    if (!p) {
                        DWORD err = GetLastError();
                        if (err == ERROR_NO_MORE_ITEMS) break;
                        if (n) return n;  // the error shows on the next read
                        if (err == ERROR_HANDLE_EOF) return std::unexpected(kClosed);
                        return base::failSystem("wintun: receive", err);
                    }
                    Packet& out = pkts[n];
                    size_t room = out.cap > out.off ? out.cap - out.off : 0;
                    if (size > room) {
                        // Half a packet is a corrupt one: drop it whole.
                        api_.ReleaseReceivePacket(session_, p);
                        uint64_t count = ++oversized_;
                        log(count == 1 ? Severity::Warning : Severity::Debug,
                            "[tun] dropped a packet of " + std::to_string(size) +
                                " bytes, larger than the read buffer (" + std::to_string(count) +
                                " so far)");
                        continue;
                    }
                    out.len = size;
                    std::memcpy(out.buf + out.off, p, size);
                    out.gso = {};
                    api_.ReleaseReceivePacket(session_, p);
                    ++n;
                }
                if (n) return n;
            }
            // The ring is empty: wait for the driver or for close.
            std::this_thread::yield();
            HANDLE hs[2] = {wake_, readWait_};
            if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_FAILED)
                return base::failSystem("wintun: wait", GetLastError());
        }
    }

    // A full ring loses the packet; anything else means the adapter is gone.
    base::Status write(size_t, std::span<Packet> pkts) override {
        // Shared, so writers and the reader run side by side; the exclusive lock in close() and
        // end() waits for all of them.
        std::shared_lock lk(mu_);
        if (closed_) return std::unexpected(kClosed);
        for (const auto& p : pkts) {
            // The whole packet goes in as the head, with an empty payload.
            auto st = sendLocked({p.buf + p.off, p.len}, {});
            // With room for one packet in a batch of two, the first is sent, the second is dropped
            // and the call still succeeds. Another error ends the batch there, with the packets
            // before it already sent.
            if (!st && st.error().osError() != ERROR_BUFFER_OVERFLOW) return st;
        }
        return {};
    }

    // Sends one packet made of two pieces, which are joined in the ring's own slot. Unlike
    // write(), it reports a full ring to the caller as ERROR_BUFFER_OVERFLOW.
    base::Status writeParts(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
        std::shared_lock lk(mu_);
        if (closed_) return std::unexpected(kClosed);
        return sendLocked(head, payload);
    }

    // Fails I/O from now on and wakes the reader; the session stays for end().
    void close() override {
        // Waits for I/O that is inside the ring. A reader asleep in its wait holds no lock, so it
        // cannot block this.
        std::unique_lock lk(mu_);
        closed_ = true;
        // The event is manual-reset and nothing resets it, so a reader that comes to its wait
        // after this call returns at once too.
        SetEvent(wake_);
    }

    // Ends the session (once), after waking a reader blocked on the ring.
    void end() {
        std::unique_lock lk(mu_);
        closed_ = true;
        SetEvent(wake_);
        // A null session marks that the end has been done, so a repeated call stops here.
        if (!session_) return;
        // The event belongs to the session, so it is signalled before EndSession takes it away.
        SetEvent(readWait_);
        api_.EndSession(session_);
        session_ = nullptr;
    }

  private:
    // The caller holds mu_ and has seen closed_ false, so session_ is still valid here.
    base::Status sendLocked(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
        size_t size = head.size() + payload.size();
        // Checked on the full size_t sum, before it is narrowed to DWORD for the ring.
        if (size == 0 || size > kWintunMaxPacket)
            return base::failSystem("wintun: send", ERROR_INVALID_PARAMETER);
        BYTE* p = api_.AllocateSendPacket(session_, DWORD(size));
        if (!p) return base::failSystem("wintun: send", GetLastError());
        // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
        if (!head.empty()) std::memcpy(p, head.data(), head.size());
        if (!payload.empty()) std::memcpy(p + head.size(), payload.data(), payload.size());
        // Hands the slot over; p must not be written after this. Nothing between the allocation
        // and this call can return early, so no slot is left allocated and unsent.
        api_.SendPacket(session_, p);
        return {};
    }

    const WintunApi& api_;
    WintunSession session_;
    HANDLE readWait_;
    HANDLE wake_ = nullptr;
    int mtu_;
    std::shared_mutex mu_;
    bool closed_ = false;
    std::atomic<uint64_t> oversized_{0};  // packets dropped for want of room
};

// ---- the outbound guard -----------------------------------------------------------

// Windows ignores a socket's interface binding on an interface that sends
// from any of its addresses (weak-host send) or forwards, so weak-host send is
// turned off on the tracked interface while the TUN runs.
class OutboundGuard {
  public:
    explicit OutboundGuard(TunSystem& sys) : sys_(sys) {}

    // Takes 4 or 6 and ignores a repeat. check() looks at the added families alone, so one that is
    // not routed into the TUN keeps its settings.
    void add(int family) {
        std::lock_guard lk(mu_);
        if (std::find(families_.begin(), families_.end(), family) == families_.end())
            families_.push_back(family);
    }

    // Brings the guard in line with the interface tracked now. Start calls it once and the watch
    // callback on each change, so it must be able to run again and again: it writes a setting only
    // where weak-host send is found on.
    void check() {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        auto t = tracker();
        auto cur = t ? t->Get() : std::nullopt;
        // Index 0 stands for no tracked interface; the old one is then restored and nothing else
        // is done.
        uint32_t index = cur ? cur->index : 0;
        if (index != index_) {
            // Must run before index_ and name_ change, as it undoes the settings on the interface
            // they still name.
            restoreLocked();
            index_ = index;
            name_ = cur ? cur->name : std::string();
            forwarding_ = false;
        }
        if (index_ == 0) return;
        std::vector<std::string> forwarding;
        for (int family : families_) {
            auto s = sys_.interfaceOf(index_, family);
            // A family that cannot be read is passed over for this round and tried again at the
            // next check.
            if (!s) continue;
            if (s->forwarding) forwarding.push_back(label(family));
            if (!s->weakHostSend) continue;
            s->weakHostSend = false;
            // After a failure the family is not noted in turnedOff_, so restoring will not touch
            // it. The next check reads the setting afresh and tries again.
            if (auto st = sys_.setInterfaceOf(index_, family, *s); !st) {
                log(Severity::Warning, "[tun] unable to turn weak host send off for " +
                                           label(family) + " on " + name_ + ": " +
                                           st.error().message());
                continue;
            }
            // Something else may turn the setting on again while the TUN runs. It is then turned
            // off a second time but stays listed once.
            if (std::find(turnedOff_.begin(), turnedOff_.end(), family) == turnedOff_.end())
                turnedOff_.push_back(family);
            log(Severity::Info, "[tun] weak host send turned off for " + label(family) + " on " +
                                    name_ +
                                    " while the TUN runs, as Windows would ignore "
                                    "autoOutboundsInterface");
        }
        // Warns when forwarding is first seen, not at every check. Once it is seen off, or the
        // interface changes, the next sighting warns again.
        if (!forwarding.empty() && !forwarding_) {
            std::string fams;
            for (const auto& f : forwarding) fams += (fams.empty() ? "" : " and ") + f;
            log(Severity::Warning,
                "[tun] forwarding is on for " + fams + " on " + name_ +
                    " (Mobile Hotspot and Internet Connection Sharing turn it on), so Windows "
                    "ignores autoOutboundsInterface there, and Tovo's own connections go into "
                    "the TUN and stall: turn the hotspot off, or have it share the TUN instead "
                    "of " +
                    name_);
        }
        forwarding_ = !forwarding.empty();
    }

    // After this a late check() from a change notification does nothing, so it cannot turn the
    // setting off again behind the restore.
    void restore() {
        std::lock_guard lk(mu_);
        restoreLocked();
        stopped_ = true;
    }

  private:
    static std::string label(int family) { return family == 4 ? "IPv4" : "IPv6"; }

    void restoreLocked() {
        for (int family : turnedOff_) {
            // Reads the current row and changes one field, so other settings changed while the TUN
            // ran are kept.
            auto s = sys_.interfaceOf(index_, family);
            base::Status st = s ? base::Status{} : base::Status(std::unexpected(s.error()));
            if (s) {
                s->weakHostSend = true;
                st = sys_.setInterfaceOf(index_, family, *s);
            }
            if (!st)
                log(Severity::Warning, "[tun] unable to turn weak host send on again for " +
                                           label(family) + " on " + name_ + ": " +
                                           st.error().message());
        }
        // Cleared even when a restore failed: the failure is logged and not tried again, and the
        // list starts empty for the next interface.
        turnedOff_.clear();
    }

    TunSystem& sys_;
    std::mutex mu_;
    std::vector<int> families_;
    uint32_t index_ = 0;
    std::string name_;
    // The families whose weak-host send was turned off here, on index_. One that was off already
    // is not listed, so restoring does not turn it on.
    std::vector<int> turnedOff_;
    bool forwarding_ = false;
    bool stopped_ = false;
};

// ---- the device ------------------------------------------------------------------

class WindowsTun final : public Tun {
  public:
    // The initializers run in the order the members are declared: cfg_, sys_ and api_ must come
    // before path_ and guard_, which use them. The MTU is read from cfg_ because c has been moved
    // from by then; 0 becomes 1500.
    WindowsTun(Config c, const WintunApi& api, std::unique_ptr<TunSystem> sys,
               WintunAdapter adapter, WintunSession session, HANDLE readWait, uint64_t luid)
        : cfg_(std::move(c)),
          api_(api),
          sys_(std::move(sys)),
          adapter_(adapter),
          luid_(luid),
          path_(api, session, readWait, int(cfg_.MTU ? cfg_.MTU : 1500)),
          guard_(*sys_) {}
    ~WindowsTun() override { (void)Close(); }

    base::Result<uint32_t> Index() override { return sys_->index(); }
    std::string Name() override { return sys_->alias(); }
    DataPath& Path() override { return path_; }

    base::Result<std::span<uint8_t>> ReadPacket(std::span<uint8_t> buf) override {
        // Describes the caller's buffer as one packet at offset 0 whose length read() fills in, so
        // the returned span points into buf.
        Packet p{buf.data(), buf.size(), 0, 0, {}};
        auto n = path_.read(0, {&p, 1}, Large::Split);
        if (!n) return std::unexpected(n.error());
        return buf.first(p.len);
    }

    base::Status WritePacket(std::span<const uint8_t> head,
                             std::span<const uint8_t> payload) override {
        return path_.writeParts(head, payload);
    }

    base::Status Start() override;
    base::Status Close() override;

  private:
    void refreshSkipList(const std::vector<Addr>& dns) {
        auto others = sys_->otherDNS();
        if (others) SkipDNSServers(tunOnlyDNS(dns, *others));
    }

    Config cfg_;
    const WintunApi& api_;
    std::unique_ptr<TunSystem> sys_;
    WintunAdapter adapter_;
    uint64_t luid_;
    WintunPath path_;
    OutboundGuard guard_;

    std::mutex mu_;  // Start against Close
    bool closed_ = false;
    std::unique_ptr<firewall::Installed> wfp_;
    std::unique_ptr<routing::Watch> watch_;
    // The DNS-skip refresher and its stop signal.
    std::thread refresher_;
    std::mutex skipMu_;
    std::condition_variable skipCv_;
    bool skipStop_ = false;
};

// A step that fails returns at once and leaves the earlier steps in place; Close, which the
// destructor also runs, undoes them.
base::Status WindowsTun::Start() {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(kClosed);
    // The configuration is worked out in full first, so a bad one fails before the system is
    // touched.
    auto plan = planFor(cfg_);
    if (!plan) return std::unexpected(plan.error());
    // Asked once, so the adapter's set-up and the leak filters go by the same answer.
    const bool ipv6Off = sys_->ipv6Off();
    if (auto st = configureAdapter(*sys_, *plan, ipv6Off); !st) return st;

    if (!plan->dns.empty()) {
        auto others = sys_->otherDNS();
        // When the other adapters cannot be read, the TUN's servers all go on the list.
        SkipDNSServers(others ? tunOnlyDNS(plan->dns, *others) : plan->dns);
        // The thread takes its own copy of the servers, as plan ends with this call. It may use
        // this because Close joins it before the members go.
        refresher_ = std::thread([this, dns = plan->dns] {
            std::unique_lock l(skipMu_);
            // A failing look-up keeps the previous list.
            while (!skipCv_.wait_for(l, std::chrono::seconds(5), [&] { return skipStop_; })) {
                // Unlocked during the look-up, so Close can set the stop flag meanwhile; the next
                // wait sees it before sleeping.
                l.unlock();
                refreshSkipList(dns);
                l.lock();
            }
        });
    }

    if (!plan->gateways.empty())
        if (auto st = sys_->disableRegistration(plan->dns); !st)
            log(Severity::Debug,
                "[tun] unable to disable DNS registration: " + st.error().message());

    auto leaks = leakPlan(cfg_, *plan, ipv6Off, sys_->build());
    if (!leaks) return std::unexpected(leaks.error());
    const bool routed = plan->routed(4) || plan->routed(6);
    if (routed && !leaks->text.empty()) {
        // A refusal here fails Start, while a failed DNS registration or cache flush is only
        // logged.
        auto inst = sys_->block(leaks->filters);
        if (!inst)
            return base::failWrap("unable to block " + leaks->text +
                                      " outside the TUN (remove autoSystemWfpBlockLeak to run "
                                      "without)",
                                  inst.error());
        wfp_ = std::move(*inst);
        log(Severity::Info, "[tun] blocked outside the TUN: " + leaks->text);
        for (const auto& a : strandedDNS(*plan, leaks->filters))
            log(Severity::Warning, "[tun] DNS server " + a.toString() +
                                       " is in neither gateway nor autoSystemRoutingTable, so "
                                       "queries to it cannot go through the TUN and are blocked");
    }

    if (!plan->dns.empty() || routed)
        if (auto st = sys_->flushDNS(); !st)
            log(Severity::Info, "[tun] unable to flush DNS cache: " + st.error().message());

    if (auto t = tracker()) {
        if (plan->routed(4)) guard_.add(4);
        if (plan->routed(6)) guard_.add(6);
        // check() reads what the tracker last found, so the tracker must be brought up to date
        // first, here and in the callback.
        t->Update();
        guard_.check();
        auto w = sys_->watch([this, t] {
            t->Update();
            guard_.check();
        });
        if (!w) return std::unexpected(w.error());
        watch_ = std::move(*w);
    }
    return {};
}

// Undoes Start and also works when Start failed half-way or never ran, since each step copes with
// having nothing to undo. The order matters: packets stop first, and the session ends before its
// adapter is closed.
base::Status WindowsTun::Close() {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    path_.close();
    watch_.reset();
    guard_.restore();
    // A LUID of 0 means that no adapter was identified, so there is nothing to clear.
    if (luid_) {
        sys_->clear(4);
        sys_->clear(6);
    }
    wfp_.reset();  // removes every leak filter
    if (refresher_.joinable()) {
        {
            // Set under the mutex the refresher waits with; otherwise the notification could fall
            // between its look at the flag and its sleep, and be missed.
            std::lock_guard l(skipMu_);
            skipStop_ = true;
        }
        skipCv_.notify_all();
        refresher_.join();
    }
    // Comes after the join, as a refresher still running could put the old list back.
    SkipDNSServers({});
    // Goes by the configuration, since the plan is not kept after Start.
    if (!cfg_.DNS.empty() || !cfg_.AutoSystemRoutingTable.empty()) (void)sys_->flushDNS();
    path_.end();
    if (adapter_) {
        api_.CloseAdapter(adapter_);
        adapter_ = nullptr;
    }
    return {};
}

// ---- the socket controller ------------------------------------------------------

// Sets one option; a failure joins the others of the same bind.
void setInt(SOCKET s, int level, int name, DWORD value, const char* what,
            std::vector<base::Error>& errs) {
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        errs.push_back(base::Error::system(what, WSAGetLastError()));
}

// ---- DNS servers of the adapters ----------------------------------------------------

std::optional<Addr> fromSocketAddress(const SOCKET_ADDRESS& sa) {
    // The length is checked against the family's structure before its address is read; another
    // family or a short entry gives nothing.
    if (!sa.lpSockaddr) return std::nullopt;
    if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= int(sizeof(sockaddr_in))) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr)->sin_addr, 4);
        return Addr::v4(b);
    }
    if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= int(sizeof(sockaddr_in6))) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr)->sin6_addr, 16);
        return Addr::v6(b).unmap();
    }
    return std::nullopt;
}

}  // namespace

// Lists the DNS servers of the adapters that are up, without duplicates and in the order first
// met. The adapter whose LUID equals skip is left out.
base::Result<std::vector<Addr>> adapterDNS(uint64_t skip, bool needGateway) {
    ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into size. Adapters may appear between two
    // calls, so the new size may be too small again; after four tries the overflow is returned as
    // the error.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // No adapter at all is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::vector<Addr>{};
    if (rc != NO_ERROR) return base::failSystem("adapter addresses", rc);
    std::vector<Addr> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->Luid.Value == skip || a->OperStatus != IfOperStatusUp) continue;
        if (needGateway && !a->FirstGatewayAddress) continue;
        for (auto* d = a->FirstDnsServerAddress; d; d = d->Next)
            if (auto v = fromSocketAddress(d->Address))
                if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
    }
    return out;
}

// A failed look-up gives an empty list, so a caller cannot tell it from having no servers.
std::vector<base::Addr> systemDNSServers() {
    auto all = adapterDNS(0, false);
    return all ? *all : std::vector<base::Addr>{};
}

base::Result<const WintunApi*> loadWintun() {
    static std::mutex mu;
    static std::optional<WintunApi> api;
    std::lock_guard lk(mu);
    if (api) return &*api;
    // Only the file beside the program: a wintun.dll elsewhere on the search
    // path would run as the service. Its own imports come from its folder
    // and System32.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return base::failSystem("load wintun.dll", GetLastError());
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L"\\/") + 1);
    path += L"wintun.dll";
    HMODULE lib = LoadLibraryExW(path.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return base::failSystem("load wintun.dll", GetLastError());
    auto a = loadFrom(lib);
    if (!a) {
        FreeLibrary(lib);
        return std::unexpected(a.error());
    }
    api = *a;
    // The driver's own reasons for a failure come only through its logger.
    api->SetLogger(driverLog);
    return &*api;
}

// Derives the GUID from the name alone, so an adapter created again under the same name gets the
// same GUID. MD5 gives 16 bytes, exactly the size of a GUID.
GUID adapterGuid(const std::string& name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), digest, &len, EVP_md5(), nullptr);
    GUID g;
    static_assert(sizeof g == 16);
    std::memcpy(&g, digest, sizeof g);
    return g;
}

base::Result<std::unique_ptr<Tun>> newWindowsTun(const Config& c, const WintunApi& api,
                                                 std::unique_ptr<TunSystem> sys) {
    std::wstring name = base::wide(c.Name);
    WintunAdapter adapter = api.OpenAdapter(name.c_str());
    if (!adapter) {
        GUID guid = adapterGuid(c.Name);
        std::wstring type = base::wide(c.Desc.empty() ? std::string("Wintun") : c.Desc);
        adapter = api.CreateAdapter(name.c_str(), type.c_str(), &guid);
        if (!adapter) return base::failSystem("create adapter " + c.Name, GetLastError());
    }
    WintunSession session = api.StartSession(adapter, kRingCapacity);
    if (!session) {
        DWORD err = GetLastError();
        api.CloseAdapter(adapter);
        return base::failSystem("start session", err);
    }
    if (api.GetRunningDriverVersion) {
        if (DWORD v = api.GetRunningDriverVersion())
            log(Severity::Info, "[tun] Wintun driver " + std::to_string(v >> 16) + "." +
                                    std::to_string(v & 0xffff));
        else
            log(Severity::Warning, "[tun] Wintun driver version unknown: " +
                                       base::Error::system("", GetLastError()).message());
    }
    HANDLE readWait = api.GetReadWaitEvent(session);
    uint64_t luid = 0;
    api.GetAdapterLUID(adapter, &luid);
    sys->attach(luid);
    return std::make_unique<WindowsTun>(c, api, std::move(sys), adapter, session, readWait, luid);
}

namespace detail {

// Points the socket's outgoing traffic at one interface. The network's last character chooses the
// family, so it must not be empty, and a name without a digit, such as "udp", is handled like the
// IPv6 one.
base::Status bindToInterface(std::string_view network, const Chosen& iface, intptr_t handle) {
    SOCKET s = static_cast<SOCKET>(handle);
    std::vector<base::Error> errs;
    // The IPv4 options take the index in network byte order and the IPv6 ones in host order: index
    // 5 is passed as 0x05000000 for IPv4 and as 5 for IPv6.
    const DWORD v4 = htonl(iface.index), v6 = iface.index;
    bool ipv4 = network.back() == '4', udp = network.starts_with("udp");
    if (!ipv4) {
        setInt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, v6, "IPV6_UNICAST_IF", errs);
        if (udp) {
            setInt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, v6, "IPV6_MULTICAST_IF", errs);
            DWORD only = 1;
            int len = sizeof only;
            if (getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&only), &len) != 0)
                return base::failWrap("[tun] falied to set interface",
                                      base::Error::system("IPV6_V6ONLY", WSAGetLastError()));
            ipv4 = only == 0;  // a dual-stack socket sends IPv4 too
        }
    }
    if (ipv4) {
        setInt(s, IPPROTO_IP, IP_UNICAST_IF, v4, "IP_UNICAST_IF", errs);
        if (udp) setInt(s, IPPROTO_IP, IP_MULTICAST_IF, v4, "IP_MULTICAST_IF", errs);
    }
    // The options are all tried before this, so one error names each of those that failed.
    if (!errs.empty())
        return base::failWrap("[tun] falied to set interface", base::Error::join(errs));
    return {};
}

}  // namespace detail

}  // namespace ovrin::tun
