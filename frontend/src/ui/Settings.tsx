// Settings: a navigation column and one pane at a time.
import type { ComponentChildren, FunctionComponent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { LANGUAGES, isLang, type Lang } from '../i18n';
import { APIError, codeDigits, passwordOk, siteHost } from '../state/logic';
import type { Device, Network } from '../state/records';
import type { Store } from '../state/store';
import { useStore } from './context';
import { Choice, Icon, Sheet, Switch, errorText } from './common';
import { Disclosure } from './Welcome';
import iconLight from '../assets/icon-light.svg';
import iconDark from '../assets/icon-dark.svg';

const NAV: [string, string][] = [
  ['app', 'app'],
  ['connection', 'plug'],
  ['devices', 'device'],
  ['shield', 'shield'],
  ['account', 'user'],
  ['about', 'info'],
];

// Settings' calls name a wait of a minute for a rate limit.
const errText = (store: Store, e: unknown) => errorText(store, e, 60);

function AppPane() {
  const store = useStore();
  const t = store.t;
  const p = store.p.value;
  const prefs = store.prefs.value;
  const signal = p.style === 'signal';
  return (
    <>
      <label class="row">
        <span class="row-title">{t('settings.language')}</span>
        <select
          id="language"
          value={p.lang ?? ''}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            store.settings.setLanguage(isLang(v) ? (v as Lang) : null);
          }}
        >
          <option value="">{t('settings.language.auto')}</option>
          {LANGUAGES.map((l) => (
            <option key={l.code} value={l.code} lang={l.code} dir={l.rtl ? 'rtl' : 'ltr'}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <Choice
        name="style"
        label={t('settings.style')}
        value={p.style}
        onChange={(v) => store.set('style', v)}
        options={[
          { value: 'pulse', label: t('settings.style.pulse') },
          { value: 'signal', label: t('settings.style.signal') },
        ]}
      />
      {signal ? (
        <div class="row">
          <span class="row-text">
            <span class="row-title">{t('settings.theme')}</span>
            <span class="row-hint" id="theme-locked">
              {t('settings.theme.locked')}
            </span>
          </span>
          <span>{t('settings.theme.dark')}</span>
        </div>
      ) : (
        <Choice
          name="theme"
          label={t('settings.theme')}
          value={p.theme}
          onChange={(v) => store.set('theme', v)}
          options={[
            { value: 'system', label: t('settings.theme.system') },
            { value: 'light', label: t('settings.theme.light') },
            { value: 'dark', label: t('settings.theme.dark') },
          ]}
        />
      )}
      <Switch label={t('settings.launchAtLogin')} checked={!!prefs.launchAtLogin} onChange={(v) => store.settings.setPrefs({ launchAtLogin: v })} />
      {store.stage.value === 'home' && <Switch label={t('settings.connectAtLogin')} checked={!!prefs.connectAtLogin} onChange={(v) => store.settings.setPrefs({ connectAtLogin: v })} />}
      <Switch label={t('settings.showRecents')} checked={p.showRecents} onChange={(v) => store.set('showRecents', v)} />
    </>
  );
}

function ConnectionPane() {
  const store = useStore();
  const t = store.t;
  const prefs = store.prefs.value;
  const st = store.p.value.serverType;
  return (
    <>
      <button class="row nav-row" onClick={() => (store.settingsPane.value = 'serverType')}>
        <span class="row-text">
          <span class="row-title">{t('settings.serverType')}</span>
          <span class="row-hint">{t(`serverType.${st}`)}</span>
        </span>
        <Icon name="next" size={18} />
      </button>
      <Switch id="kill-switch" label={t('settings.killSwitch')} hint={t('settings.killSwitch.body')} checked={!!prefs.killSwitch} onChange={(v) => store.settings.setPrefs({ killSwitch: v })} />
      <Switch label={t('settings.onDemand')} hint={t('settings.onDemand.body')} checked={!!prefs.onDemand} onChange={(v) => store.settings.setPrefs({ onDemand: v })} />
      {store.info.value?.country === 'IR' && (
        <Switch
          label={t('settings.directSites')}
          hint={t('settings.directSites.body') + (prefs.killSwitch ? ' ' + t('settings.directSites.killSwitch') : '')}
          checked={!!prefs.directSites}
          onChange={(v) => store.settings.setPrefs({ directSites: v })}
        />
      )}
      <Choice
        name="protocol"
        label={t('settings.protocol')}
        value={prefs.protocol}
        onChange={(v) => store.settings.setPrefs({ protocol: v })}
        options={[
          { value: 'auto', label: t('protocol.auto') },
          { value: 'wireguard', label: t('protocol.wireguard') },
          { value: 'vless-reality', label: t('protocol.vless') },
        ]}
      />
      <p class="muted small">{t('settings.protocol.note')}</p>
    </>
  );
}

function ServerTypePane() {
  const store = useStore();
  const t = store.t;
  const p = store.p.value;
  const [nets, setNets] = useState<Network[] | null>(null);
  const load = () => store.settings.networks().then(setNets, () => setNets([]));
  useEffect(() => void load(), []);
  return (
    <>
      <Choice
        name="serverType"
        label={t('serverType.title')}
        value={p.serverType}
        onChange={(v) => store.settings.setServerType(v)}
        options={[
          { value: 'auto', label: t('serverType.auto'), hint: t('serverType.auto.body') },
          { value: 'stealth', label: t('serverType.stealth'), hint: t('serverType.stealth.body') },
          { value: 'normal', label: t('serverType.normal'), hint: t('serverType.normal.body') },
        ]}
      />
      {p.serverType === 'auto' && (
        <section>
          <h2 class="section">{t('serverType.advanced')}</h2>
          <Switch label={t('serverType.switchBack')} hint={t('serverType.switchBack.body')} checked={p.switchBack} onChange={(v) => store.set('switchBack', v)} />
          <Switch
            label={t('serverType.switchDuring')}
            hint={t('serverType.switchDuring.body') + (p.switchDuring && !store.prefs.value.killSwitch ? ' ' + t('serverType.switchDuring.warning') : '')}
            checked={p.switchDuring}
            onChange={(v) => store.set('switchDuring', v)}
          />
          <Switch label={t('serverType.notifyMe')} checked={p.notifyMe} onChange={(v) => store.set('notifyMe', v)} />
        </section>
      )}
      <section>
        <h2 class="section">{t('serverType.networks')}</h2>
        {nets && nets.length === 0 && <p class="muted">{t('serverType.networks.empty')}</p>}
        {nets?.map((n) => (
          <label class="row" key={n.key}>
            <span class="row-text">
              <span class="row-title">{t(`serverType.network.${['wifi', 'cellular'].includes(n.type) ? n.type : 'otherType'}`)}</span>
              <span class="row-hint">{n.network && n.network !== 'none' ? n.network : t('common.none')}</span>
            </span>
            <select value={n.choice} onChange={(e) => store.settings.setNetwork(n.key, (e.currentTarget as HTMLSelectElement).value).then(load, () => store.showToast(t('error.generic')))}>
              {['auto', 'stealth', 'normal'].map((c) => (
                <option key={c} value={c}>
                  {t(`serverType.choice.${c}`)}
                </option>
              ))}
            </select>
          </label>
        ))}
        {nets && nets.length > 0 && (
          <button class="btn" onClick={() => store.settings.setNetwork('', 'auto').then(load, () => undefined)}>
            {t('serverType.networks.forget')}
          </button>
        )}
      </section>
    </>
  );
}

function deviceKind(d: Device): string {
  const pf = String(d.platform ?? '');
  if (pf === 'ios') return /^iPad/.test(d.model ?? '') || /^iPad/.test(d.name ?? '') ? 'ipad' : 'ios';
  return ['windows', 'macos', 'android', 'linux'].includes(pf) ? pf : 'device';
}

function DevicesPane() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const [list, setList] = useState<Device[] | null>(null);
  const [err, setErr] = useState('');
  const [confirm, setConfirm] = useState<Device | null>(null);
  const load = () =>
    store.settings.devices().then(
      setList,
      (e) => setErr(errText(store, e)),
    );
  useEffect(() => void load(), []);
  const me = store.info.value?.deviceId;
  const sorted = [...(list ?? [])].sort((a, b) => (a.id === me ? -1 : b.id === me ? 1 : 0));
  return (
    <>
      {err && <p class="error-text">{err}</p>}
      {!list && !err && <p class="muted">{t('common.loading')}</p>}
      <ul class="devices">
        {sorted.map((d) => (
          <li class="row" key={d.id}>
            <Icon name="device" />
            <span class="row-text">
              <span class="row-title">
                {d.name} {d.id === me && <span class="tag">{t('devices.this')}</span>}
              </span>
              <span class="row-hint">
                {t(`devices.kind.${deviceKind(d)}`)} · {d.lastSeenAt ? t('devices.lastSeen', { date: tx.date(Date.parse(d.lastSeenAt)) }) : t('devices.never')}
              </span>
            </span>
            {d.id !== me && (
              <button class="btn small" onClick={() => setConfirm(d)}>
                {t('devices.remove')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {confirm && (
        <Sheet title={t('devices.remove')} onClose={() => setConfirm(null)}>
          <p>{t('devices.remove.confirm', { value: confirm.name })}</p>
          <div class="card-actions">
            <button class="btn" onClick={() => setConfirm(null)}>
              {t('common.cancel')}
            </button>
            <button
              class="btn danger"
              onClick={() => {
                const id = confirm.id;
                setConfirm(null);
                store.settings.removeDevice(id).then(load, (e) => store.showToast(errText(store, e)));
              }}
            >
              {t('devices.remove')}
            </button>
          </div>
        </Sheet>
      )}
    </>
  );
}

function ShieldPane() {
  const store = useStore();
  const t = store.t;
  const sh = store.p.value.shield;
  const [report, setReport] = useState(false);
  const [site, setSite] = useState('');
  const [note, setNote] = useState('');
  const [msg, setMsg] = useState('');
  useEffect(() => void store.settings.loadShield(true), []);
  const offline = !sh || (store.info.value && !store.info.value.online && store.conn.value !== 'connected');
  const cats = ['malware', 'adult', 'gambling'];
  const lockOf = (c: string): string | undefined => {
    const cat = sh?.categories?.[c];
    const v = sh?.locked?.[c] ?? (typeof cat === 'object' ? cat.lock : undefined);
    return v && ['forced', 'off', 'support'].includes(v) ? v : undefined;
  };
  const on = (c: string) => {
    const v = sh?.categories?.[c];
    return typeof v === 'object' ? !!v?.on : !!v;
  };
  const toggle = (c: string, v: boolean) =>
    store.settings.changeShield({ categories: { [c]: v } }).catch((e) => store.showToast(errText(store, e)));
  const send = () => {
    const host = siteHost(site);
    if (!host) return setMsg(t('shield.report.invalid'));
    store.settings.reportSite(host, note).then(
      () => {
        setMsg(t('shield.report.sent'));
        setSite('');
        setNote('');
      },
      (e) => setMsg(errText(store, e)),
    );
  };
  return (
    <>
      <p>{t('shield.body')}</p>
      {offline && <p class="warn">{t('shield.offline')}</p>}
      {cats.map((c) => {
        const lock = lockOf(c);
        return <Switch key={c} label={t(`shield.${c}`)} hint={lock ? t(`shield.lock.${lock}`) : undefined} checked={!offline && on(c)} disabled={!!offline || !!lock} onChange={(v) => toggle(c, v)} />;
      })}
      <p class="muted small">{t('shield.ownDns')}</p>
      <h2 class="section">{t('shield.always')}</h2>
      <ul class="plain">
        <li>{t('shield.always.torrent')}</li>
        <li>{t('shield.always.port25')}</li>
      </ul>
      <button class="btn" onClick={() => setReport(true)}>
        {t('shield.report')}
      </button>
      {report && (
        <Sheet title={t('shield.report')} onClose={() => setReport(false)}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              send();
            }}
          >
            <label class="field">
              <span>{t('shield.report.site')}</span>
              <input value={site} dir="ltr" maxLength={2048} onInput={(e) => setSite((e.currentTarget as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>{t('shield.report.note')}</span>
              <textarea value={note} maxLength={500} onInput={(e) => setNote((e.currentTarget as HTMLTextAreaElement).value)} />
            </label>
            <p role="status">{msg}</p>
            <button class="btn primary wide" type="submit">
              {t('shield.report.send')}
            </button>
          </form>
        </Sheet>
      )}
    </>
  );
}

// A code mailed for `purpose`, then the form that uses it. Each error is
// shown under what it is about: the request's under its button, the code's
// under the code field (`onDone` shows its own fields' errors).
function CodeFlow({ purpose, children, onDone, action }: { purpose: 'set_password' | 'delete_account'; children?: (code: string) => ComponentChildren; onDone: (code: string) => Promise<unknown>; action: string }) {
  const store = useStore();
  const t = store.t;
  const [sent, setSent] = useState(false);
  const [code, setCode] = useState('');
  const [err, setErr] = useState('');
  const email = store.p.value.user?.email ?? '';
  const id = `${purpose}-error`;
  if (!sent)
    return (
      <>
        <button class="btn" id={`${purpose}-send`} aria-describedby={err ? id : undefined} onClick={() => store.signIn.otpRequest(email, purpose).then(() => setSent(true), (e) => setErr(errText(store, e)))}>
          {purpose === 'delete_account' ? t('settings.delete.sendCode') : t('settings.password.sendCode')}
        </button>
        {err && (
          <p class="error-text" role="alert" id={id}>
            {err}
          </p>
        )}
      </>
    );
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        setErr('');
        onDone(code).catch((x) => setErr(errText(store, x)));
      }}
    >
      <p>{t('auth.code.sent', { email })}</p>
      <label class="field">
        <span>{t('auth.code.title')}</span>
        <input id={`${purpose}-code`} inputMode="numeric" dir="ltr" value={code} aria-invalid={!!err} aria-describedby={err ? id : undefined} onInput={(e) => setCode(codeDigits((e.currentTarget as HTMLInputElement).value))} />
        {err && (
          <span class="error-text" role="alert" id={id}>
            {err}
          </span>
        )}
      </label>
      {children?.(code)}
      <button class={purpose === 'delete_account' ? 'btn danger' : 'btn primary'} type="submit" disabled={code.length !== 6}>
        {action}
      </button>
    </form>
  );
}

function AccountPane() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const user = store.p.value.user;
  const [out, setOut] = useState(false);
  const [remove, setRemove] = useState(false);
  const [other, setOther] = useState<{ code: string; until: number } | null>(null);
  const [pw, setPw] = useState(false);
  const [password, setPassword] = useState('');
  const [pwErr, setPwErr] = useState(false);
  const [del, setDel] = useState(false);
  const [, tick] = useState(0);
  useEffect(() => {
    const h = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(h);
  }, []);
  const getCode = () =>
    store.settings.signInCode().then(
      (code) => setOther({ code, until: store.now() + 10 * 60_000 }),
      (e) => store.showToast(errText(store, e)),
    );
  const left = other ? Math.max(0, Math.ceil((other.until - store.now()) / 1000)) : 0;
  return (
    <>
      <p>{t('settings.account.email', { email: '\u2068' + (user?.email ?? '') + '\u2069' })}</p>
      <button class="btn" id="sign-out" onClick={() => setOut(true)}>
        {t('settings.signOut')}
      </button>
      {(user?.role ?? 'user') === 'user' && (
        <section>
          <h2 class="section">{t('settings.signInOther')}</h2>
          {other && left > 0 ? (
            <>
              <p class="big-code" dir="ltr">
                {other.code}
              </p>
              <p>{t('settings.signInOther.body', { time: tx.wait(left) })}</p>
              <p class="warn">{t('settings.signInOther.warning')}</p>
            </>
          ) : (
            other && <p class="muted">{t('settings.signInOther.expired')}</p>
          )}
          <button class="btn" id="sign-in-other" onClick={getCode}>
            {other ? t('settings.signInOther.new') : t('settings.signInOther')}
          </button>
        </section>
      )}
      <section>
        <h2 class="section">{user?.hasPassword ? t('settings.password.change') : t('settings.password.set')}</h2>
        {pw ? (
          <CodeFlow
            purpose="set_password"
            action={t('common.save')}
            onDone={async (code) => {
              // The rule is checked here and by the backend; either way it is said under the password.
              setPwErr(!passwordOk(password));
              if (!passwordOk(password)) return;
              try {
                await store.settings.setPassword(code, password);
              } catch (e) {
                if (e instanceof APIError && e.code === 'VALIDATION_ERROR' && e.field === 'password') return setPwErr(true);
                throw e;
              }
              setPw(false);
              setPassword('');
              store.showToast(t('settings.password.done'));
            }}
          >
            {() => (
              <label class="field">
                <span>{t('settings.password.new')}</span>
                <input
                  type="password"
                  id="new-password"
                  autoComplete="new-password"
                  dir="ltr"
                  value={password}
                  aria-invalid={pwErr}
                  aria-describedby="password-rule"
                  onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
                />
                <span class={pwErr ? 'error-text' : 'row-hint'} id="password-rule" role={pwErr ? 'alert' : undefined}>
                  {t('settings.password.rule')}
                </span>
              </label>
            )}
          </CodeFlow>
        ) : (
          <button class="btn" onClick={() => setPw(true)}>
            {user?.hasPassword ? t('settings.password.change') : t('settings.password.set')}
          </button>
        )}
      </section>
      <section>
        <h2 class="section">{t('settings.delete')}</h2>
        <p class="muted">{t('settings.delete.body')}</p>
        {del ? <CodeFlow purpose="delete_account" action={t('settings.delete.confirm')} onDone={(code) => store.signIn.deleteAccount(code)} /> : <button class="btn danger" onClick={() => setDel(true)}>{t('settings.delete')}</button>}
      </section>
      {out && (
        <Sheet title={t('settings.signOut.title')} onClose={() => setOut(false)}>
          <label class="row switch-row">
            <span class="row-title">{t('settings.signOut.removeDevice')}</span>
            <input type="checkbox" checked={remove} onChange={(e) => setRemove((e.currentTarget as HTMLInputElement).checked)} />
          </label>
          <div class="card-actions">
            <button class="btn" onClick={() => setOut(false)}>
              {t('common.cancel')}
            </button>
            <button
              class="btn danger"
              id="confirm-sign-out"
              onClick={() => {
                setOut(false);
                void store.signIn.signOut(remove);
              }}
            >
              {t('settings.signOut')}
            </button>
          </div>
        </Sheet>
      )}
    </>
  );
}

function AboutPane() {
  const store = useStore();
  const t = store.t;
  const info = store.info.value;
  const [disclosure, setDisclosure] = useState(false);
  useEffect(() => void store.settings.loadLicences(), []);
  const lic = store.licences.value ?? [];
  const mpl = lic.filter((l) => /Mozilla Public License,? (Version|v\.?) ?2\.0/i.test(l.text));
  return (
    <>
      <div class="about-head">
        <img class="app-icon" src={store.p.value.theme === 'dark' || store.p.value.style === 'signal' ? iconDark : iconLight} alt="" width={56} height={56} />
        <div>
          <h2 class="section">{t('app.name')}</h2>
          <p class="muted">{t('about.version', { version: info?.version ?? '' })}</p>
        </div>
      </div>
      <button class="row nav-row" onClick={() => store.settings.support()}>
        <span class="row-title">{t('support.title')}</span>
      </button>
      <button class="row nav-row" onClick={() => store.settings.openWeb('/privacy')}>
        <span class="row-title">{t('about.policy')}</span>
      </button>
      <button class="row nav-row" onClick={() => store.settings.openWeb('/terms')}>
        <span class="row-title">{t('about.terms')}</span>
      </button>
      <button class="row nav-row" onClick={() => setDisclosure(true)}>
        <span class="row-text">
          <span class="row-title">{t('about.disclosure')}</span>
          <span class="row-hint">{t('privacy.version', { version: store.p.value.privacy ?? '' })}</span>
        </span>
      </button>
      <section>
        <h2 class="section">{t('about.licences')}</h2>
        {mpl.length > 0 && (
          <>
            <p>{t('about.licences.mpl')}</p>
            <ul class="plain">
              {mpl.map((l) => (
                <li key={l.name}>{l.name}</li>
              ))}
            </ul>
          </>
        )}
        <p>{t('about.licences.also')}</p>
        <ul class="plain">
          <li>{t('about.licences.fonts')}</li>
          <li>{t('about.licences.flags')}</li>
        </ul>
        {lic.map((l) => (
          <details key={l.name}>
            <summary>{l.name}</summary>
            <pre dir="ltr">{l.text}</pre>
          </details>
        ))}
      </section>
      {disclosure && (
        <Sheet title={t('about.disclosure')} onClose={() => setDisclosure(false)} wide>
          <Disclosure />
        </Sheet>
      )}
    </>
  );
}

const PANES: Record<string, FunctionComponent> = {
  app: AppPane,
  connection: ConnectionPane,
  serverType: ServerTypePane,
  devices: DevicesPane,
  shield: ShieldPane,
  account: AccountPane,
  about: AboutPane,
};

export function Settings({ narrow }: { narrow: boolean }) {
  const store = useStore();
  const t = store.t;
  const pane = store.settingsPane.value ?? 'app';
  const home = store.stage.value === 'home';
  const nav = NAV.filter(([k]) => home || k === 'app' || k === 'about');
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [pane]);
  const Pane = PANES[pane] ?? AppPane;
  const title = pane === 'serverType' ? t('serverType.title') : t(`settings.nav.${pane}`);
  const back = () => (store.settingsPane.value = pane === 'serverType' ? 'connection' : null);
  return (
    <div
      class="settings"
      onKeyDown={(e) => {
        if (e.key === 'Escape') back();
      }}
    >
      <nav class={'settings-nav' + (narrow ? ' icons' : '')} aria-label={t('settings.title')}>
        <button class="icon-btn back" onClick={() => (store.settingsPane.value = null)} aria-label={t('common.back')} id="settings-close">
          <Icon name="back" />
        </button>
        {nav.map(([k, icon]) => (
          <button key={k} class={'nav-item' + (pane === k || (k === 'connection' && pane === 'serverType') ? ' on' : '')} aria-current={pane === k ? 'page' : undefined} onClick={() => (store.settingsPane.value = k)} aria-label={narrow ? t(`settings.nav.${k}`) : undefined} id={`nav-${k}`}>
            <Icon name={icon} />
            {!narrow && <span>{t(`settings.nav.${k}`)}</span>}
          </button>
        ))}
      </nav>
      <main class="settings-body" aria-labelledby="pane-title">
        <header class="pane-head">
          {pane === 'serverType' && (
            <button class="icon-btn" onClick={back} aria-label={t('common.back')}>
              <Icon name="back" />
            </button>
          )}
          <h1 id="pane-title" tabIndex={-1} ref={heading}>
            {title}
          </h1>
        </header>
        <Pane />
      </main>
    </div>
  );
}
