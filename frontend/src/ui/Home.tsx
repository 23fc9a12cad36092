// The home screen: status, the ring, problem and notice cards, the location
// pill, traffic figures and the connection details.
import { useEffect, useState } from 'preact/hooks';
import { isUp } from '../state/logic';
import type { Store } from '../state/store';
import { useStore } from './context';
import { Flag, Icon, Sheet } from './common';
import { Picker } from './Picker';

function cityName(store: Store, l?: { city?: Record<string, string> }) {
  return store.tx.value.city(l?.city);
}

function protocolChip(store: Store, p?: string) {
  if (!p) return '';
  return store.t(p.startsWith('vless') ? 'protocol.chip.vless' : 'protocol.chip.wireguard');
}

function useClock() {
  const [, tick] = useState(0);
  useEffect(() => {
    const h = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(h);
  }, []);
}

function Ring() {
  const store = useStore();
  const t = store.t;
  const c = store.conn.value;
  const label = c === 'connecting' ? t('home.ring.a11y.cancel') : isUp(c) ? t('home.ring.a11y.disconnect') : t('home.ring.a11y.connect');
  return (
    <button
      class={`ring ring-${c}`}
      onClick={() => store.connection.tap()}
      aria-label={label}
      title={t('home.ring.shortcut', { action: label, keys: 'Ctrl+K' })}
      aria-keyshortcuts="Control+K"
      disabled={c === 'disconnecting'}
      id="ring"
    >
      <span class="ring-core">
        <Icon name="power" size={44} />
      </span>
    </button>
  );
}

function Timer() {
  const store = useStore();
  useClock();
  const at = store.result.value?.connectedAt;
  if (!at || store.conn.value !== 'connected' || store.p.value.style !== 'pulse') return null;
  return (
    <p class="timer" aria-label={store.t('details.connectedFor')}>
      {store.tx.value.duration((store.now() - at) / 1000)}
    </p>
  );
}

function subLine(store: Store): string {
  const t = store.t;
  const c = store.conn.value;
  const r = store.result.value;
  const moved = store.moved.value;
  if (c === 'connected') {
    if (moved) return t('serverType.busyMoved', moved);
    return t('home.sub.connected', { city: cityName(store, r ?? undefined), protocol: store.connection.protocolName(r?.protocol) });
  }
  if (c === 'reasserting') return t('home.sub.reasserting');
  if (c === 'connecting') {
    if (store.tunnel.value?.trying === false && r?.kind === 'stealth' && store.tunnel.value.status === 'connecting') return t('serverType.tryingStealth');
    return t('home.sub.connecting', { city: cityName(store, r ?? undefined) });
  }
  if (c === 'error') return t('home.sub.retry');
  return t('home.sub.disconnected');
}

function ProblemCard() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const tun = store.tunnel.value;
  const p = store.problem.value;
  const info = store.info.value;
  if (store.killBlocked.value) {
    return (
      <section class="card danger" role="alert">
        <h2>{t('win.blocked.title')}</h2>
        <p>{t('win.blocked.body')}</p>
        <button class="btn danger" onClick={() => store.connection.unblock()}>
          {t('win.blocked.open')}
        </button>
      </section>
    );
  }
  if (store.conn.value === 'error' && p) {
    const titleKey = tx.has(`error.${p.code}.title`) ? `error.${p.code}.title` : `error.${p.code}`;
    const body =
      p.code === 'local.SERVER_UNREACHABLE' ? t('problem.unreachable.body') : p.code === 'local.API_UNREACHABLE' ? t('problem.api.body') : p.code === 'MACHINE_FULL' || p.code === 'LOCATION_UNAVAILABLE' || p.code === 'local.ALL_BUSY' ? t('problem.busy.body') : '';
    const offer = p.offer;
    return (
      <section class="card warn" role="alert">
        <h2>{t(titleKey)}</h2>
        {body && <p>{body}</p>}
        <div class="card-actions">
          {offer && typeof offer === 'object' && (
            <button class="btn primary" onClick={() => store.connection.connect(offer.key, { move: true })}>
              {t('problem.busy.offer', { city: cityName(store, store.locations.locationOf(offer.key)) })}
            </button>
          )}
          {offer === 'normal' && (
            <button class="btn primary" onClick={() => store.connection.connect('|normal', { move: true })}>
              {t('problem.busy.normal')}
            </button>
          )}
          {offer === 'kept-normal' && (
            <button class="btn primary" onClick={() => store.connection.connect('|normal', { move: true })}>
              {t('problem.api.offer')}
            </button>
          )}
          <button class="btn" onClick={() => store.connection.connect()}>
            {t('common.tryAgain')}
          </button>
        </div>
      </section>
    );
  }
  const recheck = () => store.connection.recheck();
  if (tun?.busy) {
    return (
      <section class="card warn" role="alert">
        <h2>{t('win.busy.title')}</h2>
        <p>{t('win.busy.body')}</p>
        <button class="btn" onClick={recheck}>
          {t('common.tryAgain')}
        </button>
      </section>
    );
  }
  if (tun && !tun.service) {
    return (
      <section class="card warn" role="alert" id="service-card">
        <h2>{t('win.service.title')}</h2>
        <p>{t('win.service.body')}</p>
        <button class="btn" onClick={recheck}>
          {t('common.tryAgain')}
        </button>
      </section>
    );
  }
  if (info && !info.online) {
    return (
      <section class="card" role="status">
        <h2>{t('home.offline')}</h2>
        <p>{t('problem.offline.body')}</p>
      </section>
    );
  }
  return null;
}

function NoticeCard() {
  const store = useStore();
  const t = store.t;
  const n = store.notice.value;
  if (n?.kind === 'toNormal')
    return (
      <section class="card info" aria-live="polite">
        <h2>{t('serverType.toNormal.title')}</h2>
        <p>{t('serverType.toNormal.body')}</p>
        <div class="card-actions">
          <button class="btn" onClick={() => store.connection.keepStealth()}>
            {t('serverType.keepStealth')}
          </button>
          <button class="icon-btn" aria-label={t('common.close')} onClick={() => (store.notice.value = null)}>
            <Icon name="close" />
          </button>
        </div>
      </section>
    );
  if (n?.kind === 'toStealth')
    return (
      <section class="card info" aria-live="polite">
        <h2>{t('serverType.toStealth.title')}</h2>
        <p>{t('serverType.toStealth.body')}</p>
        <button class="btn" onClick={() => (store.notice.value = null)}>
          {t('serverType.toStealth')}
        </button>
      </section>
    );
  if (n?.kind === 'migrated')
    return (
      <section class="card info">
        <p>{t('serverType.migrated')}</p>
        <div class="card-actions">
          <button
            class="btn"
            onClick={() => {
              store.set('migratedNotice', false);
              store.notice.value = null;
              store.settingsPane.value = 'serverType';
            }}
          >
            {t('serverType.migrated.open')}
          </button>
          <button
            class="icon-btn"
            aria-label={t('common.close')}
            onClick={() => {
              store.set('migratedNotice', false);
              store.notice.value = null;
            }}
          >
            <Icon name="close" />
          </button>
        </div>
      </section>
    );
  const sh = store.p.value.shield;
  if (sh?.defaultsChanged && sh.defaultsVersion !== sh.defaultsAck) {
    const ack = () => store.settings.changeShield({ defaultsAck: sh.defaultsVersion }).catch(() => undefined);
    return (
      <section class="card info">
        <h2>{t('shield.card.title')}</h2>
        <p>{t('shield.card.body', { value: store.tx.value.list((sh.defaultsChanged as string[]).map((c) => t(`shield.${c}`))) })}</p>
        <div class="card-actions">
          <button
            class="btn"
            onClick={() => {
              void ack();
              store.settingsPane.value = 'shield';
            }}
          >
            {t('shield.card.open')}
          </button>
          <button class="btn" onClick={() => void ack()}>
            {t('common.ok')}
          </button>
        </div>
      </section>
    );
  }
  const b = store.p.value.broadcasts.find((x) => !store.p.value.broadcastsDismissed.includes(x.id));
  if (b)
    return (
      <section class="card info">
        {b.title && <h2>{b.title}</h2>}
        {b.body && <p>{b.body}</p>}
        <button class="icon-btn" aria-label={t('common.close')} onClick={() => store.dismissBroadcast(b.id)}>
          <Icon name="close" />
        </button>
      </section>
    );
  return null;
}

function Pill() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const { loc, fastest: isFast, kind } = store.locations.target();
  const c = store.conn.value;
  const name = isFast ? t('home.fastest') : cityName(store, loc);
  const lat = loc ? store.latency.value.get(loc.key) : undefined;
  const sub = isFast && loc ? t('home.fastestOf', { city: cityName(store, loc), country: tx.region(loc.countryCode) }) : loc ? tx.region(loc.countryCode) : '';
  return (
    <button class="pill" id="pill" onClick={() => (store.pickerOpen.value = true) && document.getElementById('search')?.focus()} aria-haspopup="dialog">
      <Flag cc={loc?.countryCode} size={32} />
      <span class="pill-text">
        <span class="pill-title">{name}</span>
        {sub && <span class="pill-sub">{sub}</span>}
      </span>
      <span class={`mode mode-${kind}`}>{t(`home.mode.${kind}`)}</span>
      {c === 'connected' ? (
        <span class="chip">{protocolChip(store, store.result.value?.protocol)}</span>
      ) : lat !== undefined && !isUp(c) ? (
        <span class="latency">{tx.latency(lat)}</span>
      ) : null}
      <Icon name="next" size={18} />
    </button>
  );
}

function Stats() {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const tun = store.tunnel.value;
  const r = store.rates.value;
  if (!isUp(store.conn.value) || store.conn.value === 'connecting') return null;
  return (
    <button class="stats" id="stats" onClick={() => (store.detailsOpen.value = true)} aria-haspopup="dialog">
      <span class="stat">
        <span class="stat-label">
          <Icon name="down" size={14} /> {t('home.stats.down')}
        </span>
        <span class="stat-value">{tx.rate(r?.down ?? 0)}</span>
      </span>
      <span class="stat">
        <span class="stat-label">
          <Icon name="up" size={14} /> {t('home.stats.up')}
        </span>
        <span class="stat-value">{tx.rate(r?.up ?? 0)}</span>
      </span>
      <span class="stat">
        <span class="stat-label">{t('home.stats.session')}</span>
        <span class="stat-value">{tx.bytes((tun?.up ?? 0) + (tun?.down ?? 0))}</span>
      </span>
    </button>
  );
}

function Details() {
  const store = useStore();
  useClock();
  const t = store.t;
  const tx = store.tx.value;
  const r = store.result.value;
  const tun = store.tunnel.value;
  const [copied, setCopied] = useState(false);
  const close = () => (store.detailsOpen.value = false);
  if (!r) return null;
  const rows: [string, string][] = [
    [t('details.city'), cityName(store, r)],
    [t('details.country'), r.countryCode ? tx.region(r.countryCode) : t('common.none')],
    [t('details.mode'), t(`home.mode.${r.kind}`)],
    [t('details.protocol'), store.connection.protocolName(r.protocol) || t('common.none')],
    [t('details.connectedFor'), r.connectedAt ? tx.duration((store.now() - r.connectedAt) / 1000) : t('common.none')],
    [t('details.downloaded'), tx.bytes(tun?.down ?? 0)],
    [t('details.uploaded'), tx.bytes(tun?.up ?? 0)],
    [t('details.total'), tx.bytes((tun?.up ?? 0) + (tun?.down ?? 0))],
  ];
  return (
    <Sheet title={t('details.title')} onClose={close}>
      <dl class="details">
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
        {r.address && (
          <div>
            <dt>{t('details.address')}</dt>
            <dd>
              <bdi class="mono">{r.address}</bdi>{' '}
              <button
                class="btn small"
                onClick={() => {
                  void navigator.clipboard?.writeText(r.address!).catch(() => undefined);
                  setCopied(true);
                }}
              >
                {copied ? t('common.copied') : t('common.copy')}
              </button>
            </dd>
          </div>
        )}
      </dl>
      <p class="muted">{t('details.estimate')}</p>
      <button
        class="btn danger wide"
        onClick={() => {
          close();
          void store.connection.disconnect();
        }}
      >
        {t('home.ring.a11y.disconnect')}
      </button>
    </Sheet>
  );
}

function ReconnectOffer() {
  const store = useStore();
  const t = store.t;
  if (!store.offerReconnect.value) return null;
  return (
    <Sheet title={t('notification.offer.title')} onClose={() => store.settings.acceptReconnect(false)}>
      <p>{t('notification.offer.body')}</p>
      <div class="card-actions">
        <button class="btn" onClick={() => store.settings.acceptReconnect(false)}>
          {t('common.later')}
        </button>
        <button class="btn primary" onClick={() => store.settings.acceptReconnect(true)}>
          {t('notification.offer.yes')}
        </button>
      </div>
    </Sheet>
  );
}

export function Home({ wide }: { wide: boolean }) {
  const store = useStore();
  const t = store.t;
  const c = store.conn.value;
  const status = store.connection.statusText();
  const signal = store.p.value.style === 'signal';
  // Probing runs whenever home is in front and down.
  useEffect(() => {
    if (c === 'disconnected' || c === 'error') void store.locations.probeAll();
  }, [c, store.p.value.locations.length]);
  return (
    <div class={'home' + (wide ? ' with-side' : '')}>
      <main class="home-main" aria-labelledby="status">
        <header class="home-head">
          {!wide && (
            <button class="icon-btn" onClick={() => (store.pickerOpen.value = true)} aria-label={t('mac.sidebar.toggle')} aria-expanded={store.pickerOpen.value}>
              <Icon name="list" />
            </button>
          )}
          {signal && (
            <svg class={`route route-${c}`} viewBox="0 0 200 24" aria-hidden="true">
              <path d="M4 12 C 50 0, 150 24, 196 12" />
            </svg>
          )}
          <span class="spacer" />
          <button class="icon-btn" onClick={() => (store.settingsPane.value = 'app')} aria-label={t('settings.title')} id="open-settings">
            <Icon name="gear" />
          </button>
        </header>
        <div class="status-block" aria-live="polite">
          <h1 id="status" class={`status status-${c}`}>
            {status}
          </h1>
          <p class="sub">{subLine(store)}</p>
        </div>
        <Ring />
        <Timer />
        {c === 'connecting' && (
          <div class="connecting">
            {store.stillTrying.value && <p class="muted">{store.connection.tryingText()}</p>}
            <button class="btn ghost" onClick={() => store.connection.disconnect()}>
              {t('common.cancel')}
            </button>
          </div>
        )}
        <ProblemCard />
        <NoticeCard />
        <Pill />
        <Stats />
      </main>
      {/* After the main part, so the ring is among the first Tab stops; CSS draws it first. */}
      {wide && (
        <aside class="side" aria-label={t('home.locations')}>
          <Picker />
        </aside>
      )}
      {!wide && store.pickerOpen.value && (
        <div class="scrim" onClick={(e) => e.target === e.currentTarget && (store.pickerOpen.value = false)}>
          <div class="overlay" role="dialog" aria-modal="true" aria-label={t('home.locations')}>
            <Picker overlay />
          </div>
        </div>
      )}
      {store.detailsOpen.value && <Details />}
      <ReconnectOffer />
    </div>
  );
}

