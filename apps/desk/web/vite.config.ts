import { readFileSync } from 'node:fs';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The download site is a build setting of the application (QUARNEL_DOWNLOAD_SITE in
// apps/desk/CMakeLists.txt). The native build hands the configured value over; a page built
// on its own (tests, the development server) takes the setting's default from the same place.
function downloadSite(): string {
  const configured = process.env.QUARNEL_DOWNLOAD_SITE;
  if (configured) return configured;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const match = /set\(QUARNEL_DOWNLOAD_SITE "([^"]*)"/.exec(cmake);
  if (!match) throw new Error('QUARNEL_DOWNLOAD_SITE has no default in apps/desk/CMakeLists.txt');
  return match[1];
}

export default defineConfig({
  plugins: [react()],
  define: {
    __QUARNEL_DOWNLOAD_SITE__: JSON.stringify(downloadSite()),
    // The benchmark's instruments (src/bench); off in the shipped page and in the tests.
    __QUARNEL_BENCH__: JSON.stringify(process.env.QUARNEL_BENCH === '1'),
  },
  clearScreen: false,
  // The development build of the desk loads exactly this address, so the port must not drift.
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page is served under a content security policy without inline script; the polyfill
    // is not needed by the one engine that shows the page.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
