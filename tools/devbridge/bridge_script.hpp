// The page's bridge when the interface runs in a browser against devbridge:
// `window.__ovrin` with `call` (a POST per call) and `on` (server-sent
// events named "ovrin:" + name), queueing events until a listener is set.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::devbridge {

inline std::string bridgeScript(std::string_view token) {
    std::string s = R"JS(const names = ['tunnel', 'revoked', 'info', 'visible', 'tray', 'command'];
const listeners = {};
const queues = {};
const token = '@TOKEN@';
const events = new EventSource('/events');
for (const name of names) {
  queues[name] = [];
  events.addEventListener('ovrin:' + name, (e) => {
    if (listeners[name]) listeners[name](e.data);
    else queues[name].push(e.data);
  });
}
window.__ovrin = {
  async call(name, args) {
    const r = await fetch('/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Ovrin-Token': token },
      body: JSON.stringify({ name, args }),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(text);
    return text;
  },
  on(name, listener) {
    listeners[name] = listener;
    const q = queues[name] || [];
    queues[name] = [];
    for (const v of q) listener(v);
    return () => {
      if (listeners[name] === listener) delete listeners[name];
    };
  },
};
)JS";
    s.replace(s.find("@TOKEN@"), 7, token);
    return s;
}

}  // namespace ovrin::devbridge
