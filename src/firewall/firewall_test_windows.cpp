// The WFP installer against a recording filter engine: the calls each policy
// makes, the structures they carry, the layer self-check, and the clean-up on
// every failure. And what Wine's own fwpuclnt.dll does with a policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "base/netip.hpp"
#include "base/wide_windows.hpp"
#include "firewall/block.hpp"
#include "firewall/wfp_engine_windows.hpp"
#include "firewall/wfp_ids_windows.hpp"
// After windows.h (from the engine's header).
#include <sddl.h>
// windows.h's "interface" is a field name here.
#undef interface

using namespace ovrin::firewall;
using ovrin::base::narrow;

namespace {

// Gives the recorded lines readable names. A layer keeps its full name, a field loses its first 15
// characters, so FWPM_CONDITION_IP_PROTOCOL becomes IP_PROTOCOL, and a GUID in neither table
// appears as its text, which then shows up in the failed comparison.
std::string nameOf(const GUID& g) {
    for (const auto& n : wfpid::kLayers)
        if (IsEqualGUID(n.key, g)) return n.name;
    for (const auto& n : wfpid::kFields)
        if (IsEqualGUID(n.key, g)) return std::string(n.name).substr(15);  // after FWPM_CONDITION_
    return guidText(g);
}

// Reads only the union member that type selects, as reading another would interpret foreign bytes.
// The 32- and 64-bit forms carry a prefix, so a number passed in the wrong one of these widths no
// longer equals the expected text.
std::string valueText(const FWP_CONDITION_VALUE0& v) {
    char b[64];
    switch (v.type) {
        case FWP_UINT8:
            return std::to_string(v.uint8);
        case FWP_UINT16:
            return std::to_string(v.uint16);
        case FWP_UINT32:
            return "u32:" + std::to_string(v.uint32);
        case FWP_UINT64:
            return "u64:" + std::to_string(*v.uint64);
        case FWP_RANGE_TYPE:
            // Both ends must be 16-bit before their uint16 members are read; 80 to 90 prints as
            // 80-90.
            if (v.rangeValue->valueLow.type != FWP_UINT16 ||
                v.rangeValue->valueHigh.type != FWP_UINT16)
                return "bad range";
            return std::to_string(v.rangeValue->valueLow.uint16) + "-" +
                   std::to_string(v.rangeValue->valueHigh.uint16);
        case FWP_V4_ADDR_MASK:
            std::snprintf(b, sizeof b, "%08x&%08x", v.v4AddrMask->addr, v.v4AddrMask->mask);
            return b;
        case FWP_V6_ADDR_MASK: {
            std::array<uint8_t, 16> a;
            std::copy(std::begin(v.v6AddrMask->addr), std::end(v.v6AddrMask->addr), a.begin());
            return ovrin::base::Addr::v6(a).toString() + "/" +
                   std::to_string(v.v6AddrMask->prefixLength);
        }
        case FWP_BYTE_BLOB_TYPE:
            // The blob holds UTF-16 text as Recorder::appId writes it. Its size counts bytes,
            // hence the division by two, and the explicit length means no terminator is needed.
            return narrow(std::wstring_view(reinterpret_cast<wchar_t*>(v.byteBlob->data),
                                            v.byteBlob->size / 2));
        case FWP_SECURITY_DESCRIPTOR_TYPE: {
            // The size given to the engine must equal the descriptor's own length, so one cut
            // short or padded reads as bad instead of being converted.
            if (!IsValidSecurityDescriptor(v.sd->data) ||
                GetSecurityDescriptorLength(v.sd->data) != v.sd->size)
                return "bad sd";
            wchar_t* text = nullptr;
            if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    v.sd->data, SDDL_REVISION_1,
                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                        DACL_SECURITY_INFORMATION,
                    &text, nullptr))
                return "bad sd";
            std::string s = narrow(text);
            LocalFree(text);
            return s;
        }
        default:
            return "type " + std::to_string(v.type);
    }
}

// Records every call as a line of text; fails the call whose line starts with
// failOn (once), with failCode.
class Recorder final : public WfpEngine {
  public:
    std::vector<std::string> calls;
    std::string failOn;
    DWORD failCode = 0x80320009;  // FWP_E_ALREADY_EXISTS
    // Layers the engine knows, by GUID text, each with its fields; all by default.
    std::map<std::string, std::vector<GUID>> layers;
    std::map<std::wstring, UINT64> interfaces = {{L"OVRIN VPN", 42}};
    std::set<std::wstring> files = {L"C:\\svc\\ovrin-service.exe", L"C:\\svc\\OVRIN VPN.exe"};
    int outstanding = 0;  // engine allocations not freed yet
    FWPM_SESSION0 session{};
    // Of each filter added: its provider, sublayer and description.
    struct Added {
        GUID provider{}, subLayer{};
        std::string description;
    };
    std::vector<Added> filters;
    std::vector<GUID> subLayers;  // the key of each sublayer added
    std::set<std::string> present;  // keys of the sublayers and keyed filters in the engine

    Recorder() {
        std::vector<GUID> all;
        for (const auto& f : wfpid::kFields) all.push_back(f.key);
        for (const auto& l : wfpid::kLayers) layers[guidText(l.key)] = all;
    }

    DWORD open(const FWPM_SESSION0* s, HANDLE* engine) override {
        if (s) session = *s;
        std::string line = "open";
        if (s) line += " flags=" + std::to_string(s->flags) + " " + narrow(s->displayData.name);
        if (auto rc = call(line)) return rc;
        *engine = reinterpret_cast<HANDLE>(0x5eed);
        return 0;
    }
    void close(HANDLE engine) override { (void)call("close " + handle(engine)); }
    DWORD begin(HANDLE engine) override { return call("begin " + handle(engine)); }
    DWORD commit(HANDLE) override { return call("commit"); }
    DWORD abort(HANDLE) override { return call("abort"); }
    DWORD addSubLayer(HANDLE, const FWPM_SUBLAYER0& s) override {
        subLayers.push_back(s.subLayerKey);
        present.insert(guidText(s.subLayerKey));
        return call("sublayer " + guidText(s.subLayerKey) + " provider " +
                    (s.providerKey ? guidText(*s.providerKey) : "none") + " weight " +
                    std::to_string(s.weight) + " " + narrow(s.displayData.name));
    }
    DWORD addFilter(HANDLE, const FWPM_FILTER0& f) override {
        filters.push_back({f.providerKey ? *f.providerKey : GUID{}, f.subLayerKey,
                           narrow(f.displayData.description)});
        if (!IsEqualGUID(f.filterKey, GUID{})) present.insert(guidText(f.filterKey));
        std::string line = "filter " + narrow(f.displayData.name) + " | " + nameOf(f.layerKey);
        line += f.weight.type == FWP_UINT8 ? " w" + std::to_string(f.weight.uint8) : " w?";
        line += f.action.type == FWP_ACTION_PERMIT  ? " permit"
                : f.action.type == FWP_ACTION_BLOCK ? " block"
                                                    : " action?";
        if (f.flags) line += " flags=" + std::to_string(f.flags);
        for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
            const auto& c = f.filterCondition[i];
            line += " " + nameOf(c.fieldKey);
            line += c.matchType == FWP_MATCH_EQUAL           ? "="
                    : c.matchType == FWP_MATCH_RANGE         ? "~"
                    : c.matchType == FWP_MATCH_FLAGS_ALL_SET ? "&"
                                                             : "?";
            line += valueText(c.conditionValue);
        }
        return call(line);
    }
    DWORD findSubLayer(HANDLE, const GUID& key) override {
        if (auto rc = call("find sublayer " + guidText(key))) return rc;
        return present.count(guidText(key)) ? 0 : wfpid::kSubLayerNotFound;
    }
    DWORD deleteFilter(HANDLE, const GUID& key) override {
        if (auto rc = call("delete filter " + guidText(key))) return rc;
        return present.erase(guidText(key)) ? 0 : wfpid::kFilterNotFound;
    }
    DWORD deleteSubLayer(HANDLE, const GUID& key) override {
        if (auto rc = call("delete sublayer " + guidText(key))) return rc;
        return present.erase(guidText(key)) ? 0 : wfpid::kSubLayerNotFound;
    }
    DWORD getLayer(HANDLE, const GUID& key, FWPM_LAYER0** layer) override {
        if (auto rc = call("layer " + nameOf(key))) return rc;
        auto it = layers.find(guidText(key));
        if (it == layers.end()) return 0x80320004;  // FWP_E_LAYER_NOT_FOUND
        auto* l = new FWPM_LAYER0{};
        l->layerKey = key;
        l->numFields = static_cast<UINT32>(it->second.size());
        l->field = new FWPM_FIELD0[it->second.size()]{};
        for (size_t i = 0; i < it->second.size(); ++i) l->field[i].fieldKey = &it->second[i];
        *layer = l;
        ++outstanding;
        return 0;
    }
    DWORD appId(const wchar_t* path, FWP_BYTE_BLOB** id) override {
        if (auto rc = call("appid " + narrow(path))) return rc;
        if (!files.count(path)) return ERROR_FILE_NOT_FOUND;
        std::wstring text = L"id:" + std::wstring(path);
        auto* blob = new FWP_BYTE_BLOB{};
        blob->size = static_cast<UINT32>(text.size() * 2);
        blob->data = new UINT8[blob->size];
        std::memcpy(blob->data, text.data(), blob->size);
        *id = blob;
        ++outstanding;
        return 0;
    }
    void freeMemory(void** p) override {
        // Only layers and ids are handed out; tell them apart by a layer's key.
        for (const auto& l : wfpid::kLayers) {
            auto* layer = static_cast<FWPM_LAYER0*>(*p);
            if (IsEqualGUID(layer->layerKey, l.key)) {
                delete[] layer->field;
                delete layer;
                *p = nullptr;
                --outstanding;
                return;
            }
        }
        auto* blob = static_cast<FWP_BYTE_BLOB*>(*p);
        delete[] blob->data;
        delete blob;
        *p = nullptr;
        --outstanding;
    }
    DWORD interfaceLuid(const wchar_t* alias, UINT64* luid) override {
        auto it = interfaces.find(alias);
        if (it == interfaces.end()) return ERROR_NOT_FOUND;
        *luid = it->second;
        return 0;
    }

    // The calls of one kind, in order.
    std::vector<std::string> only(const std::string& kind) const {
        // Calls without arguments, such as "commit", match as a whole line; the others need a
        // space after the kind, so that one kind cannot match a longer word.
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.starts_with(kind + " ") || c == kind) out.push_back(c);
        return out;
    }

  private:
    static std::string handle(HANDLE h) {
        return h == reinterpret_cast<HANDLE>(0x5eed) ? "ok" : "?";
    }
    // Decides about the failure before the line is moved into calls, and records the call either
    // way. Clearing failOn makes the failure happen once, so the abort and close that follow it
    // succeed and can be checked.
    DWORD call(std::string line) {
        bool fails = !failOn.empty() && line.starts_with(failOn);
        calls.push_back(std::move(line));
        if (!fails) return 0;
        failOn.clear();
        return failCode;
    }
};

// The images must be listed in Recorder::files and the SID must be the one inside kServiceUser, or
// the expected lines no longer hold.
const Identities kIds{.serviceImage = R"(C:\svc\ovrin-service.exe)",
                      .desktopImage = R"(C:\svc\OVRIN VPN.exe)",
                      .serviceSid = "S-1-5-80-1-2-3-4-5"};

// The security descriptor expected for the service, in SDDL: owner and group are the local system,
// and one entry allows access to the service's SID alone.
const char* const kServiceUser = "O:SYG:SYD:(A;;CC;;;S-1-5-80-1-2-3-4-5)";

}  // namespace

TEST(WfpInstall, BlockIsOneDynamicSessionInOneTransaction) {
    // Declared before the handle so that it outlives it: destroying the handle calls close on this
    // engine.
    Recorder rec;
    auto inst = installOn(rec, blockPolicy(), kIds);
    ASSERT_TRUE(inst) << inst.error().message();
    // A dynamic session's objects are removed by the filter engine when the session ends, so
    // nothing stays behind if the process dies.
    EXPECT_EQ(rec.session.flags, wfpid::kSessionDynamic);

    // Open, the application ids, the self-check of every layer, then one transaction.
    std::vector<std::string> head(rec.calls.begin(), rec.calls.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "open flags=1 OVRIN VPN kill switch",
                        "appid C:\\svc\\ovrin-service.exe",
                        "appid C:\\svc\\OVRIN VPN.exe",
                        "layer FWPM_LAYER_ALE_AUTH_CONNECT_V4",
                        "layer FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
                        "layer FWPM_LAYER_ALE_AUTH_CONNECT_V6",
                        "layer FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
                        "begin ok",
                    }));
    // A sublayer under a new key, with no provider, then the filters on it.
    ASSERT_TRUE(rec.calls[8].starts_with("sublayer {")) << rec.calls[8];
    EXPECT_TRUE(rec.calls[8].ends_with("} provider none weight 65535 OVRIN VPN kill switch"))
        << rec.calls[8];
    EXPECT_EQ(rec.calls.back(), "commit");
    GUID sub = rec.subLayers.at(0);
    EXPECT_FALSE(IsEqualGUID(sub, GUID{}));
    // Installing the same policy again gives another key, so the sublayer cannot be found by a
    // fixed one.
    Recorder again;
    ASSERT_TRUE(installOn(again, blockPolicy(), kIds));
    EXPECT_FALSE(IsEqualGUID(again.subLayers.at(0), sub));

    // The filters of the list, in its order, each on that sublayer and no provider.
    auto list = wfpFilters(blockPolicy());
    auto added = rec.only("filter");
    ASSERT_EQ(added.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(added[i].starts_with("filter " + list[i].name + " | " + list[i].layer))
            << added[i];
        EXPECT_TRUE(IsEqualGUID(rec.filters[i].provider, GUID{}));
        EXPECT_TRUE(IsEqualGUID(rec.filters[i].subLayer, sub));
        EXPECT_EQ(rec.filters[i].description, kBlockName);
    }
    // Yields "missing" for an absent filter, so that the comparison below reports it by name
    // instead of stopping the test. The space after the layer belongs to the recorded format.
    auto find = [&](const std::string& name, const std::string& layer) {
        for (const auto& a : added)
            if (a.starts_with("filter " + name + " | " + layer + " ")) return a;
        return std::string("missing");
    };
    // Expected text after the layer name. WFP treats conditions on one field as alternatives and
    // those on different fields as all required, so the DNS line means protocol 6 or 17 and remote
    // port 53 or 853.
    struct Case {
        const char* name;
        const char* layer;
        std::string want;
    } cases[] = {
        {"the service", "FWPM_LAYER_ALE_AUTH_CONNECT_V4",
         std::string("w15 permit flags=8 ALE_APP_ID=id:C:\\svc\\ovrin-service.exe ALE_USER_ID=") +
             kServiceUser},
        {"loopback", "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6", "w14 permit FLAGS&u32:1"},
        {"DNS", "FWPM_LAYER_ALE_AUTH_CONNECT_V6",
         "w13 block IP_PROTOCOL=6 IP_PROTOCOL=17 IP_REMOTE_PORT=53 IP_REMOTE_PORT=853"},
        {"the app", "FWPM_LAYER_ALE_AUTH_CONNECT_V4",
         "w12 permit ALE_APP_ID=id:C:\\svc\\OVRIN VPN.exe IP_PROTOCOL=6 IP_REMOTE_PORT=443"},
        {"DHCP", "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
         "w12 permit IP_PROTOCOL=17 IP_LOCAL_PORT=68 IP_REMOTE_PORT=67"},
        {"the local network", "FWPM_LAYER_ALE_AUTH_CONNECT_V4",
         "w11 permit IP_REMOTE_ADDRESS=0a000000&ff000000 IP_REMOTE_ADDRESS=ac100000&fff00000 "
         "IP_REMOTE_ADDRESS=c0a80000&ffff0000 IP_REMOTE_ADDRESS=a9fe0000&ffff0000 "
         "IP_REMOTE_ADDRESS=e0000000&f0000000 IP_REMOTE_ADDRESS=ffffffff&ffffffff"},
        {"the local network", "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
         "w11 permit IP_REMOTE_ADDRESS=fc00::/7 IP_REMOTE_ADDRESS=fe80::/10 "
         "IP_REMOTE_ADDRESS=ff00::/8"},
        {"everything else", "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4", "w0 block"},
    };
    for (const auto& c : cases) {
        std::string got = find(c.name, c.layer);
        std::string prefix = std::string("filter ") + c.name + " | " + c.layer + " ";
        if (got.starts_with(prefix)) got = got.substr(prefix.size());
        EXPECT_EQ(got, c.want) << c.name << " on " << c.layer;
    }

    // Every engine allocation freed; destroying the handle closes the session.
    EXPECT_EQ(rec.outstanding, 0);
    // The handle still lives here, so the session must be open; reset destroys it and gives
    // exactly one close.
    EXPECT_TRUE(rec.only("close").empty());
    inst->reset();
    EXPECT_EQ(rec.only("close"), (std::vector<std::string>{"close ok"}));
    EXPECT_TRUE(rec.only("abort").empty());
}

// The leak filters' forms; the own program needs no service SID, so they also
// go in from a console.
TEST(WfpInstall, InterfacesRangesWholeFamiliesAndTheResolver) {
    Recorder rec;
    Identities console = kIds;
    console.serviceSid.clear();
    Policy p{
        .name = "tovo_tun_OVRIN_VPN",
        .description = "Tovo TUN",
        .filters = {
            {.name = "own", .layer = Layer::Connect6, .permit = true, .who = Who::Program},
            {.name = "through", .layer = Layer::Connect6, .permit = true, .interface = "OVRIN VPN"},
            {.name = "through", .layer = Layer::Accept4, .permit = true, .interface = "OVRIN VPN"},
            {.name = "range",
             .layer = Layer::Connect4,
             .weight = 4,
             .proto = {6},
             .remote = {{80, 90}},
             .nets = {*ovrin::base::Prefix::parse("0.0.0.0/0"),
                      *ovrin::base::Prefix::parse("10.1.2.3/8")}},
            {.name = "resolver", .layer = Layer::Connect4, .weight = 2, .who = Who::SystemResolver},
        }};
    auto inst = installOn(rec, p, console);
    ASSERT_TRUE(inst) << inst.error().message();
    // The filters go in as the policy lists them, w4 before w2 but also after w0: weight does not
    // sort them.
    EXPECT_EQ(rec.only("filter"),
              (std::vector<std::string>{
                  "filter own | FWPM_LAYER_ALE_AUTH_CONNECT_V6 w0 permit "
                  "ALE_APP_ID=id:C:\\svc\\ovrin-service.exe",
                  "filter through | FWPM_LAYER_ALE_AUTH_CONNECT_V6 w0 permit "
                  "IP_LOCAL_INTERFACE=u64:42 IP_NEXTHOP_INTERFACE=u64:42",
                  "filter through | FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 w0 permit "
                  "IP_LOCAL_INTERFACE=u64:42 IP_ARRIVAL_INTERFACE=u64:42",
                  "filter range | FWPM_LAYER_ALE_AUTH_CONNECT_V4 w4 block IP_PROTOCOL=6 "
                  "IP_REMOTE_PORT~80-90",
                  std::string("filter resolver | FWPM_LAYER_ALE_AUTH_CONNECT_V4 w2 block "
                              "ALE_USER_ID=") +
                      kDnsClientUser,
              }));
    // Only the layers in use are checked, in the order of first use.
    EXPECT_EQ(rec.only("layer"), (std::vector<std::string>{
                                     "layer FWPM_LAYER_ALE_AUTH_CONNECT_V6",
                                     "layer FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
                                     "layer FWPM_LAYER_ALE_AUTH_CONNECT_V4",
                                 }));
}

TEST(WfpInstall, PartiesUnknownHere) {
    // No desktop program beside the service: its filters are left out.
    Recorder rec;
    Identities noDesktop = kIds;
    noDesktop.desktopImage.clear();
    auto inst = installOn(rec, blockPolicy(), noDesktop);
    ASSERT_TRUE(inst) << inst.error().message();
    for (const auto& f : rec.only("filter")) EXPECT_FALSE(f.starts_with("filter the app ")) << f;
    // wfpFilters knows nothing of identities and still lists the app, which is an outbound rule
    // with one filter on each of Connect4 and Connect6; hence two fewer.
    EXPECT_EQ(rec.only("filter").size(), wfpFilters(blockPolicy()).size() - 2);

    // Not running as the service (no service SID in the token): nothing is added.
    Recorder rec2;
    Identities console = kIds;
    console.serviceSid.clear();
    // The gate has a service rule, and that needs the SID. The failure comes after the engine was
    // opened but before the transaction, so there is a close and no begin.
    auto failed = installOn(rec2, gatePolicy(), console);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("no service SID")) << failed.error().message();
    EXPECT_EQ(failed.error().osError(), 1319);
    EXPECT_TRUE(rec2.only("begin").empty());
    EXPECT_EQ(rec2.calls.back(), "close ok");
    EXPECT_EQ(rec2.outstanding, 0);

    // A policy with nothing to install opens no engine and closes none.
    Recorder rec3;
    // Success with an empty policy still yields a handle, and destroying that handle must not
    // close an engine that was never opened.
    auto empty = installOn(rec3, Policy{.name = "none"}, kIds);
    ASSERT_TRUE(empty);
    empty->reset();
    EXPECT_TRUE(rec3.calls.empty());
}

TEST(WfpInstall, AFailureLeavesNothingBehind) {
    // opened and begun tell how far the install got before the failing call, and so which clean-up
    // is due. A failed open gives no handle to close; a failed begin leaves nothing to abort,
    // though the engine must be closed; from the sublayer on both are due, even when it is the
    // commit that fails.
    struct Case {
        std::string failOn;
        std::string error;
        bool opened, begun;
    } cases[] = {
        {"open", "FwpmEngineOpen0 failed", false, false},
        {"appid C:\\svc\\OVRIN VPN.exe",
         "FwpmGetAppIdFromFileName0 failed for C:\\svc\\OVRIN VPN.exe", true, false},
        {"layer FWPM_LAYER_ALE_AUTH_CONNECT_V6",
         "WFP layer FWPM_LAYER_ALE_AUTH_CONNECT_V6 {4a72393b-319f-44bc-84c3-ba54dcb3b6b4} is "
         "unknown to the filter engine",
         true, false},
        {"begin", "FwpmTransactionBegin0 failed", true, false},
        {"sublayer", "FwpmSubLayerAdd0 failed", true, true},
        {"filter the local network | FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
         "FwpmFilterAdd0 failed for the local network", true, true},
        {"filter everything else | FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",  // the last one
         "FwpmFilterAdd0 failed for everything else", true, true},
        {"commit", "FwpmTransactionCommit0 failed", true, true},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.failOn = c.failOn;
        auto inst = installOn(rec, blockPolicy(), kIds);
        ASSERT_FALSE(inst) << c.failOn;
        EXPECT_TRUE(inst.error().message().starts_with(c.error)) << inst.error().message();
        // The engine's own code must reach the caller unchanged and not be replaced by that of a
        // clean-up call.
        EXPECT_EQ(inst.error().osError(), static_cast<int>(rec.failCode)) << c.failOn;
        // Whatever was begun is aborted, whatever was opened is closed, once;
        // nothing is committed after a failure.
        EXPECT_EQ(rec.only("abort").size(), c.begun ? 1u : 0u) << c.failOn;
        EXPECT_EQ(rec.only("close").size(), c.opened ? 1u : 0u) << c.failOn;
        if (c.opened) {
            EXPECT_EQ(rec.calls.back(), "close ok") << c.failOn;
        }
        if (c.failOn != "commit") {
            EXPECT_TRUE(rec.only("commit").empty()) << c.failOn;
        }
        EXPECT_EQ(rec.outstanding, 0) << c.failOn;
    }
}

TEST(WfpInstall, SelfCheckRefusesUnknownLayersAndFields) {
    // Index 0 is the outbound IPv4 layer and index 3 the inbound IPv6 one, as the expected
    // messages spell out; reordering the table breaks these cases.
    const GUID& connect4 = wfpid::kLayers[0].key;
    const GUID* userId = wfpid::find("FWPM_CONDITION_ALE_USER_ID");
    ASSERT_NE(userId, nullptr);
    struct Case {
        const char* what;
        std::function<void(Recorder&)> engine;
        std::string error;  // empty: passes
    } cases[] = {
        {"every layer with every field", [](Recorder&) {}, ""},
        {"a layer the engine does not know",
         [&](Recorder& r) { r.layers.erase(guidText(connect4)); },
         "WFP layer FWPM_LAYER_ALE_AUTH_CONNECT_V4 {c38d57d1-05a7-4c33-904f-7fbceee60e82} is "
         "unknown to the filter engine"},
        {"a field missing from one layer",
         [&](Recorder& r) {
             // The service filter puts a user condition on this layer, so losing the field must be
             // reported; the other layers keep it.
             auto& fs = r.layers[guidText(wfpid::kLayers[3].key)];
             fs.erase(std::remove_if(fs.begin(), fs.end(),
                                     [&](const GUID& g) { return IsEqualGUID(g, *userId); }),
                      fs.end());
         },
         "WFP layer FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 {a3b42c97-9f04-4672-b87e-cee9c483257f} has "
         "no field FWPM_CONDITION_ALE_USER_ID {af043a0a-b34d-4f86-979c-c90371af6e66}"},
        {"a field no filter uses may be missing",
         [](Recorder& r) {
             // No rule of the block names an interface, so this field can go from every layer
             // without harm.
             for (auto& [k, fs] : r.layers)
                 fs.erase(
                     std::remove_if(fs.begin(), fs.end(),
                                    [](const GUID& g) {
                                        return IsEqualGUID(
                                            g, *wfpid::find("FWPM_CONDITION_IP_ARRIVAL_INTERFACE"));
                                    }),
                     fs.end());
         },
         ""},
    };
    auto list = wfpFilters(blockPolicy());
    for (const auto& c : cases) {
        Recorder rec;
        c.engine(rec);
        auto st = checkLayers(rec, reinterpret_cast<HANDLE>(0x5eed), list);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.what << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.what;
            EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
        }
        EXPECT_EQ(rec.outstanding, 0) << c.what;
    }
    // Through install, a failed check adds nothing.
    Recorder rec;
    rec.layers.erase(guidText(connect4));
    ASSERT_FALSE(installOn(rec, gatePolicy(), kIds));
    EXPECT_TRUE(rec.only("begin").empty());
    EXPECT_TRUE(rec.only("filter").empty());
}

TEST(WfpInstall, InstalledLooksForTheSubLayerOfALiveInstall) {
    Recorder rec;
    // Nothing of this process's: only a lasting policy's fixed key is looked for.
    EXPECT_FALSE(installedOn(rec, "ovrin_block"));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "open", "find sublayer " + guidText(lastingKey("ovrin_block", 0)),
                             "close ok"}));
    {
        auto inst = installOn(rec, blockPolicy(), kIds);
        ASSERT_TRUE(inst);
        rec.calls.clear();
        EXPECT_TRUE(installedOn(rec, "ovrin_block"));
        EXPECT_EQ(rec.calls,
                  (std::vector<std::string>{
                      "open", "find sublayer " + guidText(rec.subLayers.at(0)), "close ok"}));
        rec.failOn = "find sublayer";
        rec.failCode = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
        EXPECT_FALSE(installedOn(rec, "ovrin_block"));
        rec.failOn.clear();
    }
    EXPECT_FALSE(installedOn(rec, "ovrin_block"));  // gone with its handle
}

// A GUID pasted twice in the table would put a filter on the wrong field
// without the self-check noticing: the field exists on the layer.
TEST(WfpInstall, LastingPolicyOutlivesItsSessionUnderKeysALaterProcessFinds) {
    Recorder rec;
    rec.interfaces.clear();  // the adapter died with the process that made it
    Policy p = keptPolicy("OVRIN VPN");
    const size_t total = wfpFilters(p).size();
    {
        auto first = installOn(rec, p, kIds);
        ASSERT_TRUE(first) << first.error().message();
        // Not dynamic; the sublayer and every filter under the name's keys; the
        // filters through the missing adapter left out rather than failing.
        EXPECT_EQ(rec.session.flags, 0u);
        EXPECT_TRUE(IsEqualGUID(rec.subLayers.at(0), lastingKey("ovrin_keep", 0)));
        EXPECT_EQ(rec.filters.size(), total - 4);
        EXPECT_EQ(rec.present.size(), 1 + rec.filters.size());
        EXPECT_TRUE(rec.present.count(guidText(lastingKey("ovrin_keep", 1))));
        // The engine handle goes with a process that dies: the objects stay.
        rec.calls.clear();
        (void)first->release();
    }
    EXPECT_TRUE(installedOn(rec, "ovrin_keep"));

    // A later process with its adapter up: the earlier objects deleted and the
    // new ones added in one transaction.
    rec.interfaces = {{L"OVRIN VPN", 42}};
    rec.calls.clear();
    rec.filters.clear();
    auto second = installOn(rec, p, kIds);
    ASSERT_TRUE(second) << second.error().message();
    auto begin = std::find(rec.calls.begin(), rec.calls.end(), "begin ok");
    ASSERT_NE(begin, rec.calls.end());
    EXPECT_EQ(*(begin + 1), "delete filter " + guidText(lastingKey("ovrin_keep", 1)));
    EXPECT_EQ(rec.only("delete filter").size(), total - 4 + 1);  // up to the first not found
    EXPECT_EQ(rec.only("delete sublayer").size(), 1u);
    EXPECT_EQ(rec.filters.size(), total);
    EXPECT_EQ(rec.present.size(), 1 + total);
    EXPECT_EQ(rec.calls.back(), "commit");

    // Destroying the handle deletes them before the engine closes.
    rec.calls.clear();
    second->reset();
    EXPECT_TRUE(rec.present.empty());
    EXPECT_EQ(rec.calls.back(), "close ok");
    EXPECT_EQ(rec.calls.at(rec.calls.size() - 2), "commit");

    // remove() finds nothing now, and succeeds; a dynamic policy keeps its own key.
    ASSERT_TRUE(removeOn(rec, "ovrin_keep"));
    EXPECT_NE(guidText(lastingKey("ovrin_keep", 0)), guidText(lastingKey("ovrin_block", 0)));
}

// A GUID pasted twice in the table would put a filter on the wrong field
// without the self-check noticing: the field exists on the layer.
TEST(WfpInstall, IdentifiersAreDistinct) {
    // One set serves both tables, so a GUID shared by a layer and a field is found too; insert
    // reports false for a repeat.
    std::set<std::string> seen;
    for (const auto& n : wfpid::kLayers) EXPECT_TRUE(seen.insert(guidText(n.key)).second) << n.name;
    for (const auto& n : wfpid::kFields) EXPECT_TRUE(seen.insert(guidText(n.key)).second) << n.name;
}

// The published GUIDs against the real engine: every layer our policies use
// has every field they put on it. Changes nothing. Under Wine the engine
// cannot be opened at all.
TEST(WfpSystem, TheEngineKnowsEveryLayerAndField) {
    auto wfp = systemWfp();
    ASSERT_TRUE(wfp) << wfp.error().message();
    HANDLE engine = nullptr;
    DWORD rc = (*wfp)->open(nullptr, &engine);
    // Only Wine's ntdll exports this function, so finding it tells Wine from Windows.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        EXPECT_EQ(rc, static_cast<DWORD>(RPC_S_CANNOT_SUPPORT));
        return;
    }
    ASSERT_EQ(rc, 0u);
    // Everything the block, the gate and the adapter's leak filters use.
    auto list = wfpFilters(blockPolicy());
    for (const auto& f : wfpFilters(gatePolicy())) list.push_back(f);
    for (Layer l : kLayers) {
        // Built for every layer, so that the interface conditions of both directions and the user,
        // port and address conditions are looked up too; lanPrefixes() holds both families, so the
        // resolver filter keeps ranges everywhere.
        Policy leak{.name = "t",
                    .filters = {{.name = "tun", .layer = l, .interface = "OVRIN VPN"},
                                {.name = "resolver",
                                 .layer = l,
                                 .who = Who::SystemResolver,
                                 .remote = {{5353, 5353}, {1, 2}},
                                 .nets = lanPrefixes()}}};
        for (const auto& f : wfpFilters(leak)) list.push_back(f);
    }
    // A failed check is reported with EXPECT, which lets the test go on and close the engine.
    auto st = checkLayers(**wfp, engine, list);
    EXPECT_TRUE(st) << st.error().message();
    (*wfp)->close(engine);
}

// The real fwpuclnt.dll: every function is found under its name, and a
// harmless policy (two permits) goes in and out. Wine 8 implements no filter
// engine: its FwpmEngineOpen0 fails with RPC_S_CANNOT_SUPPORT, so there the
// install must fail at once and leave nothing. On Windows, run elevated.
TEST(WfpSystem, APolicyGoesInAndOut) {
    auto wfp = systemWfp();
    ASSERT_TRUE(wfp) << wfp.error().message();
    Policy p{.name = "ovrin_selfcheck",
             .description = "OVRIN VPN self-check",
             .filters = {
                 {.name = "the service", .permit = true, .who = Who::Service},
                 {.name = "loopback", .layer = Layer::Accept6, .permit = true, .loopback = true}}};
    Identities ids = localIdentities("");
    EXPECT_FALSE(ids.serviceImage.empty());
    // Any well-formed SID serves here: without one the service filter alone would make the install
    // fail.
    if (ids.serviceSid.empty()) ids.serviceSid = "S-1-5-80-1-2-3-4-5";  // not run as a service
    auto inst = install(p, ids);
    bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine) {
        ASSERT_FALSE(inst);
        EXPECT_TRUE(inst.error().message().starts_with("FwpmEngineOpen0 failed"))
            << inst.error().message();
        EXPECT_EQ(inst.error().osError(), RPC_S_CANNOT_SUPPORT);
        EXPECT_FALSE(installed(p.name));
        return;
    }
    ASSERT_TRUE(inst) << inst.error().message();
    EXPECT_TRUE(installed(p.name));
    inst->reset();
    EXPECT_FALSE(installed(p.name));
}

TEST(WfpSystem, LocalIdentities) {
    Identities none = localIdentities(R"(C:\nowhere\OVRIN VPN.exe)");
    EXPECT_TRUE(none.serviceImage.ends_with("firewall_windows_test.exe")) << none.serviceImage;
    EXPECT_TRUE(none.desktopImage.empty());  // no such file: its filters are left out
    EXPECT_TRUE(none.serviceSid.empty());    // a test is not run as a service
    // The test's own file is sure to exist, so its path must come back as the desktop image.
    EXPECT_EQ(localIdentities(none.serviceImage).desktopImage, none.serviceImage);
}
