/*
 * Maps a request path to a status, a type and a body. The start page comes from a copy prepared
 * once in the constructor, the bridge script from its constant, and the rest straight from the
 * tree.
 */
#include "shell/serve.hpp"

#include "shell/bridge.hpp"

namespace ovrin::shell {

const std::string_view kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {
constexpr std::string_view kBridgeTag = R"(<script type="module" src="/ovrin.js"></script>)";
constexpr std::string_view kNotFound = "404 page not found\n";
}  // namespace

Server::Server(Tree dist) : dist_(dist) {
    if (const Asset* a = find(dist_, "index.html")) {
        hasIndex_ = true;
        // The tree's bytes are read-only, so the tag goes into a copy. Answers point into that
        // copy, so it must not change after construction.
        index_ = std::string(a->Data);
        // Right after the first <head>, so the bridge runs before any script of the page.
        if (auto at = index_.find("<head>"); at != std::string::npos)
            index_.insert(at + 6, kBridgeTag);
    }
}

Answer Server::serve(std::string_view path) const {
    if ((path == "/" || path == "/index.html") && hasIndex_)
        return {200, "text/html; charset=utf-8", index_};
    if (path == "/ovrin.js") return {200, "text/javascript; charset=utf-8", kBridgeScript};
    // Tree paths have no leading slash: "/flags/ir.svg" is looked up as "flags/ir.svg". Nothing is
    // normalised, so "/../index.html" simply finds no entry.
    if (path.starts_with('/') && path != "/")
        if (const Asset* a = find(dist_, path.substr(1)))
            return {200, contentType(a->Path), a->Data};
    return {404, "text/plain; charset=utf-8", kNotFound};
}

}  // namespace ovrin::shell
