/*
 * Finds built-in files by path and picks a Content-Type from a file name's extension. Both return
 * views or pointers into the table or static storage, so nothing is copied.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace ovrin::shell {

const Asset* find(Tree tree, std::string_view path) {
    // Binary search: it needs the tree sorted by Path in byte order, or files that are there would
    // be missed.
    auto it = std::lower_bound(tree.begin(), tree.end(), path,
                               [](const Asset& a, std::string_view p) { return a.Path < p; });
    // lower_bound stops at the first path not less than the wanted one, so "flags/" can land on
    // "flags/ir.svg"; the equality check turns such neighbours down.
    if (it == tree.end() || it->Path != path) return nullptr;
    return &*it;
}

std::string_view contentType(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    }};
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: in "v1.2/readme" the dot is at 2 and the
    // slash at 4, so there is no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto ext = path.substr(dot);
        // The comparison is case-sensitive, so ".PNG" gets the general type below.
        for (const auto& [e, t] : types)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

}  // namespace ovrin::shell
