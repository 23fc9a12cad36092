// Shows what the engine answers and every event it pushes.
const bridge = window.__ovrin;
const info = document.getElementById("info");
const events = document.getElementById("events");

function show(record) {
  info.replaceChildren();
  for (const key of ["version", "signedIn", "online", "hidden", "os", "languages"]) {
    const dt = document.createElement("dt");
    dt.textContent = key;
    const dd = document.createElement("dd");
    dd.textContent = JSON.stringify(record[key]);
    info.append(dt, dd);
  }
}

async function ask() {
  try {
    show(JSON.parse(await bridge.call("info", "[]")));
    // As the interface does: from the first answer on, the engine pushes the tunnel's changes.
    const tunnel = document.createElement("p");
    tunnel.textContent = "tunnel " + (await bridge.call("tunnel", "[]"));
    info.after(tunnel);
  } catch (e) {
    info.textContent = "info failed: " + e.message;
  }
}

for (const name of ["tunnel", "revoked", "info", "visible", "tray", "command"]) {
  bridge.on(name, (value) => {
    const li = document.createElement("li");
    li.textContent = name + " " + String(value).slice(0, 120);
    events.prepend(li);
    while (events.children.length > 12) events.lastChild.remove();
  });
}
document.getElementById("refresh").addEventListener("click", ask);
ask();
