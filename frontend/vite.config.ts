import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { writeFileSync } from 'node:fs';

// Names the npm packages whose files went into the bundle (scripts, styles,
// fonts, flags) in the file OVRIN_BUNDLE_LIST names, so the licence list the
// program shows holds exactly what it ships.
function bundledPackages(): Plugin {
  return {
    name: 'ovrin-bundled-packages',
    apply: 'build',
    generateBundle() {
      const out = process.env.OVRIN_BUNDLE_LIST;
      if (!out) return;
      const names = new Set<string>();
      for (const id of this.getModuleIds()) {
        const m = /[\\/]node_modules[\\/]((?:@[^\\/]+[\\/])?[^\\/]+)/.exec(id.replace(/^\0/, ''));
        if (m) names.add(m[1].replace('\\', '/'));
      }
      writeFileSync(out, JSON.stringify([...names].sort()) + '\n');
    },
  };
}

// One script, one style sheet, hashed names; every font and flag bundled.
export default defineConfig({
  plugins: [preact(), bundledPackages()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rolldownOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.mjs'],
  },
} as any);
