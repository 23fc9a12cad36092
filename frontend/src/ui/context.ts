import type { Store } from '../state/store';

// The page has exactly one store; screens reach it here.
export let store: Store;
export function useStore(s: Store) {
  store = s;
}
