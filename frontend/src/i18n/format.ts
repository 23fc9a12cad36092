// Message lookup, plurals and the formatting rules of the interface. A
// `Texts` object is built for one language; the screens get the current one.
import { type Lang, language } from './languages';

export type Table = Readonly<Record<string, string>>;
export type Platform = 'windows' | 'linux';
export type Values = Readonly<Record<string, string | number>>;

const LRI = '\u2066';
const PDI = '\u2069';
const RLM = '\u200f';

const PLURAL_SUFFIX = /\.(zero|one|two|few|many|other)$/;

export class Texts {
  readonly lang: Lang;
  readonly locale: string;
  readonly rtl: boolean;
  private readonly table: Table;
  private readonly english: Table;
  private readonly plurals: Intl.PluralRules;
  private readonly numbers = new Map<number, Intl.NumberFormat>();

  // The platform's variants of a key, in the order they are preferred: the
  // Windows edition takes ".win" then ".mac", the Linux edition ".linux".
  private readonly variants: readonly string[];

  constructor(lang: Lang, table: Table, english: Table, platform: Platform = 'windows') {
    const l = language(lang);
    this.variants = platform === 'linux' ? ['.linux'] : ['.win', '.mac'];
    this.lang = lang;
    this.locale = l.locale;
    this.rtl = l.rtl;
    this.table = table;
    this.english = english;
    this.plurals = new Intl.PluralRules(this.locale);
  }

  private raw(key: string): string | undefined {
    for (const t of [this.table, this.english]) {
      for (const suffix of this.variants) if (t[key + suffix] !== undefined) return t[key + suffix];
      if (t[key] !== undefined) return t[key];
    }
    return undefined;
  }

  has(key: string): boolean {
    return this.raw(key) !== undefined;
  }

  // The text for key with every "{name}" that has a value filled in; the key
  // itself when no table has it.
  t(key: string, values?: Values): string {
    return fill(this.raw(key) ?? key, values);
  }

  // The plural form of key for n under the locale's rules; "{count}" is n.
  plural(key: string, n: number, values?: Values): string {
    const cat = this.plurals.select(Math.abs(n));
    const own = this.table[`${key}.${cat}`] ?? this.table[`${key}.other`];
    const text = own ?? this.english[`${key}.${new Intl.PluralRules('en').select(Math.abs(n))}`] ?? this.english[`${key}.other`];
    return fill(text ?? key, { ...values, count: this.number(n) });
  }

  number(n: number, decimals = 0): string {
    let f = this.numbers.get(decimals);
    if (!f) {
      f = new Intl.NumberFormat(this.locale, {
        useGrouping: false,
        minimumFractionDigits: decimals,
        maximumFractionDigits: decimals,
      });
      this.numbers.set(decimals, f);
    }
    return f.format(n);
  }

  // Decimal units; the kilobyte is the floor of the scale.
  bytes(n: number, dropWhole = false): string {
    const units: [number, string][] = [
      [1e12, 'unit.tb'],
      [1e9, 'unit.gb'],
      [1e6, 'unit.mb'],
    ];
    let [div, key] = [1e3, 'unit.kb'];
    for (const [d, k] of units) {
      if (n >= d) {
        [div, key] = [d, k];
        break;
      }
    }
    const v = Math.round((n / div) * 10) / 10;
    const decimals = dropWhole && Number.isInteger(v) ? 0 : 1;
    return this.t(key, { value: this.number(v, decimals) });
  }

  // Bytes per second shown as bits per second.
  rate(bytesPerSecond: number): string {
    const bits = Math.max(0, bytesPerSecond) * 8;
    if (bits >= 1e6) return this.t('unit.mbps', { value: this.number(bits / 1e6, 1) });
    return this.t('unit.kbps', { value: this.number(Math.round(bits / 1e3)) });
  }

  // Whole milliseconds; a nearby server answers in less than one.
  latency(ms: number): string {
    if (ms < 1) return this.t('unit.msBelow', { value: this.number(1) });
    return this.t('unit.ms', { value: this.number(Math.round(ms)) });
  }

  date(ms: number, withYear = true): string {
    if (this.lang === 'fa') {
      return new Intl.DateTimeFormat('fa-IR-u-ca-persian', {
        day: 'numeric',
        month: 'long',
        year: 'numeric',
      }).format(ms);
    }
    return new Intl.DateTimeFormat(this.locale, {
      day: 'numeric',
      month: 'short',
      ...(withYear ? { year: 'numeric' } : {}),
    }).format(ms);
  }

  timeOfDay(ms: number): string {
    return new Intl.DateTimeFormat(this.locale, {
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).format(ms);
  }

  // The session timer: hh:mm:ss in the locale's digits, isolated left to right.
  duration(seconds: number): string {
    const s = Math.max(0, Math.floor(seconds));
    const two = new Intl.NumberFormat(this.locale, { minimumIntegerDigits: 2, useGrouping: false });
    const parts = [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60].map((p) => two.format(p));
    return LRI + parts.join(':') + PDI;
  }

  // A wait (rate limits) in words, rounded up to the unit.
  wait(seconds: number): string {
    if (seconds >= 3600) return this.plural('unit.hours', Math.ceil(seconds / 3600));
    if (seconds >= 60) return this.plural('unit.minutes', Math.ceil(seconds / 60));
    return this.plural('unit.seconds', Math.ceil(Math.max(0, seconds)));
  }

  region(code: string): string {
    try {
      return new Intl.DisplayNames([this.locale], { type: 'region' }).of(code.toUpperCase()) ?? code;
    } catch {
      return code;
    }
  }

  city(names: Readonly<Record<string, string>> | undefined): string {
    if (!names) return '';
    return names[this.lang] ?? names[this.lang.split('-')[0]] ?? names.en ?? '';
  }

  list(items: readonly string[]): string {
    const each = items.map((i) => this.t('shield.card.item', { value: i }));
    if (each.length <= 1) return each.join('');
    return each.slice(0, -1).join(this.t('shield.card.comma')) + this.t('shield.card.and') + each[each.length - 1];
  }

  // Texts handed to the shell (tray, notifications) carry a right-to-left
  // mark in Persian and Arabic so the system lays them out correctly.
  shell(text: string): string {
    return this.rtl ? RLM + text : text;
  }
}

export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{([a-zA-Z]+)\}/g, (m, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : m,
  );
}

// Persian and Arabic-Indic digits typed or pasted become ASCII digits.
export function asciiDigits(s: string): string {
  return s.replace(/[\u06f0-\u06f9\u0660-\u0669]/g, (c) => {
    const code = c.charCodeAt(0);
    return String(code >= 0x06f0 ? code - 0x06f0 : code - 0x0660);
  });
}

export const isPluralKey = (k: string) => PLURAL_SUFFIX.test(k);
export const pluralBase = (k: string) => k.replace(PLURAL_SUFFIX, '');
