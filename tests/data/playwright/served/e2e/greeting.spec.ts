import { test, expect } from '@playwright/test';

test('shows the greeting', async ({ page }) => {
  await page.goto('/');
  await expect(page.locator('h1')).toHaveText('Hello');
});
