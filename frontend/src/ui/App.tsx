import { useEffect, useState } from 'preact/hooks';
import { noteLines } from '../state/logic';
import { useStore } from './context';
import { Sheet, Toast } from './common';
import { Home } from './Home';
import { Settings } from './Settings';
import { Blocked, Deleted, Onboarding, Privacy, SignIn } from './Welcome';

function useWidth() {
  const [w, setW] = useState(window.innerWidth);
  useEffect(() => {
    const f = () => setW(window.innerWidth);
    window.addEventListener('resize', f);
    return () => window.removeEventListener('resize', f);
  }, []);
  return w;
}

function useDark() {
  const q = window.matchMedia?.('(prefers-color-scheme: dark)');
  const [dark, setDark] = useState(!!q?.matches);
  useEffect(() => {
    if (!q) return;
    const f = () => setDark(q.matches);
    q.addEventListener('change', f);
    return () => q.removeEventListener('change', f);
  }, []);
  return dark;
}

function UpdatePrompt() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const info = store.info.value;
  const u = info?.update;
  const state = store.updates.state.value;
  const [hidden, setHidden] = useState(false);
  if (!u || state === 'none') return null;
  const latest = u?.latest ?? {};
  const dl = info?.download;
  // The Linux edition is updated by the system's package manager, not from here.
  const packaged = store.platform.value === 'linux';
  const lines = noteLines(latest.notes);
  const install = () => store.updates.install(latest);
  const body = (
    <>
      <p>{t('update.available.version', { version: latest.version ?? '' })}</p>
      {lines.length > 0 && (
        <ul>
          {lines.map((l, i) => (
            <li key={i}>{l}</li>
          ))}
        </ul>
      )}
      {packaged && <p id="update-packages">{t('update.packages')}</p>}
      {dl && !dl.error && <p role="status">{t('update.downloading', { percent: tx.number(Math.round(dl.progress * 100)) })}</p>}
      {dl?.error && (
        <p class="error-text" role="alert">
          {t(dl.error)}
        </p>
      )}
    </>
  );
  if (state === 'required') {
    const osOld = !store.updates.osFits(latest.minOs);
    return (
      <div class="required" role="alertdialog" aria-labelledby="req-title">
        <h1 id="req-title">{t('update.required.title')}</h1>
        <p>{t('update.required.body')}</p>
        {body}
        {osOld ? (
          <>
            <p>{t('update.required.os', { version: latest.minOs ?? '' })}</p>
            <button class="btn primary" onClick={() => store.settings.support()}>
              {t('support.contact')}
            </button>
          </>
        ) : (
          !packaged && (
            <button class="btn primary" onClick={install} disabled={!!dl && !dl.error}>
              {t('update.install')}
            </button>
          )
        )}
      </div>
    );
  }
  const snooze = store.p.value.updateSnooze;
  if (hidden || (snooze && snooze.build === String(latest.build) && snooze.until > store.now() && !u.critical)) return null;
  return (
    <Sheet title={u.critical ? t('update.critical.title') : t('update.available.title')} onClose={() => setHidden(true)} unasked>
      {body}
      {u.forceAt && <p>{t('update.available.deadline', { date: tx.date(Date.parse(u.forceAt)) })}</p>}
      <div class="card-actions">
        {!u.critical && (
          <button
            class="btn"
            onClick={() => {
              store.set('updateSnooze', { build: String(latest.build), until: store.now() + 3 * 24 * 3600_000 });
              setHidden(true);
            }}
          >
            {t('common.later')}
          </button>
        )}
        {!packaged && (
          <button class="btn primary" onClick={install} disabled={!!dl && !dl.error}>
            {t('update.install')}
          </button>
        )}
      </div>
    </Sheet>
  );
}

function WhatsNew() {
  const store = useStore();
  const t = store.t;
  const w = store.p.value.whatsNewPending;
  const version = store.info.value?.version;
  if (!w || typeof w !== 'object' || w.version !== version) return null;
  const close = () => store.set('whatsNewPending', false);
  return (
    <Sheet title={t('update.whatsNew', { version: w.version })} onClose={close}>
      <ul>
        {noteLines(w.notes).map((l, i) => (
          <li key={i}>{l}</li>
        ))}
      </ul>
      <button class="btn primary" onClick={close}>
        {t('common.ok')}
      </button>
    </Sheet>
  );
}

export function App() {
  const store = useStore();
  const width = useWidth();
  const dark = useDark();
  const p = store.p.value;
  const tx = store.tx.value;
  const stage = store.stage.value;
  const required = store.updates.state.value === 'required';
  const theme = p.style === 'signal' ? 'dark' : p.theme === 'system' ? (dark ? 'dark' : 'light') : p.theme;

  useEffect(() => {
    const h = document.documentElement;
    h.lang = tx.lang;
    h.dir = tx.rtl ? 'rtl' : 'ltr';
    h.dataset.theme = theme;
    h.dataset.style = p.style;
    document.title = tx.t('app.name');
    store.syncTray();
  }, [tx, theme, p.style]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (required) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key === ',') {
        e.preventDefault();
        store.settingsPane.value = 'app';
      } else if (mod && (e.key === 'k' || e.key === 'K') && stage === 'home' && !document.querySelector('[role=dialog]')) {
        e.preventDefault();
        store.connection.tap();
      } else if (mod && (e.key === 'r' || e.key === 'R') && stage === 'home') {
        e.preventDefault();
        void store.locations.refreshAll();
      } else if (mod && (e.key === 'f' || e.key === 'F') && stage === 'home' && store.settingsPane.value === null) {
        e.preventDefault();
        store.pickerOpen.value = true;
        setTimeout(() => document.getElementById('search')?.focus(), 0);
      } else if (e.key === 'Escape' && store.pickerOpen.value) {
        store.pickerOpen.value = false;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [stage, required]);

  if (!store.ready.value) return <div class="boot" aria-busy="true" />;
  let screen;
  if (required) screen = null;
  else if (store.settingsPane.value !== null) screen = <Settings narrow={width < 700} />;
  else if (stage === 'blocked') screen = <Blocked />;
  else if (stage === 'deleted') screen = <Deleted />;
  else if (stage === 'onboarding') screen = <Onboarding />;
  else if (stage === 'privacy') screen = <Privacy />;
  else if (stage === 'signIn') screen = <SignIn />;
  else screen = <Home wide={width >= 820} />;
  return (
    <div class={`app stage-${stage}`}>
      {screen}
      <UpdatePrompt />
      {store.updates.state.value === 'none' && <WhatsNew />}
      <Toast />
    </div>
  );
}
