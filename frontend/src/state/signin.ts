// Sign-in and the device: the code and password sign-ins, device
// registration and its connect token, sign-out, revocation and deleting the
// account. Sign-out clears every key that belongs to the signed-in user.
import { batch } from '@preact/signals';
import { backendLocale } from '../i18n';
import { DEFAULTS, type Key, type Persisted } from './core';
import { APIError, PRIVACY_VERSION } from './logic';
import type { SignInAnswer } from './records';
import type { Store } from './store';

// Cleared at sign-out.
const SIGN_IN_KEYS: Key[] = ['user', 'locations', 'selection', 'favorites', 'recents', 'shield', 'shieldAt', 'serverType', 'switchBack', 'switchDuring', 'notifyMe', 'toStealthTold', 'stoppedItselfAt'];

function withDefaults(p: Persisted, keys: readonly Key[]): Persisted {
  const out: Record<string, unknown> = { ...p };
  for (const k of keys) out[k] = DEFAULTS[k];
  return out as Persisted;
}

export class SignInFlow {
  constructor(private readonly s: Store) {}

  otpRequest(email: string, purpose: 'signin' | 'set_password' | 'delete_account' = 'signin') {
    const s = this.s;
    return s.api('POST', '/v1/auth/otp/request', { email, purpose, locale: backendLocale(s.lang.value), lang: s.lang.value }, { auth: false });
  }

  private async signedIn(answer: SignInAnswer | undefined): Promise<void> {
    const s = this.s;
    if (!answer?.user) throw new APIError('INTERNAL');
    s.set('user', answer.user);
    await s.refreshInfo();
    await Promise.all([s.locations.load(true), s.settings.loadShield(true)]);
    await this.register();
    s.syncTray();
    s.locations.probeAll();
  }

  async signInCode(email: string, code: string): Promise<void> {
    const s = this.s;
    const a = await s.api<SignInAnswer>('POST', '/v1/auth/otp/verify', { email, code, locale: backendLocale(s.lang.value), privacyAcceptedVersion: PRIVACY_VERSION }, { auth: false });
    await this.signedIn(a);
  }

  async signInPassword(email: string, password: string): Promise<void> {
    const s = this.s;
    const a = await s.api<SignInAnswer>(
      'POST',
      '/v1/auth/password',
      { email, password, locale: backendLocale(s.lang.value), lang: s.lang.value, privacyAcceptedVersion: PRIVACY_VERSION },
      { auth: false },
    );
    await this.signedIn(a);
  }

  // Device registration; "WG_KEY_IN_USE" makes a new key and posts once more.
  async register(): Promise<boolean> {
    const s = this.s;
    for (let i = 0; i < 2; i++) {
      try {
        await s.api('POST', '/v1/me/devices', {});
        await s.refreshInfo();
        return true;
      } catch (e) {
        if (e instanceof APIError && e.code === 'WG_KEY_IN_USE' && i === 0) {
          await s.b.call('newKey');
          continue;
        }
        return false;
      }
    }
    return false;
  }

  async connectToken(): Promise<boolean> {
    const s = this.s;
    const id = s.info.value?.deviceId;
    if (!id) return this.register();
    try {
      await s.api('POST', `/v1/me/devices/${id}/connect-token`, {});
      await s.refreshInfo();
      return true;
    } catch (e) {
      if (e instanceof APIError && (e.code === 'DEVICE_REVOKED' || e.code === 'NOT_FOUND')) {
        await s.b.call('dropDevice');
        await s.refreshInfo();
        return this.register();
      }
      return false;
    }
  }

  clearSignIn(): void {
    const s = this.s;
    s.p.value = withDefaults(s.p.value, SIGN_IN_KEYS);
    for (const k of SIGN_IN_KEYS) s.b.call('save', k, null).catch(() => undefined);
    s.connection.abandon();
    batch(() => {
      s.conn.value = 'disconnected';
      s.problem.value = null;
      s.result.value = null;
      s.notice.value = null;
      s.settingsPane.value = null;
      s.latency.value = new Map();
    });
  }

  async signOut(removeDevice: boolean): Promise<void> {
    const s = this.s;
    const id = s.info.value?.deviceId;
    if (removeDevice && id) await s.api('DELETE', `/v1/me/devices/${id}`).catch(() => undefined);
    await s.api('POST', '/v1/auth/logout', {}).catch(() => undefined);
    await s.b.call('signOut', false).catch(() => undefined);
    this.clearSignIn();
    await s.refreshInfo().catch(() => undefined);
    s.syncTray();
  }

  revoked(): void {
    const s = this.s;
    this.clearSignIn();
    s.showToast(s.t('error.SESSION_REVOKED.title'));
    s.refreshInfo().catch(() => undefined);
  }

  async deleteAccount(code: string): Promise<void> {
    const s = this.s;
    await s.api('DELETE', '/v1/me', { code });
    await s.b.call('signOut', true).catch(() => undefined);
    const lang = s.p.value.lang;
    for (const k of Object.keys(DEFAULTS) as Key[]) if (k !== 'lang') s.b.call('save', k, null).catch(() => undefined);
    s.p.value = { ...DEFAULTS, lang };
    this.clearSignIn();
    s.deleted.value = true;
  }

  acceptPrivacy(): void {
    const s = this.s;
    s.set('privacy', PRIVACY_VERSION);
    s.updates.look();
    void s.foreground();
  }
}
