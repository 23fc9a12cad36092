import { Texts, type Platform, type Table } from './format';
import type { Lang } from './languages';
import en from './messages/en.json';
import fa from './messages/fa.json';
import ar from './messages/ar.json';
import tr from './messages/tr.json';
import ru from './messages/ru.json';
import zh from './messages/zh-Hans.json';
import es from './messages/es.json';
import pt from './messages/pt-BR.json';

export const TABLES: Record<Lang, Table> = { en, fa, ar, tr, ru, 'zh-Hans': zh, es, 'pt-BR': pt };

export function textsFor(lang: Lang, platform: Platform = 'windows'): Texts {
  return new Texts(lang, TABLES[lang], en, platform);
}

export { Texts, type Platform } from './format';
export * from './languages';
