// The development backend's lab locations: with --lab <lab.env> its locations
// are the lab's real servers (tests/lab/lab.sh up, then lab.sh reality), and
// every device that registers is provisioned on them: its WireGuard key
// becomes a peer of the lab's WireGuard server with its tunnel address, and
// its VLESS user id a line of the REALITY servers' users file. Revoked or
// deleted devices are taken off again.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// The addresses the backend hands out; the lab's server routes them into its
// WireGuard interface, the router back to the server.
const POOL = '10.66.0.0/16';
const inPool = (prefix) => prefix.startsWith('10.66.');

// KEY=VALUE lines as lab.sh writes them.
function readEnv(file) {
  const env = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (m) env[m[1]] = m[2];
  }
  return env;
}

function hostPort(text) {
  const i = text.lastIndexOf(':');
  return { address: text.slice(0, i), port: Number(text.slice(i + 1)) };
}

// run(argv) runs a command without a shell (tests pass their own).
function createLab(envFile, { run = (argv) => execFileSync(argv[0], argv.slice(1), { encoding: 'utf8' }), vlessId }) {
  const env = readEnv(envFile);
  for (const k of ['LAB_SERVER', 'LAB_NET', 'LAB_WG', 'LAB_ENDPOINT', 'LAB_DNS', 'LAB_DIR', 'LAB_REALITY_RAW',
    'LAB_REALITY_XHTTP', 'LAB_REALITY_PUB', 'LAB_REALITY_USERS', 'LAB_REALITY_NAME']) {
    if (!env[k]) throw new Error(`lab: ${envFile} has no ${k} (lab.sh up, then lab.sh reality)`);
  }
  const serverPub = fs.readFileSync(path.join(env.LAB_DIR, 'server.pub'), 'utf8').trim();
  const inServer = (...argv) => run(['ip', 'netns', 'exec', env.LAB_SERVER, ...argv]);
  const raw = hostPort(env.LAB_REALITY_RAW);
  const xhttp = hostPort(env.LAB_REALITY_XHTTP);
  const wg = hostPort(env.LAB_ENDPOINT);

  // One transport per stealth location, so each is what it says whatever step
  // the network remembers: Frankfurt raw with Vision, Amsterdam XHTTP.
  const stealthOrder = {
    fra1: [{ protocol: 'vless-reality', transport: 'raw' }],
    ams1: [{ protocol: 'vless-reality', transport: 'xhttp' }],
  };
  const city = (en, fa, ru) => ({ en, fa, ru });
  const locations = [
    { countryCode: 'DE', cities: [
      { id: 'fra1', kind: 'normal', city: city('Frankfurt', 'فرانکفورت', 'Франкфурт'), load: 0.31, available: true, recommended: true, p2p: false, probe: { host: wg.address, port: 443 } },
      { id: 'fra1', kind: 'stealth', city: city('Frankfurt', 'فرانکفورت', 'Франкфурт'), load: 0.42, available: true, recommended: true, p2p: false, probe: { host: raw.address, port: raw.port } },
    ] },
    { countryCode: 'NL', cities: [
      { id: 'ams1', kind: 'stealth', city: city('Amsterdam', 'آمستردام', 'Амстердам'), load: 0.55, available: true, recommended: false, p2p: true, probe: { host: xhttp.address, port: xhttp.port } },
    ] },
  ];

  function tovo(server, network, device) {
    return {
      dns: [env.LAB_DNS],
      outbound: {
        settings: { vnext: [{ address: server.address, port: server.port,
          users: [{ id: vlessId(device.id), flow: network === 'raw' ? 'xtls-rprx-vision' : '' }] }] },
        streamSettings: {
          network,
          ...(network === 'xhttp' ? { xhttpSettings: { path: env.LAB_REALITY_PATH.replace(/\/$/, '') || '/', mode: 'auto' } } : {}),
          security: 'reality',
          realitySettings: { serverName: env.LAB_REALITY_NAME, fingerprint: 'chrome', password: env.LAB_REALITY_PUB,
            shortId: env.LAB_REALITY_SHORTID || '', spiderX: '/' },
        },
      },
    };
  }

  function connectResult(loc, device) {
    const out = { machineId: `lab-${loc.id}-${loc.kind}`, locationId: loc.id, kind: loc.kind, countryCode: loc.countryCode, city: loc.city };
    if (loc.kind === 'normal') {
      // WireGuard alone: where it is blocked, the service moves the network to
      // the stealth kind (and says so) rather than running REALITY as "normal".
      out.protocolOrder = [{ protocol: 'wireguard' }];
      out.wireguard = { address: device.address, dns: [env.LAB_DNS], mtu: 1420, peerPublicKey: serverPub,
        endpoint: env.LAB_ENDPOINT, allowedIPs: ['0.0.0.0/0', '::/0'], persistentKeepalive: 25 };
    } else {
      out.protocolOrder = stealthOrder[loc.id] ?? stealthOrder.fra1;
    }
    out.tovo = tovo(raw, 'raw', device);
    out.tovoXhttp = tovo(xhttp, 'xhttp', device);
    return out;
  }

  // The WireGuard peers in the pool and the users file made to match the
  // active devices ({id, wg_key, address}).
  function sync(devices) {
    const want = new Map(devices.map((d) => [d.wg_key, d.address]));
    const have = new Map();
    for (const line of inServer('wg', 'show', env.LAB_WG, 'allowed-ips').split('\n')) {
      const [key, ...ips] = line.trim().split(/\s+/);
      if (key && ips.some(inPool)) have.set(key, ips.join(','));
    }
    for (const [key] of have) if (!want.has(key)) inServer('wg', 'set', env.LAB_WG, 'peer', key, 'remove');
    for (const [key, address] of want) {
      if (have.get(key) !== address) inServer('wg', 'set', env.LAB_WG, 'peer', key, 'allowed-ips', address);
    }
    // The lab's own user (the first line lab.sh wrote) stays.
    const users = [env.LAB_REALITY_UUID, ...devices.map((d) => vlessId(d.id))].filter(Boolean);
    const tmp = `${env.LAB_REALITY_USERS}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, users.join('\n') + '\n', { mode: 0o600 });
    fs.renameSync(tmp, env.LAB_REALITY_USERS);
  }

  // Tunnel addresses from the pool reach the server's hosts through the
  // WireGuard interface and the router (where the backend listens) through
  // the server.
  function routes() {
    inServer('ip', 'route', 'replace', POOL, 'dev', env.LAB_WG);
    inServer('sysctl', '-qw', 'net.ipv4.ip_forward=1');
    run(['ip', '-n', env.LAB_NET, 'route', 'replace', POOL, 'via', wg.address]);
  }

  return { locations, connectResult, sync, routes };
}

module.exports = { createLab, readEnv };
