/*
 * Turns a later start's arguments and activation token into one line of JSON and back, so both
 * processes share a single definition of the wire format: handOverFrom undoes what handOverMessage
 * writes.
 */
#include "shell/single.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace ovrin::shell {

const base::Error kHeld = base::Error::sentinel("another instance is running");

bool startedHidden(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "-hidden") != args.end();
}

std::string handOverMessage(const HandOver& h) {
    base::json::Writer w;
    w.beginObject().key("args").beginArray();
    for (const auto& a : h.Args) w.string(a);
    w.endArray().member("token", h.Token).endObject();
    return w.take() + "\n";
}

base::Result<HandOver> handOverFrom(std::string_view message) {
    // The line feed is optional here, so a message parses with or without the one handOverMessage
    // appends.
    if (message.ends_with('\n')) message.remove_suffix(1);
    auto v = base::json::parse(message);
    if (!v) return std::unexpected(v.error());
    if (!v->isObject()) return base::fail("hand-over: not an object");
    HandOver h;
    base::json::Reader r(*v);
    r.get("args", h.Args).get("token", h.Token);
    if (!r.ok()) return std::unexpected(r.status().error());
    return h;
}

}  // namespace ovrin::shell
