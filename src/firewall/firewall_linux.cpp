// nftables through libnftables. Every policy is one table created with the
// "owner" flag: the kernel deletes it when the netlink socket of its context
// closes, which happens when the handle is destroyed or the process dies. A
// lasting policy's table has no owner; its handle deletes it.
#include <grp.h>
#include <nftables/libnftables.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "firewall/firewall.hpp"

namespace ovrin::firewall {

namespace {

struct Ctx {
    nft_ctx* ctx = nullptr;
    Ctx() {
        ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        if (ctx) {
            nft_ctx_buffer_output(ctx);
            nft_ctx_buffer_error(ctx);
        }
    }
    ~Ctx() {
        if (ctx) nft_ctx_free(ctx);
    }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    // Runs a script as one transaction; the error text of nft on failure.
    base::Status run(const std::string& script) {
        if (!ctx) return base::fail("nftables: no context");
        if (nft_run_cmd_from_buffer(ctx, script.c_str()) != 0) {
            std::string err = nft_ctx_get_error_buffer(ctx);
            while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
            return base::fail("nftables: " + err);
        }
        return {};
    }
};

class NftInstalled final : public Installed {
  public:
    NftInstalled(std::unique_ptr<Ctx> c, std::string lasting)
        : ctx_(std::move(c)), lasting_(std::move(lasting)) {}
    ~NftInstalled() override {
        if (!lasting_.empty()) (void)ctx_->run("delete table inet " + lasting_);
    }

  private:
    std::unique_ptr<Ctx> ctx_;  // its socket owns the table, unless lasting
    std::string lasting_;       // the table this handle deletes
};

}  // namespace

base::Status markService(int fd) {
    uint32_t mark = kServiceMark;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return base::failOs("set socket mark", errno);
    return {};
}

Identities localIdentities(const std::string& desktopExecutable) {
    Identities ids;
    ids.serviceMark = kServiceMark;
    struct stat st {};
    if (!desktopExecutable.empty() && stat(desktopExecutable.c_str(), &st) == 0 &&
        (st.st_mode & S_ISGID) != 0 && st.st_gid != 0)
        ids.desktopGroup = st.st_gid;
    if (const passwd* pw = getpwnam("systemd-resolve")) ids.resolverUser = pw->pw_uid;
    return ids;
}

bool installed(const std::string& name) {
    Ctx c;
    return c.run("list table inet " + name).has_value();
}

base::Result<std::unique_ptr<Installed>> install(const Policy& p, const Identities& ids) {
    auto c = std::make_unique<Ctx>();
    std::string script;
    // A table of this name left behind without an owner (an older build or a
    // hand-made one) is replaced in the same transaction.
    if (installed(p.name)) script = "delete table inet " + p.name + "\n";
    script += renderNft(p, ids);
    if (auto st = c->run(script); !st) return std::unexpected(st.error());
    return std::make_unique<NftInstalled>(std::move(c), p.lasting ? p.name : std::string());
}

base::Status remove(const std::string& name) {
    if (!installed(name)) return {};
    Ctx c;
    return c.run("delete table inet " + name);
}

}  // namespace ovrin::firewall
