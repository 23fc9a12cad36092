// A new user's first hour with OVRIN VPN, in the lab: the development backend
// with the lab's servers as its locations, the service, and the desktop
// program in a window driven through WebKit's WebDriver as a person would use
// it — sign in with the mailed code, see the locations' latencies, connect to
// the normal location and download, to a stealth one and download, then the
// router drops WireGuard and the program moves to stealth by itself, and
// disconnect. Each step is printed with its time; a summary table ends it.
//
//   node tests/lab/first-hour.mjs --lab DIR --build DIR --out DIR [--stay]
//
// Runs in the lab's client namespace (scripts/run starts it there), as root,
// after `lab.sh up DIR` and `lab.sh reality DIR ...`. Uses $DISPLAY when it
// names a local X server, else an Xvfb of its own. Exits 0 when every step
// passed; with --stay it then keeps everything up until SIGINT or SIGTERM, and
// SIGUSR1 saves a screenshot of the window.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, copyFileSync, chmodSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : undefined;
};
const labDir = opt('lab');
const build = opt('build');
const out = opt('out');
const stay = args.includes('--stay');
if (!labDir || !build || !out) {
  console.error('usage: first-hour.mjs --lab DIR --build DIR --out DIR [--stay]');
  process.exit(2);
}
const lab = Object.fromEntries(readFileSync(join(labDir, 'lab.env'), 'utf8').trim().split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const work = join(labDir, 'first-hour');
mkdirSync(work, { recursive: true });
mkdirSync(out, { recursive: true });
const program = join(build, 'cmd/zizerovu/OVRIN VPN');
const service = join(build, 'cmd/ovrin-service/ovrin-service');
const BACKEND = '198.51.100.1';
const email = 'new.user@example.org';

// ---- steps and the summary ----------------------------------------------------

// Times count from scripts/run's start when it says when that was.
const t0 = process.env.OVRIN_RUN_START ? Number(BigInt(process.env.OVRIN_RUN_START) / 1000000n) : Date.now();
const since = () => ((Date.now() - t0) / 1000).toFixed(1).padStart(6);
const rows = [];
const say = (text) => console.log(`[${since()} s]    ${text}`);

async function step(name, f) {
  const start = Date.now();
  console.log(`[${since()} s] -- ${name}`);
  const row = { name, at: since().trim(), result: 'ok', speed: '' };
  rows.push(row);
  try {
    const r = await f();
    if (r) row.speed = r;
  } catch (e) {
    row.result = 'FAIL';
    row.error = e.message;
    console.log(`[${since()} s]    FAIL: ${e.message}`);
    await calls().catch(() => {});
    await shot(`failed-${rows.length}`).catch(() => {});
  }
  row.took = ((Date.now() - start) / 1000).toFixed(1);
  if (row.result !== 'ok') throw new Error(`${name}: ${row.error}`);
}

function summary() {
  const head = ['step', 'at (s)', 'took (s)', 'result', 'speed / detail'];
  const body = rows.map((r) => [r.name, r.at, r.took ?? '', r.result, r.result === 'ok' ? r.speed : r.error]);
  const w = head.map((h, i) => Math.max(h.length, ...body.map((b) => String(b[i]).length)));
  const line = (cells) => '| ' + cells.map((c, i) => String(c).padEnd(w[i])).join(' | ') + ' |';
  console.log('\n' + line(head) + '\n|' + w.map((n) => '-'.repeat(n + 2)).join('|') + '|');
  for (const b of body) console.log(line(b));
}

// ---- processes ----------------------------------------------------------------

const children = [];
function child(name, cmd, argv, env = {}) {
  const c = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(c);
  c.log = '';
  const keep = (d) => {
    c.log += d;
    if (c.log.length > 1 << 20) c.log = c.log.slice(-(1 << 19));
  };
  c.stdout.on('data', keep);
  c.stderr.on('data', keep);
  c.name = name;
  return c;
}
// Resolves with the first line matching re on the child's output.
function line(c, re, ms = 30000) {
  return new Promise((res, rej) => {
    const timer = setInterval(() => {
      const m = re.exec(c.log);
      if (m) {
        clearInterval(timer);
        res(m);
      } else if (c.exitCode !== null || Date.now() > end) {
        clearInterval(timer);
        rej(new Error(`${c.name}: no ${re} (exit ${c.exitCode}): ${c.log.slice(-600)}`));
      }
    }, 50);
    const end = Date.now() + ms;
  });
}
function stopAll() {
  for (const c of children.reverse()) {
    try {
      process.kill(c.pid, 'SIGTERM');
    } catch {}
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, f, ms = 30000, every = 250) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await f();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`${what} (after ${ms / 1000} s${last ? `; last: ${String(last).slice(0, 300)}` : ''})`);
    await sleep(every);
  }
}
function freePort() {
  return new Promise((res) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => res(p));
    });
  });
}

// ---- WebDriver ------------------------------------------------------------------

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
let driverPort = 0;
let session = null;
async function wd(method, path, body) {
  const r = await fetch(`http://127.0.0.1:${driverPort}${path}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const v = await r.json();
  if (r.status !== 200) throw new Error(`webdriver ${method} ${path}: ${JSON.stringify(v.value).slice(0, 300)}`);
  return v.value;
}
const s = (p) => `/session/${session}${p}`;
const js = (script, ...a) => wd('POST', s('/execute/sync'), { script, args: a });
async function find(css, ms = 15000) {
  return until(`no ${css} in the window`, async () => {
    const els = await wd('POST', s('/elements'), { using: 'css selector', value: css });
    return els[0]?.[ELEMENT] ? els[0] : null;
  }, ms);
}
// The first element of css whose text contains text.
async function byText(css, text, ms = 15000) {
  return until(`no ${css} with "${text}" in the window`, () =>
    js('return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1])) ?? null', css, text), ms);
}
async function click(el) {
  try {
    await wd('POST', s(`/element/${el[ELEMENT]}/click`), {});
  } catch (e) {
    // An element the page hides for its styling (a radio button under its
    // label) takes the click through the page.
    if (!/not interactable|obscured|intercept/i.test(e.message)) throw e;
    await js('arguments[0].click()', el);
  }
}
const type = (el, text) => wd('POST', s(`/element/${el[ELEMENT]}/value`), { text });
const seen = (css) => js('return !!document.querySelector(arguments[0])', css);
async function shot(name) {
  if (!session) return;
  const png = Buffer.from(await wd('GET', s('/screenshot')), 'base64');
  writeFileSync(join(out, `${name}.png`), png);
  say(`screenshot ${join(out, name + '.png')}`);
}
// The page's last calls to the engine but its polls, with their answers.
async function calls() {
  const c = await js("return (window.__calls ?? []).filter((c) => !['tunnel', 'info', 'probe'].includes(c.n)).slice(-25)");
  for (const x of c) say(`call ${x.n} ${x.a} -> ${x.err ? 'rejected ' + x.err : x.ok ?? '(no answer yet)'}`);
}
// The service's state answer (ovrinctl state). The page is only looked at:
// a script of ours waiting on the engine would hold the page's own answers.
const tunnel = () => JSON.parse(execFileSync(join(build, 'tools/ovrinctl/ovrinctl'), ['state'], { encoding: 'utf8' }));

// ---- what the user does ---------------------------------------------------------

function download() {
  const r = execFileSync('curl', ['-sS', '--max-time', '60', '--cacert', lab.LAB_CA, '-o', '/dev/null', '-w', '%{size_download} %{speed_download}', `https://${lab.LAB_HOST}/download.bin`], { encoding: 'utf8' });
  const [size, speed] = r.trim().split(' ').map(Number);
  if (!(size > 0)) throw new Error(`download: ${r}`);
  return `${(size / 1048576).toFixed(0)} MiB at ${(speed / 1e6).toFixed(1)} MB/s`;
}
async function connectedOn(location, kind, protocol, ms = 60000) {
  return until(`not connected to ${location} (${kind}) on ${protocol}`, async () => {
    const t = tunnel();
    const ok = t.status === 'connected' && t.locationId === location && t.kind === kind && t.protocol === protocol;
    if (ok && (await seen('.ring-connected'))) return t;
    throw new Error(`the service says ${t.status} ${t.locationId} ${t.kind} ${t.protocol ?? ''}`);
  }, ms);
}
async function pickLocation(city) {
  // The list beside the ring in a wide window, else the overlay behind the pill.
  const overlay = !(await seen('.side .loc-main'));
  if (overlay) await click(await find('#pill'));
  await click(await byText('.loc-main', city));
  if (overlay && (await seen('.overlay'))) await click(await find('.picker-head .icon-btn'));
}
// Lines of a REALITY server's log (lab.sh reality runs them with -v) since mark.
const serverLog = (kind) => readFileSync(join(labDir, `reality-${kind}.log`), 'utf8');
const serverSaw = (kind, mark, re) => until(`the ${kind} REALITY server logged no ${re}`, () => re.test(serverLog(kind).slice(mark)), 10000);
async function serverType(value) {
  await click(await find('#open-settings'));
  await click(await find('#nav-connection'));
  await click(await find('.nav-row'));
  await click(await find(`input[name=serverType][value=${value}]`));
  await until(`server type ${value}`, () => js('return document.querySelector(`input[name=serverType][value=${arguments[0]}]`).checked', value), 5000);
  await click(await find('#settings-close'));
  if (await seen('#settings-close')) await click(await find('#settings-close'));
}

let backend;
let serviceProc;
async function main() {
  await step('the lab comes up (WireGuard peer, REALITY servers raw+Vision and XHTTP, backend)', async () => {
    // The backend's TLS comes from the lab's CA, which every program here trusts.
    const data = join(work, 'backend');
    mkdirSync(data, { recursive: true, mode: 0o700 });
    for (const f of ['ca.pem', 'ca.key']) copyFileSync(join(labDir, f), join(data, f));
    backend = child('devbackend', 'ip', ['netns', 'exec', lab.LAB_NET, process.execPath, join(root, 'tools/devbackend/server.js'),
      '--listen', BACKEND, '--port', '443', '--name', BACKEND, '--data', data, '--control', '--lab', join(labDir, 'lab.env')]);
    await line(backend, /"ready":true/);
    return `backend https://${BACKEND}, WireGuard ${lab.LAB_ENDPOINT}, REALITY ${lab.LAB_REALITY_RAW} and ${lab.LAB_REALITY_XHTTP}`;
  });

  await step('the service starts', async () => {
    const pipe = join(work, 'pipe', 'ZizerOVU');
    mkdirSync(dirname(pipe), { recursive: true, mode: 0o755 });
    chmodSync(work, 0o755);
    process.env.OVRIN_PIPE_PATH = pipe;
    serviceProc = child('ovrin-service', service, ['run'], { SSL_CERT_FILE: lab.LAB_CA });
    await until('the service does not listen', () => existsSync(pipe), 10000, 100);
  });

  await step('OVRIN VPN starts in a window', async () => {
    const env = {
      HOME: join(work, 'home'),
      XDG_RUNTIME_DIR: join(work, 'rt'),
      XDG_DATA_HOME: '',
      XDG_CONFIG_HOME: '',
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      LANG: 'C.UTF-8',
      SSL_CERT_FILE: lab.LAB_CA,
      OVRIN_DEV_API: BACKEND,
    };
    mkdirSync(env.HOME, { recursive: true });
    mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
    const display = process.env.OVRIN_NO_DISPLAY ? '' : process.env.DISPLAY;
    const local = display && /^:(\d+)/.exec(display);
    if (local && existsSync(`/tmp/.X11-unix/X${local[1]}`)) {
      env.DISPLAY = display;
      say(`on the display ${display}`);
    } else {
      const x = child('Xvfb', 'Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp']);
      env.DISPLAY = ':' + (await line(x, /^(\d+)\n/m))[1];
      child('matchbox-window-manager', 'matchbox-window-manager', ['-use_titlebar', 'no'], { DISPLAY: env.DISPLAY });
      say(`no display: under Xvfb on ${env.DISPLAY}`);
      process.env.OVRIN_STORY_XVFB = '1';
    }
    const bus = child('dbus-daemon', 'dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
    env.DBUS_SESSION_BUS_ADDRESS = (await line(bus, /^(unix:\S+)\n/m))[1];
    Object.assign(process.env, env);
    driverPort = await freePort();
    child('WebKitWebDriver', 'WebKitWebDriver', [`--port=${driverPort}`]);
    await until('WebKitWebDriver does not answer', () => wd('GET', '/status'), 10000, 100);
    const v = await wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['-automation'] } } } });
    session = v.sessionId;
    await find('.welcome h1', 30000);
    // Every call the page makes to the engine is kept, for a failure's account.
    await js(`const b = window.__ovrin, call = b.call.bind(b); window.__calls = [];
      b.call = (n, a) => {
        const r = { n, a: String(a).slice(0, 120), at: Date.now() };
        window.__calls.push(r);
        if (window.__calls.length > 300) window.__calls.shift();
        return call(n, a).then((v) => ((r.ok = String(v).slice(0, 160)), v), (e) => { r.err = String(e?.message ?? e); throw e; });
      };`);
    process.env.OVRIN_STORY_DISPLAY = env.DISPLAY;
    return `display ${env.DISPLAY}`;
  });

  await step('sign in with the code from the backend', async () => {
    for (let i = 0; i < 3; i++) await click(await find('.welcome .actions .btn.primary'));
    await find('#privacy-title');
    await click(await find('.actions .btn.primary'));
    await find('#signin-title');
    const field = await find('input[type=email]');
    await type(field, email + '\uE007');
    const code = (await line(backend, new RegExp(`code for ${email.replace(/\./g, '\\.')} \\(signin\\): (\\d{6})`)))[1];
    say(`the backend mailed ${code}`);
    await find('.digit');
    for (const [i, d] of [...code].entries()) await type((await wd('POST', s('/elements'), { using: 'css selector', value: '.digit' }))[i], d);
    await find('#ring', 20000);
  });

  await step('home lists the locations with measured latencies', async () => {
    const lat = await until('no latencies shown', async () => {
      const l = await js("return [...document.querySelectorAll('.loc')].map((e) => [e.querySelector('.loc-name')?.firstChild?.textContent, e.querySelector('.latency')?.textContent]).filter(([n, l]) => n && /[0-9]/.test(l ?? ''))");
      return l.length >= 2 ? l : null;
    }, 30000);
    await sleep(500);
    await shot('01-signed-in-home');
    return lat.map(([n, l]) => `${n} ${l}`).join(', ');
  });

  await step('connect to Frankfurt (normal: WireGuard) and download', async () => {
    await pickLocation('Frankfurt');
    await click(await find('#ring'));
    await connectedOn('fra1', 'normal', 'wireguard');
    const speed = download();
    await sleep(1500);
    await shot('02-connected-normal');
    return speed;
  });

  await step('connect to Amsterdam (stealth: REALITY over XHTTP) and download', async () => {
    const mark = serverLog('xhttp').length;
    // Disconnected first: the server type and the location then change nothing under way.
    await click(await find('#ring'));
    await find('.ring-disconnected', 20000);
    await serverType('stealth');
    await pickLocation('Amsterdam');
    await click(await find('#ring'));
    await connectedOn('ams1', 'stealth', 'vless-reality');
    const speed = download();
    await serverSaw('xhttp', mark, /xhttp: .* started/);
    await sleep(1500);
    await shot('03-connected-stealth');
    return `${speed} (XHTTP)`;
  });

  await step('disconnect; back to the automatic server type', async () => {
    await click(await find('#ring'));
    await find('.ring-disconnected', 20000);
    await serverType('auto');
  });

  await step('the router drops WireGuard; connecting to Frankfurt moves to stealth by itself', async () => {
    execFileSync('ip', ['netns', 'exec', lab.LAB_NET, 'nft', '-f', '-'], {
      input: 'table inet ovrinlabdrop {\n chain f {\n  type filter hook forward priority 0;\n  udp dport 51820 drop\n }\n}\n',
    });
    say('the router drops UDP to port 51820');
    const t1 = Date.now();
    const mark = serverLog('raw').length;
    await pickLocation('Frankfurt');
    await click(await find('#ring'));
    await connectedOn('fra1', 'stealth', 'vless-reality', 120000);
    const moved = ((Date.now() - t1) / 1000).toFixed(1);
    const notice = await byText('.card.info h2', 'Stealth', 15000);
    const text = await js('return arguments[0].textContent', notice);
    const speed = download();
    await serverSaw('raw', mark, /direct copy to the client/);
    await sleep(1000);
    await shot('04-moved-to-stealth');
    return `on stealth (raw+Vision) after ${moved} s, notice "${text}"; ${speed}`;
  });

  await step('disconnect', async () => {
    await click(await find('#ring'));
    await find('.ring-disconnected', 20000);
    const t = tunnel();
    if (t.status !== 'disconnected') throw new Error(`the service says ${t.status}`);
  });
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  for (const c of [serviceProc, backend].filter(Boolean)) console.log(`--- ${c.name} (last lines)\n${c.log.split('\n').slice(-25).join('\n')}`);
}
summary();
if (stay && !failed) {
  const d = process.env.OVRIN_STORY_DISPLAY;
  console.log(`
OVRIN VPN stays up; Ctrl-C ends it and tears the lab down.
  The window is on the X display ${d}${process.env.OVRIN_STORY_XVFB ? " (this run's Xvfb; any X client reaches it, e.g. xwd -root -display " + d + ')' : ''}.
  A screenshot of it now:    kill -USR1 ${process.pid}   (saved as ${join(out, 'now.png')})
  On a real display instead: run from a desktop session (DISPLAY=:0 scripts/run -stay); the
                             window opens there for mouse and keyboard.
  Traffic of the lab's client: ip netns exec ${lab.LAB_CLIENT} curl --cacert ${lab.LAB_CA} https://${lab.LAB_HOST}/download.bin -o /dev/null
  The router still drops WireGuard: ip netns exec ${lab.LAB_NET} nft delete table inet ovrinlabdrop lets it through again.`);
  process.on('SIGUSR1', () => shot('now').catch((e) => console.log(e.message)));
  await new Promise((r) => {
    process.on('SIGINT', r);
    process.on('SIGTERM', r);
  });
}
if (session) await wd('DELETE', s('')).catch(() => {});
stopAll();
process.exit(failed ? 1 : 0);
