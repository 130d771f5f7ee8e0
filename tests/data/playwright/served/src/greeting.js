// The one piece of behaviour the fixture's page and its bun acceptance file share.
export function greeting() {
  return 'Hello';
}
