// The Wintun driver library as the adapter uses it: a table of its functions,
// filled at run time from wintun.dll beside the program (never from the search
// path, where anyone could plant one), or by a test with its own fakes. The
// prototypes are ours, written from the library's published signatures.
//
// The adapter on it (WindowsTun) is made by newWindowsTun with the table and
// the system calls of its set-up, so the tests drive it without a driver.
#pragma once

#include <cstdint>
#include <memory>

// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "base/error.hpp"
#include "tun/config.hpp"
#include "tun/setup.hpp"
#include "tun/tun.hpp"
// winsock2.h before windows.h and the IP Helper headers.
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

namespace ovrin::tun {

using WintunAdapter = void*;
using WintunSession = void*;

// The driver library's log levels and callback.
enum WintunLogLevel : int { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogError = 2 };
using WintunLogger = void(CALLBACK*)(WintunLogLevel level, DWORD64 timestamp,
                                     const wchar_t* message);

struct WintunApi {
    WintunAdapter(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                         const GUID* requested) = nullptr;
    WintunAdapter(WINAPI* OpenAdapter)(const wchar_t* name) = nullptr;
    void(WINAPI* CloseAdapter)(WintunAdapter adapter) = nullptr;
    void(WINAPI* GetAdapterLUID)(WintunAdapter adapter, uint64_t* luid) = nullptr;
    DWORD(WINAPI* GetRunningDriverVersion)() = nullptr;
    WintunSession(WINAPI* StartSession)(WintunAdapter adapter, DWORD capacity) = nullptr;
    void(WINAPI* EndSession)(WintunSession session) = nullptr;
    HANDLE(WINAPI* GetReadWaitEvent)(WintunSession session) = nullptr;
    // NULL with ERROR_NO_MORE_ITEMS when the ring is empty.
    BYTE*(WINAPI* ReceivePacket)(WintunSession session, DWORD* size) = nullptr;
    void(WINAPI* ReleaseReceivePacket)(WintunSession session, const BYTE* packet) = nullptr;
    // NULL with ERROR_BUFFER_OVERFLOW when the ring is full.
    BYTE*(WINAPI* AllocateSendPacket)(WintunSession session, DWORD size) = nullptr;
    void(WINAPI* SendPacket)(WintunSession session, const BYTE* packet) = nullptr;
    void(WINAPI* SetLogger)(WintunLogger logger) = nullptr;
};

// The session ring's size (a power of two the driver accepts).
inline constexpr DWORD kRingCapacity = 0x800000;
// The largest packet the ring carries.
inline constexpr size_t kWintunMaxPacket = 0xffff;

// wintun.dll from the program's own folder, loaded once and kept for the
// life of the process.
base::Result<const WintunApi*> loadWintun();

// The adapter's GUID for a name: the MD5 digest of its UTF-8 bytes taken as
// the GUID's memory image, so the same name finds the same adapter again.
GUID adapterGuid(const std::string& name);

// DNS servers of the adapters that are up, other than the one of LUID
// `skip`; with needGateway only those that have a default gateway.
base::Result<std::vector<base::Addr>> adapterDNS(uint64_t skip, bool needGateway);

// What the adapter's Start and Close ask of the system besides the interface
// configuration.
class TunSystem : public AdapterSystem {
  public:
    // Sets which adapter the calls are about; called once, before any other.
    virtual void attach(uint64_t luid) = 0;
    virtual base::Result<uint32_t> index() = 0;
    virtual std::string alias() = 0;
    // "DisabledComponents" turns IPv6 off.
    virtual bool ipv6Off() = 0;
    // The low 16 bits of the system's build number.
    virtual uint32_t build() = 0;
    // DNS servers of the other adapters that are up and have a gateway.
    virtual base::Result<std::vector<base::Addr>> otherDNS() = 0;
    virtual base::Status disableRegistration(const std::vector<base::Addr>& dns) = 0;
    virtual base::Result<std::unique_ptr<firewall::Installed>> block(const leakFilters& f) = 0;
    virtual base::Status flushDNS() = 0;
    // Removes the adapter's routes, addresses and DNS servers of a family;
    // failures are of no interest at that point.
    virtual void clear(int family) = 0;
    // Calls f whenever the default routes or interfaces may have changed.
    virtual base::Result<std::unique_ptr<routing::Watch>> watch(std::function<void()> f) = 0;
    // The interface settings of another interface (the outbound guard's).
    virtual base::Result<IpInterface> interfaceOf(uint32_t index, int family) = 0;
    virtual base::Status setInterfaceOf(uint32_t index, int family, const IpInterface& s) = 0;
};

// IP Helper, the registry, dnsapi and WFP.
std::unique_ptr<TunSystem> ipHelperSystem();

base::Result<std::unique_ptr<Tun>> newWindowsTun(const Config& c, const WintunApi& api,
                                                 std::unique_ptr<TunSystem> sys);

}  // namespace ovrin::tun
