// The lab module against a recorded stand-in for `ip netns exec ... wg`: the
// peers and the users file follow the active devices, and connect results
// name the lab's servers.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createLab } = require('./lab');

const made = [];
test.after(() => made.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

function fixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ovrin-lab-js.'));
  made.push(dir);
  fs.writeFileSync(path.join(dir, 'server.pub'), 'c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n');
  const env = {
    LAB_DIR: dir, LAB_NET: 'ovl1i', LAB_SERVER: 'ovl1s', LAB_WG: 'ovw1', LAB_ENDPOINT: '192.0.2.2:51820',
    LAB_DNS: '10.204.0.1', LAB_REALITY_RAW: '192.0.2.2:8443', LAB_REALITY_XHTTP: '192.0.2.2:8444',
    LAB_REALITY_PATH: '/tunnel/', LAB_REALITY_NAME: 'api.ovrin.lab', LAB_REALITY_PUB: 'A'.repeat(43),
    LAB_REALITY_SHORTID: '0a1b', LAB_REALITY_USERS: path.join(dir, 'reality-users'),
    LAB_REALITY_UUID: '6a1c7e0e-3a5b-4c2d-9e8f-0a1b2c3d4e60',
  };
  fs.writeFileSync(path.join(dir, 'lab.env'), Object.entries(env).map(([k, v]) => `${k}=${v}`).join('\n') + '\n');
  // The peers as `wg show allowed-ips` would list them; every command is kept.
  const peers = new Map([['lab-static', '10.204.0.2/32'], ['stale', '10.66.9.9/32']]);
  const ran = [];
  const run = (argv) => {
    ran.push(argv.join(' '));
    const wg = argv.indexOf('wg');
    if (wg < 0) return '';
    const [, sub, , ...rest] = argv.slice(wg);
    if (sub === 'show') return [...peers].map(([k, a]) => `${k}\t${a}`).join('\n') + '\n';
    if (rest[2] === 'remove') peers.delete(rest[1]);
    else peers.set(rest[1], rest[3]);
    return '';
  };
  const lab = createLab(path.join(dir, 'lab.env'), { run, vlessId: (id) => `uuid-of-${id}` });
  return { dir, env, lab, peers, ran, users: () => fs.readFileSync(env.LAB_REALITY_USERS, 'utf8') };
}

test('the peers and users follow the active devices', () => {
  const f = fixture();
  const a = { id: 'd_a', wg_key: 'keyA', address: '10.66.0.2/32' };
  const b = { id: 'd_b', wg_key: 'keyB', address: '10.66.0.3/32' };
  f.lab.sync([a, b]);
  // A peer left from before in the pool goes; the lab's own peer outside it stays.
  assert.deepStrictEqual(Object.fromEntries(f.peers), { 'lab-static': '10.204.0.2/32', keyA: '10.66.0.2/32', keyB: '10.66.0.3/32' });
  assert.strictEqual(f.users(), `${f.env.LAB_REALITY_UUID}\nuuid-of-d_a\nuuid-of-d_b\n`);
  assert.strictEqual(fs.statSync(f.env.LAB_REALITY_USERS).mode & 0o777, 0o600);
  assert.ok(f.ran.every((c) => c.startsWith('ip netns exec ovl1s ')), f.ran.join('\n'));

  // Unchanged peers are not set again; a revoked device goes.
  f.ran.length = 0;
  f.lab.sync([b]);
  assert.deepStrictEqual(f.ran.filter((c) => !c.includes(' show ')), ['ip netns exec ovl1s wg set ovw1 peer keyA remove']);
  assert.strictEqual(f.users(), `${f.env.LAB_REALITY_UUID}\nuuid-of-d_b\n`);
  assert.deepStrictEqual(fs.readdirSync(f.dir).filter((n) => n.endsWith('.tmp')), []);
});

test('connect results name the lab servers and the device', () => {
  const { lab } = fixture();
  const device = { id: 'd_a', address: '10.66.0.2/32' };
  const find = (id, kind) => {
    for (const c of lab.locations) for (const l of c.cities) if (l.id === id && l.kind === kind) return { ...l, countryCode: c.countryCode };
    return null;
  };
  const normal = lab.connectResult(find('fra1', 'normal'), device);
  assert.deepStrictEqual(normal.protocolOrder, [{ protocol: 'wireguard' }]);
  assert.strictEqual(normal.wireguard.address, '10.66.0.2/32');
  assert.strictEqual(normal.wireguard.endpoint, '192.0.2.2:51820');
  assert.strictEqual(normal.wireguard.peerPublicKey, 'c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=');
  const ams = lab.connectResult(find('ams1', 'stealth'), device);
  assert.strictEqual(ams.wireguard, undefined);
  assert.deepStrictEqual(ams.protocolOrder, [{ protocol: 'vless-reality', transport: 'xhttp' }]);
  const raw = ams.tovo.outbound;
  const xhttp = ams.tovoXhttp.outbound;
  assert.deepStrictEqual([raw.settings.vnext[0].port, xhttp.settings.vnext[0].port], [8443, 8444]);
  assert.deepStrictEqual([raw.settings.vnext[0].users[0], xhttp.settings.vnext[0].users[0]],
    [{ id: 'uuid-of-d_a', flow: 'xtls-rprx-vision' }, { id: 'uuid-of-d_a', flow: '' }]);
  assert.deepStrictEqual(xhttp.streamSettings.xhttpSettings, { path: '/tunnel', mode: 'auto' });
  assert.strictEqual(raw.streamSettings.xhttpSettings, undefined);
  assert.deepStrictEqual(ams.tovo.dns, ['10.204.0.1']);
  // Every location's probe is a port where a lab server listens.
  assert.deepStrictEqual(lab.locations.flatMap((c) => c.cities.map((l) => `${l.probe.host}:${l.probe.port}`)),
    ['192.0.2.2:443', '192.0.2.2:8443', '192.0.2.2:8444']);
});

test('a lab without its REALITY servers is refused', () => {
  const { dir } = fixture();
  const file = path.join(dir, 'lab.env');
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace(/^LAB_REALITY_RAW=.*$/m, ''));
  assert.throws(() => createLab(file, { run: () => '', vlessId: String }), /no LAB_REALITY_RAW/);
});
