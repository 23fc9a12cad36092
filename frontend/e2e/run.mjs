// The interface end to end: Debian's Chromium (driven by playwright-core)
// against devbridge (the real desktop engine), the development backend over
// TLS and, with --lab, the real service in a namespace lab with a WireGuard
// peer. Walks every screen in three languages, checks each with axe-core,
// keeps screenshots and figures in --out.
//
//   node e2e/run.mjs --devbridge PATH [--service PATH] [--lab] [--out DIR] [--langs en,fa,ru]
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const front = resolve(here, '..');
const root = resolve(front, '..');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const flag = (name) => args.includes('--' + name);
const devbridgeBin = opt('devbridge');
const serviceBin = opt('service');
const useLab = flag('lab');
const out = resolve(opt('out', join(front, 'e2e/out')));
const langs = opt('langs', 'en,fa,ru').split(',');
if (!devbridgeBin || (useLab && !serviceBin)) {
  console.error('usage: run.mjs --devbridge PATH [--lab --service PATH] [--out DIR] [--langs en,fa,ru]');
  process.exit(2);
}

// The texts the page must show, as the Linux edition looks them up: the
// ".linux" variant, else the key; placeholders filled.
const tables = Object.fromEntries(['en', 'fa', 'ru', 'ar', 'tr', 'zh-Hans', 'es', 'pt-BR'].map((l) => [l, JSON.parse(readFileSync(join(front, `src/i18n/messages/${l}.json`), 'utf8'))]));
const T = (lang, key, values = {}) => {
  const t = tables[lang];
  const text = t[key + '.linux'] ?? t[key] ?? tables.en[key + '.linux'] ?? tables.en[key];
  if (text === undefined) throw new Error(`no text ${key}`);
  return text.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
};

const LOCALES = { en: 'en-GB', fa: 'fa-IR', ru: 'ru-RU', ar: 'ar-u-nu-latn-ca-gregory', tr: 'tr-TR', 'zh-Hans': 'zh-Hans-CN', es: 'es-419', 'pt-BR': 'pt-BR' };
const num = (lang, n) => new Intl.NumberFormat(LOCALES[lang], { useGrouping: false }).format(n);
const plural = (lang, key, n) => {
  const t = tables[lang];
  return (t[`${key}.${new Intl.PluralRules(LOCALES[lang]).select(n)}`] ?? t[`${key}.other`]).replace('{count}', num(lang, n));
};

const work = mkdtempSync(join(tmpdir(), 'ovrin-e2e.'));
chmodSync(work, 0o755);
const children = [];
let labDir = null;
const far = []; // hosts behind a delayed link from the lab's router: {ns, dir, addr, rtt}
let failures = 0;
let passes = 0;
const results = [];
const figures = {};

function cleanup() {
  for (const c of children.reverse()) {
    try {
      process.kill(c.pid, 'SIGTERM');
    } catch {}
  }
  for (const f of far) {
    try {
      execFileSync(join(root, 'tests/lab/shape.sh'), ['down', f.dir], { stdio: 'ignore' });
      execFileSync('ip', ['netns', 'del', f.ns], { stdio: 'ignore' });
    } catch {}
  }
  if (labDir) {
    try {
      execFileSync(join(root, 'tests/lab/lab.sh'), ['down', labDir], { stdio: 'ignore' });
    } catch {}
  }
  rmSync(work, { recursive: true, force: true });
}
process.on('SIGINT', () => {
  cleanup();
  process.exit(130);
});

// A child whose first stdout line is its JSON ready line.
function start(cmd, argv, env = {}) {
  return new Promise((res, rej) => {
    const c = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(c);
    let buf = '';
    let err = '';
    const timer = setTimeout(() => rej(new Error(`${cmd} did not start: ${err}`)), 30000);
    c.stderr.on('data', (d) => (err += d));
    c.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0 && timer) {
        clearTimeout(timer);
        try {
          res({ child: c, ready: JSON.parse(buf.slice(0, nl)) });
        } catch (e) {
          rej(new Error(`${cmd}: ${buf.slice(0, nl)}`));
        }
      }
    });
    c.on('exit', (code) => rej(new Error(`${cmd} exited ${code}: ${err}`)));
  });
}

function sh(cmd, argv) {
  return execFileSync(cmd, argv, { encoding: 'utf8' }).trim();
}

let current = null; // the page of the journey, for a picture of a failure
async function check(name, f) {
  const t0 = Date.now();
  const took = () => `(${((Date.now() - t0) / 1000).toFixed(1)} s)`;
  try {
    await f();
    passes++;
    results.push(`ok   ${name} ${took()}`);
  } catch (e) {
    failures++;
    results.push(`FAIL ${name} ${took()}: ${e.message.split('\n')[0]}`);
    if (current) await current.screenshot({ path: join(out, `failed-${name.replace(/[^a-z0-9]+/gi, '-')}.png`) }).catch(() => {});
    console.error(`FAIL ${name}\n${e.stack}`);
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// ---- the world ------------------------------------------------------------------
//
// Without --lab everything runs on this machine's loopback. With --lab the
// desktop side (devbridge and Chromium) runs in the lab's client namespace
// beside the service, and the backend on the lab's router, so the engine's
// calls and the service's probe go out directly or through the tunnel as on
// a real machine.

let lab = null;
if (useLab) {
  labDir = join(work, 'lab');
  execFileSync(join(root, 'tests/lab/lab.sh'), ['up', labDir], { stdio: 'inherit', env: { ...process.env, LAB_OWNER: String(process.pid), LAB_DOWNLOAD_MB: '16' } });
  lab = Object.fromEntries(readFileSync(join(labDir, 'lab.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
  const ns = (n, ...a) => sh('ip', ['netns', 'exec', n, ...a]);
  // The tunnel addresses the backend hands out (10.66.0.0/16) route into the
  // peer, and from there on to the router, which sends the answers back.
  sh('ip', ['-n', lab.LAB_SERVER, 'route', 'add', '10.66.0.0/16', 'dev', lab.LAB_WG]);
  ns(lab.LAB_SERVER, 'sysctl', '-qw', 'net.ipv4.ip_forward=1');
  sh('ip', ['-n', lab.LAB_NET, 'route', 'add', '10.66.0.0/16', 'via', '192.0.2.2']);
  ns(lab.LAB_SERVER, 'wg', 'set', lab.LAB_WG, 'peer', readFileSync(join(labDir, 'client.pub'), 'utf8').trim(), 'remove');
  // Locations far away: hosts behind links of their own from the router, each
  // delayed by shape.sh (the kernel has no netem), each answering TCP on 443,
  // so the probes measure real and different latencies.
  for (const [i, rtt] of [18, 46].entries()) {
    const f = { ns: `ovfar${process.pid}${i}`, dir: join(labDir, `far${i}`), addr: `100.70.${i + 1}.2`, rtt };
    far.push(f);
    sh('ip', ['netns', 'add', f.ns]);
    sh('ip', ['-n', f.ns, 'link', 'set', 'lo', 'up']);
    execFileSync(join(root, 'tests/lab/shape.sh'), ['link', f.dir, lab.LAB_NET, `far${i}`, f.ns, 'f0'], { stdio: 'inherit', env: { ...process.env, SHAPE_ID: `${process.pid}f${i}` } });
    sh('ip', ['-n', lab.LAB_NET, 'addr', 'add', `100.70.${i + 1}.1/24`, 'dev', `far${i}`]);
    sh('ip', ['-n', f.ns, 'addr', 'add', `${f.addr}/24`, 'dev', 'f0']);
    sh('ip', ['-n', f.ns, 'route', 'add', 'default', 'via', `100.70.${i + 1}.1`]);
    execFileSync(join(root, 'tests/lab/shape.sh'), ['set', f.dir, `rtt=${rtt}`], { stdio: 'inherit' });
    const l = spawn('ip', ['netns', 'exec', f.ns, 'node', '-e', "require('net').createServer((s) => s.destroy()).listen(443)"], { stdio: 'ignore' });
    children.push(l);
  }
}
const inNs = (n, cmd, argv) => (n ? ['ip', ['netns', 'exec', n, cmd, ...argv]] : [cmd, argv]);

const backendDir = join(work, 'backend');
mkdirSync(backendDir);
// The backend on port 443, so the engine's last good host is a plain address
// as the service requires of it: the router's address in the lab, else a
// loopback address of this run.
const baddr = useLab ? '198.51.100.1' : `127.77.${(process.pid >> 8) & 255}.${(process.pid & 255) || 1}`;
const backend = await start(...inNs(lab?.LAB_NET, 'node', [join(root, 'tools/devbackend/server.js'), '--listen', baddr, '--port', '443', '--name', baddr, '--data', backendDir, '--control', '--quiet']));
const bport = backend.ready.port;
const ca = join(backendDir, 'ca.pem');

async function control(method, path, body) {
  const [cmd, argv] = inNs(lab?.LAB_NET, 'curl', ['-s', '--cacert', ca, '-X', method, '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body ?? {}), `https://${baddr}${path}`]);
  const r = execFileSync(cmd, argv, { encoding: 'utf8' });
  return r ? JSON.parse(r) : null;
}

// Probes of every location reach the backend's own port, so latency is real.
const cfg0 = await control('GET', '/_dev/config');
// In the lab, Amsterdam, Istanbul and Berlin are the far hosts.
const probeOf = (id) => {
  const f = { ams1: far[0], ist1: far[0], ber1: far[1] }[id];
  return f ? { host: f.addr, port: 443 } : { host: baddr, port: bport };
};
const locations = cfg0.locations.map((c) => ({ ...c, cities: c.cities.map((city) => ({ ...city, probe: probeOf(city.id) })) }));
locations.push({ countryCode: 'DE', cities: [{ id: 'ber1', kind: 'normal', city: { en: 'Berlin', fa: 'برلین', ru: 'Берлин' }, load: 0.62, available: true, recommended: true, p2p: false, probe: probeOf('ber1') }] });
// Vuzezo's defaults changed since every user here last looked: the home card tells it once.
await control('POST', '/_dev/config', { locations, country: 'IR', shieldDefaults: { version: 3, changed: ['adult', 'gambling'] } });
if (useLab) {
  await control('POST', '/_dev/config', {
    wireguard: { endpoint: lab.LAB_ENDPOINT, publicKey: readFileSync(join(labDir, 'server.pub'), 'utf8').trim(), dns: [lab.LAB_DNS], mtu: 1420, allowedIPs: ['0.0.0.0/0', '::/0'], keepalive: 25 },
  });
}

const pipePath = join(work, 'run', 'pipe');
mkdirSync(dirname(pipePath), { recursive: true, mode: 0o755 });
let service = null;

// The service checks the tunnel through it by a TLS connection to the first
// API host (the backend), so it trusts the backend's CA.
function startService() {
  const c = spawn('ip', ['netns', 'exec', lab.LAB_CLIENT, serviceBin, 'run'], { env: { ...process.env, OVRIN_PIPE_PATH: pipePath, SSL_CERT_FILE: ca }, stdio: 'ignore' });
  children.push(c);
  service = c;
}

// The service accepts owners whose program is named like the desktop program.
const desktop = join(work, 'OVRIN VPN');
copyFileSync(devbridgeBin, desktop);
chmodSync(desktop, 0o755);

async function bridge(lang) {
  const state = join(work, 'state-' + lang);
  const langArg = { en: 'en-GB', fa: 'fa-IR', ru: 'ru-RU', ar: 'ar-EG', tr: 'tr-TR', es: 'es-MX', 'pt-BR': 'pt-BR', 'zh-Hans': 'zh-CN' }[lang] ?? lang;
  const b = await start(
    ...inNs(lab?.LAB_CLIENT, desktop, ['--dist', join(front, 'dist'), '--state', state, '--backend', baddr, '--ca', ca, '--key-id', backend.ready.keyId, '--signing-key', backend.ready.signingKey, '--languages', langArg]),
    { OVRIN_PIPE_PATH: pipePath, HOME: state },
  );
  const url = `http://127.0.0.1:${b.ready.port}`;
  const [cmd, argv] = inNs(lab?.LAB_CLIENT, 'curl', ['-s', url + '/_bridge/host']);
  const curl = (...a) => {
    const [c, v] = inNs(lab?.LAB_CLIENT, 'curl', ['-s', ...a]);
    return execFileSync(c, v, { encoding: 'utf8' });
  };
  const token = JSON.parse(curl(url + '/_bridge/token'));
  // Plays the shell: an event to the page, as the window's hooks would send it.
  const emit = (name, value) => curl('-X', 'POST', '-H', `X-Ovrin-Token: ${token}`, '--data-binary', JSON.stringify({ name, value }), url + '/_bridge/emit');
  return { ...b, url, curl, host: () => JSON.parse(curl(url + '/_bridge/host')), emit };
}

// ---- the browser ------------------------------------------------------------------

let chromiumPath = '/usr/bin/chromium';
if (useLab) {
  chromiumPath = join(work, 'chromium-in-lab');
  writeFileSync(chromiumPath, `#!/bin/sh\nexec ip netns exec ${lab.LAB_CLIENT} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
}
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-sandbox'],
});
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
mkdirSync(out, { recursive: true });
const shots = [];

async function shot(page, lang, name) {
  await page.waitForTimeout(150);
  const file = `${lang}-${name}.png`;
  await page.screenshot({ path: join(out, file) });
  shots.push({ lang, name, file });
  const r = await page.evaluate(async (src) => {
    if (!window.axe) (0, eval)(src);
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, target: v.nodes[0]?.target?.join(' '), html: v.nodes[0]?.html?.slice(0, 400) }));
  }, axeSource);
  const serious = r.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  figures.axe ??= {};
  figures.axe[`${lang}-${name}`] = r.length ? r.map((v) => `${v.impact}:${v.id}`).join(' ') : 'none';
  if (serious.length) throw new Error(`axe on ${lang}-${name}: ${JSON.stringify(serious)}`);
}

async function journey(lang) {
  const b = await bridge(lang);
  const ctx = await browser.newContext({ viewport: { width: 1040, height: 720 }, permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await ctx.newPage();
  current = page;
  page.on('console', (m) => m.type() === 'error' && console.error('page:', m.text()));
  await page.goto(b.url + '/');
  await page.waitForSelector('.welcome h1');
  // First contentful paint: the median of five loads of the interface, and of
  // five loads of a one-line text answer from the same server (the floor).
  const fcp = () =>
    page.evaluate(() => {
      const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return p ? Math.round(p.startTime) : null;
    });
  const median = (xs) => {
    const v = xs.filter((x) => x !== null).sort((x, y) => x - y);
    return v[Math.floor(v.length / 2)] ?? null;
  };
  const ours = [];
  const floor = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(b.url + '/');
    await page.waitForSelector('.welcome h1');
    ours.push(await fcp());
    await page.goto(b.url + '/no-such-file');
    await page.waitForLoadState('load');
    await page.waitForTimeout(50);
    floor.push(await fcp());
  }
  await page.goto(b.url + '/');
  await page.waitForSelector('.welcome h1');
  figures.firstPaint ??= {};
  figures.firstPaint[lang] = { interface: median(ours), textPage: median(floor), loads: ours };
  const email = `e2e-${lang}-${process.pid}@example.org`;
  const host = async () => b.host();
  // The tray menu as the page last sent it, once it satisfies ok (or after 3 s).
  const trayWhen = async (ok) => {
    let tray = null;
    for (let i = 0; i < 30 && !((tray = (await host()).tray) && ok(tray)); i++) await page.waitForTimeout(100);
    return tray;
  };

  await check(`${lang}: the bridge serves only its own page to its own origin`, async () => {
    const status = (...a) => b.curl('-o', '/dev/null', '-w', '%{http_code}', ...a);
    expect(status(b.url + '/') === '200', 'the page');
    const csp = b.curl('-D', '-', '-o', '/dev/null', b.url + '/ovrin.js');
    expect(/content-security-policy: default-src 'none'; script-src 'self'/i.test(csp), 'the security header');
    expect(status('--path-as-is', b.url + '/../../etc/passwd') === '404', 'a path out of dist');
    expect(status('--path-as-is', b.url + '/assets/../../package.json') === '404', 'a path out of dist through assets');
    expect(status('-H', 'Host: evil.example', b.url + '/') === '403', 'a foreign Host');
    expect(status('-X', 'POST', '--data-binary', '{"name":"info","args":"[]"}', b.url + '/call') === '403', 'a call without the token');
  });

  await control('POST', '/_dev/config', { update: { build: 20000, version: '2.0.0', notes: '- Faster connects\n- Persian digits in codes' } });
  await control('POST', '/_dev/fault', { method: 'GET', path: '/v1/app-update', delayMs: 2500 });
  await check(`${lang}: direction and onboarding`, async () => {
    const dir = await page.evaluate(() => document.documentElement.dir);
    expect(dir === (lang === 'fa' || lang === 'ar' ? 'rtl' : 'ltr'), `dir is ${dir}`);
    await shot(page, lang, '01-onboarding-1');
    // The title takes the focus for screen readers without a ring; a Tab
    // stop reached by the keyboard keeps its ring.
    const outline = () => page.evaluate(() => ({ tag: document.activeElement.tagName, style: getComputedStyle(document.activeElement).outlineStyle }));
    const titled = await outline();
    expect(titled.tag === 'H1' && titled.style === 'none', `the focused title draws ${JSON.stringify(titled)}`);
    await page.keyboard.press('Tab');
    const tabbed = await outline();
    expect(tabbed.tag === 'BUTTON' && tabbed.style !== 'none', `the first Tab stop draws ${JSON.stringify(tabbed)}`);
    await page.locator('.actions .btn.primary').click();
    await shot(page, lang, '02-onboarding-2');
    await page.locator('.actions .btn.primary').click();
    await shot(page, lang, '03-onboarding-3');
    await page.locator('.actions .btn.primary').click();
    await page.waitForSelector('#privacy-title');
    await shot(page, lang, '04-privacy');
    await page.locator('.actions .btn.ghost').click();
    await page.waitForSelector('.warn[role=alert]');
    await page.locator('.actions .btn.primary').click();
    await page.waitForSelector('#signin-title');
    await shot(page, lang, '05-sign-in');
  });

  await check(`${lang}: the update sheet shows its notes and leaves a typed-in field alone`, async () => {
    // The engine checks once the disclosure is accepted; the answer comes late, while the user types.
    await page.locator('#email').pressSequentially(email.slice(0, 8), { delay: 40 });
    const sheet = page.locator('[role=dialog]');
    await sheet.waitFor({ timeout: 15000 });
    const focused = await page.evaluate(() => document.activeElement?.id);
    expect(focused === 'email', `the sheet took the focus to ${focused}`);
    const lines = await sheet.locator('li').allTextContents();
    expect(JSON.stringify(lines) === JSON.stringify(['Faster connects', 'Persian digits in codes']), `notes ${JSON.stringify(lines)}`);
    expect((await sheet.locator('#update-packages').textContent()) === T(lang, 'update.packages'), 'the package manager is not named');
    expect((await sheet.locator('.btn.primary').count()) === 0, 'an Update button on Linux');
    await shot(page, lang, '05a-update-linux');
    await sheet.locator('.card-actions .btn').first().click();
    await sheet.waitFor({ state: 'detached', timeout: 3000 });
    await control('POST', '/_dev/config', { update: null });
    await control('POST', '/_dev/faults/clear');
  });

  await check(`${lang}: a malformed address is refused under its field`, async () => {
    await page.locator('#email').fill('name@example');
    await page.keyboard.press('Tab');
    const reason = await page.locator('#email-reason').textContent({ timeout: 3000 });
    expect(reason === T(lang, 'auth.email.invalid'), `reason "${reason}"`);
    expect((await page.locator('#email').getAttribute('aria-describedby')) === 'email-reason', 'the field is not described by its reason');
    await shot(page, lang, '05b-sign-in-bad-address');
    await page.locator('#email').fill(email);
    await page.locator('#email').blur();
    expect((await page.locator('#email-reason').count()) === 0, 'the reason stayed for a good address');
  });

  await check(`${lang}: a rate limit counts down and ends`, async () => {
    await control('POST', '/_dev/fault', { method: 'POST', path: '/v1/auth/otp/request', status: 429, code: 'RATE_LIMITED', retryAfter: 3 });
    await page.locator('.signin button[type=submit]').click();
    const msg = page.locator('.form-msg .error-text');
    const first = await msg.textContent({ timeout: 5000 });
    const waits = [3, 2].map((n) => T(lang, 'error.RATE_LIMITED.title', { time: plural(lang, 'unit.seconds', n) }));
    expect(waits.includes(first), `first "${first}", want one of ${JSON.stringify(waits)}`);
    await page.waitForFunction((t) => document.querySelector('.form-msg .error-text')?.textContent !== t, first, { timeout: 3000 });
    await msg.waitFor({ state: 'detached', timeout: 5000 });
    expect(!(await page.locator('.signin button[type=submit]').isDisabled()), 'sending stays off after the wait');
  });

  await check(`${lang}: a wrong code is refused in words`, async () => {
    await page.locator('#email').fill(email);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.digit');
    await shot(page, lang, '06-code');
    const right = (await control('GET', `/_dev/code?email=${encodeURIComponent(email)}`)).code;
    const wrong = right === '000000' ? '111111' : '000000';
    await page.locator('.digit').first().fill(wrong);
    const said = await page.locator('.form-msg .error-text').textContent({ timeout: 10000 });
    expect(said === T(lang, 'error.OTP_INVALID.title'), `a wrong code says "${said}"`);
    await shot(page, lang, '07-code-wrong');
    // The right one, pasted with Persian digits.
    const persian = right.replace(/\d/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]);
    await page.evaluate((t) => navigator.clipboard.writeText('code: ' + t), persian);
    await page.locator('#paste').click();
  });

  await check(`${lang}: changed filter defaults are told once`, async () => {
    await page.waitForSelector('#ring', { timeout: 15000 });
    const card = page.locator('.card.info', { has: page.locator('button', { hasText: /\S/ }) }).first();
    await card.waitFor({ timeout: 10000 });
    const body = await card.locator('p').textContent();
    expect(body && body.length > 10, `the card says what changed: ${body}`);
    await shot(page, lang, '08a-shield-defaults');
    await card.locator('.card-actions .btn').last().click();
    await card.waitFor({ state: 'detached', timeout: 5000 });
    // Acknowledged at the backend: a fresh load of the page does not bring it back.
    await page.reload();
    await page.waitForSelector('#ring', { timeout: 15000 });
    await page.waitForTimeout(1500);
    expect((await page.locator('.card.info .card-actions').count()) === 0, 'the card came back after acknowledging');
  });

  await check(`${lang}: signed in, home shows locations with latency`, async () => {
    await page.waitForSelector('#ring', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('.picker .latency').length >= 2 && [...document.querySelectorAll('.loc .latency')].some((e) => /[0-9\u06f0-\u06f9\u0660-\u0669]/.test(e.textContent)), null, { timeout: 20000 });
    if (useLab) {
      // Real and different latencies: the far hosts' and the backend's, never a row of zeros.
      for (const head of await page.locator('.picker .group-head[aria-expanded=false]').all()) await head.click();
      await page.waitForFunction(() => new Set([...document.querySelectorAll('.picker .latency')].map((e) => e.textContent)).size >= 3, null, { timeout: 20000 }).catch(() => {});
      const shown = await page.locator('.picker .latency').allTextContents();
      const zero = T(lang, 'unit.ms', { value: num(lang, 0) });
      expect(!shown.includes(zero) && new Set(shown).size >= 3, `latencies ${JSON.stringify(shown)}`);
      expect(shown.includes(T(lang, 'unit.msBelow', { value: num(lang, 1) })), `no "<1 ms" for the nearby server in ${JSON.stringify(shown)}`);
    }
    // The ring is the second Tab stop (after the settings button), its shortcut in its tooltip.
    // From the top of the page, as after the window opens.
    await page.evaluate(() => {
      document.body.tabIndex = -1;
      document.body.focus();
      document.body.removeAttribute('tabindex');
    });
    let stop = 0;
    for (; stop < 4 && (await page.evaluate(() => document.activeElement?.id)) !== 'ring'; stop++) await page.keyboard.press('Tab');
    expect(stop <= 2, `the ring is Tab stop ${stop}`);
    const title = await page.locator('#ring').getAttribute('title');
    expect(title && title.includes('Ctrl+K'), `ring tooltip "${title}"`);
    const tray = await trayWhen((t) => !!t.connect);
    expect(tray && tray.connect, 'tray offers connect');
    await shot(page, lang, '08-home');
    // Closing the window to the tray: the hint is told once.
    b.emit('tray');
    b.emit('tray');
    let notes = [];
    for (let i = 0; i < 30 && notes.length === 0; i++, await page.waitForTimeout(100)) notes = (await host()).notifications;
    await page.waitForTimeout(300);
    notes = (await host()).notifications;
    expect(notes.length === 1 && notes[0].title.includes('OVRIN VPN'), `one tray hint, got ${JSON.stringify(notes)}`);
    await page.setViewportSize({ width: 800, height: 720 });
    await page.locator('#pill').click();
    await page.waitForSelector('.overlay');
    await shot(page, lang, '09-locations-overlay');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay', { state: 'detached' });
    await page.setViewportSize({ width: 1040, height: 720 });
  });

  await check(`${lang}: the service missing is said with a next step`, async () => {
    await page.waitForSelector('#service-card', { timeout: 10000 });
    await shot(page, lang, '10-service-missing');
    if (!useLab) return;
    startService();
    for (let i = 0; i < 100 && !existsSync(pipePath); i++) await page.waitForTimeout(100);
    // "Try again" rechecks at once; the engine's own poll may have been first.
    await page.locator('#service-card .btn').click({ timeout: 2000 }).catch(() => {});
    await page.waitForSelector('#service-card', { state: 'detached', timeout: 10000 });
  });

  if (useLab) {
    await check(`${lang}: backend down says so in words`, async () => {
      await control('POST', '/_dev/fault', { method: 'POST', path: '/v1/connect', drop: true, times: 20 });
      try {
        const before = await page.locator('#ring').getAttribute('class');
        await page.locator('#ring').click();
        // What the tap did, for the failure's message.
        const toast = await page.waitForSelector('.toast', { timeout: 3000 }).then((t) => t.textContent(), () => null);
        const ring = await page.locator('#ring').getAttribute('class');
        await page.waitForSelector('.card.warn', { timeout: 60000 }).catch((e) => {
          throw new Error(`no warning card (ring "${before}" before the tap, "${ring}" after, toast ${JSON.stringify(toast)}): ${e.message}`);
        });
        // A dropped connection is the backend out of reach, not the location's fault.
        const text = await page.locator('.card.warn h2').textContent();
        expect(text === T(lang, 'error.local.API_UNREACHABLE.title'), `the card says "${text}"`);
      } finally {
        await control('POST', '/_dev/faults/clear');
      }
      await shot(page, lang, '11-backend-down');
    });
  }

  if (useLab) {
    await check(`${lang}: connect through the lab peer, see traffic, kill switch on and off, disconnect`, async () => {
      // This device's key becomes the peer's only client.
      const devs = (await control('GET', '/_dev/devices')).devices.filter((d) => !d.revoked);
      const key = devs.at(-1).wg_key;
      sh('ip', ['netns', 'exec', lab.LAB_SERVER, 'wg', 'set', lab.LAB_WG, 'peer', key, 'allowed-ips', '10.66.0.0/16']);
      await page.evaluate(() => {
        const es = new EventSource('/events');
        es.addEventListener('ovrin:tunnel', (e) => console.error('tunnel ' + e.data));
      });
      await page.locator('#ring').click();
      await page.waitForSelector('.ring-connecting', { timeout: 5000 });
      await shot(page, lang, '12-connecting');
      await page.waitForSelector('.ring-connected', { timeout: 30000 }).catch((e) => {
        for (const [ns, cmd] of [[lab.LAB_SERVER, ['wg', 'show']], [lab.LAB_CLIENT, ['ip', 'addr']], [lab.LAB_CLIENT, ['ip', 'route']]]) {
          try {
            console.error(sh('ip', ['netns', 'exec', ns, ...cmd]));
          } catch {}
        }
        throw e;
      });
      const tray = await trayWhen((t) => !!t.disconnect && !t.connect);
      expect(tray && tray.disconnect && !tray.connect, 'tray offers disconnect only');
      // Traffic through the tunnel from the client namespace.
      const dl = spawn('ip', ['netns', 'exec', lab.LAB_CLIENT, 'curl', '-s', '-o', '/dev/null', '--cacert', lab.LAB_CA, '--resolve', `${lab.LAB_HOST}:443:${lab.LAB_DNS}`, '--limit-rate', '2M', `https://${lab.LAB_HOST}/download.bin`]);
      children.push(dl);
      await page.waitForFunction(() => /[1-9\u06f1-\u06f9\u0661-\u0669]/.test(document.querySelector('#stats .stat-value')?.textContent ?? ''), null, { timeout: 20000 });
      await page.waitForTimeout(1500);
      await shot(page, lang, '13-connected');
      await page.locator('#stats').click();
      await page.waitForSelector('.details');
      await shot(page, lang, '14-details');
      await page.keyboard.press('Escape');
      try {
        process.kill(dl.pid);
      } catch {}
      // The kill switch turned on while connected: the service rebuilds the
      // tunnel under its filters; then nothing reaches the router's side
      // outside the tunnel, and traffic still flows inside it. Off again, the
      // way outside opens.
      const outside = () => {
        try {
          execFileSync('ip', ['netns', 'exec', lab.LAB_CLIENT, 'timeout', '3', 'bash', '-c', 'exec 3<>/dev/tcp/192.0.2.2/443'], { stdio: 'ignore' });
          return true;
        } catch {
          return false;
        }
      };
      const until = async (ok, what, ms = 20000) => {
        const end = Date.now() + ms;
        while (!(await ok())) {
          if (Date.now() > end) throw new Error(what);
          await page.waitForTimeout(250);
        }
      };
      const inside = () => {
        try {
          return sh('ip', ['netns', 'exec', lab.LAB_CLIENT, 'curl', '-s', '--max-time', '10', '-o', '/dev/null', '-w', '%{size_download}', '--cacert', lab.LAB_CA, '--resolve', `${lab.LAB_HOST}:443:${lab.LAB_DNS}`, `https://${lab.LAB_HOST}/download.bin`]) === String(16 << 20);
        } catch {
          return false;
        }
      };
      expect(outside(), 'the way outside the tunnel is open without the kill switch');
      await page.keyboard.press('Control+,');
      await page.locator('#nav-connection').click();
      await page.locator('#kill-switch').check();
      await until(() => !outside(), 'the kill switch did not block the way outside');
      await page.locator('#settings-close').click();
      await page.waitForSelector('.ring-connected', { timeout: 30000 });
      await until(inside, 'no traffic through the tunnel under the kill switch', 30000);
      await shot(page, lang, '14b-connected-kill-switch');
      await page.keyboard.press('Control+,');
      await page.locator('#nav-connection').click();
      await page.locator('#kill-switch').uncheck();
      await until(outside, 'the way outside stayed blocked after the kill switch went off');
      await page.locator('#settings-close').click();
      await page.waitForSelector('.ring-connected', { timeout: 30000 });
      await page.keyboard.press('Control+k');
      await page.waitForSelector('.ring-disconnected', { timeout: 15000 });
    });
  }

  await check(`${lang}: settings panes`, async () => {
    await page.keyboard.press('Control+,');
    await page.waitForSelector('#pane-title');
    // The Linux edition names no other system.
    const app = await page.locator('.settings').textContent();
    expect(app.includes(T(lang, 'settings.launchAtLogin')) && app.includes(T(lang, 'settings.connectAtLogin')), 'the start-at-sign-in switches are not the Linux ones');
    expect(!/Windows|ویندوز/.test(app), 'the app settings name Windows');
    await shot(page, lang, '15-settings-app');
    for (const [i, pane] of ['connection', 'devices', 'shield', 'account', 'about'].entries()) {
      await page.locator(`#nav-${pane}`).click();
      await page.waitForTimeout(pane === 'devices' ? 600 : 200);
      if (pane === 'devices') {
        const devices = await page.locator('.devices').textContent({ timeout: 5000 });
        expect(devices.includes(T(lang, 'devices.kind.linux')) && !/Windows|ویندوز/.test(devices), `devices "${devices}"`);
      }
      await shot(page, lang, `${16 + i}-settings-${pane}`);
    }
    await page.locator('#nav-connection').click();
    await page.locator('.nav-row').first().click();
    await page.waitForTimeout(300);
    await shot(page, lang, '21-settings-server-type');
    await page.keyboard.press('Escape');
    await page.locator('#nav-app').click();
    await page.locator('input[name=style][value=signal]').check();
    await page.waitForSelector('#theme-locked');
    await shot(page, lang, '22-settings-signal');
    await page.locator('input[name=style][value=pulse]').check();
    // A small window: the navigation shows icons only.
    await page.setViewportSize({ width: 640, height: 640 });
    await page.waitForSelector('.settings-nav.icons');
    await shot(page, lang, '22b-settings-small-window');
    await page.setViewportSize({ width: 1040, height: 720 });
  });

  await check(`${lang}: a password is set with a mailed code, its rule said under the field`, async () => {
    await page.locator('#nav-account').click();
    await page.locator('button', { hasText: T(lang, 'settings.password.set') }).click();
    await page.locator('#set_password-send').click();
    await page.waitForSelector('#set_password-code');
    const code = (await control('GET', `/_dev/code?email=${encodeURIComponent(email)}&purpose=set_password`)).code;
    await page.locator('#set_password-code').fill(code);
    await page.locator('#new-password').fill('12345');
    await page.locator('#set_password-code').press('Enter');
    await page.waitForSelector('#password-rule.error-text', { timeout: 3000 });
    await shot(page, lang, '19b-settings-password-rule');
    await page.locator('#new-password').fill('a long enough passphrase');
    await page.locator('#new-password').press('Enter');
    const toast = await page.locator('.toast').textContent({ timeout: 10000 });
    expect(toast === T(lang, 'settings.password.done'), `after saving: "${toast}"`);
    expect((await page.locator('.btn', { hasText: T(lang, 'settings.password.change') }).count()) === 1, 'no "Change password" after setting one');
  });

  let otherCode = null;
  await check(`${lang}: a code for another device is shown`, async () => {
    await page.locator('#nav-account').click();
    await page.locator('#sign-in-other').click();
    await page.waitForSelector('.big-code');
    otherCode = (await page.locator('.big-code').textContent()).trim();
    expect(/^[0-9]{6}$/.test(otherCode), `six digits, got ${otherCode}`);
    await shot(page, lang, '22c-settings-other-device');
  });

  await check(`${lang}: sign out`, async () => {
    await page.locator('#nav-account').click();
    await page.locator('#sign-out').click();
    await page.waitForSelector('[role=dialog]');
    await shot(page, lang, '23-sign-out');
    await page.locator('#confirm-sign-out').click();
    await page.waitForSelector('#signin-title', { timeout: 10000 });
    const tray = await trayWhen((t) => t.connect === null);
    expect(tray && tray.connect === null, 'no connect in the tray after sign-out');
  });

  await check(`${lang}: the code from the other device signs in`, async () => {
    expect(otherCode, 'no code was shown');
    await page.locator('input[type=email]').fill(email);
    await page.locator('#other-device').click();
    await page.waitForSelector('.digit');
    await page.locator('.digit').first().fill(otherCode);
    await page.waitForSelector('#ring', { timeout: 15000 });
  });

  await ctx.close();
  try {
    process.kill(b.child.pid, 'SIGTERM');
  } catch {}
  if (service) {
    // Wait until it has gone: it tidies up before it exits, and the next
    // journey's service would be refused as a second instance meanwhile.
    const s = service;
    service = null;
    const gone = s.exitCode !== null || s.signalCode !== null ? Promise.resolve() : new Promise((r) => s.once('exit', r));
    try {
      process.kill(s.pid, 'SIGTERM');
    } catch {}
    await Promise.race([gone, new Promise((r) => setTimeout(r, 15000))]);
    rmSync(pipePath, { force: true });
  }
}

// What the desktop program embeds: the script and style sheet (raw and
// gzip), fonts, flags and the whole tree.
{
  const { readdirSync, statSync } = await import('node:fs');
  const { gzipSync } = await import('node:zlib');
  const files = readdirSync(join(front, 'dist/assets')).map((n) => ({ n, size: statSync(join(front, 'dist/assets', n)).size }));
  const sum = (f) => files.filter(f).reduce((a, x) => a + x.size, 0);
  const gz = (f) => files.filter(f).reduce((a, x) => a + gzipSync(readFileSync(join(front, 'dist/assets', x.n))).length, 0);
  figures.bundle = {
    script: sum((x) => x.n.endsWith('.js')),
    scriptGzip: gz((x) => x.n.endsWith('.js')),
    style: sum((x) => x.n.endsWith('.css')),
    styleGzip: gz((x) => x.n.endsWith('.css')),
    fonts: sum((x) => /\.woff2?$/.test(x.n)),
    fontsWoff2: sum((x) => x.n.endsWith('.woff2')),
    flags: sum((x) => x.n.endsWith('.svg') && !x.n.startsWith('icon-')),
    flagCount: files.filter((x) => x.n.endsWith('.svg') && !x.n.startsWith('icon-')).length,
    total: sum(() => true) + statSync(join(front, 'dist/index.html')).size,
  };
}

try {
  for (const lang of langs) await journey(lang);
} catch (e) {
  failures++;
  console.error(e);
} finally {
  await browser.close().catch(() => {});
  writeFileSync(join(out, 'figures.json'), JSON.stringify(figures, null, 2));
  writeFileSync(join(out, 'index.md'), '# Screens\n\n' + shots.map((s) => `- ${s.lang} ${s.name}: ![${s.lang} ${s.name}](${s.file})`).join('\n') + '\n');
  cleanup();
}
console.log(results.join('\n'));
console.log(`e2e: ${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
