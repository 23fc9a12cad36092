// Connecting: the attempt with its timers and fall-backs (busy moves, kept
// results, the failure table), disconnecting, the tunnel pushes and the
// one-second poll of the counters while up. Every asynchronous step carries
// its attempt number and gives up silently when another attempt started.
import { batch } from '@preact/signals';
import { MINUTE, type Problem } from './core';
import {
  APIError,
  blockedNotice,
  failureOutcome,
  fastest,
  fastestKey,
  isFastestKey,
  keyKind,
  locKey,
  nextBest,
  NO_FALLBACK,
  onlyCounters,
  ratesOf,
  stopReasonKey,
  variant,
  type Kind,
  type Location,
  type TunnelState,
} from './logic';
import type { ConnectAnswer, KeptConfig } from './records';
import type { Store } from './store';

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

export class ConnectionFlow {
  private attempt = 0;
  private cur: Attempt | null = null;
  private timerHandles: unknown[] = [];
  private poll: unknown = null;
  private pollTick = 0;
  private lastCounters: { up: number; down: number; at: number } | null = null;
  private pendingStop: { reason: string; loc?: string } | null = null;
  private offerDue = false;
  // Cancelling this attempt keeps the kill switch's block.
  holdOnCancel = false;

  constructor(private readonly s: Store) {}

  // Drops the current attempt and its timers (sign-out).
  abandon(): void {
    this.attempt++;
    this.cur = null;
    this.clearTimers();
  }

  // A stop the user has not been told of yet, told once the window is in front.
  tellPendingStop(): void {
    if (!this.pendingStop || !this.s.front.value) return;
    const st = this.pendingStop;
    this.pendingStop = null;
    this.stopMessage(st.reason);
  }

  private async keptConfigs(): Promise<KeptConfig[]> {
    const c = await this.s.b.call<KeptConfig[] | null>('configs').catch(() => null);
    return Array.isArray(c) ? c : [];
  }

  // The engine's state read again ("Try again" on a busy or missing service).
  async recheck(): Promise<void> {
    this.takeTunnel(await this.s.b.call<TunnelState>('tunnel'));
  }

  tap(): void {
    const c = this.s.conn.value;
    if (c === 'disconnected' || c === 'error') {
      if (this.s.serviceDown.value) {
        this.s.b.call<TunnelState>('tunnel').then((t) => {
          this.takeTunnel(t);
          if (!t?.service) this.s.showToast(this.s.t('win.service.title'));
        });
        return;
      }
      if (this.s.info.value && !this.s.info.value.online) {
        this.s.showToast(this.s.t('home.offline'));
        return;
      }
      const stopped = this.s.p.value.stoppedItselfAt;
      if (stopped && this.s.now() - stopped < 10 * MINUTE && !this.s.prefs.value.onDemand && !this.s.p.value.reconnectOffered) this.offerDue = true;
      void this.connect();
    } else if (c !== 'disconnecting') {
      void this.disconnect();
    }
  }

  private clearTimers(): void {
    for (const h of this.timerHandles) this.s.timers.clearTimeout(h);
    this.timerHandles = [];
  }

  private live(n: number) {
    return n === this.attempt;
  }

  async connect(key?: string, o: { move?: boolean; heldBlock?: boolean; moved?: { old: string }; busy?: string[] } = {}): Promise<void> {
    if (this.s.updates.state.value === 'required') return;
    const n = ++this.attempt;
    this.clearTimers();
    this.holdOnCancel = !!(o.heldBlock || this.s.tunnel.value?.blocked);
    batch(() => {
      this.s.conn.value = 'connecting';
      this.s.problem.value = null;
      this.s.result.value = null;
      this.s.stillTrying.value = false;
      if (!o.moved) this.s.moved.value = null;
    });
    this.s.syncTray();

    const st = this.s.p.value.serverType;
    const auto = this.s.info.value?.auto;
    const pinnedNormal = !!auto?.pinned && auto.kind === 'normal';
    let kind: Kind;
    let toStealth = false;
    let moveBack = false;
    if (key) {
      kind = keyKind(key);
      toStealth = st === 'auto' && kind === 'normal' && !o.move && !pinnedNormal;
    } else if (st !== 'auto') {
      kind = st;
    } else if (this.s.locations.kindNow() === 'stealth') {
      const sel = this.s.locations.locationOf(this.s.locations.selected('stealth')) ?? this.s.locations.locationOf(this.s.locations.selected('normal'));
      if (this.s.p.value.switchBack && auto?.mayMoveBack && variant(this.s.p.value.locations, sel, 'normal')) {
        kind = 'normal';
        moveBack = true;
        toStealth = true;
      } else kind = 'stealth';
    } else {
      kind = 'normal';
      toStealth = !pinnedNormal;
    }

    if (!this.s.info.value?.deviceId) {
      if (!(await this.s.signIn.register()) || !this.live(n)) {
        if (this.live(n)) this.s.conn.value = 'disconnected';
        return;
      }
    }

    let loc: Location | undefined;
    let usedFastest = false;
    if (key) {
      loc = this.s.locations.locationOf(key);
      usedFastest = isFastestKey(key);
    } else if (moveBack) {
      loc = variant(this.s.p.value.locations, this.s.locations.locationOf(this.s.locations.selected('stealth')), 'normal');
    }
    if (!loc && !key) {
      const sel = this.s.locations.selected(kind);
      loc = this.s.locations.locationOf(sel);
      usedFastest = isFastestKey(sel);
    }
    const a: Attempt = { n, key, locKey: loc?.key, usedFastest, move: !!o.move, toStealth, moveBack, heldBlock: !!o.heldBlock, fromKept: false, kind, busy: o.busy ?? [] };
    this.cur = a;
    if (!loc) return this.failed(a, 'LOCATION_UNAVAILABLE');
    this.s.result.value = { locationId: loc.id, kind, countryCode: loc.countryCode, city: loc.city };

    let answer: ConnectAnswer | undefined;
    try {
      answer = await this.connectCall(loc.id, kind);
    } catch (e) {
      if (!this.live(n)) return;
      const code = e instanceof APIError ? e.code : 'NETWORK';
      if (a.heldBlock) await this.stopHeld();
      if (!this.live(n)) return;
      if (moveBack && !NO_FALLBACK.has(code)) {
        const sv = variant(this.s.p.value.locations, loc, 'stealth') ?? fastest(this.s.p.value.locations, 'stealth', this.s.latency.value);
        return this.connect(sv?.key ?? fastestKey('stealth'), { move: true });
      }
      if (code === 'NETWORK') return this.fromKept(a, loc);
      if (code === 'RATE_LIMITED') this.s.showToast(this.s.t('error.RATE_LIMITED.title', { time: this.s.tx.value.wait(e instanceof APIError ? (e.retryAfter ?? 60) : 60) }));
      return this.failed(a, code);
    }
    if (!this.live(n)) return;
    if (answer?.wireguard?.address) this.s.result.value = { ...this.s.result.value!, address: answer.wireguard.address };
    await this.startTunnel(a, loc);
  }

  private async connectCall(locationId: string, kind: Kind): Promise<ConnectAnswer | undefined> {
    let revokedOnce = false;
    let timeoutOnce = false;
    for (;;) {
      try {
        return await this.s.api<ConnectAnswer>('POST', '/v1/connect', { locationId, kind });
      } catch (e) {
        if (e instanceof APIError && e.code === 'DEVICE_REVOKED' && !revokedOnce) {
          revokedOnce = true;
          await this.s.b.call('dropDevice');
          await this.s.refreshInfo();
          if (!(await this.s.signIn.register())) throw e;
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
    const last = this.s.info.value?.lastSyncAt ?? 0;
    const configs = await this.keptConfigs();
    if (!this.live(a.n)) return;
    const kept = configs.find((c) => c.kind === a.kind && (!a.key || isFastestKey(a.key) || c.locationId === loc.id));
    if (!kept || this.s.now() - last >= 7 * 24 * 60 * MINUTE) return this.setError('local.API_UNREACHABLE');
    a.fromKept = true;
    this.s.result.value = { locationId: kept.locationId, kind: kept.kind, countryCode: kept.countryCode, city: kept.city };
    const l = this.s.p.value.locations.find((x) => x.key === locKey(kept.locationId, kept.kind)) ?? { ...loc, id: kept.locationId, key: locKey(kept.locationId, kept.kind) };
    await this.startTunnel(a, l);
  }

  private autoFor(a: Attempt, loc: Location): Record<string, unknown> | undefined {
    if (this.s.p.value.serverType !== 'auto') return undefined;
    const locs = this.s.p.value.locations;
    const lat = this.s.latency.value;
    const r: Record<string, unknown> = {};
    if (a.toStealth) r.stealth = (variant(locs, loc, 'stealth') ?? fastest(locs, 'stealth', lat))?.id;
    else if (a.kind === 'stealth') r.stealth = loc.id;
    if (a.kind === 'stealth' && this.s.p.value.switchDuring && this.s.p.value.switchBack) {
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
      await this.s.b.call('start', loc.id, a.kind, ...(auto ? [auto] : []));
    } catch {
      if (!this.live(a.n)) return;
      const t = await this.s.tunnelNow();
      if (t) this.takeTunnel(t);
      await this.s.refreshInfo().catch(() => undefined);
      if (!this.live(a.n)) return;
      if (t && !t.service) {
        this.s.conn.value = 'disconnected';
        this.s.result.value = null;
        return;
      }
      return this.setError('connect.generic');
    }
    if (!this.live(a.n)) return;
    this.timerHandles.push(
      this.s.timers.setTimeout(() => {
        if (this.live(a.n) && this.s.conn.value === 'connecting') this.s.stillTrying.value = true;
      }, 8000),
      this.s.timers.setTimeout(
        () => {
          if (!this.live(a.n) || this.s.conn.value !== 'connecting') return;
          this.s.b.call('stop', true).catch(() => undefined);
          void this.failed(a, 'TUNNEL_FAILED');
        },
        a.toStealth ? 90_000 : 20_000,
      ),
    );
  }

  private async stopHeld(): Promise<void> {
    await this.s.b.call('stop', true).catch(() => undefined);
    await this.waitDisconnected(30);
  }

  private async waitDisconnected(tries: number): Promise<void> {
    for (let i = 0; i < tries; i++) {
      const t = await this.s.tunnelNow();
      if (!t || t.status === 'disconnected') return;
      await new Promise((r) => this.s.timers.setTimeout(() => r(undefined), 100));
    }
  }

  private setError(code: string, offer?: Problem['offer']): void {
    this.clearTimers();
    this.cur = null;
    batch(() => {
      this.s.conn.value = 'error';
      this.s.problem.value = { code, offer };
      this.s.stillTrying.value = false;
      this.s.result.value = null;
    });
    this.s.syncTray();
  }

  // The failure table, for connect answers and stop reasons.
  private async failed(a: Attempt, code: string): Promise<void> {
    if (!this.live(a.n)) return;
    const o = failureOutcome(code);
    const locs = () => this.s.p.value.locations;
    const cityOf = (key?: string) => {
      const l = this.s.locations.locationOf(key);
      return l ? this.s.tx.value.city(l.city) : '';
    };
    const move = async (errCode: string) => {
      await this.s.locations.load(true);
      if (!this.live(a.n)) return;
      const busy = a.locKey ? [...a.busy, a.locKey] : a.busy;
      const nb = nextBest(locs(), a.kind, busy, this.s.latency.value);
      if (a.usedFastest && !a.move && nb) {
        return this.connect(nb.key, { move: true, moved: { old: cityOf(a.locKey) }, busy }).then(() => {
          this.s.moved.value = { old: cityOf(a.locKey), city: this.s.tx.value.city(nb.city) };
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
          const configs = await this.keptConfigs();
          return this.setError('local.API_UNREACHABLE', configs.some((c) => c.kind === 'normal') ? 'kept-normal' : undefined);
        }
        if (!a.toStealth) return move('local.SERVER_UNREACHABLE').then(() => {
          if (this.s.problem.value?.code === 'local.ALL_BUSY') this.s.problem.value = { code: 'local.SERVER_UNREACHABLE' };
        });
        return this.setError('local.SERVER_UNREACHABLE');
      case 'quiet':
      case 'wait':
        this.clearTimers();
        this.cur = null;
        batch(() => {
          this.s.conn.value = 'disconnected';
          this.s.result.value = null;
        });
        this.s.syncTray();
        return;
      case 'token':
        if (await this.s.signIn.connectToken()) {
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
    const hold = this.holdOnCancel && this.s.conn.value === 'connecting';
    this.s.conn.value = 'disconnecting';
    this.s.syncTray();
    await this.s.b.call('stop', hold).catch(() => undefined);
    const t = await this.s.tunnelNow();
    if (t) this.takeTunnel(t);
    if (this.s.conn.value === 'disconnecting') this.s.conn.value = 'disconnected';
    this.s.result.value = null;
    this.s.syncTray();
  }

  // A new location or kind while up or connecting.
  async restart(key: string): Promise<void> {
    if (this.s.prefs.value.killSwitch) return this.connect(key, { heldBlock: true });
    this.attempt++;
    this.clearTimers();
    await this.s.b.call('stop', true).catch(() => undefined);
    await this.waitDisconnected(30);
    return this.connect(key);
  }

  async unblock(): Promise<void> {
    await this.s.b.call('unblock').catch(() => undefined);
    const t = await this.s.tunnelNow();
    if (t) this.takeTunnel(t);
  }

  async keepStealth(): Promise<void> {
    this.s.notice.value = null;
    await this.s.b.call('keepStealth').catch(() => undefined);
    await this.s.refreshInfo().catch(() => undefined);
    const r = this.s.result.value;
    if ((this.s.conn.value === 'connected' || this.s.conn.value === 'reasserting') && r?.kind === 'normal') {
      const l = this.s.locations.locationOf(locKey(r.locationId, 'normal'));
      const sv = variant(this.s.p.value.locations, l, 'stealth') ?? fastest(this.s.p.value.locations, 'stealth', this.s.latency.value);
      void this.restart(sv?.key ?? fastestKey('stealth'));
    }
  }

  // ---------------------------------------------------------------- tunnel pushes

  takeTunnel(t: TunnelState | null | undefined): void {
    if (!t) return;
    const prev = this.s.tunnel.value;
    if (onlyCounters(prev ?? undefined, t)) {
      this.s.tunnel.value = t;
      return;
    }
    this.s.tunnel.value = t;
    if (t.notice?.startsWith('AUTO_') && this.s.p.value.notifyMe) {
      if (t.notice === 'AUTO_NORMAL') {
        this.s.notice.value = { kind: 'toNormal' };
        if (!this.s.front.value) this.s.notify(this.s.t('serverType.toNormal.title'), this.s.t('serverType.toNormal.body'), 'keepStealth', this.s.t('serverType.keepStealth'));
      } else {
        const key = this.s.info.value?.auto?.key ?? '';
        if (!this.s.p.value.toStealthTold.includes(key)) {
          this.s.set('toStealthTold', [...this.s.p.value.toStealthTold.filter((k) => k !== key), key].slice(-50));
          this.s.notice.value = { kind: 'toStealth' };
          if (!this.s.front.value) this.s.notify(this.s.t('app.name'), this.s.t('serverType.toStealth.title'));
        }
      }
    }
    const reason = t.stopReason;
    const up = t.status === 'connected' || t.status === 'reasserting' || t.status === 'connecting';
    if (up && t.locationId && t.kind) {
      this.s.result.value = {
        ...(this.s.result.value ?? {}),
        locationId: t.locationId,
        kind: t.kind,
        countryCode: t.countryCode ?? this.s.result.value?.countryCode,
        city: t.city ?? this.s.result.value?.city,
        protocol: t.protocol,
        connectedAt: t.connectedAt,
      };
    }
    const c = this.s.conn.value;
    switch (t.status) {
      case 'connected':
        if (c !== 'connected') this.connected(t);
        break;
      case 'reasserting':
        this.s.conn.value = c === 'disconnected' ? 'connecting' : 'reasserting';
        break;
      case 'connecting':
        if (c === 'disconnected') this.s.conn.value = 'connecting';
        break;
      case 'disconnected':
        if (this.cur && c === 'connecting' && (reason || prev?.status === 'connecting' || prev?.status === 'reasserting' || prev?.status === 'connected')) {
          const a = this.cur;
          void this.failed(a, reason ?? 'TUNNEL_FAILED');
        } else if (c === 'connected' || c === 'reasserting') {
          this.stopPoll();
          batch(() => {
            this.s.conn.value = 'disconnected';
            this.s.result.value = null;
            this.s.rates.value = null;
          });
          if (reason) {
            this.s.set('stoppedItselfAt', this.s.now());
            this.stopped(reason, t);
          }
        } else if (c === 'disconnecting') {
          this.s.conn.value = 'disconnected';
        }
        break;
    }
    this.s.syncTray();
  }

  private connected(t: TunnelState): void {
    this.clearTimers();
    this.cur = null;
    batch(() => {
      this.s.conn.value = 'connected';
      this.s.stillTrying.value = false;
      this.s.problem.value = null;
    });
    const key = t.locationId && t.kind ? locKey(t.locationId, t.kind) : undefined;
    if (key) this.s.set('recents', [key, ...this.s.p.value.recents.filter((k) => k !== key)].slice(0, 3));
    this.lastCounters = { up: t.up, down: t.down, at: this.s.now() };
    this.startPoll();
    if (t.kind === 'stealth') this.prefetch();
    if (this.offerDue) {
      this.offerDue = false;
      if (this.s.front.value) {
        this.s.set('reconnectOffered', true);
        this.s.offerReconnect.value = true;
      }
    }
  }

  private prefetch(): void {
    const f = fastest(this.s.p.value.locations, 'normal', this.s.latency.value);
    if (f) this.s.b.call('prefetchNormal', f.id).catch(() => undefined);
  }

  private stopped(reason: string, t: TunnelState): void {
    if (!this.s.front.value) {
      if (t.blocked) {
        const [title, body] = blockedNotice(reason);
        this.s.notify(this.s.t(title), this.s.t(body));
      } else {
        const key = stopReasonKey(reason);
        if (key) {
          const action = ['SERVER_UNREACHABLE', 'MACHINE_FULL', 'LOCATION_UNAVAILABLE'].includes(reason);
          if (action) this.s.notify(this.s.t('app.name'), this.s.t(key), 'reconnect', this.s.t('notification.reconnect'));
          else this.s.notify(this.s.t('app.name'), this.s.t(key));
        }
        this.pendingStop = { reason };
      }
    } else this.stopMessage(reason);
    if (reason === 'TOKEN_INVALID') {
      this.s.signIn.connectToken().then((ok) => (ok ? this.connect() : this.setError('generic')));
    }
  }

  private stopMessage(reason: string): void {
    const key = stopReasonKey(reason);
    if (key) this.s.showToast(this.s.t(key));
  }

  // Every second while up, in front and outside the settings.
  private startPoll(): void {
    if (this.poll) return;
    this.pollTick = 0;
    this.poll = this.s.timers.setInterval(() => void this.pollOnce(), 1000);
  }

  private stopPoll(): void {
    if (this.poll) this.s.timers.clearInterval(this.poll);
    this.poll = null;
  }

  async pollOnce(): Promise<void> {
    if (!this.s.front.value || this.s.settingsPane.value !== null) return;
    const t = await this.s.tunnelNow();
    if (!t) return;
    const next = { up: t.up, down: t.down, at: this.s.now() };
    // The engine refreshes its figures on its own beat: rates are taken
    // between two changes of the counters, not between two of our polls.
    const same = this.lastCounters && this.lastCounters.up === next.up && this.lastCounters.down === next.down;
    if (same) {
      /* keep the last rate */
    } else if (this.lastCounters) {
      const r = ratesOf(this.lastCounters, next);
      if (r) {
        this.s.rates.value = r;
        this.lastCounters = next;
      }
    } else this.lastCounters = next;
    this.takeTunnel(t);
    if (++this.pollTick % 60 === 0) {
      await this.s.locations.load(true);
      if (this.s.result.value?.kind === 'stealth') this.prefetch();
    }
  }

  protocolName(p?: string): string {
    if (!p) return '';
    return this.s.t(p.startsWith('vless') ? 'protocol.vless' : 'protocol.wireguard');
  }

  // While a connection takes long: the step the service is on (its protocol
  // and the kind of server), once it says; "Still trying…" before that.
  tryingText(): string {
    const tun = this.s.tunnel.value;
    if (tun?.status !== 'connecting' || !tun.protocol) return this.s.t('home.stillTrying');
    const kind = tun.kind ?? this.s.result.value?.kind ?? 'normal';
    return this.s.t('home.trying', { protocol: this.protocolName(tun.protocol), mode: this.s.t(`home.mode.${kind}`) });
  }

  // While the kill switch holds the block nothing leaves: the headline says so.
  statusText(): string {
    const c = this.s.conn.value;
    if (this.s.killBlocked.value) return this.s.t('home.status.blocked');
    return this.s.t('home.status.' + (c === 'error' ? 'disconnected' : c));
  }}
