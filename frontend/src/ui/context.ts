import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Store } from '../state/store';

// The page's store, given by the root's provider (tests give their own).
export const StoreContext = createContext<Store | null>(null);

export function useStore(): Store {
  const s = useContext(StoreContext);
  if (!s) throw new Error('no store: render inside StoreContext.Provider');
  return s;
}
