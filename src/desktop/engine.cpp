// The engine's making, its detached tasks and the snapshots of its state.
#include "desktop/engine.hpp"

#include <re2/re2.h>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/private.hpp"

namespace ovrin::desktop {

namespace fs = std::filesystem;

const base::Error kNotAllowed = base::Error::sentinel("request not allowed");
const base::Error kSignedOut = base::Error::sentinel("signed out");
const base::Error kNothingStored = base::Error::sentinel("nothing stored");
const base::Error kNoTokens = base::Error::sentinel("no tokens");

// Makes a random version 4 UUID: 16 random bytes become 32 hex digits, cut into groups of 8, 4, 4,
// 4 and 12.
std::string uuid() {
    auto b = base::randomBytes(16);
    // The upper half of this byte holds the version, so 0xff becomes 0x4f and the third group
    // starts with 4.
    b[6] = 0x40 | (b[6] & 0x0f);
    // The top two bits mark the variant, so 0xff becomes 0xbf and the fourth group starts with 8,
    // 9, a or b.
    b[8] = 0x80 | (b[8] & 0x3f);
    auto h = base::hexEncode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// Folds a version into one comparable number: 1.4.2 gives 10000 + 400 + 2 = 10402. The order of
// versions is kept as long as minor and patch stay below 100. Text that is not exactly three
// dotted numbers, such as "1.4", gives 0.
int64_t buildNumber(std::string_view version) {
    static const RE2 re("([0-9]{1,4})\\.([0-9]{1,4})\\.([0-9]{1,4})");
    int64_t major = 0, minor = 0, patch = 0;
    if (!RE2::FullMatch(re2::StringPiece(version.data(), version.size()), re, &major, &minor,
                        &patch))
        return 0;
    return major * 10000 + minor * 100 + patch;
}

// ---- creation -------------------------------------------------------------------------

base::Result<std::unique_ptr<Engine>> Engine::New(EngineOptions o) {
    // Comes first because the log, the clean-up and the stored state all live in this directory.
    if (auto st = base::privateDir(o.Dir); !st) return std::unexpected(st.error());
    std::unique_ptr<Engine> e(new Engine());
    e->Dir = std::move(o.Dir);
    e->Version = std::move(o.Version);
#ifdef _WIN32
    e->Platform = o.Platform.empty() ? "windows" : std::move(o.Platform);
#else
    e->Platform = o.Platform.empty() ? "linux" : std::move(o.Platform);
#endif
    e->Hidden = o.Hidden;
    e->Host = o.Host;
    e->Now = o.Now ? std::move(o.Now) : base::systemClock();
    e->Send = o.Send ? std::move(o.Send) : hosts::Direct(nullptr, nullptr);
    e->Override = std::move(o.Override);
    e->Licences = std::move(o.Licences);
    e->Timing = o.Timing;
    // Needs Dir and Now, so both are set above.
    e->log = std::make_unique<desktop::Log>(e->Dir / "engine.log", e->Now);
    e->Deploy = std::move(o.Deploy);
    if (!o.Arch.empty()) {
        e->Arch = std::move(o.Arch);
    } else {
#if defined(__aarch64__)
        e->Arch = "arm64";
#else
        e->Arch = "x64";
#endif
    }
    // A save cut short by a crash leaves its temporary file; the files
    // themselves are always whole.
    for (auto name : {"state.json", "secrets.bin", "direct-routes.json"})
        base::removeStaleTemps(e->Dir / name);
    bool made = false;
    auto data = e->read(o.BuiltInRoutes, made);
    if (!data) return std::unexpected(data.error());
    {
        // The lock ends with this block, before save() runs.
        base::Lock l(e->mu);
        e->store = std::move(*data);
        e->tunnel.state.Status = "disconnected";
    }
    // When read reports that it made something new, it is written out before the engine is handed
    // over, and a failed save fails the creation.
    if (made) {
        auto st = e->save();
        if (!st) return std::unexpected(st.error());
    }
    return e;
}

// Detached tasks use this object, so it must not go away before the last has finished.
Engine::~Engine() {
    WaitTasks();
}

// ---- tasks and snapshots ------------------------------------------------------------------

void Engine::spawn(std::function<void()> f) {
    {
        // Counted on the caller's thread before the new one starts, so a WaitTasks right after
        // spawn cannot miss it.
        base::Lock l(tasksMu);
        ++tasks;
    }
    std::thread([this, f = std::move(f)] {
        f();
        // The lock is held through notify_all, so WaitTasks cannot see zero and let the destructor
        // go on while tasksCv is still in use.
        base::Lock l(tasksMu);
        --tasks;
        tasksCv.notify_all();
    }).detach();
}

// Must not be called from a spawned task, which would wait for itself forever.
void Engine::WaitTasks() {
    base::UniqueLock l(tasksMu);
    while (tasks != 0) l.wait(tasksCv);
}

// Returns a copy taken under mu, to be read without the lock; later changes do not show in it.
Plain Engine::plainCopy() {
    base::Lock l(mu);
    return store.p;
}

Secrets Engine::secretsCopy() {
    base::Lock l(mu);
    return store.s;
}

ipc::State Engine::stateCopy() {
    base::Lock l(mu);
    return tunnel.state;
}

}  // namespace ovrin::desktop
