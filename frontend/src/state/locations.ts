// Locations: the list from the backend, the user's choice per kind,
// favourites and recents, and the latency probes.
import { MINUTE } from './core';
import { fastest, fastestKey, isFastestKey, isUp, keyKind, locKey, parseLocations, type Kind, type Location } from './logic';
import type { Store } from './store';

export class LocationsFlow {
  private loadedAt = 0;
  private probing = false;
  private readonly probedAt = new Map<string, number>();

  constructor(private readonly s: Store) {}

  async load(force: boolean): Promise<void> {
    const s = this.s;
    if (!force && s.now() - this.loadedAt < MINUTE) return;
    this.loadedAt = s.now();
    try {
      const a = await s.api('GET', '/v1/locations');
      if (a) s.set('locations', parseLocations(a));
    } catch {
      /* keep the list we have */
    }
  }

  locationOf(key: string | undefined): Location | undefined {
    const s = this.s;
    if (!key) return undefined;
    if (isFastestKey(key)) return fastest(s.p.value.locations, keyKind(key), s.latency.value);
    return s.p.value.locations.find((l) => l.key === key);
  }

  // The kind to connect with: the network's kind under the automatic server type.
  kindNow(): Kind {
    const s = this.s;
    const st = s.p.value.serverType;
    if (st !== 'auto') return st;
    return s.info.value?.auto?.kind === 'stealth' ? 'stealth' : 'normal';
  }

  selected(kind: Kind): string {
    return this.s.p.value.selection[kind] ?? fastestKey(kind);
  }

  // What home shows: the location of the tunnel while up, else the choice for the kind now.
  target(): { loc?: Location; fastest: boolean; kind: Kind } {
    const s = this.s;
    const r = s.result.value;
    if (r && isUp(s.conn.value)) return { loc: this.locationOf(locKey(r.locationId, r.kind)) ?? ({ city: r.city, countryCode: r.countryCode } as Location), fastest: false, kind: r.kind };
    const kind = this.kindNow();
    const sel = this.selected(kind);
    return { loc: this.locationOf(sel), fastest: isFastestKey(sel), kind: keyKind(sel) };
  }

  choose(key: string | null): void {
    const s = this.s;
    const kind = key ? keyKind(key) : this.kindNow();
    const sel = { ...s.p.value.selection };
    if (!key || isFastestKey(key)) delete sel[kind];
    else sel[kind] = key;
    s.set('selection', sel);
    const c = s.conn.value;
    const r = s.result.value;
    if ((c === 'connected' || c === 'connecting' || c === 'reasserting') && r) {
      const target = this.locationOf(key ?? fastestKey(kind));
      if (target && target.key !== locKey(r.locationId, r.kind)) void s.connection.restart(key ?? fastestKey(kind));
    }
  }

  toggleFavorite(key: string): void {
    const s = this.s;
    const f = s.p.value.favorites;
    s.set('favorites', f.includes(key) ? f.filter((k) => k !== key) : [...f, key]);
  }

  clearRecents(): void {
    this.s.set('recents', []);
  }

  // Latency probes, six at a time, only while down and not blocked.
  async probeAll(force = false): Promise<void> {
    const s = this.s;
    if (this.probing || !s.p.value.user) return;
    const c = s.conn.value;
    if ((c !== 'disconnected' && c !== 'error') || s.tunnel.value?.blocked) return;
    const due = s.p.value.locations.filter((l) => l.probe && (force || s.now() - (this.probedAt.get(l.key) ?? 0) > 5 * MINUTE));
    this.probing = true;
    try {
      for (let i = 0; i < due.length; i += 6) {
        await Promise.all(
          due.slice(i, i + 6).map(async (l) => {
            this.probedAt.set(l.key, s.now());
            const ms = await s.b.call<number | null>('probe', l.probe!.host, l.probe!.port).catch(() => null);
            if (typeof ms === 'number') {
              const m = new Map(s.latency.value);
              m.set(l.key, ms);
              s.latency.value = m;
            }
          }),
        );
      }
    } finally {
      this.probing = false;
    }
  }

  async refreshAll(): Promise<void> {
    await this.load(true);
    await this.probeAll(true);
  }
}
