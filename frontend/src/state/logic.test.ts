import { describe, expect, it } from 'vitest';
import {
  APIError,
  answerOf,
  codeDigits,
  failureOutcome,
  fastest,
  nextBest,
  onlyCounters,
  parseLocations,
  ratesOf,
  siteHost,
  stageOf,
  trayOf,
  validEmail,
  variant,
  osAtLeast,
  loadBars,
  noteLines,
  type APIAnswer,
  type Conn,
  type TunnelState,
} from './logic';

const answer = {
  countries: [
    {
      countryCode: 'de',
      cities: [
        { id: 'fra1', kind: 'normal', city: { en: 'Frankfurt' }, load: 0.7, available: true, recommended: true, probe: { host: 'fra1.example', port: 443 } },
        { id: 'ber1', kind: 'normal', city: { en: 'Berlin' }, load: 0.2, available: true, recommended: true },
        { id: 'fra1', kind: 'stealth', city: { en: 'Frankfurt' }, load: 0.1, available: true },
        { id: 'bad', kind: 'fast' },
      ],
    },
    { countryCode: 'NL', cities: [{ id: 'ams1', kind: 'normal', city: { en: 'Amsterdam' }, load: 0.1, available: false }] },
  ],
};
const locs = parseLocations(answer);

describe('locations', () => {
  it('flattens countries into keyed locations and drops unusable entries', () => {
    expect(locs.map((l) => l.key)).toEqual(['fra1|normal', 'ber1|normal', 'fra1|stealth', 'ams1|normal']);
    expect(locs[0]).toMatchObject({ countryCode: 'DE', probe: { host: 'fra1.example', port: 443 } });
    expect(parseLocations(null)).toEqual([]);
  });

  it('picks the fastest: measured recommended, else first recommended, else lowest load', () => {
    expect(fastest(locs, 'normal', new Map())?.key).toBe('fra1|normal');
    expect(fastest(locs, 'normal', new Map([['ber1|normal', 30], ['fra1|normal', 50]]))?.key).toBe('ber1|normal');
    // a measured non-recommended location does not win over recommended ones
    expect(fastest(locs, 'normal', new Map([['ams1|normal', 1]]))?.key).toBe('fra1|normal');
    expect(fastest(locs, 'stealth', new Map())?.key).toBe('fra1|stealth');
    const none = locs.map((l) => ({ ...l, recommended: false }));
    expect(fastest(none, 'normal', new Map())?.key).toBe('ber1|normal'); // ams1 is lower but unavailable
  });

  it('breaks a tie of latencies by load, then by order', () => {
    // All probes under a millisecond and equal: the lighter one is fastest.
    expect(fastest(locs, 'normal', new Map([['fra1|normal', 0.4], ['ber1|normal', 0.4]]))?.key).toBe('ber1|normal');
    const even = locs.map((l) => ({ ...l, load: 0.5 }));
    expect(fastest(even, 'normal', new Map([['fra1|normal', 0.4], ['ber1|normal', 0.4]]))?.key).toBe('fra1|normal');
  });

  it('finds the next best among the other available ones, never one found busy', () => {
    expect(nextBest(locs, 'normal', ['fra1|normal'], new Map())?.key).toBe('ber1|normal');
    expect(nextBest(locs, 'normal', ['fra1|normal', 'ber1|normal'], new Map())).toBeUndefined();
    expect(nextBest(locs, 'stealth', ['fra1|stealth'], new Map())).toBeUndefined();
  });

  it('finds the same place in the other kind', () => {
    expect(variant(locs, locs[0], 'stealth')?.key).toBe('fra1|stealth');
    expect(variant(locs, locs[1], 'stealth')).toBeUndefined();
  });

  it.each([
    [0.59, 1],
    [0.6, 2],
    [0.8, 3],
  ])('load %d shows %d bars', (l, b) => expect(loadBars(l)).toBe(b));
});

describe('backend answers', () => {
  it('gives nothing for 204 and 304 and the JSON of other 2xx', () => {
    expect(answerOf({ status: 204 })).toBeUndefined();
    expect(answerOf({ status: 304, body: 'x' })).toBeUndefined();
    expect(answerOf({ status: 200, body: '{"a":1}' })).toEqual({ a: 1 });
  });
  it('fails with the error code, INTERNAL without one, and carries the retry time and the field', () => {
    const err = (a: APIAnswer) => {
      try {
        answerOf(a);
      } catch (e) {
        return e as APIError;
      }
    };
    expect(err({ status: 429, body: '{"error":{"code":"RATE_LIMITED"}}', retryAfter: 30 })).toMatchObject({ code: 'RATE_LIMITED', retryAfter: 30 });
    expect(err({ status: 400, body: '{"error":{"code":"VALIDATION_ERROR","field":"password"}}' })).toMatchObject({ code: 'VALIDATION_ERROR', field: 'password' });
    expect(err({ status: 502, body: '<html>' })?.code).toBe('INTERNAL');
    expect(err({ status: 200, body: 'not json' })?.code).toBe('INTERNAL');
  });
});

describe('failure table', () => {
  it.each([
    ['MACHINE_FULL', 'move'],
    ['LOCATION_UNAVAILABLE', 'move'],
    ['PROVISION_TIMEOUT', 'move'],
    ['SERVER_UNREACHABLE', 'unreachable'],
    ['SESSION_REVOKED', 'quiet'],
    ['RATE_LIMITED', 'wait'],
    ['TOKEN_INVALID', 'token'],
  ])('%s → %s', (code, want) => expect(failureOutcome(code).do).toBe(want));
  it.each([
    ['VALIDATION_ERROR', 'generic'],
    ['SHIELD_LOCKED', 'generic'],
    ['WHATEVER', 'connect.generic'],
  ])('%s → error %s', (code, want) => expect(failureOutcome(code)).toEqual({ do: 'error', code: want }));
});

describe('tunnel states', () => {
  const base: TunnelState = { status: 'connected', locationId: 'fra1', kind: 'normal', up: 1, down: 2, service: true };
  it('sees a change of counters alone as nothing visible', () => {
    expect(onlyCounters(base, { ...base, up: 9, down: 99 })).toBe(true);
    expect(onlyCounters(base, { ...base, up: 9, notice: 'AUTO_NORMAL' })).toBe(false);
    expect(onlyCounters(base, { ...base, status: 'reasserting' })).toBe(false);
    expect(onlyCounters(undefined, base)).toBe(false);
  });
  it('computes rates over at least 0.2 s and not across a counter reset', () => {
    expect(ratesOf({ up: 0, down: 0, at: 0 }, { up: 1000, down: 4000, at: 2000 })).toEqual({ up: 500, down: 2000 });
    expect(ratesOf({ up: 0, down: 0, at: 0 }, { up: 1000, down: 4000, at: 100 })).toBeUndefined();
    expect(ratesOf({ up: 5000, down: 0, at: 0 }, { up: 10, down: 4000, at: 1000 })).toBeUndefined();
  });
});

describe('stages', () => {
  const s = { blocked: false, deleted: false, onboarded: true, privacy: '2026-11-23', user: { email: 'a@b.cd' } };
  it.each([
    [{ ...s, blocked: true, onboarded: false }, 'blocked'],
    [{ ...s, deleted: true }, 'deleted'],
    [{ ...s, onboarded: false }, 'onboarding'],
    [{ ...s, privacy: '2025-01-01' }, 'privacy'],
    [{ ...s, user: null }, 'signIn'],
    [s, 'home'],
  ])('%j → %s', (state, want) => expect(stageOf(state)).toBe(want));
});

describe('tray labels', () => {
  const t = (k: string) => k;
  const shell = (x: string) => '>' + x;
  const tray = (conn: Conn, extra = {}) => trayOf({ home: true, conn, blocked: false, required: false, holdOnCancel: false, status: 'S', ...extra }, t, shell);
  it('offers Disconnect only while up and Cancel while connecting', () => {
    expect(tray('connected')).toMatchObject({ connect: null, disconnect: '>home.ring.a11y.disconnect' });
    expect(tray('connecting')).toMatchObject({ connect: null, disconnect: '>home.ring.a11y.cancel' });
    expect(tray('disconnected')).toMatchObject({ connect: '>home.ring.a11y.connect', disconnect: null, unblock: null });
    expect(tray('error', { required: true }).connect).toBeNull();
    expect(tray('disconnected', { home: false })).toMatchObject({ connect: null, tooltip: '>app.name' });
  });
  it('says the block in the tooltip and offers to lift it', () => {
    expect(tray('disconnected', { blocked: true })).toMatchObject({ unblock: '>win.blocked.open', tooltip: '>win.blocked.title' });
    expect(tray('connected').tooltip).toBe('>app.name\nS');
  });
});

describe('forms', () => {
  it.each([
    ['a@b.co', true],
    ['a@b.c', false],
    ['a@b', false],
    [' user.name+x@mail.example.org ', true],
  ])('e-mail %s is %s', (e, ok) => expect(validEmail(e)).toBe(ok));
  it('keeps the first six digits of a pasted code, Persian digits made ASCII', () => {
    expect(codeDigits('Your code: ۱۲۳ ٤٥٦ 789')).toBe('123456');
  });
  it.each([
    ['https://Sub.Example.com/path?q=1', 'sub.example.com'],
    ['example.com.', 'example.com'],
    ['user@mail.example.org:8443', 'mail.example.org'],
    ['localhost', undefined],
    ['bad_label.com', undefined],
    ['a'.repeat(64) + '.com', undefined],
    [`${'a'.repeat(63)}.`.repeat(4) + 'com', undefined],
  ])('site %s → %s', (s, want) => expect(siteHost(s)).toBe(want));
  it('compares Windows versions by number', () => {
    expect(osAtLeast('10.0.22631', '10.0.19045')).toBe(true);
    expect(osAtLeast('6.3.9600', '10.0.0')).toBe(false);
    expect(osAtLeast('10.0.9', '10.0.10')).toBe(false);
    expect(osAtLeast('', undefined)).toBe(true);
  });
});

describe('release notes', () => {
  it('are the lines of a text, list markers stripped; anything else has none', () => {
    expect(noteLines('- Faster connect\n* Fixes\n\n2) Persian digits')).toEqual(['Faster connect', 'Fixes', 'Persian digits']);
    expect(noteLines({ en: 'Fixes' })).toEqual([]);
    expect(noteLines(undefined)).toEqual([]);
  });
});
