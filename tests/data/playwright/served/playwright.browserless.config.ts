// The served fixture without a browser path: Playwright looks for a browser of its own, which was
// never downloaded.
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
  },
});
