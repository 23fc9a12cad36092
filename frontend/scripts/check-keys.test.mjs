import { expect, it } from 'vitest';
import { check } from './check-keys.mjs';

const en = { 'a.title': 'Hello {city}', 'unit.days.one': '{count} day', 'unit.days.other': '{count} days' };
const full = (extra = {}) => ({ 'a.title': 'x {city}', 'unit.days.one': '{count}', 'unit.days.other': '{count}', ...extra });
const ar = { 'a.title': 'x {city}', ...Object.fromEntries(['zero', 'one', 'two', 'few', 'many', 'other'].map((f) => [`unit.days.${f}`, '{count}'])) };
const ru = { 'a.title': 'x {city}', ...Object.fromEntries(['one', 'few', 'many', 'other'].map((f) => [`unit.days.${f}`, '{count}'])) };
const tables = (over = {}) => ({ en, fa: full(), tr: full(), es: full(), 'pt-BR': full(), ar, ru, 'zh-Hans': { 'a.title': '{city}', 'unit.days.other': '{count}' }, ...over });

it('accepts agreeing tables', () => {
  expect(check(tables())).toEqual([]);
});

it('finds a missing key, a missing plural form, a lost placeholder and a stray key', () => {
  const { 'a.title': _, ...noTitle } = full();
  const { 'unit.days.two': __, ...arNoTwo } = ar;
  const problems = check(tables({ tr: noTitle, ar: arNoTwo, es: full({ 'a.title': 'sin ciudad' }), 'pt-BR': full({ 'b.extra': 'x' }) }));
  expect(problems).toEqual(
    expect.arrayContaining([
      'tr: missing a.title',
      'ar: missing unit.days.two',
      expect.stringContaining('es: placeholders of a.title'),
      'pt-BR: unknown key b.extra',
    ]),
  );
  expect(problems).toHaveLength(4);
});

it('finds keys the source asks for that no table has', () => {
  expect(check(tables(), [['x.tsx', "t('a.title'); plural('unit.days', 2); t('a.missing')"]])).toEqual(['x.tsx: unknown key a.missing']);
});
