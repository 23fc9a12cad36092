// The interface store: one object for the page, built from its flows
// (sign-in, locations, connecting, settings, updates) over the shared state
// of `Core`. Here are start-up, the refresh when the window comes to the
// front, the shell's events and commands, and the tray.
import { batch } from '@preact/signals';
import { ConnectionFlow } from './connection';
import { Core, DEFAULTS, MINUTE, type Persisted } from './core';
import { LocationsFlow } from './locations';
import { PRIVACY_VERSION, trayOf, type TunnelState } from './logic';
import type { Broadcast, Info, Prefs } from './records';
import { SettingsFlow } from './settings';
import { SignInFlow } from './signin';
import { UpdatesFlow } from './updates';

export { DEFAULTS, type Options, type Persisted, type Problem, type Result, type Notice, type Toast } from './core';
export type { Info, Prefs } from './records';

export class Store extends Core {
  readonly signIn = new SignInFlow(this);
  readonly locations = new LocationsFlow(this);
  readonly connection = new ConnectionFlow(this);
  readonly settings = new SettingsFlow(this);
  readonly updates = new UpdatesFlow(this);

  private broadcastsAt = 0;
  private hiddenStartUntil = 0;
  private lastTray = '';

  async start(): Promise<void> {
    const [info, stored, prefs, tunnel] = await Promise.all([
      this.b.call<Info>('info'),
      this.b.call<Record<string, string>>('load'),
      this.b.call<Prefs>('prefs'),
      this.b.call<TunnelState>('tunnel'),
    ]);
    const p: Record<string, unknown> = { ...DEFAULTS };
    for (const [k, v] of Object.entries(stored ?? {})) {
      if (!(k in DEFAULTS)) continue;
      try {
        p[k] = JSON.parse(v);
      } catch {
        /* unreadable: keep the default */
      }
    }
    batch(() => {
      this.info.value = info;
      this.prefs.value = prefs ?? { protocol: 'auto' };
      this.p.value = p as Persisted;
    });
    if (!info?.signedIn && this.p.value.user) this.signIn.clearSignIn();
    if (!this.prefs.value.autoOn) {
      await this.b.call('setPrefs', { ...this.prefs.value, autoOn: true }).catch(() => undefined);
      this.prefs.value = { ...this.prefs.value, autoOn: true };
    }
    this.front.value = !info?.hidden;
    if (info?.hidden) this.hiddenStartUntil = this.now() + 120_000;

    this.b.on('tunnel', (t) => {
      this.connection.takeTunnel(t as TunnelState | undefined);
      this.connectAtSignIn();
    });
    this.b.on('revoked', () => this.signIn.revoked());
    this.b.on('info', (i) => {
      this.info.value = i as Info;
      this.connectAtSignIn();
      this.syncTray();
    });
    this.b.on('visible', (v) => this.setFront(v === true || v === 'true'));
    this.b.on('tray', () => this.trayHint());
    this.b.on('command', (c) => this.command(String(c)));

    this.connection.takeTunnel(tunnel);
    this.ready.value = true;
    this.syncTray();
    if (this.accepted()) this.updates.look();
    await this.foreground();
  }

  async foreground(): Promise<void> {
    if (!this.p.value.user || !this.accepted()) return;
    const user = this.p.value.user;
    if ((user.privacyAcceptedVersion ?? '') < PRIVACY_VERSION) {
      this.api('PATCH', '/v1/me', { privacyAcceptedVersion: PRIVACY_VERSION })
        .then(() => this.set('user', { ...user, privacyAcceptedVersion: PRIVACY_VERSION }))
        .catch(() => undefined);
    }
    this.connection.tellPendingStop();
    await Promise.all([this.locations.load(false), this.settings.loadShield(false), this.loadBroadcasts()]);
    if (!this.info.value?.deviceId) await this.signIn.register();
    else if (!this.info.value.hasConnectToken) await this.signIn.connectToken();
    if (!this.p.value.serverTypeMigrated) {
      const old = this.p.value.stealthOn;
      this.set('serverTypeMigrated', true);
      this.set('serverType', 'auto');
      if (old) this.set('migratedNotice', true);
      this.b.call('migrate', old).catch(() => undefined);
    }
    if (this.p.value.migratedNotice && !this.notice.value) this.notice.value = { kind: 'migrated' };
    this.connectAtSignIn();
    void this.locations.probeAll();
  }

  private async loadBroadcasts(): Promise<void> {
    if (this.now() - this.broadcastsAt < 60 * MINUTE) return;
    this.broadcastsAt = this.now();
    try {
      const a = await this.api<{ broadcasts?: Broadcast[] }>('GET', '/v1/broadcasts', undefined, { auth: false });
      if (a && Array.isArray(a.broadcasts)) this.set('broadcasts', a.broadcasts);
    } catch {
      /* none */
    }
  }

  dismissBroadcast(id: string): void {
    this.set('broadcastsDismissed', [...this.p.value.broadcastsDismissed, id]);
  }

  private setFront(v: boolean): void {
    const was = this.front.value;
    this.front.value = v;
    if (v && !was) {
      this.b
        .call<TunnelState>('tunnel')
        .then((t) => this.connection.takeTunnel(t))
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
    if (c === 'keepStealth') void this.connection.keepStealth();
    else if ((c === 'reconnect' || c === 'connect') && down && this.updates.state.value !== 'required') this.connection.tap();
    else if (c === 'disconnect' && !down) void this.connection.disconnect();
  }

  private connectAtSignIn(): void {
    if (this.now() > this.hiddenStartUntil || !this.prefs.value.connectAtLogin) return;
    if (this.stage.value !== 'home' || this.conn.value !== 'disconnected' || this.tunnel.value?.blocked) return;
    if (this.updates.state.value === 'required' || !this.info.value?.online || !this.tunnel.value?.service) return;
    this.hiddenStartUntil = 0;
    this.connection.tap();
  }

  // The tray menu follows the state; sent only when it changed, or always
  // when forced (a new language relabels it).
  syncTray(force = false): void {
    if (!this.ready.value) return;
    const tx = this.tx.value;
    const tray = trayOf(
      {
        home: this.stage.value === 'home',
        conn: this.conn.value,
        blocked: this.killBlocked.value,
        required: this.updates.state.value === 'required',
        holdOnCancel: this.connection.holdOnCancel,
        status: this.connection.statusText(),
      },
      (k) => tx.t(k),
      (s) => tx.shell(s),
    );
    const json = JSON.stringify(tray);
    if (json === this.lastTray && !force) return;
    this.lastTray = json;
    this.b.call('setTray', tray).catch(() => undefined);
  }
}
