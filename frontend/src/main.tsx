import '@fontsource/geist-sans/400.css';
import '@fontsource/geist-sans/600.css';
import '@fontsource/geist-mono/latin-400.css';
import '@fontsource/ibm-plex-sans/400.css';
import '@fontsource/ibm-plex-sans/600.css';
import '@fontsource/ibm-plex-mono/latin-400.css';
import '@fontsource/vazirmatn/arabic-400.css';
import '@fontsource/vazirmatn/arabic-600.css';
import './ui/styles.css';
import { render } from 'preact';
import { Bridge } from './bridge';
import { Store } from './state/store';
import { App } from './ui/App';
import { StoreContext } from './ui/context';

const ovrin = window.__ovrin;
const root = document.getElementById('app')!;
if (!ovrin) {
  root.textContent = 'OVRIN VPN: the program bridge is missing.';
} else {
  const store = new Store(new Bridge(ovrin));
  render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
    root,
  );
  store.start().catch((e) => {
    console.error(e);
    store.ready.value = true;
  });
}
