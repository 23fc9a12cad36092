#include "shell/single.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace ovrin::shell {

const base::Error kHeld = base::Error::sentinel("another instance is running");

bool startedHidden(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "-hidden") != args.end();
}

std::string handOverMessage(const std::vector<std::string>& args) {
    base::json::Writer w;
    w.beginArray();
    for (const auto& a : args) w.string(a);
    w.endArray();
    return w.take() + "\n";
}

base::Result<std::vector<std::string>> handOverArgs(std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    auto v = base::json::parse(message);
    if (!v) return std::unexpected(v.error());
    if (!v->isArray()) return base::fail("hand-over: not a list");
    std::vector<std::string> out;
    for (const auto& item : v->items()) {
        if (!item.isString()) return base::fail("hand-over: not a list of texts");
        out.push_back(item.str());
    }
    return out;
}

}  // namespace ovrin::shell
