// The eight interface languages, the locale each formats with, and how one is
// chosen from the stored choice and the user's system languages.

export type Lang = 'en' | 'fa' | 'ar' | 'tr' | 'ru' | 'zh-Hans' | 'es' | 'pt-BR';

export interface Language {
  code: Lang;
  name: string;
  locale: string;
  rtl: boolean;
}

export const LANGUAGES: readonly Language[] = [
  { code: 'en', name: 'English', locale: 'en-GB', rtl: false },
  { code: 'fa', name: 'فارسی', locale: 'fa-IR', rtl: true },
  { code: 'ar', name: 'العربية', locale: 'ar-u-nu-latn-ca-gregory', rtl: true },
  { code: 'tr', name: 'Türkçe', locale: 'tr-TR', rtl: false },
  { code: 'ru', name: 'Русский', locale: 'ru-RU', rtl: false },
  { code: 'zh-Hans', name: '简体中文', locale: 'zh-Hans-CN', rtl: false },
  { code: 'es', name: 'Español', locale: 'es-419', rtl: false },
  { code: 'pt-BR', name: 'Português (Brasil)', locale: 'pt-BR', rtl: false },
];

export function language(code: Lang): Language {
  return LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0];
}

export function isLang(v: unknown): v is Lang {
  return typeof v === 'string' && LANGUAGES.some((l) => l.code === v);
}

const primary = (tag: string) => tag.toLowerCase().split('-')[0];

// The stored choice when it is one of ours; else the first system language
// whose primary subtag matches one of ours ("pt-PT" gives "pt-BR", "zh-TW"
// gives "zh-Hans"); else English.
export function chooseLanguage(stored: unknown, system: readonly string[] | undefined): Lang {
  if (isLang(stored)) return stored;
  for (const tag of system ?? []) {
    const p = primary(tag);
    const hit = LANGUAGES.find((l) => primary(l.code) === p);
    if (hit) return hit.code;
  }
  return 'en';
}

// The plural forms each table must carry for a counted key.
export const PLURAL_FORMS: Record<Lang, readonly string[]> = {
  en: ['one', 'other'],
  fa: ['one', 'other'],
  ar: ['zero', 'one', 'two', 'few', 'many', 'other'],
  tr: ['one', 'other'],
  ru: ['one', 'few', 'many', 'other'],
  'zh-Hans': ['other'],
  es: ['one', 'other'],
  'pt-BR': ['one', 'other'],
};

// What the backend is told as "locale": Persian or English.
export const backendLocale = (l: Lang) => (l === 'fa' ? 'fa' : 'en');
