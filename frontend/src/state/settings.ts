// Settings: the engine's preferences, the language, the server type and the
// remembered networks, Vuzezo (the shield), the account's devices, password
// and sign-in codes for another device, licences and links.
import { backendLocale, type Lang } from '../i18n';
import { MINUTE, type Persisted } from './core';
import type { Device, Licence, Network, Prefs, Shield } from './records';
import type { Store } from './store';

export class SettingsFlow {
  constructor(private readonly s: Store) {}

  async setPrefs(change: Partial<Prefs>): Promise<void> {
    const s = this.s;
    const old = s.prefs.value;
    const next: Prefs = { ...old, ...change, autoOn: true };
    if (change.connectAtLogin === true) next.launchAtLogin = true;
    if (change.launchAtLogin === false) next.connectAtLogin = false;
    s.prefs.value = next;
    try {
      await s.b.call('setPrefs', next);
    } catch {
      s.prefs.value = old;
      s.showToast(s.t('error.generic'));
    }
  }

  setLanguage(lang: Lang | null): void {
    const s = this.s;
    s.set('lang', lang);
    if (s.stage.value === 'home') s.api('PATCH', '/v1/me', { locale: backendLocale(s.lang.value) }).catch(() => undefined);
    s.syncTray(true);
  }

  // Changing the server type while up keeps the tunnel when the service
  // already runs the new kind; otherwise it restarts.
  async setServerType(st: Persisted['serverType']): Promise<void> {
    const s = this.s;
    s.set('serverType', st);
    const c = s.conn.value;
    if (c !== 'connected' && c !== 'reasserting' && c !== 'connecting') return;
    const runs = s.result.value?.kind;
    const want = s.locations.kindNow();
    if (runs === want) {
      await s.b.call('keepRunning').catch(() => undefined);
      return;
    }
    void s.connection.restart(s.locations.selected(want));
  }

  async networks(): Promise<Network[]> {
    const n = await this.s.b.call<Network[] | null>('networks');
    return n ?? [];
  }

  async setNetwork(key: string, choice: string): Promise<void> {
    const s = this.s;
    await s.b.call('setNetwork', key, choice);
    await s.refreshInfo().catch(() => undefined);
  }

  async loadShield(force: boolean): Promise<void> {
    const s = this.s;
    if (!force && s.now() - (s.p.value.shieldAt || 0) < MINUTE) return;
    try {
      const sh = await s.api<Shield>('GET', '/v1/me/shield');
      if (sh) {
        s.set('shield', sh);
        s.set('shieldAt', s.now());
      }
    } catch {
      /* offline: the pane says so */
    }
  }

  // A change of Vuzezo on the backend, then the shield read again.
  async changeShield(change: { categories: Record<string, boolean> } | { defaultsAck: Shield['defaultsVersion'] }): Promise<void> {
    await this.s.api('PATCH', '/v1/me/shield', change);
    await this.loadShield(true);
  }

  async reportSite(domain: string, note: string): Promise<void> {
    await this.s.api('POST', '/v1/me/shield/reports', { domain, note: note.slice(0, 500) });
  }

  async devices(): Promise<Device[]> {
    const a = await this.s.api<Device[] | { devices?: Device[] }>('GET', '/v1/me/devices');
    return Array.isArray(a) ? a : (a?.devices ?? []);
  }

  async removeDevice(id: string): Promise<void> {
    await this.s.api('DELETE', `/v1/me/devices/${id}`);
  }

  // A one-time code that signs another device in to this account.
  async signInCode(): Promise<string> {
    const a = await this.s.api<{ code?: string | number }>('POST', '/v1/me/sign-in-code', { lang: this.s.lang.value });
    return String(a?.code ?? '');
  }

  async setPassword(code: string, password: string): Promise<void> {
    const s = this.s;
    await s.api('PUT', '/v1/me/password', { code, password, lang: s.lang.value });
    const user = s.p.value.user;
    if (user) s.set('user', { ...user, hasPassword: true });
  }

  async loadLicences(): Promise<void> {
    const s = this.s;
    if (s.licences.value) return;
    const l = await s.b.call<Licence[] | null>('licences').catch(() => []);
    s.licences.value = Array.isArray(l) ? l : [];
  }

  open(link: string): void {
    const s = this.s;
    s.b.call('open', link).catch(() => s.showToast(s.t('error.generic')));
  }

  openWeb(path: string): void {
    const base = this.s.info.value?.webURL ?? '';
    this.open(base.replace(/\/$/, '') + path);
  }

  support(): void {
    const s = this.s;
    const body = s.t('support.mail.body', { value: s.info.value?.deviceId ?? '-', version: s.info.value?.version ?? '' });
    this.open(`mailto:support@ovrin.app?subject=${encodeURIComponent(s.t('support.mail.subject'))}&body=${encodeURIComponent(body)}`);
  }

  async acceptReconnect(yes: boolean): Promise<void> {
    this.s.offerReconnect.value = false;
    if (yes) await this.setPrefs({ onDemand: true });
  }
}
