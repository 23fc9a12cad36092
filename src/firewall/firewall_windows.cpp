// The Windows Filtering Platform installer. A policy is one dynamic session of
// the filter engine: a sublayer of ours under a new key and one filter per entry
// of the policy's WFP list, added in one transaction, so either every filter is
// in place or none is. Windows removes all of it when the engine handle closes
// — when the handle returned by install is destroyed, or the process ends.
// A lasting policy is added in a session that is not dynamic, under keys made
// from its name: its objects stay when the process ends (until deleted, or the
// filter engine restarts with the machine, as they are not persistent), and a
// later process deletes them by those keys.
#include "firewall/wfp_engine_windows.hpp"
// The project's before the platform's that only this file needs.
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <sddl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "base/sync.hpp"
#include "base/wide_windows.hpp"
#include "firewall/wfp_ids_windows.hpp"

namespace ovrin::firewall {

using base::wide;

// Registry form: 32 hex digits, four dashes and two braces make 38 characters, so the 40-byte
// buffer also holds the terminator. Data1 is cast because %08lx expects an unsigned long.
std::string guidText(const GUID& g) {
    char b[40];
    std::snprintf(b, sizeof b, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

namespace {

// Policies this process has installed, by name, with their sublayer's key. A
// dynamic session's objects belong to the session that added them and the key
// is new each time, so this process is the one that knows them.
base::Mutex installedMutex;
// Written by installOn once its commit has succeeded, read by installedOn, and erased by the
// handle's destructor. Lasting policies are entered too, although their key can also be computed
// from the name.
std::map<std::string, GUID> installedKeys OVRIN_GUARDED_BY(installedMutex);

}  // namespace

namespace {

using base::fail;
using base::failSystem;

// Text for error messages: the symbolic name followed by its GUID, or by "(unknown)" when wfpid
// has no such identifier, so it can be called before or after that check.
std::string named(const std::string& name) {
    const GUID* g = wfpid::find(name);
    return name + " " + (g ? guidText(*g) : "(unknown)");
}

// Frees what the engine allocated for us on every way out.
struct EngineMemory {
    // Holds the engine by reference, so the WfpEngine must outlive it. While p is null the
    // destructor does nothing, which lets it be declared before the call that allocates.
    WfpEngine& wfp;
    void* p = nullptr;
    ~EngineMemory() {
        if (p) wfp.freeMemory(&p);
    }
};

}  // namespace

// Collects the fields used on each layer, then fetches each layer once and looks for those fields
// in its description. A mismatch is thus reported with the names of the layer and field, before
// installOn opens its transaction. It also establishes that wfpid::find knows each layer passed
// in, which installOn relies on when it dereferences that result.
base::Status checkLayers(WfpEngine& wfp, HANDLE engine, const std::vector<WfpFilter>& filters) {
    std::map<std::string, std::vector<std::string>> wanted;  // layer -> fields, first use first
    std::vector<std::string> order;
    for (const auto& f : filters) {
        // This test has to come before wanted[f.layer], which creates the entry. The separate
        // order list is needed because the map iterates alphabetically, not by first use.
        if (!wanted.count(f.layer)) order.push_back(f.layer);
        auto& fields = wanted[f.layer];
        for (const auto& c : f.conditions)
            if (std::find(fields.begin(), fields.end(), c.field) == fields.end())
                fields.push_back(c.field);
    }
    for (const auto& layer : order) {
        const GUID* key = wfpid::find(layer);
        if (!key) return fail("no WFP identifier for " + layer);
        // Declared inside the loop so that each layer's description is freed before the next is
        // fetched, and also on the early returns below.
        EngineMemory mem{wfp};
        FWPM_LAYER0* l = nullptr;
        // A zero code with a null layer also counts as failure; ERROR_NOT_FOUND then stands in for
        // the missing error code.
        if (DWORD rc = wfp.getLayer(engine, *key, &l); rc != 0 || !l)
            return failSystem("WFP layer " + named(layer) + " is unknown to the filter engine",
                              rc ? rc : ERROR_NOT_FOUND);
        mem.p = l;
        for (const auto& field : wanted[layer]) {
            const GUID* fk = wfpid::find(field);
            if (!fk) return fail("no WFP identifier for " + field);
            bool found = false;
            // An entry's fieldKey is a pointer, so it is tested for null before it is compared.
            for (UINT32 i = 0; i < l->numFields && !found; ++i)
                found = l->field[i].fieldKey && IsEqualGUID(*l->field[i].fieldKey, *fk);
            if (!found) return fail("WFP layer " + named(layer) + " has no field " + named(field));
        }
    }
    return {};
}

namespace {

// The FWP values of the conditions of a policy, alive until the transaction
// is over (the engine reads them only while each call runs, but one arena for
// the whole install keeps that trivially true).
class Values {
  public:
    // Both references are kept, not copied: the engine and the identities must outlive this
    // object. The lasting flag changes one thing, what a missing interface means in condition().
    Values(WfpEngine& wfp, const Identities& ids, bool lasting)
        : wfp_(wfp), ids_(ids), lasting_(lasting) {}
    // Two allocators are involved: application ids came from the engine and go back through
    // freeMemory, while the security descriptors were allocated by the SDDL conversion and need
    // LocalFree.
    ~Values() {
        for (auto& [path, id] : appIds_)
            if (id) wfp_.freeMemory(reinterpret_cast<void**>(&id));
        for (HLOCAL sd : sds_) LocalFree(sd);
    }
    // A copy would free the same ids and descriptors a second time.
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;

    // The condition, or nullopt when its party is unknown here (the filter is
    // then left out, as it could never match).
    base::Result<std::optional<FWPM_FILTER_CONDITION0>> condition(const WfpCondition& c) {
        // There are three outcomes: an error stops the whole install, nullopt drops the filter,
        // and a value is ready for the engine. Most values carry a pointer into this object's
        // containers, so a returned condition must not be used after the Values object is gone.
        FWPM_FILTER_CONDITION0 out{};
        const GUID* field = wfpid::find(c.field);
        if (!field) return fail("no WFP identifier for " + c.field);
        out.fieldKey = *field;
        if (c.match == "FWP_MATCH_EQUAL")
            out.matchType = FWP_MATCH_EQUAL;
        else if (c.match == "FWP_MATCH_RANGE")
            out.matchType = FWP_MATCH_RANGE;
        else if (c.match == "FWP_MATCH_FLAGS_ALL_SET")
            out.matchType = FWP_MATCH_FLAGS_ALL_SET;
        else
            return fail("unknown WFP match " + c.match);
        auto& v = out.conditionValue;
        const std::string& f = c.field;
        if (f == "FWPM_CONDITION_ALE_APP_ID") {
            // The name is checked before the path, so a misspelt party is an error, while a known
            // party with no image path gives nullopt and drops the filter.
            if (c.value != "service" && c.value != "desktop")
                return fail("unknown WFP application " + c.value);
            const std::string& path = c.value == "service" ? ids_.serviceImage : ids_.desktopImage;
            if (path.empty()) return std::nullopt;
            auto id = appId(path);
            if (!id) return std::unexpected(id.error());
            v.type = FWP_BYTE_BLOB_TYPE;
            v.byteBlob = *id;
        } else if (f == "FWPM_CONDITION_ALE_USER_ID") {
            // Any value other than "service" is taken as SDDL text as it stands. For "service" a
            // descriptor is built with SYSTEM as owner and group and one entry allowing CC to the
            // service's SID; CC is bit 0x1, the right the filter engine tests for a match
            // (FWP_ACTRL_MATCH_FILTER). Unlike a missing image path, a missing SID fails the
            // install.
            std::string sddl = c.value;
            if (c.value == "service") {
                if (ids_.serviceSid.empty())
                    return failSystem("no service SID", ERROR_NO_SUCH_GROUP);
                sddl = "O:SYG:SYD:(A;;CC;;;" + ids_.serviceSid + ")";
            }
            PSECURITY_DESCRIPTOR sd = nullptr;
            ULONG size = 0;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(),
                                                                      SDDL_REVISION_1, &sd, &size))
                return failSystem("security descriptor " + sddl, GetLastError());
            // Handed to sds_ at once, so the destructor frees the descriptor whatever happens
            // later. The blob beside it is just a size and a pointer to the same memory and owns
            // nothing.
            sds_.push_back(sd);
            blobs_.push_back({size, static_cast<UINT8*>(sd)});
            v.type = FWP_SECURITY_DESCRIPTOR_TYPE;
            v.sd = &blobs_.back();
        } else if (f == "FWPM_CONDITION_FLAGS") {
            if (c.value != "loopback") return fail("unknown WFP flag " + c.value);
            v.type = FWP_UINT32;
            v.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
        } else if (f == "FWPM_CONDITION_IP_PROTOCOL") {
            // The limit of 255 is what makes the narrowing to UINT8 below lossless; the ports use
            // 65535 for UINT16 in the same way.
            auto n = number(c.value, 255);
            if (!n) return std::unexpected(n.error());
            v.type = FWP_UINT8;
            v.uint8 = static_cast<UINT8>(*n);
        } else if (f == "FWPM_CONDITION_IP_LOCAL_PORT" || f == "FWPM_CONDITION_IP_REMOTE_PORT") {
            if (out.matchType == FWP_MATCH_RANGE) {
                // "1000-2000" gives lo 1000 and hi 2000. Without a dash, as in "80", substr(0,
                // npos) is the whole text and lo parses, but hi is given an empty string, which
                // number() rejects, so the range is an error and not a single port.
                auto dash = c.value.find('-');
                auto lo = number(c.value.substr(0, dash), 65535);
                auto hi = number(dash == std::string::npos ? "" : c.value.substr(dash + 1), 65535);
                if (!lo || !hi) return fail("bad WFP port range " + c.value);
                FWP_RANGE0 r{};
                r.valueLow.type = r.valueHigh.type = FWP_UINT16;
                r.valueLow.uint16 = static_cast<UINT16>(*lo);
                r.valueHigh.uint16 = static_cast<UINT16>(*hi);
                ranges_.push_back(r);
                v.type = FWP_RANGE_TYPE;
                v.rangeValue = &ranges_.back();
            } else {
                auto n = number(c.value, 65535);
                if (!n) return std::unexpected(n.error());
                v.type = FWP_UINT16;
                v.uint16 = static_cast<UINT16>(*n);
            }
        } else if (f == "FWPM_CONDITION_IP_REMOTE_ADDRESS") {
            auto p = base::Prefix::parse(c.value);
            if (!p) return fail("bad WFP address " + c.value);
            if (p->addr().is4()) {
                auto b = p->addr().as4();
                FWP_V4_ADDR_AND_MASK m{};
                // Host order, as the engine wants it.
                m.addr = (UINT32{b[0]} << 24) | (UINT32{b[1]} << 16) | (UINT32{b[2]} << 8) | b[3];
                // A prefix of 0 bits is handled apart because shifting a 32-bit value by 32 is
                // undefined in C++; its mask must be 0, which matches every address.
                m.mask = p->bits() == 0 ? 0 : ~UINT32{0} << (32 - p->bits());
                v4_.push_back(m);
                v.type = FWP_V4_ADDR_MASK;
                v.v4AddrMask = &v4_.back();
            } else {
                FWP_V6_ADDR_AND_MASK m{};
                // IPv6 differs from IPv4 here: the sixteen bytes are copied in the order they
                // come, and the engine takes a prefix length where IPv4 has a mask.
                auto b = p->addr().as16();
                std::copy(b.begin(), b.end(), m.addr);
                m.prefixLength = static_cast<UINT8>(p->bits());
                v6_.push_back(m);
                v.type = FWP_V6_ADDR_MASK;
                v.v6AddrMask = &v6_.back();
            }
        } else if (f == "FWPM_CONDITION_IP_LOCAL_INTERFACE" ||
                   f == "FWPM_CONDITION_IP_NEXTHOP_INTERFACE" ||
                   f == "FWPM_CONDITION_IP_ARRIVAL_INTERFACE") {
            UINT64 luid = 0;
            // The alias is resolved to a LUID now, at install time. If the adapter is absent, a
            // lasting policy loses just this filter, but a dynamic policy fails to install; other
            // lookup errors fail both kinds.
            if (DWORD rc = wfp_.interfaceLuid(wide(c.value).c_str(), &luid); rc != 0) {
                // A lasting policy outlives the adapter it names: without it, the
                // filter could never match.
                if (lasting_ && (rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND))
                    return std::nullopt;
                return failSystem("interface " + c.value, rc);
            }
            // The FWP value holds a 64-bit integer by pointer, not inline, so the LUID needs
            // storage that lasts as long as the condition.
            luids_.push_back(luid);
            v.type = FWP_UINT64;
            v.uint64 = &luids_.back();
        } else {
            return fail("no WFP value for " + f);
        }
        return out;
    }

  private:
    // The whole text must be a decimal number no greater than max. "80x" fails because parsing
    // stops before the end, "-1" because from_chars takes no sign for an unsigned type, and
    // "70000" because it exceeds a max of 65535. A value too large for unsigned is reported
    // through ec.
    static base::Result<unsigned> number(const std::string& s, unsigned max) {
        unsigned n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max)
            return fail("bad WFP number " + s);
        return n;
    }

    // Looks up each path once and caches the blob, so several conditions may share one pointer.
    // The cache owns it and callers must not free it. A failed lookup is not cached.
    base::Result<FWP_BYTE_BLOB*> appId(const std::string& path) {
        if (auto it = appIds_.find(path); it != appIds_.end()) return it->second;
        FWP_BYTE_BLOB* id = nullptr;
        if (DWORD rc = wfp_.appId(wide(path).c_str(), &id); rc != 0 || !id)
            return failSystem("FwpmGetAppIdFromFileName0 failed for " + path,
                              rc ? rc : ERROR_NOT_FOUND);
        appIds_[path] = id;
        return id;
    }

    WfpEngine& wfp_;
    const Identities& ids_;
    bool lasting_;
    std::map<std::string, FWP_BYTE_BLOB*> appIds_;
    std::vector<HLOCAL> sds_;
    // Deques, because push_back leaves references to existing elements valid. Conditions built
    // earlier point at these elements; in a vector, growth would move them and leave those
    // pointers dangling.
    std::deque<FWP_BYTE_BLOB> blobs_;
    std::deque<FWP_RANGE0> ranges_;
    std::deque<FWP_V4_ADDR_AND_MASK> v4_;
    std::deque<FWP_V6_ADDR_AND_MASK> v6_;
    std::deque<UINT64> luids_;
};

// Deletes a lasting policy's filters and sublayer inside the engine's open
// transaction; 0 also when there are none.
DWORD deleteLasting(WfpEngine& wfp, HANDLE engine, const std::string& name) {
    // Walks the keys 1, 2, 3 and so on until one is missing: with three filters, keys 1 to 3 are
    // deleted and key 4 ends the loop. This relies on installOn numbering filters from 1 without
    // gaps. After 65535 the 16-bit counter wraps to 0, which ends the loop too and keeps it off
    // index 0, the sublayer's key.
    for (uint16_t i = 1; i != 0; ++i) {
        DWORD rc = wfp.deleteFilter(engine, lastingKey(name, i));
        if (rc == wfpid::kFilterNotFound) break;
        if (rc != 0) return rc;
    }
    // The sublayer goes last because the engine refuses to delete one that filters still refer to.
    DWORD rc = wfp.deleteSubLayer(engine, lastingKey(name, 0));
    return rc == wfpid::kSubLayerNotFound ? 0 : rc;
}

// Owns the engine handle of an installed policy. For a dynamic policy, closing that handle is what
// removes the filters; for a lasting one the destructor first deletes the objects by key in a
// transaction of its own, since closing would leave them in place.
class WfpInstalled final : public Installed {
  public:
    WfpInstalled(WfpEngine& wfp, HANDLE engine, std::string name = {}, GUID key = {},
                 bool lasting = false)
        : wfp_(wfp), engine_(engine), name_(std::move(name)), key_(key), lasting_(lasting) {}
    ~WfpInstalled() override {
        // A handle without an engine was never entered in installedKeys, so there is nothing to
        // erase either.
        if (!engine_) return;
        // This must happen before close, as it uses the same engine handle. Errors have nowhere to
        // go from a destructor: a failed deletion is aborted as a whole, and what remains can
        // still be deleted later by its fixed keys.
        if (lasting_ && wfp_.begin(engine_) == 0) {
            if (deleteLasting(wfp_, engine_, name_) == 0)
                (void)wfp_.commit(engine_);
            else
                (void)wfp_.abort(engine_);
        }
        wfp_.close(engine_);
        base::Lock l(installedMutex);
        // A newer install of the same policy keeps its entry.
        auto it = installedKeys.find(name_);
        if (it != installedKeys.end() && IsEqualGUID(it->second, key_)) installedKeys.erase(it);
    }

  private:
    WfpEngine& wfp_;
    HANDLE engine_;  // null: the policy had no filter, nothing was opened
    std::string name_;
    GUID key_;
    bool lasting_;
};

// An open engine that is closed unless kept; a transaction on it is aborted
// unless committed.
struct Session {
    // Lets installOn and removeOn return at any failing step without cleanup of their own. The
    // flag must be set right after begin succeeds and cleared only after commit succeeds; the
    // destructor aborts before it closes, because the abort needs the open handle.
    WfpEngine& wfp;
    HANDLE engine = nullptr;
    bool inTransaction = false;
    ~Session() {
        if (inTransaction) (void)wfp.abort(engine);
        if (engine) wfp.close(engine);
    }
    // Passes ownership to the caller: the member becomes null, so the destructor no longer closes
    // the engine.
    HANDLE keep() { return std::exchange(engine, nullptr); }
};

}  // namespace

// The same name and index give the same key in any process, which is how a later one finds objects
// it did not add. Index 0 is the sublayer and 1 upwards are the filters. Changing this formula
// would leave objects installed under the old keys out of reach of deleteLasting and installedOn.
GUID lastingKey(const std::string& name, uint16_t index) {
    // FNV-1a of the name; the last eight bytes say "OVRINkep" so that no key
    // of ours meets anyone else's.
    uint64_t h = 0xcbf29ce484222325ull;
    // The unsigned type matters for non-ASCII names: a signed char above 0x7F would be
    // sign-extended and change the upper bits of the hash.
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    GUID g{};
    // The top 48 bits of the hash are used: 0x1122334455667788 gives Data1 0x11223344 and Data2
    // 0x5566, and the low 0x7788 is dropped. Data3 is left for the index, so the keys of one name
    // differ there alone.
    g.Data1 = static_cast<unsigned long>(h >> 32);
    g.Data2 = static_cast<unsigned short>(h >> 16);
    g.Data3 = index;
    const unsigned char tail[8] = {'O', 'V', 'R', 'I', 'N', 'k', 'e', 'p'};
    std::memcpy(g.Data4, tail, sizeof tail);
    return g;
}

// Works in a fixed order: open the engine, build all conditions, check the layers, then begin, add
// the sublayer and filters, and commit. Anything that can fail without touching the filter
// engine's state is done before the transaction. The result refers to wfp, which must outlive it.
base::Result<std::unique_ptr<Installed>> installOn(WfpEngine& wfp, const Policy& p,
                                                   const Identities& ids) {
    auto list = wfpFilters(p);
    if (list.empty()) return std::make_unique<WfpInstalled>(wfp, nullptr);

    // The display fields below hold bare pointers into this string, so it must stay alive and
    // unchanged until the last filter has been added.
    std::wstring name = wide(p.description.empty() ? p.name : p.description);
    Session s{wfp};
    FWPM_SESSION0 session{};
    session.displayData.name = name.data();
    session.displayData.description = name.data();
    session.flags = p.lasting ? 0 : wfpid::kSessionDynamic;
    if (DWORD rc = wfp.open(&session, &s.engine); rc != 0) {
        // Keeps Session from closing a handle that was never opened.
        s.engine = nullptr;
        return failSystem("FwpmEngineOpen0 failed", rc);
    }

    // The values of every condition (application ids, the service's user,
    // interfaces) before the transaction; freed when this returns.
    Values values(wfp, ids, p.lasting);
    // Pairs a filter with its finished conditions. The pointer refers to an element of list, which
    // must not be changed while built is in use.
    struct Built {
        const WfpFilter* filter;
        std::vector<FWPM_FILTER_CONDITION0> conditions;
    };
    std::vector<Built> built;
    std::vector<WfpFilter> kept;
    for (const auto& f : list) {
        Built b{&f, {}};
        bool possible = true;
        // One impossible condition drops the whole filter. Leaving out just the condition could
        // widen the filter: a permit for one application on one port would become a permit for
        // that port for everyone.
        for (const auto& c : f.conditions) {
            auto cond = values.condition(c);
            if (!cond) return std::unexpected(cond.error());
            if (!*cond) {
                possible = false;
                break;
            }
            b.conditions.push_back(**cond);
        }
        if (!possible) continue;
        built.push_back(std::move(b));
        // Only surviving filters are checked against the engine, so a layer used solely by dropped
        // ones cannot fail the install.
        kept.push_back(f);
    }
    // With every filter dropped no sublayer is added: the session closes the engine on return and
    // the caller gets a handle that does nothing.
    if (built.empty()) return std::make_unique<WfpInstalled>(wfp, nullptr);

    if (auto st = checkLayers(wfp, s.engine, kept); !st) return std::unexpected(st.error());
    if (DWORD rc = wfp.begin(s.engine); rc != 0)
        return failSystem("FwpmTransactionBegin0 failed", rc);
    s.inTransaction = true;

    FWPM_SUBLAYER0 sub{};
    // A lasting policy reuses its fixed keys, and the engine rejects a key that already exists, so
    // the old objects have to go first. Being in the same transaction, they come back if a later
    // step fails. A dynamic policy takes a new key and cannot collide with an earlier install.
    if (p.lasting) {
        // What an earlier install (of this process or one that ended) left goes
        // in the same transaction.
        if (DWORD rc = deleteLasting(wfp, s.engine, p.name); rc != 0)
            return failSystem("delete the earlier " + p.name, rc);
        sub.subLayerKey = lastingKey(p.name, 0);
    } else if (HRESULT hr = CoCreateGuid(&sub.subLayerKey); FAILED(hr)) {
        return failSystem("CoCreateGuid failed", static_cast<DWORD>(hr));
    }
    sub.displayData.name = name.data();
    sub.displayData.description = name.data();
    sub.weight = wfpid::kSubLayerWeight;
    if (DWORD rc = wfp.addSubLayer(s.engine, sub); rc != 0)
        return failSystem("FwpmSubLayerAdd0 failed", rc);

    uint16_t index = 0;
    for (auto& b : built) {
        const WfpFilter& f = *b.filter;
        // Incremented before use, since index 0 belongs to the sublayer. It counts built filters,
        // not the policy's list, so dropped filters leave no gap at which deleteLasting would stop
        // early.
        ++index;
        std::wstring filterName = wide(f.name);
        FWPM_FILTER0 filter{};
        filter.displayData.name = filterName.data();
        filter.displayData.description = name.data();
        filter.flags = f.clearActionRight ? wfpid::kFilterClearActionRight : 0;
        // For a dynamic policy the key stays all zero, which tells the engine to assign one
        // itself.
        if (p.lasting) filter.filterKey = lastingKey(p.name, index);
        filter.layerKey = *wfpid::find(f.layer);  // checkLayers found it
        filter.subLayerKey = sub.subLayerKey;
        // A weight of type FWP_UINT8 is a range index from 0 to 15, not a full weight: the engine
        // works out the filter's exact weight within that range.
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = f.weight;
        filter.numFilterConditions = static_cast<UINT32>(b.conditions.size());
        filter.filterCondition = b.conditions.empty() ? nullptr : b.conditions.data();
        filter.action.type = f.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        if (DWORD rc = wfp.addFilter(s.engine, filter); rc != 0)
            return failSystem("FwpmFilterAdd0 failed for " + f.name, rc);
    }
    if (DWORD rc = wfp.commit(s.engine); rc != 0)
        return failSystem("FwpmTransactionCommit0 failed", rc);
    // Cleared only now, so that a failed commit above still ends in an abort.
    s.inTransaction = false;
    {
        base::Lock l(installedMutex);
        // Entered after the commit, so the map does not name a sublayer that was rolled back. For
        // a name already present, the newer key replaces the older one.
        installedKeys[p.name] = sub.subLayerKey;
    }
    return std::make_unique<WfpInstalled>(wfp, s.keep(), p.name, sub.subLayerKey, p.lasting);
}

// The map supplies only the key; the answer comes from the engine, so an entry whose sublayer has
// since been deleted yields false. A dynamic policy of another process is not found, because its
// random key is unknown here. Failure to open the engine also reads as not installed.
bool installedOn(WfpEngine& wfp, const std::string& name) {
    // Not installed by this process: a lasting one under its fixed key, maybe.
    GUID key = lastingKey(name, 0);
    {
        // The lock covers only the lookup; the key is copied out so that no engine call runs while
        // the mutex is held.
        base::Lock l(installedMutex);
        auto it = installedKeys.find(name);
        if (it != installedKeys.end()) key = it->second;
    }
    HANDLE engine = nullptr;
    if (wfp.open(nullptr, &engine) != 0) return false;
    bool found = wfp.findSubLayer(engine, key) == 0;
    wfp.close(engine);
    return found;
}

// Deletes by the fixed keys, so it reaches lasting policies of this or an earlier process, and
// succeeds when there are none. A dynamic policy is not affected; it goes when its handle is
// destroyed.
base::Status removeOn(WfpEngine& wfp, const std::string& name) {
    Session s{wfp};
    if (DWORD rc = wfp.open(nullptr, &s.engine); rc != 0) {
        s.engine = nullptr;
        return failSystem("FwpmEngineOpen0 failed", rc);
    }
    if (DWORD rc = wfp.begin(s.engine); rc != 0)
        return failSystem("FwpmTransactionBegin0 failed", rc);
    s.inTransaction = true;
    if (DWORD rc = deleteLasting(wfp, s.engine, name); rc != 0)
        return failSystem("delete " + name, rc);
    if (DWORD rc = wfp.commit(s.engine); rc != 0)
        return failSystem("FwpmTransactionCommit0 failed", rc);
    s.inTransaction = false;
    return {};
}

namespace {

// fwpuclnt.dll through the functions it exports under these names.
class SystemWfp final : public WfpEngine {
  public:
    base::Status load() {
        // The flag restricts the search to the system directory, so a DLL of the same name beside
        // the executable is not picked up. The library is never unloaded, which keeps the function
        // pointers valid.
        lib_ = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib_) return failSystem("load fwpuclnt.dll", GetLastError());
        base::Status st;
        // Takes the pointer type from the member it fills, so each function is cast to its own
        // signature. Only the first missing export is kept as the error, since later ones find st
        // already failed.
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                reinterpret_cast<void*>(GetProcAddress(lib_, name)));
            if (!fn && st) st = failSystem(std::string("fwpuclnt.dll ") + name, GetLastError());
        };
        get(open_, "FwpmEngineOpen0");
        get(close_, "FwpmEngineClose0");
        get(begin_, "FwpmTransactionBegin0");
        get(commit_, "FwpmTransactionCommit0");
        get(abort_, "FwpmTransactionAbort0");
        get(subLayer_, "FwpmSubLayerAdd0");
        get(subLayerGet_, "FwpmSubLayerGetByKey0");
        get(subLayerDelete_, "FwpmSubLayerDeleteByKey0");
        get(filterDelete_, "FwpmFilterDeleteByKey0");
        get(filter_, "FwpmFilterAdd0");
        get(layer_, "FwpmLayerGetByKey0");
        get(appId_, "FwpmGetAppIdFromFileName0");
        get(free_, "FwpmFreeMemory0");
        return st;
    }

    DWORD open(const FWPM_SESSION0* session, HANDLE* engine) override {
        // The null server name means the local engine, and the null identity means the caller's
        // own credentials. A null session, as installedOn and removeOn pass, gives a default
        // session that is not dynamic.
        return open_(nullptr, RPC_C_AUTHN_WINNT, nullptr, session, engine);
    }
    void close(HANDLE engine) override { (void)close_(engine); }
    // Flags of 0 ask for a read-write transaction, which adding and deleting need.
    DWORD begin(HANDLE engine) override { return begin_(engine, 0); }
    DWORD commit(HANDLE engine) override { return commit_(engine); }
    DWORD abort(HANDLE engine) override { return abort_(engine); }
    DWORD addSubLayer(HANDLE engine, const FWPM_SUBLAYER0& s) override {
        return subLayer_(engine, &s, nullptr);
    }
    DWORD addFilter(HANDLE engine, const FWPM_FILTER0& f) override {
        return filter_(engine, &f, nullptr, nullptr);
    }
    // Only the return code matters to callers; the description the engine allocated is freed here.
    DWORD findSubLayer(HANDLE engine, const GUID& key) override {
        FWPM_SUBLAYER0* s = nullptr;
        DWORD rc = subLayerGet_(engine, &key, &s);
        if (s) free_(reinterpret_cast<void**>(&s));
        return rc;
    }
    DWORD deleteFilter(HANDLE engine, const GUID& key) override {
        return filterDelete_(engine, &key);
    }
    DWORD deleteSubLayer(HANDLE engine, const GUID& key) override {
        return subLayerDelete_(engine, &key);
    }
    DWORD getLayer(HANDLE engine, const GUID& key, FWPM_LAYER0** layer) override {
        return layer_(engine, &key, layer);
    }
    DWORD appId(const wchar_t* path, FWP_BYTE_BLOB** id) override { return appId_(path, id); }
    void freeMemory(void** p) override { free_(p); }
    DWORD interfaceLuid(const wchar_t* alias, UINT64* luid) override {
        NET_LUID l{};
        DWORD rc = ConvertInterfaceAliasToLuid(alias, &l);
        // The output is written only on success, so callers must look at the return code first.
        if (rc == 0) *luid = l.Value;
        return rc;
    }

  private:
    HMODULE lib_ = nullptr;
    // decltype takes only the type of each function from the SDK headers, so no import of
    // fwpuclnt.dll results and the calls go through the pointers load() fills.
    decltype(&FwpmEngineOpen0) open_ = nullptr;
    decltype(&FwpmEngineClose0) close_ = nullptr;
    decltype(&FwpmTransactionBegin0) begin_ = nullptr;
    decltype(&FwpmTransactionCommit0) commit_ = nullptr;
    decltype(&FwpmTransactionAbort0) abort_ = nullptr;
    decltype(&FwpmSubLayerAdd0) subLayer_ = nullptr;
    decltype(&FwpmSubLayerGetByKey0) subLayerGet_ = nullptr;
    decltype(&FwpmSubLayerDeleteByKey0) subLayerDelete_ = nullptr;
    decltype(&FwpmFilterAdd0) filter_ = nullptr;
    decltype(&FwpmFilterDeleteByKey0) filterDelete_ = nullptr;
    decltype(&FwpmLayerGetByKey0) layer_ = nullptr;
    decltype(&FwpmGetAppIdFromFileName0) appId_ = nullptr;
    decltype(&FwpmFreeMemory0) free_ = nullptr;
};

std::string ownExecutable() {
    std::wstring buf(1024, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut off, so the buffer doubles,
        // 1024 to 2048 and so on, and the call is repeated. On failure the empty result leads
        // Values to drop filters for the service's image.
        if (n < buf.size()) return base::narrow(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

// The service's own SID among the groups of this process's token: owner,
// enabled and enabled by default, NT authority, more than five sub-authorities
// of which the first is the service base. Empty when this process is not
// running as a service with its own SID.
std::string serviceSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string out;
    DWORD need = 0;
    // This call is expected to fail; it is made for the size it stores in need. If need stays 0
    // the second call is skipped and the result is empty.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &need);
    std::vector<uint8_t> buf(need);
    if (need && GetTokenInformation(token, TokenGroups, buf.data(), need, &need)) {
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
        const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        for (DWORD i = 0; i < groups->GroupCount && out.empty(); ++i) {
            const auto& g = groups->Groups[i];
            if (g.Attributes != (SE_GROUP_OWNER | SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT))
                continue;
            if (!IsValidSid(g.Sid)) continue;
            const auto* auth = GetSidIdentifierAuthority(g.Sid);
            if (std::memcmp(auth, &nt, sizeof nt) != 0) continue;
            // A service's own SID has the form S-1-5-80 followed by five numbers, which makes six
            // sub-authorities. The group for all services, S-1-5-80-0, has two and is rejected
            // here.
            if (*GetSidSubAuthorityCount(g.Sid) <= 5) continue;
            if (*GetSidSubAuthority(g.Sid, 0) != SECURITY_SERVICE_ID_BASE_RID) continue;
            wchar_t* text = nullptr;
            if (ConvertSidToStringSidW(g.Sid, &text)) {
                out = base::narrow(text);
                LocalFree(text);
            }
        }
    }
    CloseHandle(token);
    return out;
}

}  // namespace

base::Result<WfpEngine*> systemWfp() {
    // Function-local statics are initialised once, even with concurrent first calls. A failed load
    // is remembered too: later calls return the same error without trying again.
    static SystemWfp wfp;
    static base::Status loaded = wfp.load();
    if (!loaded) return std::unexpected(loaded.error());
    return &wfp;
}

Identities localIdentities(const std::string& desktopExecutable) {
    Identities ids;
    ids.serviceImage = ownExecutable();
    // A path that does not exist leaves desktopImage empty, so Values drops the filters for the
    // desktop application, where an application id lookup on a missing file would fail the whole
    // install.
    if (!desktopExecutable.empty() &&
        GetFileAttributesW(wide(desktopExecutable).c_str()) != INVALID_FILE_ATTRIBUTES)
        ids.desktopImage = desktopExecutable;
    ids.serviceSid = serviceSid();
    return ids;
}

base::Result<std::unique_ptr<Installed>> install(const Policy& p, const Identities& ids) {
    auto wfp = systemWfp();
    if (!wfp) return std::unexpected(wfp.error());
    return installOn(**wfp, p, ids);
}

bool installed(const std::string& name) {
    auto wfp = systemWfp();
    // A library that cannot be loaded is reported as not installed, not as an error; install and
    // remove do return that error.
    return wfp && installedOn(**wfp, name);
}

base::Status remove(const std::string& name) {
    auto wfp = systemWfp();
    if (!wfp) return std::unexpected(wfp.error());
    return removeOn(**wfp, name);
}

}  // namespace ovrin::firewall
