// The store's flows against a scripted bridge: what it sends and what it shows.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, type OvrinBridge } from '../bridge';
import type { Tray, TunnelState } from './logic';
import type { Update } from './records';
import { Store, type Info } from './store';

const LOCATIONS = {
  countries: [
    {
      countryCode: 'DE',
      cities: [
        { id: 'fra1', kind: 'normal', city: { en: 'Frankfurt' }, load: 0.3, available: true, recommended: true },
        { id: 'ber1', kind: 'normal', city: { en: 'Berlin' }, load: 0.5, available: true },
        { id: 'fra1', kind: 'stealth', city: { en: 'Frankfurt' }, load: 0.3, available: true, recommended: true },
      ],
    },
  ],
};

// What the store sends to "api": one request record.
interface APIRequest {
  method: string;
  path: string;
  body: Record<string, unknown>;
}
type Args = unknown[];
type Handler = (args: Args) => unknown;

class FakeBridge implements OvrinBridge {
  calls: [string, Args][] = [];
  listeners: Record<string, (v: unknown) => void> = {};
  info: Info = { version: '1.0.4', signedIn: true, deviceId: 'dev1', hasConnectToken: true, country: 'DE', online: true, webURL: 'https://ovrin.app', hidden: false, languages: ['en-US'], os: '10.0.22631', auto: { key: 'wifi|none', kind: 'normal', mayMoveBack: false, pinned: false }, lastSyncAt: 0 };
  stored: Record<string, string> = {
    onboarded: 'true',
    privacy: '"2026-11-23"',
    user: '{"email":"a@b.cd","privacyAcceptedVersion":"2026-11-23"}',
    serverTypeMigrated: 'true',
    theme: '{not json',
  };
  tunnel: TunnelState = { status: 'disconnected', up: 0, down: 0, service: true };
  api: Record<string, Handler> = {
    'GET /v1/locations': () => ({ status: 200, body: JSON.stringify(LOCATIONS) }),
    'GET /v1/me/shield': () => ({ status: 200, body: '{}' }),
    'GET /v1/broadcasts': () => ({ status: 200, body: '{"broadcasts":[]}' }),
    'POST /v1/connect': () => ({ status: 200, body: '{"wireguard":{"address":"10.0.0.2/32"}}' }),
  };
  ops: Record<string, Handler> = {
    info: () => this.info,
    load: () => this.stored,
    prefs: () => ({ protocol: 'auto', autoOn: true }),
    tunnel: () => this.tunnel,
    configs: () => [],
    probe: () => null,
  };

  async call(name: string, args: string): Promise<string> {
    const a = JSON.parse(args) as Args;
    this.calls.push([name, a]);
    if (name === 'api') {
      const req = a[0] as unknown as APIRequest;
      const h = this.api[`${req.method} ${req.path}`];
      if (!h) return JSON.stringify({ status: 404, body: '{"error":{"code":"NOT_FOUND"}}' });
      const r = h(a);
      if (r instanceof Error) throw r;
      return JSON.stringify(r);
    }
    const h = this.ops[name];
    const r = h ? h(a) : null;
    if (r instanceof Error) throw r;
    return r === undefined ? '' : JSON.stringify(r);
  }
  on(name: string, l: (v: unknown) => void) {
    this.listeners[name] = l;
    return () => delete this.listeners[name];
  }
  push(name: string, value: unknown) {
    this.listeners[name](JSON.stringify(value));
  }
  // The arguments of every call of one operation, as the test expects them.
  named<T extends unknown[] = Args>(name: string): T[] {
    return this.calls.filter(([n]) => n === name).map(([, a]) => a as T);
  }
  apiCalls(path: string) {
    return this.named<[APIRequest]>('api').filter(([r]) => r.path === path);
  }
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
};

let fb: FakeBridge;
let store: Store;
let now: number;

async function boot() {
  store = new Store(new Bridge(fb), { now: () => now });
  await store.start();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  now = Date.UTC(2026, 11, 21, 3);
  fb = new FakeBridge();
});

describe('start-up', () => {
  it('reads stored keys, keeps defaults for unreadable ones and loads locations', async () => {
    await boot();
    expect(store.p.value.onboarded).toBe(true);
    expect(store.p.value.theme).toBe('system');
    expect(store.stage.value).toBe('home');
    expect(store.p.value.locations).toHaveLength(3);
    expect(fb.named('setPrefs')).toHaveLength(0);
  });

  it('clears a stored user the engine no longer has and turns the automatic type on once', async () => {
    fb.info.signedIn = false;
    fb.ops.prefs = () => ({ protocol: 'auto' });
    await boot();
    expect(store.stage.value).toBe('signIn');
    expect(fb.named('save')).toContainEqual(['user', null]);
    expect(fb.named('setPrefs')).toEqual([[{ protocol: 'auto', autoOn: true }]]);
    expect(fb.apiCalls('/v1/locations')).toHaveLength(0);
  });
});

describe('connecting', () => {
  it('connects to the fastest with a stealth fall-back and shows the state pushed back', async () => {
    await boot();
    store.connection.tap();
    await flush();
    expect(store.conn.value).toBe('connecting');
    expect(fb.apiCalls('/v1/connect')[0][0].body).toEqual({ locationId: 'fra1', kind: 'normal' });
    expect(fb.named('start')).toEqual([['fra1', 'normal', { stealth: 'fra1' }]]);
    fb.push('tunnel', { status: 'connected', locationId: 'fra1', kind: 'normal', protocol: 'wireguard', up: 10, down: 20, connectedAt: now, service: true });
    await flush();
    expect(store.conn.value).toBe('connected');
    expect(store.p.value.recents).toEqual(['fra1|normal']);
    expect(store.result.value?.address).toBe('10.0.0.2/32');
    const tray = fb.named<[Tray]>('setTray').at(-1)![0];
    expect(tray.disconnect).toBe('Disconnect');
    expect(tray.connect).toBeNull();
  });

  it('with the backend unreachable uses a kept result only while the last contact is under 7 days old', async () => {
    fb.api['POST /v1/connect'] = () => new Error('unreachable');
    fb.ops.configs = () => [{ locationId: 'ber1', kind: 'normal', countryCode: 'DE', city: { en: 'Berlin' }, at: now }];
    fb.info.lastSyncAt = now - 6 * 86400_000;
    await boot();
    store.connection.tap();
    await flush();
    expect(fb.named('start')[0].slice(0, 2)).toEqual(['ber1', 'normal']);

    await store.connection.disconnect();
    fb.info.lastSyncAt = now - 8 * 86400_000;
    await store.refreshInfo();
    store.connection.tap();
    await flush();
    expect(fb.named('start')).toHaveLength(1);
    expect(store.conn.value).toBe('error');
    expect(store.problem.value?.code).toBe('local.API_UNREACHABLE');
  });

  it('stops a connection still connecting after 20 s with hold and reports the failed tunnel', async () => {
    fb.info.auto.pinned = true; // pinned to normal: no stealth fall-back, so 20 s
    await boot();
    store.connection.tap();
    await flush();
    await vi.advanceTimersByTimeAsync(8000);
    expect(store.stillTrying.value).toBe(true);
    expect(store.connection.tryingText()).toBe('Still trying…');
    // The service names the step it is on: the card says what takes long.
    fb.push('tunnel', { status: 'connecting', locationId: 'fra1', kind: 'normal', protocol: 'wireguard', up: 0, down: 0, service: true });
    await flush();
    expect(store.connection.tryingText()).toBe('Trying WireGuard (Normal)…');
    fb.push('tunnel', { status: 'connecting', locationId: 'fra1', kind: 'stealth', protocol: 'vless-reality', up: 0, down: 0, service: true });
    await flush();
    expect(store.connection.tryingText()).toBe('Trying VLESS Reality (Stealth)…');
    await vi.advanceTimersByTimeAsync(12000);
    await flush();
    expect(fb.named('stop')).toContainEqual([true]);
    // the fastest failed: moved once to the next best
    expect(fb.named('start').map((a) => a[0])).toEqual(['fra1', 'ber1']);
  });

  it('moves once on a busy fastest location, then offers one that was not busy, or says all are', async () => {
    fb.api['POST /v1/connect'] = () => ({ status: 503, body: '{"error":{"code":"MACHINE_FULL"}}' });
    await boot();
    store.connection.tap();
    await flush();
    const tried = fb.apiCalls('/v1/connect').map(([r]) => r.body.locationId);
    expect(tried).toEqual(['fra1', 'ber1']);
    expect(store.conn.value).toBe('error');
    expect(store.problem.value).toEqual({ code: 'local.ALL_BUSY' });

    const more = structuredClone(LOCATIONS);
    more.countries[0].cities.push({ id: 'muc1', kind: 'normal', city: { en: 'Munich' }, load: 0.9, available: true });
    fb.api['GET /v1/locations'] = () => ({ status: 200, body: JSON.stringify(more) });
    store.connection.tap();
    await flush();
    expect(store.problem.value).toEqual({ code: 'MACHINE_FULL', offer: { key: 'muc1|normal', kind: 'normal' } });
  });

  it('turns a rate limit into a wait in words and leaves the tunnel down', async () => {
    fb.api['POST /v1/connect'] = () => ({ status: 429, body: '{"error":{"code":"RATE_LIMITED"}}', retryAfter: 90 });
    await boot();
    store.connection.tap();
    await flush();
    expect(store.conn.value).toBe('disconnected');
    expect(store.toast.value?.text).toBe('Too many attempts. Try again in 2 minutes.');
  });

  it('says the internet is blocked in the headline while the kill switch holds the block', async () => {
    fb.tunnel = { status: 'disconnected', up: 0, down: 0, service: true, blocked: true };
    await boot();
    expect(store.connection.statusText()).toBe('Internet blocked');
    expect(fb.named<[Tray]>('setTray').at(-1)![0].tooltip).toBe('Internet access is blocked');
    fb.push('tunnel', { status: 'disconnected', up: 0, down: 0, service: true });
    await flush();
    expect(store.connection.statusText()).toBe('Not protected');
  });

  it('says the service is missing instead of connecting', async () => {
    fb.tunnel = { status: 'disconnected', up: 0, down: 0, service: false };
    await boot();
    store.connection.tap();
    await flush();
    expect(fb.apiCalls('/v1/connect')).toHaveLength(0);
    expect(store.toast.value?.text).toBe("The OVRIN VPN service isn't running");
  });
});

describe('connect at sign-in', () => {
  it('connects once after a hidden start when the engine comes online within 120 s, never later', async () => {
    fb.info = { ...fb.info, hidden: true, online: false };
    fb.ops.prefs = () => ({ protocol: 'auto', autoOn: true, connectAtLogin: true, launchAtLogin: true });
    await boot();
    expect(fb.named('start')).toHaveLength(0);
    now += 60_000;
    fb.info = { ...fb.info, online: true };
    fb.push('info', fb.info);
    await flush();
    expect(fb.named('start')).toHaveLength(1);

    await store.connection.disconnect();
    fb.push('info', { ...fb.info, version: 'again' });
    await flush();
    expect(fb.named('start')).toHaveLength(1);
  });

  it('does nothing after the 120 s', async () => {
    fb.info = { ...fb.info, hidden: true, online: false };
    fb.ops.prefs = () => ({ protocol: 'auto', autoOn: true, connectAtLogin: true });
    await boot();
    now += 121_000;
    fb.push('info', { ...fb.info, online: true });
    await flush();
    expect(fb.named('start')).toHaveLength(0);
  });
});

describe('tunnel pushes and sign-out', () => {
  it('notifies a stop with the reconnect action while the window is away', async () => {
    await boot();
    store.connection.tap();
    await flush();
    fb.push('tunnel', { status: 'connected', locationId: 'fra1', kind: 'normal', up: 0, down: 0, service: true });
    fb.push('visible', false);
    fb.push('tunnel', { status: 'disconnected', stopReason: 'SERVER_UNREACHABLE', up: 0, down: 0, service: true });
    await flush();
    expect(store.conn.value).toBe('disconnected');
    expect(fb.named('notify').at(-1)).toEqual(['OVRIN VPN', "The VPN stopped because the server can't be reached.", 'reconnect', 'Reconnect']);
    expect(store.p.value.stoppedItselfAt).toBe(now);
  });

  it('tells a move back to normal with the keep-stealth action, and a move to stealth once per network', async () => {
    await boot();
    fb.push('visible', false);
    const up = { status: 'connected', locationId: 'fra1', kind: 'normal', up: 0, down: 0, service: true };
    fb.push('tunnel', { ...up, notice: 'AUTO_NORMAL' });
    expect(store.notice.value).toEqual({ kind: 'toNormal' });
    expect(fb.named('notify').at(-1)).toEqual(['Back on a normal server', expect.any(String), 'keepStealth', 'Keep Stealth']);
    fb.push('tunnel', { ...up, kind: 'stealth', notice: 'AUTO_STEALTH' });
    fb.push('tunnel', { ...up, kind: 'stealth', up: 5, notice: 'AUTO_STEALTH' });
    expect(fb.named('notify').filter(([, body]) => body === 'Switched to Stealth')).toHaveLength(1);
    expect(store.p.value.toStealthTold).toEqual(['wifi|none']);
  });

  it('offers automatic reconnection once, after a connection that follows a stop by itself', async () => {
    await boot();
    const up = { status: 'connected', locationId: 'fra1', kind: 'normal', up: 0, down: 0, service: true };
    store.connection.tap();
    await flush();
    fb.push('tunnel', up);
    fb.push('tunnel', { status: 'disconnected', stopReason: 'SERVER_UNREACHABLE', up: 0, down: 0, service: true });
    await flush();
    now += 5 * 60_000;
    store.connection.tap();
    await flush();
    fb.push('tunnel', up);
    await flush();
    expect(store.offerReconnect.value).toBe(true);
    await store.settings.acceptReconnect(true);
    expect(fb.named('setPrefs').at(-1)![0]).toMatchObject({ onDemand: true });
    expect(store.p.value.reconnectOffered).toBe(true);
  });

  it('signs out: removes the device when asked, logs out and clears the account state', async () => {
    await boot();
    store.locations.toggleFavorite('fra1|normal');
    await store.signIn.signOut(true);
    const paths = fb.named<[APIRequest]>('api').map(([r]) => `${r.method} ${r.path}`);
    expect(paths).toContain('DELETE /v1/me/devices/dev1');
    expect(paths.indexOf('DELETE /v1/me/devices/dev1')).toBeLessThan(paths.indexOf('POST /v1/auth/logout'));
    expect(fb.named('signOut')).toEqual([[false]]);
    expect(store.p.value.favorites).toEqual([]);
    expect(store.stage.value).toBe('signIn');
  });

  it('a revocation push signs out and says why', async () => {
    await boot();
    fb.listeners.revoked('');
    expect(store.stage.value).toBe('signIn');
    expect(store.toast.value?.text).toBe('You were signed out. Sign in again to continue.');
  });
});

describe('update prompts', () => {
  it.each<[Update, string]>([
    [{ status: 'available', latest: { version: '1.1.0', minOs: '10.0.19045' } }, 'available'],
    [{ status: 'available', latest: { version: '1.1.0', minOs: '10.0.26100' } }, 'none'],
    [{ status: 'available', forceAt: '2026-12-01T00:00:00Z', latest: { version: '1.1.0' } }, 'required'],
    [{ status: 'available', forceAt: '2027-01-01T00:00:00Z', latest: { version: '1.1.0' } }, 'available'],
    [{ status: 'required', latest: { version: '1.1.0', minOs: '10.0.26100' } }, 'required'],
    [{ status: 'none' }, 'none'],
  ])('%j is %s', async (update, want) => {
    fb.info.update = update;
    await boot();
    expect(store.updates.state.value).toBe(want);
  });

  it('on Linux compares no Windows version: the kernel\'s is not one', async () => {
    fb.info = { ...fb.info, os: '6.1.0', platform: 'linux', update: { status: 'available', latest: { version: '1.1.0', minOs: '10.0.19041' } } };
    await boot();
    expect(store.updates.state.value).toBe('available');
  });
});

describe('settings', () => {
  it('couples start at sign-in and connect at sign-in, and undoes a refused change', async () => {
    await boot();
    await store.settings.setPrefs({ connectAtLogin: true });
    expect(fb.named('setPrefs').at(-1)![0]).toMatchObject({ connectAtLogin: true, launchAtLogin: true });
    await store.settings.setPrefs({ launchAtLogin: false });
    expect(fb.named('setPrefs').at(-1)![0]).toMatchObject({ connectAtLogin: false, launchAtLogin: false });
    fb.ops.setPrefs = () => new Error('refused');
    await store.settings.setPrefs({ killSwitch: true });
    expect(store.prefs.value.killSwitch).toBeFalsy();
    expect(store.toast.value?.text).toBe('Something went wrong. Try again.');
  });

  it('tells the backend the locale when the language changes on home', async () => {
    await boot();
    store.settings.setLanguage('fa');
    await flush();
    expect(fb.apiCalls('/v1/me').at(-1)![0]).toMatchObject({ method: 'PATCH', body: { locale: 'fa' } });
    expect(store.tx.value.rtl).toBe(true);
  });
});
