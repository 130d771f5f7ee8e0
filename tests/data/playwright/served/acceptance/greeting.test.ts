import { test, expect } from 'bun:test';
import { greeting } from '../src/greeting.js';

test('greets', () => {
  expect(greeting()).toBe('Hello');
});
