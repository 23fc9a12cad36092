// The location list: search, fastest, recents, favourites, then every
// location of the current kind grouped by country.
import { useEffect, useRef, useState } from 'preact/hooks';
import { fastest, fastestKey, isUp, loadBars, locKey, type Location } from '../state/logic';
import { useStore } from './context';
import { Flag, Icon } from './common';

function Row({ l, current }: { l: Location; current: boolean }) {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const lat = store.latency.value.get(l.key);
  const fav = store.p.value.favorites.includes(l.key);
  const city = tx.city(l.city);
  const country = tx.region(l.countryCode);
  // The button's name comes from its content, so it reads as shown: the city,
  // then (for screen readers only) the country and load of the row template,
  // then the marks and the latency.
  const middle = t('picker.row.a11y', { city: '', country, percent: tx.number(Math.round(l.load * 100)), latency: '' });
  const bars = loadBars(l.load);
  return (
    <li class={'loc' + (current ? ' current' : '')}>
      <button
        class="loc-main"
        aria-current={current ? 'true' : undefined}
        onClick={() => store.locations.choose(l.key)}
        onDblClick={() => {
          store.pickerOpen.value = false;
          void store.connection.connect(l.key);
        }}
      >
        <Flag cc={l.countryCode} />
        <span class="loc-name">{city}</span>
        <span class="sr-only">{middle}</span>
        {l.p2p && <span class="tag">{t('picker.p2p')}</span>}
        {!l.available ? <span class="tag bad">{t('picker.unavailable')}</span> : l.load >= 0.95 ? <span class="tag warn">{t('picker.busy')}</span> : null}
        <span class={`bars bars-${bars}`} aria-hidden="true">
          <i />
          <i />
          <i />
        </span>
        {lat === undefined ? (
          <span class="latency">
            <span aria-hidden="true">{t('common.none')}</span>
            <span class="sr-only">{t('picker.notMeasured')}</span>
          </span>
        ) : (
          <span class="latency">{tx.latency(lat)}</span>
        )}
      </button>
      <button class={'icon-btn star' + (fav ? ' on' : '')} aria-pressed={fav} aria-label={fav ? t('picker.unfavorite') : t('picker.favorite')} onClick={() => store.locations.toggleFavorite(l.key)}>
        <Icon name="star" size={16} />
      </button>
    </li>
  );
}

export function Picker({ overlay }: { overlay?: boolean }) {
  const store = useStore();
  const t = store.t;
  const tx = store.tx.value;
  const [q, setQ] = useState('');
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (overlay) search.current?.focus();
  }, []);

  const kind = store.locations.kindNow();
  const locs = store.p.value.locations.filter((l) => l.kind === kind);
  const sel = store.locations.selected(kind);
  const r = store.result.value;
  const upKey = r && isUp(store.conn.value) ? locKey(r.locationId, r.kind) : undefined;
  const current = upKey ?? sel;
  const f = fastest(store.p.value.locations, kind, store.latency.value);
  const needle = q.trim().toLocaleLowerCase(tx.locale);
  const matches = (l: Location) => !needle || [tx.city(l.city), l.city.en ?? '', tx.region(l.countryCode), l.countryCode].some((s) => s.toLocaleLowerCase(tx.locale).includes(needle));
  const shown = locs.filter(matches);

  const groups = new Map<string, Location[]>();
  for (const l of shown) groups.set(l.countryCode, [...(groups.get(l.countryCode) ?? []), l]);
  const countries = [...groups.keys()].sort((a, b) => tx.region(a).localeCompare(tx.region(b), tx.locale));
  const byKey = (k: string) => locs.find((l) => l.key === k);
  const recents = store.p.value.showRecents ? store.p.value.recents.map(byKey).filter((l): l is Location => !!l && matches(l)) : [];
  const favs = store.p.value.favorites.map(byKey).filter((l): l is Location => !!l && matches(l));

  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      list.current?.querySelector<HTMLElement>('button')?.focus();
    } else if (e.key === 'Enter') {
      const first = shown[0];
      if (first) {
        store.pickerOpen.value = false;
        void store.connection.connect(first.key);
      }
    } else if (e.key === 'Escape') {
      if (q) {
        e.stopPropagation();
        setQ('');
      }
    }
  };
  // Arrow keys move between the rows' main buttons.
  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const items = [...(list.current?.querySelectorAll<HTMLElement>('.loc-main, .group-head') ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === 'ArrowDown' ? items[i + 1] : i <= 0 ? search.current : items[i - 1];
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };

  return (
    <div class="picker">
      <div class="picker-head">
        <label class="search">
          <Icon name="search" size={16} />
          <input id="search" ref={search} type="search" value={q} placeholder={t('picker.search')} aria-label={t('picker.search')} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} onKeyDown={onSearchKey} />
        </label>
        {overlay && (
          <button class="icon-btn" aria-label={t('picker.close')} onClick={() => (store.pickerOpen.value = false)}>
            <Icon name="close" />
          </button>
        )}
      </div>
      {isUp(store.conn.value) && <p class="muted small">{t('picker.latency.paused')}</p>}
      <div class="picker-list" ref={list} onKeyDown={onListKey}>
        <ul class="locs">
          <li class={'loc' + (current === fastestKey(kind) || (!upKey && sel === fastestKey(kind)) ? ' current' : '')}>
            <button
              class="loc-main"
              aria-current={sel === fastestKey(kind) ? 'true' : undefined}
              onClick={() => store.locations.choose(null)}
              onDblClick={() => {
                store.pickerOpen.value = false;
                void store.connection.connect(fastestKey(kind));
              }}
            >
              <Icon name="power" />
              <span class="loc-name">
                {t('picker.fastest')}
                {f && <span class="loc-sub">{t('common.place', { city: tx.city(f.city), country: tx.region(f.countryCode) })}</span>}
              </span>
              <span class="latency">{f && store.latency.value.has(f.key) ? tx.latency(store.latency.value.get(f.key)!) : ''}</span>
            </button>
          </li>
        </ul>
        {recents.length > 0 && (
          <section aria-labelledby="recent-h">
            <div class="section-head">
              <h2 class="section" id="recent-h">{t('picker.recent')}</h2>
              <button class="link small" onClick={() => store.locations.clearRecents()}>
                {t('picker.clear')}
              </button>
            </div>
            <ul class="locs">
              {recents.map((l) => (
                <Row key={'r' + l.key} l={l} current={l.key === current} />
              ))}
            </ul>
          </section>
        )}
        {favs.length > 0 && (
          <section aria-labelledby="fav-h">
            <h2 class="section" id="fav-h">{t('picker.favorites')}</h2>
            <ul class="locs">
              {favs.map((l) => (
                <Row key={'f' + l.key} l={l} current={l.key === current} />
              ))}
            </ul>
          </section>
        )}
        <section aria-labelledby="all-h">
          <h2 class="section" id="all-h">{kind === 'stealth' ? t('picker.stealthLocations') : t('picker.locations')}</h2>
          {shown.length === 0 && <p class="muted">{t('picker.noMatch')}</p>}
          <ul class="locs">
            {countries.map((cc) => {
              const cities = groups.get(cc)!;
              if (cities.length === 1) return <Row key={cities[0].key} l={cities[0]} current={cities[0].key === current} />;
              const expanded = open[cc] || !!needle;
              return (
                <li key={cc} class="group">
                  <button class="group-head" aria-expanded={expanded} onClick={() => setOpen({ ...open, [cc]: !open[cc] })}>
                    <Flag cc={cc} />
                    <span class="loc-name">{tx.region(cc)}</span>
                    <span class="count">{tx.number(cities.length)}</span>
                    <Icon name={expanded ? 'down' : 'next'} size={16} />
                  </button>
                  {expanded && (
                    <ul class="locs nested">
                      {cities.map((l) => (
                        <Row key={l.key} l={l} current={l.key === current} />
                      ))}
                    </ul>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      </div>
    </div>
  );
}
