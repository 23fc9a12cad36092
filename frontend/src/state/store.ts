// The interface store: one object for the page. It holds what the screens
// show, persists the interface's own keys through the engine, and runs the
// flows (start-up, sign-in, connecting, tunnel pushes, sign-out). Every
// asynchronous step of a connection checks that its attempt is still the
// current one and gives up silently otherwise.
import { batch, computed, signal } from '@preact/signals';
import { Bridge } from '../bridge';
import { chooseLanguage, backendLocale, textsFor, type Lang, type Platform } from '../i18n';
import {
  APIError,
  PRIVACY_VERSION,
  answerOf,
  blockedNotice,
  failureOutcome,
  fastest,
  fastestKey,
  isFastestKey,
  keyId,
  keyKind,
  locKey,
  nextBest,
  NO_FALLBACK,
  onlyCounters,
  parseLocations,
  ratesOf,
  stageOf,
  stopReasonKey,
  trayOf,
  variant,
  osAtLeast,
  type APIAnswer,
  type Conn,
  type Kind,
  type Location,
  type Rates,
  type TunnelState,
} from './logic';

export interface Info {
  version: string;
  signedIn: boolean;
  deviceId?: string;
  hasConnectToken: boolean;
  country: string;
  online: boolean;
  lastSyncAt?: number;
  webURL: string;
  hidden: boolean;
  languages: string[];
  update?: any;
  download?: { progress: number; error?: string };
  os: string;
  // The edition: "windows" when the engine leaves it out.
  platform?: Platform;
  auto: { key: string; kind: Kind; mayMoveBack: boolean; pinned: boolean };
}

export interface Prefs {
  protocol: 'auto' | 'wireguard' | 'vless-reality';
  killSwitch?: boolean;
  directSites?: boolean;
  onDemand?: boolean;
  launchAtLogin?: boolean;
  connectAtLogin?: boolean;
  autoOn?: boolean;
}

export const DEFAULTS = {
  onboarded: false,
  privacy: null as string | null,
  user: null as null | { email: string; role?: string; hasPassword?: boolean; privacyAcceptedVersion?: string },
  locations: [] as Location[],
  selection: {} as Partial<Record<Kind, string>>,
  favorites: [] as string[],
  recents: [] as string[],
  stealthOn: false,
  showRecents: true,
  theme: 'system' as 'system' | 'light' | 'dark',
  style: 'pulse' as 'pulse' | 'signal',
  lang: null as Lang | null,
  shield: null as any,
  shieldAt: 0,
  broadcasts: [] as { id: string; title?: string; body?: string }[],
  broadcastsDismissed: [] as string[],
  trayHintShown: false,
  serverType: 'auto' as 'auto' | 'stealth' | 'normal',
  switchBack: true,
  switchDuring: false,
  notifyMe: true,
  serverTypeMigrated: false,
  migratedNotice: false,
  toStealthTold: [] as string[],
  stoppedItselfAt: null as number | null,
  reconnectOffered: false,
  // The notes of a build the user chose to install, shown once that build runs.
  whatsNewPending: false as false | { version: string; notes: string },
  updateSnooze: null as null | { build: string; until: number },
};
export type Persisted = typeof DEFAULTS;
type Key = keyof Persisted;

// Cleared at sign-out.
const SIGN_IN_KEYS: Key[] = ['user', 'locations', 'selection', 'favorites', 'recents', 'shield', 'shieldAt', 'serverType', 'switchBack', 'switchDuring', 'notifyMe', 'toStealthTold', 'stoppedItselfAt'];

export interface Result {
  locationId: string;
  kind: Kind;
  countryCode?: string;
  city?: Record<string, string>;
  protocol?: string;
  connectedAt?: number;
  address?: string;
}

export interface Problem {
  code: string; // "MACHINE_FULL", "local.ALL_BUSY", "generic", …
  offer?: { key: string; kind: Kind } | 'normal' | 'kept-normal';
}

export type Notice = { kind: 'toNormal' | 'toStealth' | 'migrated' } | null;
export type Toast = { text: string; id: number } | null;

interface Attempt {
  n: number;
  key?: string; // explicit location key
  locKey?: string;
  usedFastest: boolean;
  move: boolean;
  toStealth: boolean;
  moveBack: boolean;
  heldBlock: boolean;
  fromKept: boolean;
  kind: Kind;
  busy: string[]; // locations found busy in this attempt and the moves before it
}

export interface Options {
  now?: () => number;
  setTimeout?: (f: () => void, ms: number) => unknown;
  clearTimeout?: (h: any) => void;
  setInterval?: (f: () => void, ms: number) => unknown;
  clearInterval?: (h: any) => void;
  clipboard?: () => Promise<string>;
}

const MINUTE = 60_000;

export class Store {
  readonly b: Bridge;
  readonly now: () => number;
  private readonly timers: Required<Omit<Options, 'now' | 'clipboard'>>;
  readonly clipboard: () => Promise<string>;

  // page state
  readonly ready = signal(false);
  readonly p = signal<Persisted>({ ...DEFAULTS });
  readonly info = signal<Info | null>(null);
  readonly prefs = signal<Prefs>({ protocol: 'auto' });
  readonly tunnel = signal<TunnelState | null>(null);
  readonly conn = signal<Conn>('disconnected');
  readonly problem = signal<Problem | null>(null);
  readonly result = signal<Result | null>(null);
  readonly stillTrying = signal(false);
  readonly rates = signal<Rates | null>(null);
  readonly latency = signal<ReadonlyMap<string, number>>(new Map());
  readonly notice = signal<Notice>(null);
  readonly moved = signal<{ old: string; city: string } | null>(null);
  readonly toast = signal<Toast>(null);
  readonly front = signal(true);
  readonly blocked = signal(false); // the account is blocked
  readonly deleted = signal(false);
  readonly settingsPane = signal<string | null>(null);
  readonly pickerOpen = signal(false);
  readonly detailsOpen = signal(false);
  readonly offerReconnect = signal(false);
  readonly signInWait = signal(0); // ms timestamp until which sign-in is blocked
  readonly licences = signal<{ name: string; text: string }[] | null>(null);

  private attempt = 0;
  private cur: Attempt | null = null;
  private timerHandles: any[] = [];
  private poll: any = null;
  private pollTick = 0;
  private lastCounters: { up: number; down: number; at: number } | null = null;
  private locationsAt = 0;
  private broadcastsAt = 0;
  private hiddenStartUntil = 0;
  private pendingStop: { reason: string; loc?: string } | null = null;
  private probing = false;
  private probedAt = new Map<string, number>();
  private lastTray = '';
  private offerDue = false;
  private toastN = 0;
  private holdOnCancel = false;
  private keptNormalOffer = false;

  readonly lang = computed<Lang>(() => chooseLanguage(this.p.value.lang, this.info.value?.languages));
  readonly platform = computed<Platform>(() => (this.info.value?.platform === 'linux' ? 'linux' : 'windows'));
  readonly tx = computed(() => textsFor(this.lang.value, this.platform.value));
  readonly stage = computed(() =>
    stageOf({ blocked: this.blocked.value, deleted: this.deleted.value, onboarded: this.p.value.onboarded, privacy: this.p.value.privacy, user: this.p.value.user }),
  );
  readonly serviceDown = computed(() => this.tunnel.value !== null && !this.tunnel.value.service);
  readonly killBlocked = computed(() => !!this.tunnel.value?.blocked && !['connected', 'connecting', 'reasserting'].includes(this.conn.value));
  readonly updateState = computed<'none' | 'available' | 'required'>(() => {
    const u = this.info.value?.update;
    if (!u || typeof u !== 'object') return 'none';
    if (!this.osFits(u.latest?.minOs) && u.status !== 'required') return 'none';
    if (u.status === 'required') return 'required';
    if (u.status === 'available') {
      if (u.forceAt && Date.parse(u.forceAt) < this.now()) return 'required';
      return 'available';
    }
    return 'none';
  });

  // The minimum system of an update is a Windows version; the Linux edition's
  // packages carry their own requirements, so there is nothing to compare.
  osFits(minOs: string | undefined): boolean {
    return this.platform.value !== 'windows' || osAtLeast(this.info.value?.os ?? '', minOs);
  }

  constructor(bridge: Bridge, o: Options = {}) {
    this.b = bridge;
    this.now = o.now ?? (() => Date.now());
    this.timers = {
      setTimeout: o.setTimeout ?? ((f, ms) => setTimeout(f, ms)),
      clearTimeout: o.clearTimeout ?? ((h) => clearTimeout(h)),
      setInterval: o.setInterval ?? ((f, ms) => setInterval(f, ms)),
      clearInterval: o.clearInterval ?? ((h) => clearInterval(h)),
    };
    this.clipboard = o.clipboard ?? (() => navigator.clipboard.readText());
  }

  t = (key: string, values?: Record<string, string | number>) => this.tx.value.t(key, values);

  // ---------------------------------------------------------------- start-up

  async start(): Promise<void> {
    const [info, stored, prefs, tunnel] = await Promise.all([
      this.b.call<Info>('info'),
      this.b.call<Record<string, string>>('load'),
      this.b.call<Prefs>('prefs'),
      this.b.call<TunnelState>('tunnel'),
    ]);
    const p: Persisted = { ...DEFAULTS };
    for (const [k, v] of Object.entries(stored ?? {})) {
      if (!(k in DEFAULTS)) continue;
      try {
        (p as any)[k] = JSON.parse(v);
      } catch {
        /* unreadable: keep the default */
      }
    }
    batch(() => {
      this.info.value = info;
      this.prefs.value = prefs ?? { protocol: 'auto' };
      this.p.value = p;
    });
    if (!info?.signedIn && p.user) this.clearSignIn();
    if (!this.prefs.value.autoOn) {
      await this.b.call('setPrefs', { ...this.prefs.value, autoOn: true }).catch(() => undefined);
      this.prefs.value = { ...this.prefs.value, autoOn: true };
    }
    this.front.value = !info?.hidden;
    if (info?.hidden) this.hiddenStartUntil = this.now() + 120_000;

    this.b.on('tunnel', (t) => {
      this.takeTunnel(t);
      this.connectAtSignIn();
    });
    this.b.on('revoked', () => this.revoked());
    this.b.on('info', (i) => {
      this.info.value = i;
      this.connectAtSignIn();
      this.syncTray();
    });
    this.b.on('visible', (v) => this.setFront(v === true || v === 'true'));
    this.b.on('tray', () => this.trayHint());
    this.b.on('command', (c) => this.command(String(c)));

    this.takeTunnel(tunnel);
    this.ready.value = true;
    this.syncTray();
    if (this.accepted()) this.b.call('lookForUpdates').catch(() => undefined);
    await this.foreground();
  }

  private accepted() {
    return this.p.value.privacy === PRIVACY_VERSION;
  }

  // Persisted keys: saved as JSON text under their key.
  set<K extends Key>(key: K, value: Persisted[K]): void {
    this.p.value = { ...this.p.value, [key]: value };
    const text = value === null || value === undefined ? null : JSON.stringify(value);
    this.b.call('save', key, text).catch(() => undefined);
  }

  showToast(text: string): void {
    const id = ++this.toastN;
    this.toast.value = { text, id };
    this.timers.setTimeout(() => {
      if (this.toast.value?.id === id) this.toast.value = null;
    }, 4000);
  }

  // ---------------------------------------------------------------- backend

  // Every backend call goes through "api"; nothing before the disclosure is accepted.
  async api<T = any>(method: string, path: string, body?: unknown, extra: { auth?: boolean; conditional?: boolean } = {}): Promise<T | undefined> {
    if (!this.accepted()) throw new APIError('NETWORK');
    let a: APIAnswer;
    try {
      a = await this.b.call<APIAnswer>('api', { method, path, ...(body === undefined ? {} : { body }), ...extra });
    } catch {
      throw new APIError('NETWORK');
    }
    try {
      return answerOf<T>(a);
    } catch (e) {
      if (e instanceof APIError) {
        if (e.code === 'ACCOUNT_BLOCKED') {
          this.blocked.value = true;
          this.b.call('stop', true).catch(() => undefined);
        }
        if (e.code === 'RATE_LIMITED') this.signInWait.value = this.now() + (e.retryAfter ?? 60) * 1000;
      }
      throw e;
    }
  }

  async foreground(): Promise<void> {
    if (!this.p.value.user || !this.accepted()) return;
    const user = this.p.value.user;
    if ((user.privacyAcceptedVersion ?? '') < PRIVACY_VERSION) {
      this.api('PATCH', '/v1/me', { privacyAcceptedVersion: PRIVACY_VERSION })
        .then(() => this.set('user', { ...user, privacyAcceptedVersion: PRIVACY_VERSION }))
        .catch(() => undefined);
    }
    if (this.pendingStop && this.front.value) {
      const s = this.pendingStop;
      this.pendingStop = null;
      this.stopMessage(s.reason);
    }
    await Promise.all([this.loadLocations(false), this.loadShield(false), this.loadBroadcasts()]);
    if (!this.info.value?.deviceId) await this.register();
    else if (!this.info.value.hasConnectToken) await this.connectToken();
    if (!this.p.value.serverTypeMigrated) {
      const old = this.p.value.stealthOn;
      this.set('serverTypeMigrated', true);
      this.set('serverType', 'auto');
      if (old) this.set('migratedNotice', true);
      this.b.call('migrate', old).catch(() => undefined);
    }
    if (this.p.value.migratedNotice && !this.notice.value) this.notice.value = { kind: 'migrated' };
    this.connectAtSignIn();
    this.probeAll();
  }

  async loadLocations(force: boolean): Promise<void> {
    if (!force && this.now() - this.locationsAt < MINUTE) return;
    this.locationsAt = this.now();
    try {
      const a = await this.api('GET', '/v1/locations');
      if (a) this.set('locations', parseLocations(a));
    } catch {
      /* keep the list we have */
    }
  }

  async loadShield(force: boolean): Promise<void> {
    if (!force && this.now() - (this.p.value.shieldAt || 0) < MINUTE) return;
    try {
      const s = await this.api('GET', '/v1/me/shield');
      if (s) {
        this.set('shield', s);
        this.set('shieldAt', this.now());
      }
    } catch {
      /* offline: the pane says so */
    }
  }

  async loadBroadcasts(): Promise<void> {
    if (this.now() - this.broadcastsAt < 60 * MINUTE) return;
    this.broadcastsAt = this.now();
    try {
      const a = await this.api<{ broadcasts: any[] }>('GET', '/v1/broadcasts', undefined, { auth: false });
      if (a && Array.isArray(a.broadcasts)) this.set('broadcasts', a.broadcasts);
    } catch {
      /* none */
    }
  }

  async refreshInfo(): Promise<void> {
    this.info.value = await this.b.call<Info>('info');
  }

  // Device registration; "WG_KEY_IN_USE" makes a new key and posts once more.
  async register(): Promise<boolean> {
    for (let i = 0; i < 2; i++) {
      try {
        await this.api('POST', '/v1/me/devices', {});
        await this.refreshInfo();
        return true;
      } catch (e) {
        if (e instanceof APIError && e.code === 'WG_KEY_IN_USE' && i === 0) {
          await this.b.call('newKey');
          continue;
        }
        return false;
      }
    }
    return false;
  }

  async connectToken(): Promise<boolean> {
    const id = this.info.value?.deviceId;
    if (!id) return this.register();
    try {
      await this.api('POST', `/v1/me/devices/${id}/connect-token`, {});
      await this.refreshInfo();
      return true;
    } catch (e) {
      if (e instanceof APIError && (e.code === 'DEVICE_REVOKED' || e.code === 'NOT_FOUND')) {
        await this.b.call('dropDevice');
        await this.refreshInfo();
        return this.register();
      }
      return false;
    }
  }

  // ---------------------------------------------------------------- sign-in

  otpRequest(email: string, purpose: 'signin' | 'set_password' | 'delete_account' = 'signin') {
    return this.api('POST', '/v1/auth/otp/request', { email, purpose, locale: backendLocale(this.lang.value), lang: this.lang.value }, { auth: false });
  }

  private async signedIn(answer: any): Promise<void> {
    if (!answer?.user) throw new APIError('INTERNAL');
    this.set('user', answer.user);
    await this.refreshInfo();
    await Promise.all([this.loadLocations(true), this.loadShield(true)]);
    await this.register();
    this.syncTray();
    this.probeAll();
  }

  async signInCode(email: string, code: string): Promise<void> {
    const a = await this.api('POST', '/v1/auth/otp/verify', { email, code, locale: backendLocale(this.lang.value), privacyAcceptedVersion: PRIVACY_VERSION }, { auth: false });
    await this.signedIn(a);
  }

  async signInPassword(email: string, password: string): Promise<void> {
    const a = await this.api(
      'POST',
      '/v1/auth/password',
      { email, password, locale: backendLocale(this.lang.value), lang: this.lang.value, privacyAcceptedVersion: PRIVACY_VERSION },
      { auth: false },
    );
    await this.signedIn(a);
  }

  private clearSignIn(): void {
    const p = { ...this.p.value };
    for (const k of SIGN_IN_KEYS) (p as any)[k] = (DEFAULTS as any)[k];
    this.p.value = p;
    for (const k of SIGN_IN_KEYS) this.b.call('save', k, null).catch(() => undefined);
    this.attempt++;
    this.cur = null;
    this.clearTimers();
    batch(() => {
      this.conn.value = 'disconnected';
      this.problem.value = null;
      this.result.value = null;
      this.notice.value = null;
      this.settingsPane.value = null;
      this.latency.value = new Map();
    });
  }

  async signOut(removeDevice: boolean): Promise<void> {
    const id = this.info.value?.deviceId;
    if (removeDevice && id) await this.api('DELETE', `/v1/me/devices/${id}`).catch(() => undefined);
    await this.api('POST', '/v1/auth/logout', {}).catch(() => undefined);
    await this.b.call('signOut', false).catch(() => undefined);
    this.clearSignIn();
    await this.refreshInfo().catch(() => undefined);
    this.syncTray();
  }

  private revoked(): void {
    this.clearSignIn();
    this.showToast(this.t('error.SESSION_REVOKED.title'));
    this.refreshInfo().catch(() => undefined);
  }

  async deleteAccount(code: string): Promise<void> {
    await this.api('DELETE', '/v1/me', { code });
    await this.b.call('signOut', true).catch(() => undefined);
    const lang = this.p.value.lang;
    for (const k of Object.keys(DEFAULTS) as Key[]) if (k !== 'lang') this.b.call('save', k, null).catch(() => undefined);
    this.p.value = { ...DEFAULTS, lang };
    this.clearSignIn();
    this.deleted.value = true;
  }

  // ---------------------------------------------------------------- locations

  locationOf(key: string | undefined): Location | undefined {
    if (!key) return undefined;
    if (isFastestKey(key)) return fastest(this.p.value.locations, keyKind(key), this.latency.value);
    return this.p.value.locations.find((l) => l.key === key);
  }

  // The kind to connect with: the network's kind under the automatic server type.
  kindNow(): Kind {
    const st = this.p.value.serverType;
    if (st !== 'auto') return st;
    return this.info.value?.auto?.kind === 'stealth' ? 'stealth' : 'normal';
  }

  selected(kind: Kind): string {
    return this.p.value.selection[kind] ?? fastestKey(kind);
  }

  choose(key: string | null): void {
    const kind = key ? keyKind(key) : this.kindNow();
    const sel = { ...this.p.value.selection };
    if (!key || isFastestKey(key)) delete sel[kind];
    else sel[kind] = key;
    this.set('selection', sel);
    const c = this.conn.value;
    if ((c === 'connected' || c === 'connecting' || c === 'reasserting') && this.result.value) {
      const target = this.locationOf(key ?? fastestKey(kind));
      if (target && target.key !== locKey(this.result.value.locationId, this.result.value.kind)) this.restart(key ?? fastestKey(kind));
    }
  }

  toggleFavorite(key: string): void {
    const f = this.p.value.favorites;
    this.set('favorites', f.includes(key) ? f.filter((k) => k !== key) : [...f, key]);
  }

  clearRecents(): void {
    this.set('recents', []);
  }

  // Latency probes, six at a time, only while down and not blocked.
  async probeAll(force = false): Promise<void> {
    if (this.probing || !this.p.value.user) return;
    const c = this.conn.value;
    if ((c !== 'disconnected' && c !== 'error') || this.tunnel.value?.blocked) return;
    const due = this.p.value.locations.filter((l) => l.probe && (force || this.now() - (this.probedAt.get(l.key) ?? 0) > 5 * MINUTE));
    this.probing = true;
    try {
      for (let i = 0; i < due.length; i += 6) {
        await Promise.all(
          due.slice(i, i + 6).map(async (l) => {
            this.probedAt.set(l.key, this.now());
            const ms = await this.b.call<number | null>('probe', l.probe!.host, l.probe!.port).catch(() => null);
            if (typeof ms === 'number') {
              const m = new Map(this.latency.value);
              m.set(l.key, ms);
              this.latency.value = m;
            }
          }),
        );
      }
    } finally {
      this.probing = false;
    }
  }

  async refreshAll(): Promise<void> {
    await this.loadLocations(true);
    await this.probeAll(true);
  }

  // ---------------------------------------------------------------- connecting

  tap(): void {
    const c = this.conn.value;
    if (c === 'disconnected' || c === 'error') {
      if (this.serviceDown.value) {
        this.b.call<TunnelState>('tunnel').then((t) => {
          this.takeTunnel(t);
          if (!t?.service) this.showToast(this.t('win.service.title'));
        });
        return;
      }
      if (this.info.value && !this.info.value.online) {
        this.showToast(this.t('home.offline'));
        return;
      }
      const stopped = this.p.value.stoppedItselfAt;
      if (stopped && this.now() - stopped < 10 * MINUTE && !this.prefs.value.onDemand && !this.p.value.reconnectOffered) this.offerDue = true;
      void this.connect();
    } else if (c !== 'disconnecting') {
      void this.disconnect();
    }
  }

  private clearTimers(): void {
    for (const h of this.timerHandles) this.timers.clearTimeout(h);
    this.timerHandles = [];
  }

  private live(n: number) {
    return n === this.attempt;
  }

  async connect(key?: string, o: { move?: boolean; heldBlock?: boolean; moved?: { old: string }; busy?: string[] } = {}): Promise<void> {
    if (this.updateState.value === 'required') return;
    const n = ++this.attempt;
    this.clearTimers();
    this.holdOnCancel = !!(o.heldBlock || this.tunnel.value?.blocked);
    batch(() => {
      this.conn.value = 'connecting';
      this.problem.value = null;
      this.result.value = null;
      this.stillTrying.value = false;
      if (!o.moved) this.moved.value = null;
    });
    this.syncTray();

    const st = this.p.value.serverType;
    const auto = this.info.value?.auto;
    const pinnedNormal = !!auto?.pinned && auto.kind === 'normal';
    let kind: Kind;
    let toStealth = false;
    let moveBack = false;
    if (key) {
      kind = keyKind(key);
      toStealth = st === 'auto' && kind === 'normal' && !o.move && !pinnedNormal;
    } else if (st !== 'auto') {
      kind = st;
    } else if (this.kindNow() === 'stealth') {
      const sel = this.locationOf(this.selected('stealth')) ?? this.locationOf(this.selected('normal'));
      if (this.p.value.switchBack && auto?.mayMoveBack && variant(this.p.value.locations, sel, 'normal')) {
        kind = 'normal';
        moveBack = true;
        toStealth = true;
      } else kind = 'stealth';
    } else {
      kind = 'normal';
      toStealth = !pinnedNormal;
    }

    if (!this.info.value?.deviceId) {
      if (!(await this.register()) || !this.live(n)) {
        if (this.live(n)) this.conn.value = 'disconnected';
        return;
      }
    }

    let loc: Location | undefined;
    let usedFastest = false;
    if (key) {
      loc = this.locationOf(key);
      usedFastest = isFastestKey(key);
    } else if (moveBack) {
      loc = variant(this.p.value.locations, this.locationOf(this.selected('stealth')), 'normal');
    }
    if (!loc && !key) {
      const sel = this.selected(kind);
      loc = this.locationOf(sel);
      usedFastest = isFastestKey(sel);
    }
    const a: Attempt = { n, key, locKey: loc?.key, usedFastest, move: !!o.move, toStealth, moveBack, heldBlock: !!o.heldBlock, fromKept: false, kind, busy: o.busy ?? [] };
    this.cur = a;
    if (!loc) return this.failed(a, 'LOCATION_UNAVAILABLE');
    this.result.value = { locationId: loc.id, kind, countryCode: loc.countryCode, city: loc.city };

    let answer: any;
    try {
      answer = await this.connectCall(loc.id, kind);
    } catch (e) {
      if (!this.live(n)) return;
      const code = e instanceof APIError ? e.code : 'NETWORK';
      if (a.heldBlock) await this.stopHeld();
      if (!this.live(n)) return;
      if (moveBack && !NO_FALLBACK.has(code)) {
        const sv = variant(this.p.value.locations, loc, 'stealth') ?? fastest(this.p.value.locations, 'stealth', this.latency.value);
        return this.connect(sv?.key ?? fastestKey('stealth'), { move: true });
      }
      if (code === 'NETWORK') return this.fromKept(a, loc);
      if (code === 'RATE_LIMITED') this.showToast(this.t('error.RATE_LIMITED.title', { time: this.tx.value.wait(e instanceof APIError ? (e.retryAfter ?? 60) : 60) }));
      return this.failed(a, code);
    }
    if (!this.live(n)) return;
    if (answer?.wireguard?.address) this.result.value = { ...this.result.value!, address: answer.wireguard.address };
    await this.startTunnel(a, loc);
  }

  private async connectCall(locationId: string, kind: Kind): Promise<any> {
    let revokedOnce = false;
    let timeoutOnce = false;
    for (;;) {
      try {
        return await this.api('POST', '/v1/connect', { locationId, kind });
      } catch (e) {
        if (e instanceof APIError && e.code === 'DEVICE_REVOKED' && !revokedOnce) {
          revokedOnce = true;
          await this.b.call('dropDevice');
          await this.refreshInfo();
          if (!(await this.register())) throw e;
          continue;
        }
        if (e instanceof APIError && e.code === 'PROVISION_TIMEOUT' && !timeoutOnce) {
          timeoutOnce = true;
          continue;
        }
        throw e;
      }
    }
  }

  // Backend unreachable: a kept result of the needed kind when the last
  // contact is under seven days old.
  private async fromKept(a: Attempt, loc: Location): Promise<void> {
    const last = this.info.value?.lastSyncAt ?? 0;
    const configs = await this.b.call<any[]>('configs').catch(() => []);
    if (!this.live(a.n)) return;
    const kept = (configs ?? []).find((c) => c.kind === a.kind && (!a.key || isFastestKey(a.key) || c.locationId === loc.id));
    if (!kept || this.now() - last >= 7 * 24 * 60 * MINUTE) return this.setError('local.API_UNREACHABLE');
    a.fromKept = true;
    this.result.value = { locationId: kept.locationId, kind: kept.kind, countryCode: kept.countryCode, city: kept.city };
    const l = this.p.value.locations.find((x) => x.key === locKey(kept.locationId, kept.kind)) ?? { ...loc, id: kept.locationId, key: locKey(kept.locationId, kept.kind) };
    await this.startTunnel(a, l);
  }

  private autoFor(a: Attempt, loc: Location): Record<string, unknown> | undefined {
    if (this.p.value.serverType !== 'auto') return undefined;
    const locs = this.p.value.locations;
    const lat = this.latency.value;
    const r: Record<string, unknown> = {};
    if (a.toStealth) r.stealth = (variant(locs, loc, 'stealth') ?? fastest(locs, 'stealth', lat))?.id;
    else if (a.kind === 'stealth') r.stealth = loc.id;
    if (a.kind === 'stealth' && this.p.value.switchDuring && this.p.value.switchBack) {
      r.normal = (variant(locs, loc, 'normal') ?? fastest(locs, 'normal', lat))?.id;
      r.switchDuring = true;
    }
    if (a.moveBack) r.moveBack = true;
    for (const k of Object.keys(r)) if (r[k] === undefined) delete r[k];
    return r;
  }

  private async startTunnel(a: Attempt, loc: Location): Promise<void> {
    const auto = this.autoFor(a, loc);
    try {
      await this.b.call('start', loc.id, a.kind, ...(auto ? [auto] : []));
    } catch {
      if (!this.live(a.n)) return;
      const t = await this.b.call<TunnelState>('tunnel').catch(() => null);
      if (t) this.takeTunnel(t);
      await this.refreshInfo().catch(() => undefined);
      if (!this.live(a.n)) return;
      if (t && !t.service) {
        this.conn.value = 'disconnected';
        this.result.value = null;
        return;
      }
      return this.setError('connect.generic');
    }
    if (!this.live(a.n)) return;
    this.timerHandles.push(
      this.timers.setTimeout(() => {
        if (this.live(a.n) && this.conn.value === 'connecting') this.stillTrying.value = true;
      }, 8000),
      this.timers.setTimeout(
        () => {
          if (!this.live(a.n) || this.conn.value !== 'connecting') return;
          this.b.call('stop', true).catch(() => undefined);
          void this.failed(a, 'TUNNEL_FAILED');
        },
        a.toStealth ? 90_000 : 20_000,
      ),
    );
  }

  private async stopHeld(): Promise<void> {
    await this.b.call('stop', true).catch(() => undefined);
    await this.waitDisconnected(30);
  }

  private async waitDisconnected(tries: number): Promise<void> {
    for (let i = 0; i < tries; i++) {
      const t = await this.b.call<TunnelState>('tunnel').catch(() => null);
      if (!t || t.status === 'disconnected') return;
      await new Promise((r) => this.timers.setTimeout(() => r(undefined), 100));
    }
  }

  private setError(code: string, offer?: Problem['offer']): void {
    this.clearTimers();
    this.cur = null;
    batch(() => {
      this.conn.value = 'error';
      this.problem.value = { code, offer };
      this.stillTrying.value = false;
      this.result.value = null;
    });
    this.syncTray();
  }

  // The failure table, for connect answers and stop reasons.
  private async failed(a: Attempt, code: string): Promise<void> {
    if (!this.live(a.n)) return;
    const o = failureOutcome(code);
    const locs = () => this.p.value.locations;
    const cityOf = (key?: string) => {
      const l = this.locationOf(key);
      return l ? this.tx.value.city(l.city) : '';
    };
    const move = async (errCode: string) => {
      await this.loadLocations(true);
      if (!this.live(a.n)) return;
      const busy = a.locKey ? [...a.busy, a.locKey] : a.busy;
      const nb = nextBest(locs(), a.kind, busy, this.latency.value);
      if (a.usedFastest && !a.move && nb) {
        return this.connect(nb.key, { move: true, moved: { old: cityOf(a.locKey) }, busy }).then(() => {
          this.moved.value = { old: cityOf(a.locKey), city: this.tx.value.city(nb.city) };
        });
      }
      if (nb) return this.setError(errCode, { key: nb.key, kind: nb.kind });
      if (a.kind === 'stealth') return this.setError(errCode, 'normal');
      return this.setError('local.ALL_BUSY');
    };
    switch (o.do) {
      case 'move':
        return move(code);
      case 'unreachable':
        if (a.fromKept && a.kind === 'stealth') {
          const configs = await this.b.call<any[]>('configs').catch(() => []);
          return this.setError('local.API_UNREACHABLE', (configs ?? []).some((c) => c.kind === 'normal') ? 'kept-normal' : undefined);
        }
        if (!a.toStealth) return move('local.SERVER_UNREACHABLE').then(() => {
          if (this.problem.value?.code === 'local.ALL_BUSY') this.problem.value = { code: 'local.SERVER_UNREACHABLE' };
        });
        return this.setError('local.SERVER_UNREACHABLE');
      case 'quiet':
      case 'wait':
        this.clearTimers();
        this.cur = null;
        batch(() => {
          this.conn.value = 'disconnected';
          this.result.value = null;
        });
        this.syncTray();
        return;
      case 'token':
        if (await this.connectToken()) {
          if (this.live(a.n)) return this.connect(a.key, { move: a.move });
          return;
        }
        return this.setError('generic');
      case 'error':
        return this.setError(o.code);
    }
  }

  async disconnect(): Promise<void> {
    this.attempt++;
    this.cur = null;
    this.clearTimers();
    const hold = this.holdOnCancel && this.conn.value === 'connecting';
    this.conn.value = 'disconnecting';
    this.syncTray();
    await this.b.call('stop', hold).catch(() => undefined);
    const t = await this.b.call<TunnelState>('tunnel').catch(() => null);
    if (t) this.takeTunnel(t);
    if (this.conn.value === 'disconnecting') this.conn.value = 'disconnected';
    this.result.value = null;
    this.syncTray();
  }

  // A new location or kind while up or connecting.
  async restart(key: string): Promise<void> {
    if (this.prefs.value.killSwitch) return this.connect(key, { heldBlock: true });
    this.attempt++;
    this.clearTimers();
    await this.b.call('stop', true).catch(() => undefined);
    await this.waitDisconnected(30);
    return this.connect(key);
  }

  async unblock(): Promise<void> {
    await this.b.call('unblock').catch(() => undefined);
    const t = await this.b.call<TunnelState>('tunnel').catch(() => null);
    if (t) this.takeTunnel(t);
  }

  async keepStealth(): Promise<void> {
    this.notice.value = null;
    await this.b.call('keepStealth').catch(() => undefined);
    await this.refreshInfo().catch(() => undefined);
    const r = this.result.value;
    if ((this.conn.value === 'connected' || this.conn.value === 'reasserting') && r?.kind === 'normal') {
      const l = this.locationOf(locKey(r.locationId, 'normal'));
      const sv = variant(this.p.value.locations, l, 'stealth') ?? fastest(this.p.value.locations, 'stealth', this.latency.value);
      void this.restart(sv?.key ?? fastestKey('stealth'));
    }
  }

  // ---------------------------------------------------------------- tunnel pushes

  takeTunnel(t: TunnelState | null | undefined): void {
    if (!t) return;
    const prev = this.tunnel.value;
    if (onlyCounters(prev ?? undefined, t)) {
      this.tunnel.value = t;
      return;
    }
    this.tunnel.value = t;
    if (t.notice?.startsWith('AUTO_') && this.p.value.notifyMe) {
      if (t.notice === 'AUTO_NORMAL') {
        this.notice.value = { kind: 'toNormal' };
        if (!this.front.value) this.notify(this.t('serverType.toNormal.title'), this.t('serverType.toNormal.body'), 'keepStealth', this.t('serverType.keepStealth'));
      } else {
        const key = this.info.value?.auto?.key ?? '';
        if (!this.p.value.toStealthTold.includes(key)) {
          this.set('toStealthTold', [...this.p.value.toStealthTold.filter((k) => k !== key), key].slice(-50));
          this.notice.value = { kind: 'toStealth' };
          if (!this.front.value) this.notify(this.t('app.name'), this.t('serverType.toStealth.title'));
        }
      }
    }
    const reason = t.stopReason;
    const up = t.status === 'connected' || t.status === 'reasserting' || t.status === 'connecting';
    if (up && t.locationId && t.kind) {
      this.result.value = {
        ...(this.result.value ?? {}),
        locationId: t.locationId,
        kind: t.kind,
        countryCode: t.countryCode ?? this.result.value?.countryCode,
        city: t.city ?? this.result.value?.city,
        protocol: t.protocol,
        connectedAt: t.connectedAt,
      };
    }
    const c = this.conn.value;
    switch (t.status) {
      case 'connected':
        if (c !== 'connected') this.connected(t);
        break;
      case 'reasserting':
        this.conn.value = c === 'disconnected' ? 'connecting' : 'reasserting';
        break;
      case 'connecting':
        if (c === 'disconnected') this.conn.value = 'connecting';
        break;
      case 'disconnected':
        if (this.cur && c === 'connecting' && (reason || prev?.status === 'connecting' || prev?.status === 'reasserting' || prev?.status === 'connected')) {
          const a = this.cur;
          void this.failed(a, reason ?? 'TUNNEL_FAILED');
        } else if (c === 'connected' || c === 'reasserting') {
          this.stopPoll();
          batch(() => {
            this.conn.value = 'disconnected';
            this.result.value = null;
            this.rates.value = null;
          });
          if (reason) {
            this.set('stoppedItselfAt', this.now());
            this.stopped(reason, t);
          }
        } else if (c === 'disconnecting') {
          this.conn.value = 'disconnected';
        }
        break;
    }
    this.syncTray();
  }

  private connected(t: TunnelState): void {
    this.clearTimers();
    this.cur = null;
    batch(() => {
      this.conn.value = 'connected';
      this.stillTrying.value = false;
      this.problem.value = null;
    });
    const key = t.locationId && t.kind ? locKey(t.locationId, t.kind) : undefined;
    if (key) this.set('recents', [key, ...this.p.value.recents.filter((k) => k !== key)].slice(0, 3));
    this.lastCounters = { up: t.up, down: t.down, at: this.now() };
    this.startPoll();
    if (t.kind === 'stealth') this.prefetch();
    if (this.offerDue) {
      this.offerDue = false;
      if (this.front.value) {
        this.set('reconnectOffered', true);
        this.offerReconnect.value = true;
      }
    }
  }

  private prefetch(): void {
    const f = fastest(this.p.value.locations, 'normal', this.latency.value);
    if (f) this.b.call('prefetchNormal', f.id).catch(() => undefined);
  }

  private stopped(reason: string, t: TunnelState): void {
    if (!this.front.value) {
      if (t.blocked) {
        const [title, body] = blockedNotice(reason);
        this.notify(this.t(title), this.t(body));
      } else {
        const key = stopReasonKey(reason);
        if (key) {
          const action = ['SERVER_UNREACHABLE', 'MACHINE_FULL', 'LOCATION_UNAVAILABLE'].includes(reason);
          if (action) this.notify(this.t('app.name'), this.t(key), 'reconnect', this.t('notification.reconnect'));
          else this.notify(this.t('app.name'), this.t(key));
        }
        this.pendingStop = { reason };
      }
    } else this.stopMessage(reason);
    if (reason === 'TOKEN_INVALID') {
      this.connectToken().then((ok) => (ok ? this.connect() : this.setError('generic')));
    }
  }

  private stopMessage(reason: string): void {
    const key = stopReasonKey(reason);
    if (key) this.showToast(this.t(key));
  }

  private notify(title: string, body: string, action?: string, actionTitle?: string): void {
    const tx = this.tx.value;
    const args: unknown[] = [tx.shell(title), tx.shell(body)];
    if (action) args.push(action, tx.shell(actionTitle ?? ''));
    this.b.call('notify', ...args).catch(() => undefined);
  }

  // Every second while up, in front and outside the settings.
  private startPoll(): void {
    if (this.poll) return;
    this.pollTick = 0;
    this.poll = this.timers.setInterval(() => void this.pollOnce(), 1000);
  }

  private stopPoll(): void {
    if (this.poll) this.timers.clearInterval(this.poll);
    this.poll = null;
  }

  async pollOnce(): Promise<void> {
    if (!this.front.value || this.settingsPane.value !== null) return;
    const t = await this.b.call<TunnelState>('tunnel').catch(() => null);
    if (!t) return;
    const next = { up: t.up, down: t.down, at: this.now() };
    // The engine refreshes its figures on its own beat: rates are taken
    // between two changes of the counters, not between two of our polls.
    const same = this.lastCounters && this.lastCounters.up === next.up && this.lastCounters.down === next.down;
    if (same) {
      /* keep the last rate */
    } else if (this.lastCounters) {
      const r = ratesOf(this.lastCounters, next);
      if (r) {
        this.rates.value = r;
        this.lastCounters = next;
      }
    } else this.lastCounters = next;
    this.takeTunnel(t);
    if (++this.pollTick % 60 === 0) {
      await this.loadLocations(true);
      if (this.result.value?.kind === 'stealth') this.prefetch();
    }
  }

  // ---------------------------------------------------------------- shell

  private setFront(v: boolean): void {
    const was = this.front.value;
    this.front.value = v;
    if (v && !was) {
      this.b
        .call<TunnelState>('tunnel')
        .then((t) => this.takeTunnel(t))
        .catch(() => undefined);
      void this.foreground();
    }
  }

  private trayHint(): void {
    if (this.p.value.trayHintShown) return;
    this.set('trayHintShown', true);
    this.notify(this.t('app.name'), this.t('win.tray.hint'));
  }

  command(c: string): void {
    if (c === 'settings') {
      this.settingsPane.value = 'app';
      return;
    }
    if (this.stage.value !== 'home') return;
    const down = this.conn.value === 'disconnected' || this.conn.value === 'error';
    if (c === 'keepStealth') void this.keepStealth();
    else if ((c === 'reconnect' || c === 'connect') && down && this.updateState.value !== 'required') this.tap();
    else if (c === 'disconnect' && !down) void this.disconnect();
  }

  private connectAtSignIn(): void {
    if (this.now() > this.hiddenStartUntil || !this.prefs.value.connectAtLogin) return;
    if (this.stage.value !== 'home' || this.conn.value !== 'disconnected' || this.tunnel.value?.blocked) return;
    if (this.updateState.value === 'required' || !this.info.value?.online || !this.tunnel.value?.service) return;
    this.hiddenStartUntil = 0;
    this.tap();
  }

  protocolName(p?: string): string {
    if (!p) return '';
    return this.t(p.startsWith('vless') ? 'protocol.vless' : 'protocol.wireguard');
  }

  // While a connection takes long: the step the service is on (its protocol
  // and the kind of server), once it says; "Still trying…" before that.
  tryingText(): string {
    const tun = this.tunnel.value;
    if (tun?.status !== 'connecting' || !tun.protocol) return this.t('home.stillTrying');
    const kind = tun.kind ?? this.result.value?.kind ?? 'normal';
    return this.t('home.trying', { protocol: this.protocolName(tun.protocol), mode: this.t(`home.mode.${kind}`) });
  }

  // While the kill switch holds the block nothing leaves: the headline says so.
  statusText(): string {
    const c = this.conn.value;
    if (this.killBlocked.value) return this.t('home.status.blocked');
    return this.t('home.status.' + (c === 'error' ? 'disconnected' : c));
  }

  syncTray(): void {
    if (!this.ready.value) return;
    const tx = this.tx.value;
    const tray = trayOf(
      { home: this.stage.value === 'home', conn: this.conn.value, blocked: this.killBlocked.value, required: this.updateState.value === 'required', holdOnCancel: this.holdOnCancel, status: this.statusText() },
      (k) => tx.t(k),
      (s) => tx.shell(s),
    );
    const json = JSON.stringify(tray);
    if (json === this.lastTray) return;
    this.lastTray = json;
    this.b.call('setTray', tray).catch(() => undefined);
  }

  // ---------------------------------------------------------------- settings

  async setPrefs(change: Partial<Prefs>): Promise<void> {
    const old = this.prefs.value;
    const next: Prefs = { ...old, ...change, autoOn: true };
    if (change.connectAtLogin === true) next.launchAtLogin = true;
    if (change.launchAtLogin === false) next.connectAtLogin = false;
    this.prefs.value = next;
    try {
      await this.b.call('setPrefs', next);
    } catch {
      this.prefs.value = old;
      this.showToast(this.t('error.generic'));
    }
  }

  setLanguage(lang: Lang | null): void {
    this.set('lang', lang);
    if (this.stage.value === 'home') this.api('PATCH', '/v1/me', { locale: backendLocale(this.lang.value) }).catch(() => undefined);
    this.lastTray = '';
    this.syncTray();
  }

  // Changing the server type while up keeps the tunnel when the service
  // already runs the new kind; otherwise it restarts.
  async setServerType(st: Persisted['serverType']): Promise<void> {
    this.set('serverType', st);
    const c = this.conn.value;
    if (c !== 'connected' && c !== 'reasserting' && c !== 'connecting') return;
    const runs = this.result.value?.kind;
    const want = this.kindNow();
    if (runs === want) {
      await this.b.call('keepRunning').catch(() => undefined);
      return;
    }
    void this.restart(this.selected(want));
  }

  async setNetwork(key: string, choice: string): Promise<void> {
    await this.b.call('setNetwork', key, choice);
    await this.refreshInfo().catch(() => undefined);
  }

  async loadLicences(): Promise<void> {
    if (this.licences.value) return;
    const l = await this.b.call<any[]>('licences').catch(() => []);
    this.licences.value = Array.isArray(l) ? l : [];
  }

  open(link: string): void {
    this.b.call('open', link).catch(() => this.showToast(this.t('error.generic')));
  }

  openWeb(path: string): void {
    const base = this.info.value?.webURL ?? '';
    this.open(base.replace(/\/$/, '') + path);
  }

  support(): void {
    const body = this.t('support.mail.body', { value: this.info.value?.deviceId ?? '-', version: this.info.value?.version ?? '' });
    this.open(`mailto:support@ovrin.app?subject=${encodeURIComponent(this.t('support.mail.subject'))}&body=${encodeURIComponent(body)}`);
  }

  dismissBroadcast(id: string): void {
    this.set('broadcastsDismissed', [...this.p.value.broadcastsDismissed, id]);
  }

  acceptPrivacy(): void {
    this.set('privacy', PRIVACY_VERSION);
    this.b.call('lookForUpdates').catch(() => undefined);
    void this.foreground();
  }

  async acceptReconnect(yes: boolean): Promise<void> {
    this.offerReconnect.value = false;
    if (yes) await this.setPrefs({ onDemand: true });
  }
}
