#!/usr/bin/env node
// OVRIN development backend: an HTTPS server for tests, the lab and demos that
// answers the "/v1/" calls of the desktop program and the service, signs its
// API host list with its own Ed25519 key, serves update files under "/dl/" and
// keeps accounts and devices in SQLite so a demo survives a restart.
//
// Not shipped. Every behaviour here exists to exercise the clients: realistic
// answers and error codes ({"error": {"code": ...}}), the informational
// headers, and (with --control) a "/_dev/" surface through which tests read
// e-mailed codes, inject faults and inspect what was asked.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const Database = require('better-sqlite3');
const { createLab } = require('./lab');

// ---- options -------------------------------------------------------------------

function parseArgs(argv) {
  const o = {
    listen: '127.0.0.1',
    port: 8443,
    data: path.join(process.cwd(), 'devbackend-data'),
    control: false,
    plain: false,
    names: ['localhost', '127.0.0.1', 'api.ovrin.test'],
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--listen') o.listen = next();
    else if (a === '--port') o.port = Number(next());
    else if (a === '--data') o.data = path.resolve(next());
    else if (a === '--control') o.control = true;
    else if (a === '--plain') o.plain = true;
    else if (a === '--quiet') o.quiet = true;
    else if (a === '--name') o.names.push(next());
    else if (a === '--lab') o.lab = path.resolve(next());
    else if (a === '--help') {
      console.log('usage: server.js [--listen ADDR] [--port N] [--data DIR] [--name HOST]... [--control] [--plain] [--lab LAB_ENV]');
      process.exit(0);
    } else throw new Error(`unknown option ${a}`);
  }
  return o;
}

// ---- small helpers -------------------------------------------------------------

const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
const now = () => Date.now();
const iso = (ms) => new Date(ms).toISOString();
const newId = (prefix) => prefix + crypto.randomBytes(9).toString('hex');
const token = (prefix) => prefix + b64url(crypto.randomBytes(24));
const sha256hex = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
// A device's VLESS user id, stable for the device.
const vlessId = (deviceId) => crypto.createHash('sha256').update('vless:' + deviceId).digest('hex')
  .replace(/^(.{8})(.{4})(.{3})(.{3})(.{12}).*$/, '$1-$2-4$3-a$4-$5');

function hashPassword(password, salt) {
  salt = salt || crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32);
  return `${salt.toString('hex')}:${hash.toString('hex')}`;
}
function checkPassword(password, stored) {
  if (!stored) return false;
  const [salt, hash] = stored.split(':');
  const got = crypto.scryptSync(password, Buffer.from(salt, 'hex'), 32);
  return crypto.timingSafeEqual(got, Buffer.from(hash, 'hex'));
}

class ApiError extends Error {
  constructor(status, code, extra) {
    super(code);
    this.status = status;
    this.code = code;
    this.extra = extra || {};
  }
}
const fail = (status, code, extra) => { throw new ApiError(status, code, extra); };

// ---- key material and certificates ---------------------------------------------

function ensureTLS(dir, names) {
  const caKey = path.join(dir, 'ca.key');
  const caPem = path.join(dir, 'ca.pem');
  const key = path.join(dir, 'server.key');
  const cert = path.join(dir, 'server.pem');
  const namesFile = path.join(dir, 'server.names');
  const want = [...new Set(names)].sort().join(',');
  if (fs.existsSync(cert) && fs.existsSync(key) && fs.existsSync(namesFile) &&
      fs.readFileSync(namesFile, 'utf8') === want) {
    return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), ca: caPem };
  }
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  if (!fs.existsSync(caKey) || !fs.existsSync(caPem)) {
    run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', caKey, '-out', caPem, '-days', '3650', '-subj', '/CN=OVRIN development CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  }
  const san = [...new Set(names)].map((n) => (/^[0-9.]+$|:/.test(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
  const csr = path.join(dir, 'server.csr');
  const ext = path.join(dir, 'server.ext');
  fs.writeFileSync(ext, `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', key,
    '-out', csr, '-subj', '/CN=OVRIN development backend']);
  run(['x509', '-req', '-in', csr, '-CA', caPem, '-CAkey', caKey, '-CAcreateserial', '-out', cert,
    '-days', '825', '-extfile', ext]);
  fs.writeFileSync(namesFile, want);
  fs.chmodSync(key, 0o600);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), ca: caPem };
}

function ensureSigningKey(dir) {
  const file = path.join(dir, 'signing.key');
  let priv;
  if (fs.existsSync(file)) {
    priv = crypto.createPrivateKey(fs.readFileSync(file));
  } else {
    const pair = crypto.generateKeyPairSync('ed25519');
    priv = pair.privateKey;
    fs.writeFileSync(file, priv.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  }
  const spki = crypto.createPublicKey(priv).export({ type: 'spki', format: 'der' });
  const raw = spki.subarray(spki.length - 32);
  const pub = b64url(raw);
  fs.writeFileSync(path.join(dir, 'signing.pub'), pub + '\n');
  return { priv, pub };
}

// A stable X25519 public key standing in for a WireGuard server, unless the
// lab configures a real one.
function derivedKey(label) {
  return crypto.createHash('sha256').update('ovrin-dev:' + label).digest().toString('base64');
}

// ---- configuration that tests and the lab may change at run time ---------------

function defaultConfig() {
  return {
    accessTTL: 900,          // seconds an access token lives
    country: 'IR',           // X-Client-Country
    network: 'AS58224',      // X-Client-Network
    maxDevices: 5,
    privacyVersion: '2026-11-23',
    hosts: { keyId: 'kdev1', version: 1, list: ['api.ovrin.test'], ttlDays: 90 },
    wireguard: { endpoint: '203.0.113.10:51820', publicKey: derivedKey('wg'), dns: ['10.66.0.1'],
      mtu: 1420, allowedIPs: ['0.0.0.0/0', '::/0'], keepalive: 25 },
    reality: { address: '203.0.113.20', port: 443, serverName: 'www.example.com',
      password: b64url(crypto.createHash('sha256').update('ovrin-dev:reality').digest()),
      shortId: 'a1b2c3d4', fingerprint: 'chrome' },
    update: null,            // {build, version, status, file} set by tests or --update
    locations: [
      { countryCode: 'DE', cities: [
        { id: 'fra1', kind: 'normal', city: { en: 'Frankfurt', fa: 'فرانکفورت' }, load: 0.31, available: true, recommended: true, p2p: false, probe: { host: '203.0.113.10', port: 443 } },
        { id: 'fra1', kind: 'stealth', city: { en: 'Frankfurt', fa: 'فرانکفورت' }, load: 0.42, available: true, recommended: true, p2p: false, probe: { host: '203.0.113.20', port: 443 } },
      ] },
      { countryCode: 'NL', cities: [
        { id: 'ams1', kind: 'normal', city: { en: 'Amsterdam', fa: 'آمستردام' }, load: 0.55, available: true, recommended: false, p2p: true, probe: { host: '203.0.113.11', port: 443 } },
      ] },
      { countryCode: 'TR', cities: [
        { id: 'ist1', kind: 'stealth', city: { en: 'Istanbul', fa: 'استانبول' }, load: 0.97, available: false, recommended: false, p2p: false, probe: { host: '203.0.113.21', port: 443 } },
      ] },
    ],
    routes: null,            // a direct-routes document; built-in sample when null
  };
}

function sampleRoutes() {
  const ipv4 = [];
  for (let i = 0; i < 24; i++) ipv4.push(`5.${i * 8}.0.0/16`);
  return { version: 4, countryCode: 'IR', builtAt: '2026-12-14T03:00:00.5Z', ipv4, ipv6: ['2a01:5ec0::/29'] };
}

// ---- storage -------------------------------------------------------------------

function openDB(file) {
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.exec(`
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, password TEXT, role TEXT NOT NULL DEFAULT 'user',
      privacy TEXT, blocked INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL,
      shield TEXT NOT NULL DEFAULT '{"malware":true,"adult":false,"gambling":false}',
      shield_ack INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE IF NOT EXISTS codes (
      email TEXT NOT NULL, code TEXT NOT NULL, purpose TEXT NOT NULL, expires INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE IF NOT EXISTS sessions (
      id TEXT PRIMARY KEY, user TEXT NOT NULL, access TEXT UNIQUE NOT NULL, access_expires INTEGER NOT NULL,
      refresh TEXT UNIQUE NOT NULL, revoked INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS devices (
      id TEXT PRIMARY KEY, user TEXT NOT NULL, wg_key TEXT NOT NULL, name TEXT, model TEXT, os TEXT,
      platform TEXT, app_version TEXT, installation TEXT, connect_token TEXT UNIQUE, revoked INTEGER NOT NULL DEFAULT 0,
      address TEXT NOT NULL, created INTEGER NOT NULL, last_seen INTEGER);
    CREATE TABLE IF NOT EXISTS reports (user TEXT NOT NULL, body TEXT NOT NULL, at INTEGER NOT NULL);
  `);
  // A data folder from before the acknowledged defaults keeps its users.
  if (!db.prepare('PRAGMA table_info(users)').all().some((c) => c.name === 'shield_ack'))
    db.exec('ALTER TABLE users ADD COLUMN shield_ack INTEGER NOT NULL DEFAULT 0');
  return db;
}

// ---- the server ------------------------------------------------------------------

function createBackend(opts) {
  fs.mkdirSync(opts.data, { recursive: true, mode: 0o700 });
  const db = openDB(path.join(opts.data, 'backend.sqlite'));
  const signing = ensureSigningKey(opts.data);
  const cfgFile = path.join(opts.data, 'config.json');
  let cfg = defaultConfig();
  if (fs.existsSync(cfgFile)) cfg = { ...cfg, ...JSON.parse(fs.readFileSync(cfgFile, 'utf8')) };
  // In the lab the locations are the lab's servers, and devices are provisioned on them.
  const lab = opts.lab ? createLab(opts.lab, { vlessId }) : null;
  if (lab) {
    lab.routes();
    cfg.locations = lab.locations;
  }
  const provision = () => lab && lab.sync(db.prepare('SELECT id, wg_key, address FROM devices WHERE revoked = 0').all());
  provision();
  const dlDir = path.join(opts.data, 'dl');
  fs.mkdirSync(dlDir, { recursive: true });

  const started = now() - 60000;
  const faults = [];   // {method, path, status, code, times, retryAfter, headers, body, delayMs, drop}
  const log = [];      // recent requests, newest last
  const lastCodes = new Map();  // email -> last code mailed (dev control only)
  const otpAsks = new Map();    // email -> [times] for rate limiting

  const userJSON = (u) => ({ id: u.id, email: u.email, role: u.role, hasPassword: !!u.password,
    privacyAcceptedVersion: u.privacy || null, createdAt: iso(u.created) });

  function issueSession(userId) {
    const s = { id: newId('s_'), user: userId, access: token('at_'), access_expires: now() + cfg.accessTTL * 1000,
      refresh: token('rt_'), created: now() };
    db.prepare('INSERT INTO sessions (id,user,access,access_expires,refresh,created) VALUES (@id,@user,@access,@access_expires,@refresh,@created)').run(s);
    return s;
  }

  function signedIn(req) {
    const auth = req.headers['authorization'] || '';
    const m = /^Bearer (\S+)$/.exec(auth);
    if (!m) fail(401, 'UNAUTHENTICATED');
    const s = db.prepare('SELECT * FROM sessions WHERE access = ?').get(m[1]);
    if (!s) fail(401, 'UNAUTHENTICATED');
    if (s.revoked) fail(401, 'SESSION_REVOKED');
    if (s.access_expires < now()) fail(401, 'UNAUTHENTICATED');
    const u = db.prepare('SELECT * FROM users WHERE id = ?').get(s.user);
    if (!u) fail(401, 'SESSION_REVOKED');
    if (u.blocked) fail(403, 'ACCOUNT_BLOCKED');
    return { session: s, user: u };
  }

  // The service speaks with "Device <connectToken>", the desktop program with a bearer token.
  function deviceOrUser(req) {
    const auth = req.headers['authorization'] || '';
    const m = /^Device (\S+)$/.exec(auth);
    if (!m) return signedIn(req);
    const d = db.prepare('SELECT * FROM devices WHERE connect_token = ?').get(m[1]);
    if (!d) fail(401, 'UNAUTHENTICATED');
    if (d.revoked) fail(401, 'DEVICE_REVOKED');
    const u = db.prepare('SELECT * FROM users WHERE id = ?').get(d.user);
    if (!u) fail(401, 'UNAUTHENTICATED');
    if (u.blocked) fail(403, 'ACCOUNT_BLOCKED');
    return { user: u, device: d };
  }

  const str = (v, max = 256) => typeof v === 'string' && v.length > 0 && v.length <= max;
  const emailOk = (e) => str(e, 254) && /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(e);

  function findOrCreateUser(email) {
    let u = db.prepare('SELECT * FROM users WHERE email = ?').get(email.toLowerCase());
    if (!u) {
      u = { id: newId('u_'), email: email.toLowerCase(), created: now() };
      db.prepare('INSERT INTO users (id,email,created) VALUES (@id,@email,@created)').run(u);
      u = db.prepare('SELECT * FROM users WHERE id = ?').get(u.id);
    }
    return u;
  }

  function signInAnswer(u, body) {
    if (u.blocked) fail(403, 'ACCOUNT_BLOCKED');
    if (body.privacyAcceptedVersion && typeof body.privacyAcceptedVersion === 'string') {
      db.prepare('UPDATE users SET privacy = ? WHERE id = ?').run(body.privacyAcceptedVersion, u.id);
      u = db.prepare('SELECT * FROM users WHERE id = ?').get(u.id);
    }
    const s = issueSession(u.id);
    return [200, { accessToken: s.access, refreshToken: s.refresh, expiresIn: cfg.accessTTL, user: userJSON(u) }];
  }

  function tunnelAddress() {
    for (;;) {
      const n = crypto.randomInt(2, 65000);
      const a = `10.66.${n >> 8}.${n & 255}/32`;
      if (!db.prepare('SELECT 1 FROM devices WHERE address = ?').get(a)) return a;
    }
  }

  function registerDevice(user, body, replacing) {
    if (!str(body.wgPublicKey, 64) || Buffer.from(body.wgPublicKey, 'base64').length !== 32 ||
        Buffer.from(body.wgPublicKey, 'base64').toString('base64') !== body.wgPublicKey) {
      fail(400, 'VALIDATION_ERROR', { field: 'wgPublicKey' });
    }
    const clash = db.prepare('SELECT * FROM devices WHERE wg_key = ? AND revoked = 0').get(body.wgPublicKey);
    if (clash && (!replacing || clash.id !== replacing.id)) fail(409, 'WG_KEY_IN_USE');
    if (!replacing) {
      const count = db.prepare('SELECT COUNT(*) n FROM devices WHERE user = ? AND revoked = 0').get(user.id).n;
      if (count >= cfg.maxDevices) fail(409, 'DEVICE_LIMIT', { limit: cfg.maxDevices });
    }
    const d = { id: newId('d_'), user: user.id, wg_key: body.wgPublicKey, name: String(body.name || '').slice(0, 64),
      model: String(body.model || '').slice(0, 64), os: String(body.osVersion || '').slice(0, 64),
      platform: String(body.platform || ''), app_version: String(body.appVersion || ''),
      installation: String(body.installationId || ''), connect_token: token('ct_'),
      address: tunnelAddress(), created: now() };
    db.transaction(() => {
      if (replacing) db.prepare('UPDATE devices SET revoked = 1, connect_token = NULL WHERE id = ?').run(replacing.id);
      db.prepare(`INSERT INTO devices (id,user,wg_key,name,model,os,platform,app_version,installation,connect_token,address,created)
        VALUES (@id,@user,@wg_key,@name,@model,@os,@platform,@app_version,@installation,@connect_token,@address,@created)`).run(d);
    })();
    provision();
    return [201, { id: d.id, connectToken: d.connect_token, name: d.name, model: d.model, osVersion: d.os,
      platform: d.platform, createdAt: iso(d.created) }];
  }

  function findLocation(id, kind) {
    for (const c of cfg.locations) {
      for (const city of c.cities) if (city.id === id && city.kind === kind) return { ...city, countryCode: c.countryCode };
    }
    return null;
  }

  function connectResult(loc, device) {
    const w = cfg.wireguard;
    const r = cfg.reality;
    const user = { id: vlessId(device.id) };
    const tovo = (network) => ({
      dns: ['1.1.1.1'],
      outbound: {
        settings: { vnext: [{ address: r.address, port: r.port, users: [{ id: user.id, flow: network === 'raw' ? 'xtls-rprx-vision' : '' }] }] },
        streamSettings: Object.assign({ network, security: 'reality',
          realitySettings: { serverName: r.serverName, fingerprint: r.fingerprint, password: r.password, shortId: r.shortId, spiderX: '/' } },
        network === 'xhttp' ? { xhttpSettings: { path: '/x', mode: 'auto' } } : {}),
      },
    });
    const out = { machineId: `m-${loc.id}-1`, locationId: loc.id, kind: loc.kind, countryCode: loc.countryCode, city: loc.city };
    if (loc.kind === 'normal') {
      out.protocolOrder = [{ protocol: 'wireguard' }, { protocol: 'vless-reality', transport: 'raw' }];
      out.wireguard = { address: device.address, dns: w.dns, mtu: w.mtu, peerPublicKey: w.publicKey, endpoint: w.endpoint,
        allowedIPs: w.allowedIPs, persistentKeepalive: w.keepalive };
    } else {
      out.protocolOrder = [{ protocol: 'vless-reality', transport: 'raw' }, { protocol: 'vless-reality', transport: 'xhttp' }];
    }
    out.tovo = tovo('raw');
    out.tovoXhttp = tovo('xhttp');
    return out;
  }

  function hostEnvelope() {
    const h = cfg.hosts;
    const list = { v: h.version, issuedAt: iso(h.issuedAt || started),
      expiresAt: iso(h.expiresAt || now() + h.ttlDays * 86400000), hosts: h.list.map((host) => ({ host })) };
    const payload = b64url(Buffer.from(JSON.stringify(list)));
    let sig = crypto.sign(null, Buffer.from(payload), signing.priv);
    if (h.badSignature) { sig = Buffer.from(sig); sig[0] ^= 1; }
    return { payload, signature: b64url(sig), keyId: h.keyId };
  }

  // Release notes are one text, a line per change; the minimum system is the
  // channel's own (a Windows version; none on Linux, whose packages say what
  // they need).
  const MIN_OS = { windows: '10.0.19041' };
  function updateAnswer(channel, build, hint) {
    const u = cfg.update;
    const out = { build, channel, status: 'current', latest: null };
    if (hint) out.hint = hint;
    if (!u) return out;
    const files = (u.files || []).map((f) => {
      const p = path.join(dlDir, path.basename(f.name));
      const st = fs.existsSync(p) ? fs.readFileSync(p) : Buffer.alloc(0);
      return { arch: f.arch || 'x64', path: '/dl/' + path.basename(f.name),
        sha256: f.sha256 !== undefined ? f.sha256 : sha256hex(st), size: f.size !== undefined ? f.size : st.length };
    });
    out.latest = { build: u.build, version: u.version, files, notes: u.notes || '- Fixes and improvements.' };
    // A configured "minOs" is per channel ({windows, linux}); a plain text is the Windows one.
    const mins = typeof u.minOs === 'string' ? { windows: u.minOs } : { ...MIN_OS, ...(u.minOs || {}) };
    const minOs = mins[channel];
    if (minOs) out.latest.minOs = minOs;
    if (u.build > build) {
      out.status = u.required && build < u.required ? 'required' : 'available';
      if (u.forceAt) out.forceAt = u.forceAt;
      out.critical = !!u.critical;
    }
    return out;
  }

  function updateVersion() { return cfg.update ? cfg.update.build : 0; }

  // ---- routes ------------------------------------------------------------------

  const routes = [];
  const route = (method, pattern, fn) => routes.push({ method, pattern, fn });

  route('POST', '/v1/auth/otp/request', (req, body) => {
    if (!emailOk(body.email)) fail(400, 'VALIDATION_ERROR', { field: 'email' });
    const purpose = body.purpose || 'signin';
    if (!['signin', 'delete_account', 'set_password'].includes(purpose)) fail(400, 'VALIDATION_ERROR', { field: 'purpose' });
    const email = body.email.toLowerCase();
    const asks = (otpAsks.get(email) || []).filter((t) => t > now() - 60000);
    if (asks.length >= 3) fail(429, 'RATE_LIMITED', { retryAfter: Math.ceil((asks[0] + 60000 - now()) / 1000) });
    asks.push(now());
    otpAsks.set(email, asks);
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    db.prepare('DELETE FROM codes WHERE email = ? AND purpose = ?').run(email, purpose);
    db.prepare('INSERT INTO codes (email,code,purpose,expires) VALUES (?,?,?,?)').run(email, code, purpose, now() + 600000);
    lastCodes.set(`${email}|${purpose}`, code);
    if (!opts.quiet) console.log(`devbackend: code for ${email} (${purpose}): ${code}`);
    return [200, { sent: true, expiresIn: 600 }];
  });

  function takeCode(email, code, purpose) {
    const row = db.prepare('SELECT rowid, * FROM codes WHERE email = ? AND purpose = ?').get(email.toLowerCase(), purpose);
    if (!row || row.expires < now()) fail(400, 'OTP_EXPIRED');
    if (row.code !== code) {
      db.prepare('UPDATE codes SET tries = tries + 1 WHERE rowid = ?').run(row.rowid);
      if (row.tries + 1 >= 5) db.prepare('DELETE FROM codes WHERE rowid = ?').run(row.rowid);
      fail(400, 'OTP_INVALID');
    }
    db.prepare('DELETE FROM codes WHERE rowid = ?').run(row.rowid);
  }

  route('POST', '/v1/auth/otp/verify', (req, body) => {
    if (!emailOk(body.email) || !str(body.code, 16)) fail(400, 'VALIDATION_ERROR');
    // A code shown on another device of the account signs in once, like a
    // mailed one, and a wrong guess counts against it too.
    const other = db.prepare("SELECT rowid, * FROM codes WHERE email = ? AND purpose = 'other_device' AND expires >= ?")
      .get(body.email.toLowerCase(), now());
    if (other && other.code === body.code) {
      db.prepare('DELETE FROM codes WHERE rowid = ?').run(other.rowid);
    } else {
      if (other) {
        if (other.tries + 1 >= 5) db.prepare('DELETE FROM codes WHERE rowid = ?').run(other.rowid);
        else db.prepare('UPDATE codes SET tries = tries + 1 WHERE rowid = ?').run(other.rowid);
      }
      takeCode(body.email, body.code, 'signin');
    }
    return signInAnswer(findOrCreateUser(body.email), body);
  });

  route('POST', '/v1/auth/password', (req, body) => {
    if (!emailOk(body.email) || !str(body.password, 1024)) fail(400, 'VALIDATION_ERROR');
    const u = db.prepare('SELECT * FROM users WHERE email = ?').get(body.email.toLowerCase());
    if (!u || !checkPassword(body.password, u.password)) fail(401, 'PASSWORD_INVALID');
    return signInAnswer(u, body);
  });

  route('POST', '/v1/auth/refresh', (req, body) => {
    if (!str(body.refreshToken, 512)) fail(400, 'VALIDATION_ERROR');
    const s = db.prepare('SELECT * FROM sessions WHERE refresh = ?').get(body.refreshToken);
    if (!s) fail(401, 'UNAUTHENTICATED');
    if (s.revoked) fail(401, 'SESSION_REVOKED');
    const u = db.prepare('SELECT * FROM users WHERE id = ?').get(s.user);
    if (!u) fail(401, 'SESSION_REVOKED');
    if (u.blocked) fail(403, 'ACCOUNT_BLOCKED');
    // Rotation: both tokens are replaced; the old refresh token stops working.
    const access = token('at_');
    const refresh = token('rt_');
    db.prepare('UPDATE sessions SET access = ?, refresh = ?, access_expires = ? WHERE id = ?')
      .run(access, refresh, now() + cfg.accessTTL * 1000, s.id);
    return [200, { accessToken: access, refreshToken: refresh, expiresIn: cfg.accessTTL }];
  });

  route('POST', '/v1/auth/logout', (req) => {
    const { session } = signedIn(req);
    db.prepare('UPDATE sessions SET revoked = 1 WHERE id = ?').run(session.id);
    return [204, null];
  });

  route('GET', '/v1/me', (req) => [200, userJSON(signedIn(req).user)]);
  route('PATCH', '/v1/me', (req, body) => {
    const { user } = signedIn(req);
    if (body.privacyAcceptedVersion !== undefined) {
      if (!str(body.privacyAcceptedVersion, 32)) fail(400, 'VALIDATION_ERROR');
      db.prepare('UPDATE users SET privacy = ? WHERE id = ?').run(body.privacyAcceptedVersion, user.id);
    }
    return [200, userJSON(db.prepare('SELECT * FROM users WHERE id = ?').get(user.id))];
  });
  route('DELETE', '/v1/me', (req, body) => {
    const { user } = signedIn(req);
    if (!str(body.code, 16)) fail(400, 'VALIDATION_ERROR');
    takeCode(user.email, body.code, 'delete_account');
    db.transaction(() => {
      db.prepare('DELETE FROM devices WHERE user = ?').run(user.id);
      db.prepare('DELETE FROM sessions WHERE user = ?').run(user.id);
      db.prepare('DELETE FROM users WHERE id = ?').run(user.id);
    })();
    provision();
    return [204, null];
  });
  // Setting or changing the password takes a code mailed for "set_password"
  // to the account's address; the rule is the interface's own.
  route('PUT', '/v1/me/password', (req, body) => {
    const { user } = signedIn(req);
    if (!str(body.code, 16)) fail(400, 'VALIDATION_ERROR', { field: 'code' });
    const p = body.password;
    if (typeof p !== 'string' || p.length < 10 || p.length > 128 || /^\d+$/.test(p)) fail(400, 'VALIDATION_ERROR', { field: 'password' });
    takeCode(user.email, body.code, 'set_password');
    db.prepare('UPDATE users SET password = ? WHERE id = ?').run(hashPassword(p), user.id);
    return [200, userJSON(db.prepare('SELECT * FROM users WHERE id = ?').get(user.id))];
  });
  route('POST', '/v1/me/sign-in-code', (req) => {
    const { user } = signedIn(req);
    // Six digits, as the code screen takes them; a new code replaces the last.
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    db.prepare("DELETE FROM codes WHERE email = ? AND purpose = 'other_device'").run(user.email);
    db.prepare('INSERT INTO codes (email,code,purpose,expires) VALUES (?,?,?,?)').run(user.email, code, 'other_device', now() + 600000);
    return [200, { code, expiresAt: iso(now() + 600000) }];
  });

  route('GET', '/v1/me/devices', (req) => {
    const { user } = signedIn(req);
    const rows = db.prepare('SELECT * FROM devices WHERE user = ? AND revoked = 0 ORDER BY created').all(user.id);
    return [200, { devices: rows.map((d) => ({ id: d.id, name: d.name, model: d.model, osVersion: d.os, platform: d.platform,
      createdAt: iso(d.created), lastSeenAt: d.last_seen ? iso(d.last_seen) : null })), limit: cfg.maxDevices }];
  });
  route('POST', '/v1/me/devices', (req, body) => registerDevice(signedIn(req).user, body, null));
  route('POST', /^\/v1\/me\/devices\/([A-Za-z0-9_-]+)\/swap$/, (req, body, m) => {
    const { user } = signedIn(req);
    const old = db.prepare('SELECT * FROM devices WHERE id = ? AND user = ? AND revoked = 0').get(m[1], user.id);
    if (!old) fail(404, 'NOT_FOUND');
    return registerDevice(user, body, old);
  });
  route('POST', /^\/v1\/me\/devices\/([A-Za-z0-9_-]+)\/connect-token$/, (req, body, m) => {
    const { user } = signedIn(req);
    const d = db.prepare('SELECT * FROM devices WHERE id = ? AND user = ?').get(m[1], user.id);
    if (!d) fail(404, 'NOT_FOUND');
    if (d.revoked) fail(410, 'DEVICE_REVOKED');
    const ct = token('ct_');
    db.prepare('UPDATE devices SET connect_token = ? WHERE id = ?').run(ct, d.id);
    return [200, { connectToken: ct }];
  });
  route('DELETE', /^\/v1\/me\/devices\/([A-Za-z0-9_-]+)$/, (req, body, m) => {
    const { user } = signedIn(req);
    const d = db.prepare('SELECT * FROM devices WHERE id = ? AND user = ? AND revoked = 0').get(m[1], user.id);
    if (!d) fail(404, 'NOT_FOUND');
    db.prepare('UPDATE devices SET revoked = 1, connect_token = NULL WHERE id = ?').run(d.id);
    provision();
    return [204, null];
  });

  route('GET', '/v1/locations', (req) => {
    signedIn(req);
    return [200, { countries: cfg.locations }];
  });

  route('POST', '/v1/connect', (req, body) => {
    const who = deviceOrUser(req);
    if (!str(body.locationId, 64) || !['normal', 'stealth'].includes(body.kind) || !str(body.deviceId, 128)) {
      fail(400, 'VALIDATION_ERROR');
    }
    const d = db.prepare('SELECT * FROM devices WHERE id = ?').get(body.deviceId);
    if (!d || d.user !== who.user.id) fail(404, 'NOT_FOUND');
    if (d.revoked) fail(410, 'DEVICE_REVOKED');
    if (who.device && who.device.id !== d.id) fail(403, 'FORBIDDEN');
    const loc = findLocation(body.locationId, body.kind);
    if (!loc) fail(404, 'LOCATION_UNAVAILABLE');
    if (!loc.available) fail(503, 'LOCATION_UNAVAILABLE', { retryAfter: 30 });
    if (loc.load >= 0.99) fail(503, 'MACHINE_FULL', { retryAfter: 30 });
    db.prepare('UPDATE devices SET last_seen = ? WHERE id = ?').run(now(), d.id);
    return [200, lab ? lab.connectResult(loc, d) : connectResult(loc, d)];
  });

  route('POST', '/v1/me/connection-reports', (req, body) => {
    const { user } = signedIn(req);
    const list = body.reports;
    const okReport = (r) => r && str(r.machineId, 64) && ['normal', 'stealth'].includes(r.kind) && str(r.protocol, 32) &&
      ['success', 'failure'].includes(r.outcome) && str(r.at, 64) && !Number.isNaN(Date.parse(r.at));
    if (!Array.isArray(list) || list.length === 0 || list.length > 50 || !list.every(okReport)) fail(400, 'VALIDATION_ERROR');
    const ins = db.prepare('INSERT INTO reports (user,body,at) VALUES (?,?,?)');
    db.transaction(() => { for (const r of list) ins.run(user.id, JSON.stringify(r), now()); })();
    return [200, { accepted: list.length }];
  });

  route('GET', '/v1/api-hosts', () => [200, hostEnvelope()]);

  route('GET', '/v1/direct-routes', (req) => {
    const doc = cfg.routes || sampleRoutes();
    const text = JSON.stringify(doc);
    const etag = `"r${doc.version}-${sha256hex(text).slice(0, 12)}"`;
    if (req.headers['if-none-match'] === etag) return [304, null, { ETag: etag }];
    return [200, text, { ETag: etag }];
  });

  route('GET', '/v1/app-update', (req, body, m, url) => {
    const channel = url.searchParams.get('channel');
    const build = Number(url.searchParams.get('build'));
    if (!channel || !Number.isInteger(build) || build < 0) fail(400, 'VALIDATION_ERROR');
    const hint = url.searchParams.has('v') ? Number(url.searchParams.get('v')) : undefined;
    return [200, updateAnswer(channel, build, hint)];
  });

  route('GET', '/v1/broadcasts', () => [200, { broadcasts: cfg.broadcasts || [] }]);

  // The settings, and when the configured defaults changed ("shieldDefaults":
  // {version, changed: [category…]}) the version the user acknowledged last.
  const shieldJSON = (user) => {
    const out = { categories: JSON.parse(user.shield), locked: {} };
    const d = cfg.shieldDefaults;
    if (d && Number.isInteger(d.version) && Array.isArray(d.changed)) {
      out.defaultsVersion = d.version;
      out.defaultsChanged = d.changed;
      out.defaultsAck = user.shield_ack;
    }
    return out;
  };
  route('GET', '/v1/me/shield', (req) => [200, shieldJSON(signedIn(req).user)]);
  route('PATCH', '/v1/me/shield', (req, body) => {
    const { user } = signedIn(req);
    const cats = JSON.parse(user.shield);
    const hasCats = body.categories !== undefined;
    const hasAck = body.defaultsAck !== undefined;
    if ((!hasCats && !hasAck) || (hasCats && (!body.categories || typeof body.categories !== 'object')) ||
        (hasAck && (!Number.isInteger(body.defaultsAck) || body.defaultsAck < 0)))
      fail(400, 'VALIDATION_ERROR');
    if (hasCats) for (const k of ['malware', 'adult', 'gambling']) if (typeof body.categories[k] === 'boolean') cats[k] = body.categories[k];
    db.prepare('UPDATE users SET shield = ?, shield_ack = ? WHERE id = ?').run(JSON.stringify(cats), hasAck ? body.defaultsAck : user.shield_ack, user.id);
    return [200, shieldJSON(db.prepare('SELECT * FROM users WHERE id = ?').get(user.id))];
  });
  route('POST', '/v1/me/shield/reports', (req, body) => {
    signedIn(req);
    if (!str(body.domain, 253)) fail(400, 'VALIDATION_ERROR');
    return [202, { received: true }];
  });

  // ---- development control (tests and the lab only) ------------------------------

  const control = [];
  const ctl = (method, p, fn) => control.push({ method, pattern: p, fn });
  ctl('GET', '/_dev/code', (req, body, m, url) => {
    const key = `${(url.searchParams.get('email') || '').toLowerCase()}|${url.searchParams.get('purpose') || 'signin'}`;
    return lastCodes.has(key) ? [200, { code: lastCodes.get(key) }] : [404, { error: { code: 'NOT_FOUND' } }];
  });
  ctl('POST', '/_dev/fault', (req, body) => { faults.push({ times: 1, ...body }); return [200, { faults: faults.length }]; });
  ctl('POST', '/_dev/faults/clear', () => { faults.length = 0; return [200, {}]; });
  ctl('GET', '/_dev/log', () => [200, { requests: log }]);
  ctl('POST', '/_dev/log/clear', () => { log.length = 0; return [200, {}]; });
  ctl('POST', '/_dev/config', (req, body) => {
    cfg = { ...cfg, ...body };
    fs.writeFileSync(cfgFile, JSON.stringify(cfg, null, 2));
    return [200, cfg];
  });
  ctl('GET', '/_dev/config', () => [200, { ...cfg, signingKey: signing.pub }]);
  ctl('POST', '/_dev/user', (req, body) => {
    const u = findOrCreateUser(body.email);
    if (body.password !== undefined) db.prepare('UPDATE users SET password = ? WHERE id = ?').run(body.password ? hashPassword(body.password) : null, u.id);
    if (body.blocked !== undefined) db.prepare('UPDATE users SET blocked = ? WHERE id = ?').run(body.blocked ? 1 : 0, u.id);
    if (body.privacy !== undefined) db.prepare('UPDATE users SET privacy = ? WHERE id = ?').run(body.privacy, u.id);
    return [200, userJSON(db.prepare('SELECT * FROM users WHERE id = ?').get(u.id))];
  });
  ctl('POST', '/_dev/expire', (req, body) => {
    const u = db.prepare('SELECT * FROM users WHERE email = ?').get(String(body.email || '').toLowerCase());
    if (!u) return [404, { error: { code: 'NOT_FOUND' } }];
    const n = db.prepare('UPDATE sessions SET access_expires = 0 WHERE user = ?').run(u.id).changes;
    return [200, { expired: n }];
  });
  ctl('POST', '/_dev/revoke', (req, body) => {
    const u = db.prepare('SELECT * FROM users WHERE email = ?').get(String(body.email || '').toLowerCase());
    if (!u) return [404, { error: { code: 'NOT_FOUND' } }];
    return [200, { revoked: db.prepare('UPDATE sessions SET revoked = 1 WHERE user = ?').run(u.id).changes }];
  });
  ctl('GET', '/_dev/devices', () => [200, { devices: db.prepare('SELECT id,user,wg_key,name,model,os,platform,app_version,installation,revoked FROM devices').all() }]);
  ctl('GET', '/_dev/reports', () => [200, { reports: db.prepare('SELECT body FROM reports ORDER BY rowid').all().map((r) => JSON.parse(r.body)) }]);
  ctl('POST', '/_dev/file', (req, body) => {
    const name = path.basename(String(body.name || ''));
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/.test(name)) return [400, { error: { code: 'VALIDATION_ERROR' } }];
    const bytes = Buffer.from(String(body.base64 || ''), 'base64');
    fs.writeFileSync(path.join(dlDir, name), bytes);
    return [200, { path: '/dl/' + name, size: bytes.length, sha256: sha256hex(bytes) }];
  });

  // ---- dispatch ------------------------------------------------------------------

  function takeFault(method, p) {
    for (let i = 0; i < faults.length; i++) {
      const f = faults[i];
      if (f.method && f.method !== method) continue;
      if (f.path && !(f.path === p || (f.path.endsWith('*') && p.startsWith(f.path.slice(0, -1))))) continue;
      if (--f.times <= 0) faults.splice(i, 1);
      return f;
    }
    return null;
  }

  function common(res) {
    res.setHeader('X-Client-Country', cfg.country);
    res.setHeader('X-Client-Network', cfg.network);
    res.setHeader('X-Api-Hosts-Version', String(cfg.hosts.version));
    const uv = updateVersion();
    if (uv) res.setHeader('X-App-Update-Version', String(uv));
    res.setHeader('Cache-Control', 'no-store');
  }

  function send(res, status, body, headers) {
    for (const [k, v] of Object.entries(headers || {})) res.setHeader(k, v);
    if (body === null || body === undefined || status === 204 || status === 304) {
      res.writeHead(status);
      res.end();
      return;
    }
    const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    res.setHeader('Content-Type', 'application/json');
    res.writeHead(status);
    res.end(text);
  }

  function serveFile(req, res, url, fault) {
    const name = decodeURIComponent(url.pathname.slice('/dl/'.length));
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/.test(name)) return send(res, 404, { error: { code: 'NOT_FOUND' } });
    const file = path.join(dlDir, name);
    if (!fs.existsSync(file)) return send(res, 404, { error: { code: 'NOT_FOUND' } });
    let bytes = fs.readFileSync(file);
    if (fault && fault.extraBytes) bytes = Buffer.concat([bytes, Buffer.alloc(fault.extraBytes, 0x41)]);
    if (fault && fault.truncate !== undefined) bytes = bytes.subarray(0, fault.truncate);
    res.setHeader('Content-Type', 'application/octet-stream');
    res.writeHead(200);
    // Streamed in pieces so clients see progress.
    let off = 0;
    const step = () => {
      while (off < bytes.length) {
        const piece = bytes.subarray(off, off + 16384);
        off += piece.length;
        if (!res.write(piece)) return res.once('drain', step);
      }
      res.end();
    };
    step();
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'https://backend');
    const chunks = [];
    let size = 0;
    for await (const c of req) {
      size += c.length;
      if (size > 1 << 20) return send(res, 413, { error: { code: 'VALIDATION_ERROR' } });
      chunks.push(c);
    }
    const raw = Buffer.concat(chunks).toString('utf8');
    const p = url.pathname;
    if (p.startsWith('/_dev/')) {
      if (!opts.control) return send(res, 404, { error: { code: 'NOT_FOUND' } });
      let body = {};
      try { body = raw ? JSON.parse(raw) : {}; } catch { return send(res, 400, { error: { code: 'VALIDATION_ERROR' } }); }
      const c = control.find((r) => r.method === req.method && r.pattern === p);
      if (!c) return send(res, 404, { error: { code: 'NOT_FOUND' } });
      const [status, out] = c.fn(req, body, null, url);
      return send(res, status, out);
    }
    const entry = { method: req.method, path: p + url.search, headers: req.headers, body: raw, at: iso(now()) };
    log.push(entry);
    if (log.length > 2000) log.shift();
    common(res);
    const fault = takeFault(req.method, p);
    if (fault && fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault && fault.drop) { req.socket.destroy(); return; }
    if (p.startsWith('/dl/') && req.method === 'GET') return serveFile(req, res, url, fault);
    if (fault && fault.status) {
      const headers = { ...(fault.headers || {}) };
      if (fault.retryAfter !== undefined) headers['Retry-After'] = String(fault.retryAfter);
      const body = fault.body !== undefined ? fault.body : fault.code ? { error: { code: fault.code } } : null;
      return send(res, fault.status, body, headers);
    }
    const r = routes.find((x) => x.method === req.method &&
      (typeof x.pattern === 'string' ? x.pattern === p : x.pattern.test(p)));
    if (!r) {
      const known = routes.some((x) => typeof x.pattern === 'string' ? x.pattern === p : x.pattern.test(p));
      return send(res, known ? 405 : 404, { error: { code: known ? 'METHOD_NOT_ALLOWED' : 'NOT_FOUND' } });
    }
    let body = {};
    if (raw) {
      const type = req.headers['content-type'] || '';
      if (!type.startsWith('application/json')) return send(res, 415, { error: { code: 'VALIDATION_ERROR' } });
      try { body = JSON.parse(raw); } catch { return send(res, 400, { error: { code: 'VALIDATION_ERROR' } }); }
      if (body === null || typeof body !== 'object' || Array.isArray(body)) return send(res, 400, { error: { code: 'VALIDATION_ERROR' } });
    }
    try {
      const m = typeof r.pattern === 'string' ? null : r.pattern.exec(p);
      const [status, out, headers] = r.fn(req, body, m, url);
      entry.status = status;
      send(res, status, out, headers);
    } catch (e) {
      if (!(e instanceof ApiError)) {
        console.error('devbackend:', e);
        return send(res, 500, { error: { code: 'INTERNAL' } });
      }
      entry.status = e.status;
      const headers = {};
      if (e.extra.retryAfter !== undefined) headers['Retry-After'] = String(e.extra.retryAfter);
      const err = { code: e.code };
      if (e.extra.field) err.field = e.extra.field;
      if (e.extra.limit) err.limit = e.extra.limit;
      send(res, e.status, { error: err }, headers);
    }
  }

  const listener = (req, res) => {
    handle(req, res).catch((e) => {
      console.error('devbackend:', e);
      try { send(res, 500, { error: { code: 'INTERNAL' } }); } catch { /* gone */ }
    });
  };
  const server = opts.plain ? http.createServer(listener)
    : https.createServer({ ...ensureTLS(opts.data, opts.names) }, listener);
  server.keepAliveTimeout = 5000;
  return { server, signing, db, keyId: () => cfg.hosts.keyId };
}

if (require.main === module) {
  const opts = parseArgs(process.argv.slice(2));
  const backend = createBackend(opts);
  const { server, signing } = backend;
  server.listen(opts.port, opts.listen, () => {
    const a = server.address();
    // One machine-readable line first: tests read the port and the signing key from it.
    console.log(JSON.stringify({ ready: true, port: a.port, address: a.address, keyId: backend.keyId(), signingKey: signing.pub,
      ca: path.join(opts.data, 'ca.pem') }));
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

module.exports = { createBackend, parseArgs };
