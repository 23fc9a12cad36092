// Files built into the program at build time: a tree is a sorted table of
// paths (relative, "/"-separated) and their bytes.
#pragma once

#include <span>
#include <string_view>

namespace ovrin::shell {

struct Asset {
    std::string_view Path;
    std::string_view Data;
};

using Tree = std::span<const Asset>;

// The file at path in the tree, or null.
const Asset* find(Tree tree, std::string_view path);
// The Content-Type for a file name by its extension.
std::string_view contentType(std::string_view path);

}  // namespace ovrin::shell
