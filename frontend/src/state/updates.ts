// Updates: whether the engine's update answer offers or requires a build on
// this system, looking for one and installing it.
import { computed } from '@preact/signals';
import { noteLines, osAtLeast } from './logic';
import type { UpdateBuild } from './records';
import type { Store } from './store';

export class UpdatesFlow {
  readonly state = computed<'none' | 'available' | 'required'>(() => {
    const u = this.s.info.value?.update;
    if (!u || typeof u !== 'object') return 'none';
    if (!this.osFits(u.latest?.minOs) && u.status !== 'required') return 'none';
    if (u.status === 'required') return 'required';
    if (u.status === 'available') {
      if (u.forceAt && Date.parse(u.forceAt) < this.s.now()) return 'required';
      return 'available';
    }
    return 'none';
  });

  constructor(private readonly s: Store) {}

  // The minimum system of an update is a Windows version; the Linux edition's
  // packages carry their own requirements, so there is nothing to compare.
  osFits(minOs: string | undefined): boolean {
    const s = this.s;
    return s.platform.value !== 'windows' || osAtLeast(s.info.value?.os ?? '', minOs);
  }

  look(): void {
    this.s.b.call('lookForUpdates').catch(() => undefined);
  }

  install(latest: UpdateBuild): void {
    const s = this.s;
    // Remembered so the new build can say what is new once it runs.
    if (latest.version && latest.notes && noteLines(latest.notes).length) s.set('whatsNewPending', { version: String(latest.version), notes: latest.notes });
    s.b.call('installUpdate').catch(() => s.showToast(s.t('update.download.failed')));
  }
}
