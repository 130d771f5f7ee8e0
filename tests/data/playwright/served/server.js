// A tiny page server on loopback; the port comes from the test that runs the suite, or is the
// default of a confined run's own loopback.
import http from 'node:http';
import { greeting } from './src/greeting.js';

const port = Number(process.env.MIRVAK_TEST_PORT ?? '4173');
http
  .createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>fixture</title><h1>${greeting()}</h1>`);
  })
  .listen(port, '127.0.0.1', () => console.log(`listening on http://127.0.0.1:${port}/`));
