// Pure rules of the interface: locations and the fastest choice, stages,
// backend answers, the failure table, tunnel-state changes, tray labels and
// the small input checks of the forms. Nothing here touches the bridge.
import { asciiDigits } from '../i18n/format';

export type Kind = 'normal' | 'stealth';
export const KINDS: readonly Kind[] = ['normal', 'stealth'];

export interface Location {
  key: string;
  id: string;
  kind: Kind;
  countryCode: string;
  city: Record<string, string>;
  load: number;
  available: boolean;
  recommended: boolean;
  p2p: boolean;
  probe?: { host: string; port: number };
}

export const locKey = (id: string, kind: Kind) => `${id}|${kind}`;
export const fastestKey = (kind: Kind) => `|${kind}`;
export const isFastestKey = (key: string) => key.startsWith('|');
export const keyKind = (key: string): Kind => (key.endsWith('|stealth') ? 'stealth' : 'normal');
export const keyId = (key: string) => key.slice(0, key.lastIndexOf('|'));

// "GET /v1/locations" as it comes: nothing in it is trusted until checked.
interface WireCity {
  id?: unknown;
  kind?: unknown;
  city?: unknown;
  load?: unknown;
  available?: unknown;
  recommended?: unknown;
  p2p?: unknown;
  probe?: { host?: unknown; port?: unknown } | null;
}

const isKind = (k: unknown): k is Kind => k === 'normal' || k === 'stealth';

// "GET /v1/locations": countries, each with its cities; every city is a location.
export function parseLocations(answer: unknown): Location[] {
  const out: Location[] = [];
  const countries = (answer as { countries?: unknown } | null)?.countries;
  if (!Array.isArray(countries)) return out;
  for (const c of countries as ({ countryCode?: unknown; cities?: unknown } | null)[]) {
    const cc = typeof c?.countryCode === 'string' ? c.countryCode.toUpperCase() : '';
    for (const city of (Array.isArray(c?.cities) ? c.cities : []) as (WireCity | null)[]) {
      if (typeof city?.id !== 'string' || !isKind(city.kind)) continue;
      const p = city.probe;
      const probe = p && typeof p.host === 'string' && typeof p.port === 'number' && Number.isInteger(p.port) ? { host: p.host, port: p.port } : undefined;
      out.push({
        key: locKey(city.id, city.kind),
        id: city.id,
        kind: city.kind,
        countryCode: cc,
        city: city.city && typeof city.city === 'object' ? (city.city as Record<string, string>) : {},
        load: typeof city.load === 'number' ? Math.min(1, Math.max(0, city.load)) : 0,
        available: city.available !== false,
        recommended: city.recommended === true,
        p2p: city.p2p === true,
        probe,
      });
    }
  }
  return out;
}

export type Latency = ReadonlyMap<string, number>;

const byLoad = (a: Location, b: Location) => a.load - b.load;
// Equal latencies are told apart by load; `lowest` keeps the earlier one after that.
const byLatency = (lat: Latency) => (a: Location, b: Location) =>
  (lat.get(a.key) ?? Infinity) - (lat.get(b.key) ?? Infinity) || byLoad(a, b);

function lowest(list: Location[], cmp: (a: Location, b: Location) => number): Location | undefined {
  return list.reduce<Location | undefined>((best, l) => (best === undefined || cmp(l, best) < 0 ? l : best), undefined);
}

// Among the recommended: lowest measured latency, else the first; with none
// recommended, the available one with the lowest load, else the lowest load.
export function fastest(locs: readonly Location[], kind: Kind, lat: Latency): Location | undefined {
  const ofKind = locs.filter((l) => l.kind === kind);
  const rec = ofKind.filter((l) => l.recommended);
  if (rec.length) {
    const measured = rec.filter((l) => lat.has(l.key));
    return measured.length ? lowest(measured, byLatency(lat)) : rec[0];
  }
  const avail = ofKind.filter((l) => l.available);
  return lowest(avail.length ? avail : ofKind, byLoad);
}

// Another available location of the same kind than those excluded (the ones
// just found busy): lowest latency, else lowest load.
export function nextBest(locs: readonly Location[], kind: Kind, exclude: readonly string[], lat: Latency): Location | undefined {
  const others = locs.filter((l) => l.kind === kind && l.available && !exclude.includes(l.key));
  const measured = others.filter((l) => lat.has(l.key));
  return measured.length ? lowest(measured, byLatency(lat)) : lowest(others, byLoad);
}

// The same place in the other kind: the same id, else the same city of the same country.
export function variant(locs: readonly Location[], of: Location | undefined, kind: Kind): Location | undefined {
  if (!of) return undefined;
  const same = locs.filter((l) => l.kind === kind && l.available);
  return same.find((l) => l.id === of.id) ?? same.find((l) => l.countryCode === of.countryCode && l.city.en === of.city.en && !!of.city.en);
}

export function loadBars(load: number): 1 | 2 | 3 {
  return load >= 0.8 ? 3 : load >= 0.6 ? 2 : 1;
}

// ---- stages

export type Stage = 'blocked' | 'deleted' | 'onboarding' | 'privacy' | 'signIn' | 'home';
export const PRIVACY_VERSION = '2026-11-23';

export function stageOf(s: { blocked: boolean; deleted: boolean; onboarded: boolean; privacy: unknown; user: unknown }): Stage {
  if (s.blocked) return 'blocked';
  if (s.deleted) return 'deleted';
  if (!s.onboarded) return 'onboarding';
  if (s.privacy !== PRIVACY_VERSION) return 'privacy';
  if (!s.user) return 'signIn';
  return 'home';
}

// ---- backend answers

export interface APIAnswer {
  status: number;
  body?: string;
  retryAfter?: number;
}

export class APIError extends Error {
  constructor(
    readonly code: string,
    readonly retryAfter?: number,
    readonly status = 0,
    readonly field?: string, // the request member a "VALIDATION_ERROR" is about
  ) {
    super(code);
  }
}

// 204 and 304 give nothing; other 2xx must be JSON; anything else fails
// with its error code (or "INTERNAL") and its retry time.
export function answerOf<T>(a: APIAnswer): T | undefined {
  if (a.status === 204 || a.status === 304) return undefined;
  if (a.status >= 200 && a.status < 300) {
    try {
      return JSON.parse(a.body || 'null') as T;
    } catch {
      throw new APIError('INTERNAL', undefined, a.status);
    }
  }
  let code = 'INTERNAL';
  let field: string | undefined;
  try {
    const e = JSON.parse(a.body || '{}')?.error;
    if (typeof e?.code === 'string' && e.code) code = e.code;
    if (typeof e?.field === 'string') field = e.field;
  } catch {
    /* not JSON: INTERNAL */
  }
  throw new APIError(code, a.retryAfter, a.status, field);
}

// ---- failures

export type Outcome =
  | { do: 'move' } // busy: move to the next best or offer it
  | { do: 'unreachable' }
  | { do: 'quiet' } // back to disconnected
  | { do: 'wait' } // back to disconnected, with the wait in words
  | { do: 'token' } // re-issue the connect token and connect again
  | { do: 'error'; code: string };

export function failureOutcome(code: string): Outcome {
  switch (code) {
    case 'MACHINE_FULL':
    case 'LOCATION_UNAVAILABLE':
    case 'PROVISION_TIMEOUT':
      return { do: 'move' };
    case 'SERVER_UNREACHABLE':
    case 'TUNNEL_FAILED':
      return { do: 'unreachable' };
    case 'local.NEEDS_USER':
    case 'SESSION_REVOKED':
    case 'ACCOUNT_BLOCKED':
      return { do: 'quiet' };
    case 'RATE_LIMITED':
      return { do: 'wait' };
    case 'TOKEN_INVALID':
      return { do: 'token' };
    case 'VALIDATION_ERROR':
    case 'NOT_FOUND':
    case 'FORBIDDEN':
    case 'INVALID_STATE':
    case 'COST_CEILING_EXCEEDED':
      return { do: 'error', code: 'generic' };
  }
  if (code.startsWith('SHIELD_')) return { do: 'error', code: 'generic' };
  return { do: 'error', code: 'connect.generic' };
}

// Codes after which a move back to normal does not fall back to stealth.
export const NO_FALLBACK = new Set(['NETWORK', 'local.NEEDS_USER', 'SESSION_REVOKED', 'ACCOUNT_BLOCKED', 'RATE_LIMITED']);

// The message key for a stop reason in a notification; none for TOKEN_INVALID.
export function stopReasonKey(reason: string): string | undefined {
  switch (reason) {
    case 'TOKEN_INVALID':
      return undefined;
    case 'SERVER_UNREACHABLE':
    case 'ACCOUNT_BLOCKED':
    case 'MACHINE_FULL':
      return 'notification.stopped.' + reason;
    case 'LOCATION_UNAVAILABLE':
      return 'notification.stopped.MACHINE_FULL';
    case 'TUNNEL_FAILED':
      return 'error.generic';
  }
  return 'notification.stopped.SERVER_UNREACHABLE';
}

// Title and body keys of a stop notification while the kill switch holds the block.
export function blockedNotice(reason: string | undefined): [string, string] {
  if (!reason || reason === 'TUNNEL_FAILED') return ['win.blocked.title', 'win.blocked.body'];
  if (reason === 'TOKEN_INVALID') return ['notification.stopped.TOKEN_INVALID', 'win.blocked.body'];
  return [stopReasonKey(reason)!, 'win.blocked.body'];
}

// ---- tunnel state

export interface TunnelState {
  status: 'disconnected' | 'connecting' | 'connected' | 'reasserting' | 'disconnecting';
  locationId?: string;
  kind?: Kind;
  countryCode?: string;
  city?: Record<string, string>;
  protocol?: string;
  up: number;
  down: number;
  connectedAt?: number;
  stableSince?: number;
  trying?: boolean;
  stopReason?: string;
  notice?: string;
  service: boolean;
  busy?: boolean;
  blocked?: boolean;
}

// A state that differs from the last only in its counters, without a notice
// or stop reason, changes nothing visible.
export function onlyCounters(prev: TunnelState | undefined, next: TunnelState): boolean {
  if (!prev || next.notice || next.stopReason) return false;
  const strip = ({ up: _u, down: _d, ...rest }: TunnelState) => JSON.stringify(rest);
  return strip(prev) === strip(next);
}

export interface Rates {
  down: number;
  up: number;
}

// Bytes per second from two counter readings at least 0.2 s apart; none
// otherwise, or when the counters went back (a new session).
export function ratesOf(prev: { up: number; down: number; at: number }, next: { up: number; down: number; at: number }): Rates | undefined {
  const dt = (next.at - prev.at) / 1000;
  if (dt < 0.2 || next.up < prev.up || next.down < prev.down) return undefined;
  return { down: (next.down - prev.down) / dt, up: (next.up - prev.up) / dt };
}

export const isUp = (c: Conn) => c === 'connecting' || c === 'connected' || c === 'reasserting';
export type Conn = 'disconnected' | 'connecting' | 'connected' | 'reasserting' | 'disconnecting' | 'error';

// ---- tray

export interface Tray {
  open: string;
  connect: string | null;
  disconnect: string | null;
  hold: boolean;
  unblock: string | null;
  settings: string;
  quit: string;
  tooltip: string;
}

export function trayOf(
  s: { home: boolean; conn: Conn; blocked: boolean; required: boolean; holdOnCancel: boolean; status: string },
  t: (k: string) => string,
  shell: (s: string) => string,
): Tray {
  const up = s.conn === 'connected' || s.conn === 'reasserting';
  const connect = s.home && (s.conn === 'disconnected' || s.conn === 'error') && !s.required ? t('home.ring.a11y.connect') : null;
  const disconnect = up ? t('home.ring.a11y.disconnect') : s.conn === 'connecting' ? t('home.ring.a11y.cancel') : null;
  const name = t('app.name');
  const tooltip = s.blocked ? t('win.blocked.title') : s.home ? `${name}\n${s.status}` : name;
  const m = (v: string | null) => (v === null ? null : shell(v));
  return {
    open: shell(t('mac.menu.open')),
    connect: m(connect),
    disconnect: m(disconnect),
    hold: s.holdOnCancel,
    unblock: m(s.blocked ? t('win.blocked.open') : null),
    settings: shell(t('settings.title')),
    quit: shell(t('mac.menu.quit')),
    tooltip: shell(tooltip),
  };
}

// ---- forms

export const validEmail = (s: string) => /^[^\s@]+@[^\s@]+\.[^\s@.]{2,}$/.test(s.trim());

// The first six digits of a pasted text, Persian and Arabic digits made ASCII.
export const codeDigits = (s: string) => asciiDigits(s).replace(/\D/g, '').slice(0, 6);

export const passwordOk = (p: string) => p.length >= 10 && p.length <= 128 && !/^\d+$/.test(p);

// A site address reduced to its host name: at least two labels, at most 253
// characters, labels of 1 to 63 letters, digits or hyphens.
export function siteHost(input: string): string | undefined {
  let s = input.trim().toLowerCase();
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  s = s.replace(/[/?#].*$/, '').replace(/^[^@]*@/, '').replace(/:\d+$/, '').replace(/\.$/, '');
  if (s.length === 0 || s.length > 253) return undefined;
  const labels = s.split('.');
  if (labels.length < 2) return undefined;
  if (!labels.every((l) => /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/.test(l))) return undefined;
  return s;
}

// Release notes: a text, one line each, list markers stripped; anything
// else carries no lines.
export const noteLines = (notes: unknown): string[] =>
  typeof notes !== 'string'
    ? []
    : notes
    .split('\n')
    .map((l) => l.replace(/^\s*([-*•]|\d+[.)])\s+/, '').trim())
    .filter(Boolean);

// "10.0.22631" against a minimum like "10.0.19045".
export function osAtLeast(os: string, min: string | undefined): boolean {
  if (!min) return true;
  const a = os.split('.').map(Number);
  const b = min.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return true;
}
