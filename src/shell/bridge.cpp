/*
 * Carries text between the page's JavaScript and the C++ side. In the page, a call takes the next
 * number, parks its promise under it and posts JSON; parseCall turns that text into a CallMessage,
 * and replyScript builds the script that settles the promise with the same number. eventScript
 * builds the one-way pushes, which nobody answers. Payloads cross as strings both ways, so the
 * receiver parses them.
 */
#include "shell/bridge.hpp"

#include "base/json.hpp"

namespace ovrin::shell {

// An event without a listener waits in its name's queue until on() registers one; on() then drains
// the queue in order, stopping if the listener is replaced or removed meanwhile. reply() forgets
// the id before settling, so a second answer to the same call does nothing.
const std::string_view kBridgeScript = R"js(// The page's one way to the program: window.__ovrin.
// Once per page: the window may add it before the page's own tag loads it again.
if (!window.__ovrin) {
const post = (text) => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovrin;
  if (h) h.postMessage(text);
  else window.chrome.webview.postMessage(text);
};
const names = ["tunnel", "revoked", "info", "visible", "tray", "command"];
const subscribers = new Map();
const listeners = new Map();
const queues = new Map();
const pending = new Map();
let next = 1;

for (const name of names) {
  queues.set(name, []);
  subscribers.set("ovrin:" + name, (value) => {
    const listener = listeners.get(name);
    if (listener) listener(value);
    else queues.get(name).push(value);
  });
}

Object.defineProperty(window, "__ovrinHost", {
  value: Object.freeze({
    reply(id, ok, text) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(text);
      else p.reject(new Error(text));
    },
    emit(event, value) {
      const s = subscribers.get(event);
      if (s) s(value);
    },
  }),
});

Object.defineProperty(window, "__ovrin", {
  value: Object.freeze({
    call(name, args) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        post(JSON.stringify({ id, name: String(name), args: String(args) }));
      });
    },
    on(name, listener) {
      listeners.set(name, listener);
      const queued = queues.get(name) || [];
      while (queued.length > 0 && listeners.get(name) === listener) listener(queued.shift());
      return () => {
        if (listeners.get(name) === listener) listeners.delete(name);
      };
    },
  }),
});

// Events the program pushed before this point were held back until now.
post("ready");
}
)js";

base::Result<CallMessage> parseCall(std::string_view text) {
    auto v = base::json::parse(text);
    if (!v) return std::unexpected(v.error());
    CallMessage m;
    base::json::Reader r(*v);
    r.get("id", m.ID).get("name", m.Name).get("args", m.Args);
    // The page numbers its calls from 1, so the default 0 means that no id was read.
    if (m.ID <= 0) return base::fail("bridge: call without an id");
    return m;
}

std::string replyScript(int64_t id, const base::Result<std::string>& result) {
    std::string out = "window.__ovrinHost.reply(" + std::to_string(id) + ",";
    // The result is quoted although it is JSON already: id 7 with [1] gives reply(7,true,"[1]"),
    // and the promise resolves to text.
    out += result ? "true," + base::json::quote(*result)
                  : "false," + base::json::quote(result.error().message());
    return out + ");";
}

std::string eventScript(std::string_view name, std::string_view value) {
    // The value is quoted too, so a listener for "visible" receives the string "true", not a
    // boolean.
    return "window.__ovrinHost.emit(" + base::json::quote("ovrin:" + std::string(name)) + "," +
           base::json::quote(value) + ");";
}

}  // namespace ovrin::shell
