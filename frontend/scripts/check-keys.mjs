// Fails when a message table lacks a key of the English one, carries a key
// English does not have, misses a plural form its language needs, drops or
// invents a placeholder, or when the source asks for a key no table has.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const dir = join(root, 'src/i18n/messages');
const FORMS = {
  en: ['one', 'other'], fa: ['one', 'other'], tr: ['one', 'other'], es: ['one', 'other'],
  'pt-BR': ['one', 'other'], ru: ['one', 'few', 'many', 'other'], 'zh-Hans': ['other'],
  ar: ['zero', 'one', 'two', 'few', 'many', 'other'],
};
const PLURAL = /\.(zero|one|two|few|many|other)$/;
const holes = (s) => [...new Set(s.match(/\{[a-zA-Z]+\}/g) ?? [])].sort().join(' ');

export function check(tables, sources = []) {
  const problems = [];
  const en = tables.en;
  const plain = Object.keys(en).filter((k) => !PLURAL.test(k));
  const counted = [...new Set(Object.keys(en).filter((k) => PLURAL.test(k)).map((k) => k.replace(PLURAL, '')))];
  for (const [lang, forms] of Object.entries(FORMS)) {
    const t = tables[lang];
    if (!t) { problems.push(`${lang}: no table`); continue; }
    for (const k of plain) {
      if (!(k in t)) problems.push(`${lang}: missing ${k}`);
      else if (typeof t[k] !== 'string' || t[k] === '') problems.push(`${lang}: empty ${k}`);
      else if (holes(t[k]) !== holes(en[k])) problems.push(`${lang}: placeholders of ${k} are "${holes(t[k])}", English has "${holes(en[k])}"`);
    }
    for (const base of counted) {
      const want = holes(en[`${base}.other`]);
      for (const f of forms) {
        const v = t[`${base}.${f}`];
        if (v === undefined) problems.push(`${lang}: missing ${base}.${f}`);
        else if (holes(v).replace('{count}', '').trim() !== want.replace('{count}', '').trim()) problems.push(`${lang}: placeholders of ${base}.${f}`);
      }
    }
    for (const k of Object.keys(t)) {
      const base = k.replace(PLURAL, '');
      const known = PLURAL.test(k) ? counted.includes(base) && forms.includes(k.match(PLURAL)[1]) : k in en;
      if (!known) problems.push(`${lang}: unknown key ${k}`);
    }
  }
  // Keys written out in the source: t('x'), plural('x', …), key: 'x'.
  for (const [file, text] of sources) {
    for (const m of text.matchAll(/\b(?:t|plural|tt)\(\s*'([a-zA-Z0-9_.]+)'\s*[,)]/g)) {
      const k = m[1];
      if (!(k in en) && !counted.includes(k)) problems.push(`${file}: unknown key ${k}`);
    }
  }
  return problems;
}

function walk(d) {
  return readdirSync(d).flatMap((n) => {
    const p = join(d, n);
    return statSync(p).isDirectory() ? walk(p) : /\.tsx?$/.test(n) ? [p] : [];
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const tables = Object.fromEntries(
    readdirSync(dir).filter((n) => n.endsWith('.json')).map((n) => [n.slice(0, -5), JSON.parse(readFileSync(join(dir, n), 'utf8'))]),
  );
  const sources = walk(join(root, 'src')).filter((p) => !p.includes('.test.')).map((p) => [p.slice(root.length + 1), readFileSync(p, 'utf8')]);
  const problems = check(tables, sources);
  if (problems.length) {
    console.error(problems.join('\n'));
    console.error(`check-keys: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`check-keys: ${Object.keys(tables).length} tables agree`);
}
