// The installer's seam to the filter engine: the few fwpuclnt.dll calls it
// makes (and the one IP Helper lookup of an interface by alias), so tests put a
// recording engine in its place and see exactly the structures Windows would be
// given. Results are Win32 or FWP error codes, 0 on success.
#pragma once

// The project's headers before windows.h, whose "interface" macro they use as a name.
#include "firewall/firewall.hpp"
#include "firewall/wfp.hpp"
// winsock2.h before windows.h (IP Helper needs it), windows.h before fwpmu.h.
#include <winsock2.h>
// (kept in this order)
#include <windows.h>
// (kept in this order)
#include <fwpmu.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovrin::firewall {

class WfpEngine {
  public:
    virtual ~WfpEngine() = default;
    virtual DWORD open(const FWPM_SESSION0* session, HANDLE* engine) = 0;
    virtual void close(HANDLE engine) = 0;
    virtual DWORD begin(HANDLE engine) = 0;
    virtual DWORD commit(HANDLE engine) = 0;
    virtual DWORD abort(HANDLE engine) = 0;
    virtual DWORD addSubLayer(HANDLE engine, const FWPM_SUBLAYER0& subLayer) = 0;
    virtual DWORD addFilter(HANDLE engine, const FWPM_FILTER0& filter) = 0;
    // 0 when a sublayer of that key exists.
    virtual DWORD findSubLayer(HANDLE engine, const GUID& key) = 0;
    virtual DWORD deleteFilter(HANDLE engine, const GUID& key) = 0;
    virtual DWORD deleteSubLayer(HANDLE engine, const GUID& key) = 0;
    // A layer with its fields; the caller frees it with freeMemory.
    virtual DWORD getLayer(HANDLE engine, const GUID& key, FWPM_LAYER0** layer) = 0;
    // An executable's application id; the caller frees it with freeMemory.
    virtual DWORD appId(const wchar_t* path, FWP_BYTE_BLOB** id) = 0;
    virtual void freeMemory(void** p) = 0;
    virtual DWORD interfaceLuid(const wchar_t* alias, UINT64* luid) = 0;
};

// fwpuclnt.dll from the system folder, loaded on first use and kept.
base::Result<WfpEngine*> systemWfp();

// install() and installed() on a given engine. installed() knows the policies
// this process holds: their sublayer keys are new for every install.
base::Result<std::unique_ptr<Installed>> installOn(WfpEngine& wfp, const Policy& p,
                                                   const Identities& ids);
bool installedOn(WfpEngine& wfp, const std::string& name);
base::Status removeOn(WfpEngine& wfp, const std::string& name);

// The fixed key of a lasting policy's sublayer (index 0) and of its filters
// (1, 2, ...), made from its name, so that a later process finds them.
GUID lastingKey(const std::string& name, uint16_t index);

// Every layer the filters use is known to the engine and has every field the
// filters put on it; otherwise an error naming the layer or field and its GUID.
base::Status checkLayers(WfpEngine& wfp, HANDLE engine, const std::vector<WfpFilter>& filters);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::string guidText(const GUID& g);

}  // namespace ovrin::firewall
