// What every flow of the store shares: the page's signals, the persisted
// keys, and the ways out (the engine through the bridge, the backend through
// "api", toasts and notifications). No flow logic lives here.
import { computed, signal } from '@preact/signals';
import { Bridge } from '../bridge';
import { chooseLanguage, textsFor, type Lang, type Platform } from '../i18n';
import { APIError, PRIVACY_VERSION, answerOf, stageOf, type APIAnswer, type Conn, type Kind, type Location, type Rates, type TunnelState } from './logic';
import type { Broadcast, Info, Licence, Prefs, Shield, User } from './records';

export const DEFAULTS = {
  onboarded: false,
  privacy: null as string | null,
  user: null as User | null,
  locations: [] as Location[],
  selection: {} as Partial<Record<Kind, string>>,
  favorites: [] as string[],
  recents: [] as string[],
  stealthOn: false,
  showRecents: true,
  theme: 'system' as 'system' | 'light' | 'dark',
  style: 'pulse' as 'pulse' | 'signal',
  lang: null as Lang | null,
  shield: null as Shield | null,
  shieldAt: 0,
  broadcasts: [] as Broadcast[],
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
export type Key = keyof Persisted;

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

export interface Timers {
  setTimeout: (f: () => void, ms: number) => unknown;
  clearTimeout: (h: unknown) => void;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
}

export interface Options extends Partial<Timers> {
  now?: () => number;
  clipboard?: () => Promise<string>;
}

export interface APIOptions {
  auth?: boolean;
  conditional?: boolean;
}

export const MINUTE = 60_000;

export class Core {
  readonly b: Bridge;
  readonly now: () => number;
  readonly timers: Timers;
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
  readonly licences = signal<Licence[] | null>(null);

  private toastN = 0;

  readonly lang = computed<Lang>(() => chooseLanguage(this.p.value.lang, this.info.value?.languages));
  readonly platform = computed<Platform>(() => (this.info.value?.platform === 'linux' ? 'linux' : 'windows'));
  readonly tx = computed(() => textsFor(this.lang.value, this.platform.value));
  readonly stage = computed(() =>
    stageOf({ blocked: this.blocked.value, deleted: this.deleted.value, onboarded: this.p.value.onboarded, privacy: this.p.value.privacy, user: this.p.value.user }),
  );
  readonly serviceDown = computed(() => this.tunnel.value !== null && !this.tunnel.value.service);
  readonly killBlocked = computed(() => !!this.tunnel.value?.blocked && !['connected', 'connecting', 'reasserting'].includes(this.conn.value));

  constructor(bridge: Bridge, o: Options = {}) {
    this.b = bridge;
    this.now = o.now ?? (() => Date.now());
    this.timers = {
      setTimeout: o.setTimeout ?? ((f, ms) => setTimeout(f, ms)),
      clearTimeout: o.clearTimeout ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)),
      setInterval: o.setInterval ?? ((f, ms) => setInterval(f, ms)),
      clearInterval: o.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>)),
    };
    this.clipboard = o.clipboard ?? (() => navigator.clipboard.readText());
  }

  t = (key: string, values?: Record<string, string | number>) => this.tx.value.t(key, values);

  accepted(): boolean {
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

  // Every backend call goes through "api"; nothing before the disclosure is accepted.
  async api<T = unknown>(method: string, path: string, body?: unknown, extra: APIOptions = {}): Promise<T | undefined> {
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

  async refreshInfo(): Promise<void> {
    this.info.value = await this.b.call<Info>('info');
  }

  // A tunnel state straight from the engine, or null when it cannot answer.
  tunnelNow(): Promise<TunnelState | null> {
    return this.b.call<TunnelState>('tunnel').catch(() => null);
  }

  notify(title: string, body: string, action?: string, actionTitle?: string): void {
    const tx = this.tx.value;
    const args: unknown[] = [tx.shell(title), tx.shell(body)];
    if (action) args.push(action, tx.shell(actionTitle ?? ''));
    this.b.call('notify', ...args).catch(() => undefined);
  }
}
