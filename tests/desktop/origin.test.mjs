// Calls from any origin but the host's own are refused with 403 and run nothing: a page of
// another 127.0.0.1 server, and forged or missing Origin headers.
import assert from 'node:assert/strict';
import http from 'node:http';
import test from 'node:test';

import {openPage, withHost} from './harness.mjs';

// A second origin: one page on its own 127.0.0.1 port.
async function foreignServer(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    // The browser keeps its connections open: they end with the server.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

test('a page of another origin is refused with 403', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const foreign = await foreignServer('<!doctype html><title>elsewhere</title>');
    try {
      const other = await b.context.newPage();
      await other.goto(foreign.url);
      const answered =
          other.waitForResponse((r) => r.url() === `${h.origin}/__kestovan_bridge/call`);
      // A request without a preflight reaches the host; the page cannot read the answer.
      const outcome = await other.evaluate(
          (target) => fetch(target, {
                        method: 'POST',
                        mode: 'no-cors',
                        body: JSON.stringify({op: 'MinimiseMainWindow', args: []}),
                      }).then((r) => r.type, (e) => e.name),
          `${h.origin}/__kestovan_bridge/call`);
      assert.equal(outcome, 'opaque');
      const r = await answered;
      assert.equal(r.status(), 403);
      await other.close();
    } finally {
      await foreign.close();
    }
    assert.ok(!(await h.state()).operations.includes('Minimise'));
  });
});

test('forged or missing Origin headers are refused with the bridge text', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    const call = {op: 'MinimiseMainWindow', args: []};
    const cases = [
      ['http://127.0.0.1:1', 'bridge: origin not allowed: http://127.0.0.1:1'],
      [`${h.origin}/`, `bridge: origin not allowed: ${h.origin}/`],
      ['null', 'bridge: origin not allowed: null'],
      [null, 'bridge: origin not allowed: '],
    ];
    for (const [origin, want] of cases) {
      const r = await h.fetch('/__kestovan_bridge/call', {method: 'POST', body: call, origin});
      assert.equal(r.status, 403, `origin ${origin}`);
      assert.equal(await r.text(), want);
    }
    // The event stream too, when a page of another origin names itself.
    const ev = await h.fetch('/__kestovan_bridge/events', {origin: 'http://127.0.0.1:1'});
    assert.equal(ev.status, 403);
    // The host's own origin with the token is served.
    assert.deepEqual(await h.call('Platform'), {status: 200, text: '"linux"'});
    assert.ok(!(await h.state()).operations.includes('Minimise'));
  });
});
