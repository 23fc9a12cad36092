// The WFP identifiers the installer uses that mingw-w64 does not provide: the
// ALE layers and filter condition fields by their published GUIDs and two
// flags. Nothing on the
// build machine can confirm the published values, so the installer looks every
// layer up in the running filter engine and checks that each field it puts on
// that layer is one of the layer's fields before it adds anything (checkLayers
// in wfp_engine_windows.hpp).
#pragma once

#include <windows.h>

#include <string_view>

namespace ovrin::firewall::wfpid {

struct Named {
    const char* name;
    GUID key;
};

inline constexpr Named kLayers[] = {
    {"FWPM_LAYER_ALE_AUTH_CONNECT_V4",
     {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}}},
    {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4",
     {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}}},
    {"FWPM_LAYER_ALE_AUTH_CONNECT_V6",
     {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}}},
    {"FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6",
     {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}}},
};

inline constexpr Named kFields[] = {
    {"FWPM_CONDITION_ALE_APP_ID",
     {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}}},
    {"FWPM_CONDITION_ALE_USER_ID",
     {0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}}},
    {"FWPM_CONDITION_FLAGS",
     {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}}},
    {"FWPM_CONDITION_IP_PROTOCOL",
     {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}}},
    {"FWPM_CONDITION_IP_LOCAL_PORT",
     {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}}},
    {"FWPM_CONDITION_IP_REMOTE_PORT",
     {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}}},
    {"FWPM_CONDITION_IP_REMOTE_ADDRESS",
     {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}},
    {"FWPM_CONDITION_IP_LOCAL_INTERFACE",
     {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}}},
    {"FWPM_CONDITION_IP_NEXTHOP_INTERFACE",
     {0x93ae8f5b, 0x7f6f, 0x4719, {0x98, 0xc8, 0x14, 0xe9, 0x74, 0x29, 0xef, 0x04}}},
    {"FWPM_CONDITION_IP_ARRIVAL_INTERFACE",
     {0x618a9b6d, 0x386b, 0x4136, {0xad, 0x6e, 0xb5, 0x15, 0x87, 0xcf, 0xb1, 0xcd}}},
};

// FWPM_SESSION_FLAG_DYNAMIC: everything added in the session goes when it closes.
inline constexpr UINT32 kSessionDynamic = 0x00000001;
inline constexpr DWORD kFilterNotFound = 0x80320003;    // FWP_E_FILTER_NOT_FOUND
inline constexpr DWORD kSubLayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
// FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: a permit lower sublayers cannot override.
inline constexpr UINT32 kFilterClearActionRight = 0x00000008;
// FWP_CONDITION_FLAG_IS_LOOPBACK is in fwptypes.h; the sublayer's weight is the highest.
inline constexpr UINT16 kSubLayerWeight = 0xffff;

// The GUID of a layer or field by its name, or nullptr.
inline const GUID* find(std::string_view name) {
    for (const auto& n : kLayers)
        if (name == n.name) return &n.key;
    for (const auto& n : kFields)
        if (name == n.name) return &n.key;
    return nullptr;
}

}  // namespace ovrin::firewall::wfpid
