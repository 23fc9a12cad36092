// The answers to the window's requests: the interface's files from the built-in
// tree, the start page with the bridge script put in front of the page's own
// scripts, and the bridge script itself. Every answer carries the same strict
// Content-Security-Policy, so the page reaches nothing but its own origin.
#pragma once

#include <string>
#include <string_view>

#include "shell/assets.hpp"

namespace ovrin::shell {

extern const std::string_view kSecurityPolicy;

struct Answer {
    int Status = 200;
    std::string_view Type;
    std::string_view Body;  // valid as long as the Server and its tree
};

class Server {
  public:
    explicit Server(Tree dist);
    // path is the request's path ("/", "/assets/index-1a2b.js"), without query.
    Answer serve(std::string_view path) const;
    // Whether the tree has a start page at all.
    bool hasIndex() const { return hasIndex_; }

  private:
    Tree dist_;
    std::string index_;
    bool hasIndex_ = false;
};

}  // namespace ovrin::shell
