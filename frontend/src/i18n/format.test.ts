import { describe, expect, it } from 'vitest';
import { Texts, asciiDigits } from './format';
import { chooseLanguage, type Lang } from './languages';
import { TABLES, textsFor } from './index';

const en = TABLES.en;

describe('lookup', () => {
  it('falls back from the language to English to the key, preferring the .win variant', () => {
    const tr = new Texts('tr', { 'a.b': 'türkçe', 'v.x.win': 'windows' }, { 'a.b': 'english', 'only.en': 'english only', 'v.x': 'plain' });
    expect(tr.t('a.b')).toBe('türkçe');
    expect(tr.t('only.en')).toBe('english only');
    expect(tr.t('missing.everywhere')).toBe('missing.everywhere');
    expect(tr.t('v.x')).toBe('windows');
  });

  it('names the platform it runs on, in every language', () => {
    for (const lang of Object.keys(TABLES) as Lang[]) {
      const linux = textsFor(lang, 'linux');
      for (const k of ['settings.launchAtLogin', 'settings.connectAtLogin', 'win.busy.title']) {
        expect(linux.t(k), `${lang} ${k}`).toBe(TABLES[lang][k + '.linux']);
        expect(linux.t(k), `${lang} ${k}`).not.toMatch(/Windows|ویندوز/);
        expect(textsFor(lang).t(k)).toBe(TABLES[lang][k]);
      }
    }
    const both = new Texts('en', {}, { 'v.x': 'plain', 'v.x.win': 'windows', 'v.y': 'only plain' }, 'linux');
    expect([both.t('v.x'), both.t('v.y')]).toEqual(['plain', 'only plain']);
  });

  it('fills every occurrence of a placeholder and leaves unknown ones', () => {
    const t = new Texts('en', { k: '{city} and {city}, {other}' }, {});
    expect(t.t('k', { city: 'Oslo' })).toBe('Oslo and Oslo, {other}');
  });
});

describe('plurals', () => {
  const cases: [Lang, number, string][] = [
    ['en', 1, '1 day'],
    ['en', 2, '2 days'],
    ['ar', 2, TABLES.ar['unit.days.two'].replace('{count}', '2')],
    ['ar', 0, TABLES.ar['unit.days.zero'].replace('{count}', '0')],
    ['ar', 11, TABLES.ar['unit.days.many'].replace('{count}', '11')],
    ['ru', 1, TABLES.ru['unit.days.one'].replace('{count}', '1')],
    ['ru', 3, TABLES.ru['unit.days.few'].replace('{count}', '3')],
    ['ru', 5, TABLES.ru['unit.days.many'].replace('{count}', '5')],
    ['zh-Hans', 1, TABLES['zh-Hans']['unit.days.other'].replace('{count}', '1')],
    ['fa', 2, TABLES.fa['unit.days.other'].replace('{count}', '۲')],
  ];
  it.each(cases)('%s %d', (lang, n, want) => {
    expect(textsFor(lang).plural('unit.days', n)).toBe(want);
  });
});

describe('sizes and rates', () => {
  const t = textsFor('en');
  it.each([
    [999, '1.0 KB'],
    [0, '0.0 KB'],
    [1_500_000, '1.5 MB'],
    [2_000_000_000, '2.0 GB'],
    [3.25e12, '3.3 TB'],
  ])('%d bytes is %s', (n, want) => expect(t.bytes(n)).toBe(want));
  it('drops a whole decimal when asked', () => expect(t.bytes(2e9, true)).toBe('2 GB'));
  it.each([
    [100, '1 kbps'],
    [124_999, '1000 kbps'],
    [125_000, '1.0 Mbps'],
    [1_250_000, '10.0 Mbps'],
  ])('%d B/s is %s', (n, want) => expect(t.rate(n)).toBe(want));
  it.each([
    [0.04, '<1 ms'],
    [0.999, '<1 ms'],
    [1, '1 ms'],
    [12.6, '13 ms'],
  ])('a latency of %d ms is %s', (ms, want) => expect(t.latency(ms)).toBe(want));
  it('formats without grouping in the locale digits', () => {
    expect(textsFor('fa').latency(1234)).toBe(TABLES.fa['unit.ms'].replace('{value}', '۱۲۳۴'));
    expect(textsFor('ar').latency(1234)).toBe(TABLES.ar['unit.ms'].replace('{value}', '1234'));
  });
});

describe('durations and waits', () => {
  it('shows Persian digits inside left-to-right isolation', () => {
    expect(textsFor('fa').duration(3723)).toBe('\u2066۰۱:۰۲:۰۳\u2069');
  });
  it('keeps at least two digits per part', () => {
    expect(textsFor('en').duration(100 * 3600 + 5)).toBe('\u2066100:00:05\u2069');
  });
  it.each([
    [59.2, '60 seconds'],
    [61, '2 minutes'],
    [3600, '1 hour'],
    [3601, '2 hours'],
  ])('a wait of %d s reads %s', (s, want) => expect(textsFor('en').wait(s)).toBe(want));
});

describe('dates, regions, cities, lists', () => {
  const ms = Date.UTC(2026, 2, 21, 12);
  it('uses the Persian calendar in Persian and Gregorian with Latin digits in Arabic', () => {
    expect(textsFor('fa').date(ms)).toMatch(/۱۴۰۵/);
    expect(textsFor('fa').date(ms)).toContain('فروردین');
    expect(textsFor('ar').date(ms)).toMatch(/2026/);
  });
  it('shows the time of day on a 24-hour clock', () => {
    expect(textsFor('en').timeOfDay(Date.UTC(2026, 0, 1, 23, 5) + new Date(0).getTimezoneOffset() * 60000)).toBe('23:05');
  });
  it('names regions in the language and falls back to the code', () => {
    expect(textsFor('en').region('DE')).toBe('Germany');
    expect(textsFor('en').region('Q!')).toBe('Q!');
  });
  it('takes the city name of the language, else English, else nothing', () => {
    expect(textsFor('fa').city({ en: 'Frankfurt', fa: 'فرانکفورت' })).toBe('فرانکفورت');
    expect(textsFor('zh-Hans').city({ en: 'Frankfurt', zh: '法兰克福' })).toBe('法兰克福');
    expect(textsFor('tr').city({ en: 'Frankfurt' })).toBe('Frankfurt');
    expect(textsFor('tr').city({})).toBe('');
  });
  it('joins lists with the table words', () => {
    const t = textsFor('en');
    expect(t.list(['a'])).toBe('a');
    expect(t.list(['a', 'b', 'c'])).toBe('a, b and c');
  });
});

describe('direction', () => {
  it('marks Persian and Arabic texts for the shell', () => {
    expect(textsFor('fa').shell('x')).toBe('\u200fx');
    expect(textsFor('ar').rtl).toBe(true);
    expect(textsFor('ru').shell('x')).toBe('x');
  });
  it('turns Persian and Arabic-Indic digits into ASCII', () => {
    expect(asciiDigits('۱۲۳٤٥٦ 7')).toBe('123456 7');
  });
});

describe('choosing the language', () => {
  it.each([
    ['tr', ['fa-IR'], 'tr'],
    ['xx', ['pt-PT'], 'pt-BR'],
    [null, ['zh-TW'], 'zh-Hans'],
    [null, ['de-DE', 'fa-IR'], 'fa'],
    [null, ['de-DE'], 'en'],
    [null, [], 'en'],
  ])('stored %s, system %j gives %s', (stored, sys, want) => {
    expect(chooseLanguage(stored, sys as string[])).toBe(want);
  });
});

it('every table names itself in the English table set', () => {
  expect(Object.keys(TABLES).sort()).toEqual(['ar', 'en', 'es', 'fa', 'pt-BR', 'ru', 'tr', 'zh-Hans']);
  expect(Object.keys(en).length).toBeGreaterThan(100);
});
