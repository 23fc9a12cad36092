// Updates: the check on the backend's hint or every six hours, and the
// download of the installer with its size and digest checked before it opens.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdio>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/private.hpp"
#include "desktop/engine.hpp"

namespace ovrin::desktop {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMaxUpdateFile = 314572800;  // 300 MiB
// The accepted answer is stored whole, so its size is bounded before it is parsed.
constexpr size_t kMaxUpdateAnswer = 65536;

// Hashes the file in 64 KiB pieces. A failure only clears ok instead of returning, so that the
// context is freed at one place; freeing a null context is allowed.
base::Result<std::string> fileSHA256(const fs::path& path) {
    auto file = base::NoFollowFile::open(path);
    if (!file) return base::fail(file.error());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        auto n = file->read(buf);
        if (!n) ok = false;
        // Both a read error and the end of the file leave the loop, but only the error has cleared
        // ok.
        if (!n || *n == 0) break;
        ok = ok && EVP_DigestUpdate(md, buf.data(), *n) == 1;
    }
    unsigned char out[32];
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(md, out, &len) == 1 && len == 32;
    EVP_MD_CTX_free(md);
    if (!ok) return base::fail("digest of " + path.string() + " failed");
    return base::hexEncode(std::span<const uint8_t>(out, 32));
}

}  // namespace

// Called on every pass of the poll loop. The fetching flag is tested and set under the same lock,
// so at most one check runs at a time.
void Engine::lookForUpdate() {
    base::Lock l(mu);
    if (!updates.asks || updates.fetching) return;
    auto now = Now();
    // Every check waits a minute after the last one began, so a backend that
    // keeps failing is not asked again on every pass of the loop.
    bool spaced = now - updates.askedAt >= 60s;
    // With UpdateSeen 5 and UpdateFetched 4 a check is due; a successful one stores 5 and ends the
    // hint. askedAt moves with every attempt but UpdateAt only on success, so a failed six-hourly
    // check is tried again after a minute.
    bool hinted = store.p.UpdateSeen > store.p.UpdateFetched && spaced;
    bool periodic = now - store.p.UpdateAt >= std::chrono::hours(6) && spaced;
    if (!hinted && !periodic) return;
    updates.askedAt = now;
    updates.fetching = true;
    // Copied now, so a newer hint that arrives during the fetch remains greater than UpdateFetched
    // and causes another check.
    int64_t hint = store.p.UpdateSeen;
    spawn([this, hint, hinted] { fetchUpdate(hint, hinted); });
}

void Engine::fetchUpdate(int64_t hint, bool hinted) {
    int64_t build = buildNumber(Version);
    std::string path = "/v1/app-update?channel=" + Platform + "&build=" + std::to_string(build);
    if (hinted) path += "&v=" + std::to_string(hint);
    base::Context bg;
    auto resp = request(bg, "GET", path, false, {}, "");
    bool took = false;
    if (resp && resp->Status == 200 && resp->Body.size() <= kMaxUpdateAnswer) {
        if (auto v = json::parse(resp->Body); v && v->isObject()) {
            int64_t b = -1;
            if (json::Reader(*v).get("build", b).ok() && b == build) {
                base::Lock l(mu);
                store.p.Update = resp->Body;
                store.p.UpdateAt = Now();
                store.p.UpdateFetched = hint;
                took = true;
            }
        }
    }
    if (took) {
        persist();
        info();
    }
    base::Lock l(mu);
    updates.fetching = false;
}

// Keeps the progress reached. The non-empty error is what allows InstallUpdate() to begin again.
void Engine::failDownload(const std::string& key) {
    {
        base::Lock l(mu);
        updates.dl = desktop::Download{updates.dl ? updates.dl->Progress : 0, key};
    }
    info();
}

void Engine::InstallUpdate() {
    std::string update;
    {
        base::Lock l(mu);
        if (updates.dl && updates.dl->Error.empty()) return;
        updates.dl = desktop::Download{};
        update = store.p.Update;
    }
    info();
    // Only Windows installs its own updates; elsewhere the package manager
    // does, so nothing is downloaded or opened.
    if (Platform != "windows") {
        {
            base::Lock l(mu);
            updates.dl.reset();
        }
        info();
        return;
    }
    const std::string failed = "update.download.failed";
    auto v = json::parse(update);
    const json::Value* latest = v && v->isObject() ? v->find("latest") : nullptr;
    if (!latest || !latest->isObject()) return failDownload(failed);
    int64_t build = 0;
    json::Reader lr(*latest);
    lr.get("build", build);
    std::string path, sha;
    int64_t size = -1;
    bool found = false;
    if (const auto* files = latest->find("files"); files && files->isArray()) {
        for (const auto& f : files->items()) {
            std::string arch;
            json::Reader fr(f);
            fr.get("arch", arch);
            if (!fr.ok() || arch != Arch) continue;
            std::string fp, fs256;
            int64_t fsz = -1;
            if (!json::Reader(f).get("path", fp).get("sha256", fs256).get("size", fsz).ok())
                continue;
            path = fp;
            sha = fs256;
            size = fsz;
            found = true;
        }
    }
    if (!lr.ok() || !found) return failDownload(failed);
    static const RE2 pathRe("/dl/[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
    static const RE2 shaRe("[0-9a-f]{64}");
    if (build <= buildNumber(Version) || !RE2::FullMatch(path, pathRe) ||
        !RE2::FullMatch(sha, shaRe) || size < 1 || size > kMaxUpdateFile) {
        {
            base::Lock l(mu);
            updates.dl.reset();
        }
        info();
        (void)Host->Open(Deploy.DownloadPage);
        return;
    }
    // In the user's own state folder: a fixed name in the shared temporary
    // folder is one another account can take first.
    auto dir = Dir / "update";
    auto dest = dir / fs::path(path).filename();
    if (auto st = fetchFile(path, dest, size); !st) return failDownload(failed);
    auto digest = fileSHA256(dest);
    if (digest && *digest == sha) {
        if (!Host->Open(dest.string())) return failDownload(failed);
        {
            base::Lock l(mu);
            updates.dl.reset();
        }
        info();
        return;
    }
    std::error_code ec;
    fs::remove(dest, ec);
    failDownload("update.download.badFile");
}

// Downloads through the sink, trying hosts by way of reachWith(). size must be at least 1, because
// the progress divides by it; InstallUpdate() checks that.
base::Status Engine::fetchFile(const std::string& path, const fs::path& dest, int64_t size) {
    // The download folder sits in a temporary directory others may write to.
    if (auto st = base::privateDir(dest.parent_path()); !st) return st;
    auto file = base::NoFollowFile::create(dest);
    if (!file) return base::fail(file.error());
    int64_t written = 0;
    double last = 0;
    hosts::Sink sink = [&](std::span<const uint8_t> chunk) -> base::Status {
        // Checked before writing, so the file never grows past size: with size 100 and 90 written,
        // a chunk of 11 is refused.
        if (written + static_cast<int64_t>(chunk.size()) > size)
            return base::fail("larger than the policy says");
        if (auto st = file->write(chunk); !st) return st;
        written += static_cast<int64_t>(chunk.size());
        double frac = static_cast<double>(written) / static_cast<double>(size);
        // Reports only after a further hundredth of the file, so small chunks do not each cause an
        // update of the display.
        if (frac - last >= 0.01) {
            last = frac;
            {
                base::Lock l(mu);
                if (updates.dl) updates.dl->Progress = frac;
            }
            info();
        }
        return {};
    };
    // Each host starts from an empty file, so a failed attempt leaves nothing behind.
    hosts::Sender fresh = [&](const base::Context& ctx, const std::string& host,
                              const hosts::Request& req, const std::string& hint) {
        if (auto st = file->restart(); !st)
            return base::Result<hosts::Response>(base::fail(st.error()));
        // The counters must go back with the file. Otherwise bytes from a failed host would count
        // towards the limit and the final size check.
        written = 0;
        last = 0;
        return Send(ctx, host, req, hint);
    };
    base::Context bg;
    auto a = reachWith(bg, fresh, "GET", path, "", {{"User-Agent", userAgent()}},
                       std::chrono::minutes(30), sink);
    if (!a) return std::unexpected(a.error());
    // A body that ends early can still carry status 200, so the byte count must match exactly.
    if (a->Resp.Status != 200 || written != size) return base::fail("download incomplete");
    return file->sync();
}

}  // namespace ovrin::desktop
