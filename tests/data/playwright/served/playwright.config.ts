// The served fixture: Playwright starts the page server itself and keeps a screenshot of every
// test; the browser is the system's chromium (MIRVAK_TEST_CHROMIUM), never a downloaded one. A
// confined run gets neither variable: it has a loopback of its own, where the default port is free.
import { defineConfig } from '@playwright/test';

const url = `http://127.0.0.1:${process.env.MIRVAK_TEST_PORT ?? '4173'}/`;

export default defineConfig({
  testDir: 'e2e',
  retries: 0,
  workers: 1,
  timeout: 30000,
  expect: { timeout: 2000 },
  webServer: { command: 'node server.js', url, reuseExistingServer: false, timeout: 60000 },
  use: {
    baseURL: url,
    headless: true,
    screenshot: 'on',
    launchOptions: { executablePath: process.env.MIRVAK_TEST_CHROMIUM ?? '/usr/bin/chromium' },
  },
});
