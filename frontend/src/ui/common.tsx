import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { APIError } from '../state/logic';
import type { Store } from '../state/store';
import { useStore } from './context';

// Round flags by two-letter code, bundled with hashed names.
const FLAGS = import.meta.glob('/node_modules/circle-flags/flags/??.svg', { eager: true, query: '?url', import: 'default' }) as Record<string, string>;
const flagUrl = (cc: string) => FLAGS[`/node_modules/circle-flags/flags/${cc.toLowerCase()}.svg`] ?? FLAGS['/node_modules/circle-flags/flags/xx.svg'];

export function Flag({ cc, size = 24 }: { cc?: string; size?: number }) {
  const url = cc ? flagUrl(cc) : undefined;
  if (!url) return <span class="flag flag-none" style={{ width: size, height: size }} aria-hidden="true" />;
  return <img class="flag" src={url} width={size} height={size} alt="" aria-hidden="true" />;
}

const PATHS: Record<string, string> = {
  power: 'M12 3v8M6.3 6.3a8 8 0 1 0 11.4 0',
  gear: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-2.9 1.2V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-2.9-1.2l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1A1.7 1.7 0 0 0 3 14H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.2-2.9l-.1-.1A2 2 0 1 1 7 4.2l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 2.9 1.2l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
  back: 'M15 18l-6-6 6-6',
  next: 'M9 18l6-6-6-6',
  close: 'M18 6L6 18M6 6l12 12',
  star: 'M12 2l3.1 6.3 6.9 1-5 4.9 1.2 6.8L12 17.8 5.8 21l1.2-6.8-5-4.9 6.9-1z',
  search: 'M11 19a8 8 0 1 0 0-16 8 8 0 0 0 0 16zM21 21l-4.3-4.3',
  list: 'M4 6h16M4 12h16M4 18h10',
  shield: 'M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  device: 'M4 5h16v10H4zM2 19h20',
  app: 'M4 4h16v16H4zM4 9h16',
  plug: 'M9 2v6M15 2v6M6 8h12v4a6 6 0 0 1-12 0zM12 18v4',
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
  info: 'M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 16v-4M12 8h.01',
  down: 'M12 5v14M5 12l7 7 7-7',
  up: 'M12 19V5M5 12l7-7 7 7',
};

// Direction icons (back, next) are mirrored in right-to-left layouts by CSS.
export function Icon({ name, size = 20, label }: { name: string; size?: number; label?: string }) {
  const mirror = name === 'back' || name === 'next';
  return (
    <svg
      class={mirror ? 'icon mirror' : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={name === 'star' ? 'currentColor' : 'none'}
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden={label ? undefined : 'true'}
      role={label ? 'img' : undefined}
      aria-label={label}
    >
      <path d={PATHS[name]} />
    </svg>
  );
}

export function Switch({ checked, label, onChange, disabled, hint, id }: { checked: boolean; label: string; onChange: (v: boolean) => void; disabled?: boolean; hint?: string; id?: string }) {
  return (
    <label class={'row switch-row' + (disabled ? ' disabled' : '')}>
      <span class="row-text">
        <span class="row-title">{label}</span>
        {hint && <span class="row-hint">{hint}</span>}
      </span>
      <input type="checkbox" role="switch" class="switch" id={id} checked={checked} disabled={disabled} onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)} />
    </label>
  );
}

export function Choice<T extends string>({ name, value, options, onChange, label }: { name: string; value: T; options: { value: T; label: string; hint?: string }[]; onChange: (v: T) => void; label: string }) {
  return (
    <fieldset class="choice">
      <legend class="row-title">{label}</legend>
      {options.map((o) => (
        <label class="row radio-row" key={o.value}>
          <input type="radio" name={name} value={o.value} checked={o.value === value} onChange={() => onChange(o.value)} />
          <span class="row-text">
            <span class="row-title">{o.label}</span>
            {o.hint && <span class="row-hint">{o.hint}</span>}
          </span>
        </label>
      ))}
    </fieldset>
  );
}

// A modal sheet: focus moves into it, Escape closes it, Tab stays inside. A
// sheet that opens by itself (`unasked`) leaves the focus in a field the user
// is typing in.
export function Sheet({ title, onClose, children, wide, unasked }: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean; unasked?: boolean }) {
  const store = useStore();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    if (unasked && back?.matches('input, textarea, select, [contenteditable]')) return;
    const first = ref.current?.querySelector<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])');
    first?.focus();
    return () => back?.focus?.();
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      onClose();
    }
    if (e.key === 'Tab' && ref.current) {
      const f = [...ref.current.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter((x) => !x.hasAttribute('disabled'));
      if (!f.length) return;
      const [a, z] = [f[0], f[f.length - 1]];
      if (e.shiftKey && document.activeElement === a) {
        e.preventDefault();
        z.focus();
      } else if (!e.shiftKey && document.activeElement === z) {
        e.preventDefault();
        a.focus();
      }
    }
  };
  return (
    <div class="scrim" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class={'sheet' + (wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label={title} ref={ref} onKeyDown={onKey}>
        <div class="sheet-head">
          <h2>{title}</h2>
          <button class="icon-btn" onClick={onClose} aria-label={store.t('common.close')}>
            <Icon name="close" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function Toast() {
  const store = useStore();
  const t = store.toast.value;
  return (
    <div class="toast-area" role="status" aria-live="polite">
      {t && <div class="toast">{t.text}</div>}
    </div>
  );
}

// The text for a failed backend call: its code's own message where there is one
// (a wait of `waitSeconds` for the codes that name one), else the generic one.
export function errorText(store: Store, e: unknown, waitSeconds: number): string {
  const tx = store.tx.value;
  const code = e instanceof APIError ? e.code : 'NETWORK';
  for (const k of [`error.${code}.title`, `error.${code}`]) if (tx.has(k)) return tx.t(k, { time: tx.wait(waitSeconds) });
  return tx.t('error.generic');
}
