// A stand-in wintun.dll for the tests: the published functions, an adapter
// that exists once created, and a ring that hands back what was sent, so the
// library is loaded and bound by name as the real one is.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

struct Ring {
    std::mutex mu;
    std::deque<std::vector<BYTE>> queued;
    std::vector<BYTE> sending;
    std::vector<BYTE> receiving;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

int gAdapter;
bool gCreated = false;
Ring gRing;
void(CALLBACK* gLogger)(int, DWORD64, const wchar_t*) = nullptr;

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI
    WintunCreateAdapter(const wchar_t*, const wchar_t*, const GUID*) {
    gCreated = true;
    return &gAdapter;
}
__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t*) {
    if (gCreated) return &gAdapter;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}
__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {}
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, uint64_t* luid) {
    *luid = 0x77;
}
__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion() {
    return 0x000e0001;
}
__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
    if (gLogger) gLogger(1, 0, L"ring of the stand-in");
    return &gRing;
}
__declspec(dllexport) void WINAPI WintunSetLogger(void(CALLBACK* f)(int, DWORD64, const wchar_t*)) {
    gLogger = f;
}
__declspec(dllexport) void WINAPI WintunEndSession(void*) {}
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) {
    return gRing.event;
}
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
    std::lock_guard lk(gRing.mu);
    if (gRing.queued.empty()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    gRing.receiving = std::move(gRing.queued.front());
    gRing.queued.pop_front();
    *size = DWORD(gRing.receiving.size());
    return gRing.receiving.data();
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE*) {}
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
    std::lock_guard lk(gRing.mu);
    gRing.sending.assign(size, 0);
    return gRing.sending.data();
}
__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE*) {
    {
        std::lock_guard lk(gRing.mu);
        gRing.queued.push_back(gRing.sending);
    }
    SetEvent(gRing.event);
}

}  // extern "C"
