// The ways the host ends: the page's CloseMainWindow, the window's close button (the test
// route), and a termination signal (every other test ends so); each ends cleanly with code 0.
import assert from 'node:assert/strict';
import test from 'node:test';

import {openPage, withHost} from './harness.mjs';

test('CloseMainWindow from the page ends the host', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const exited = h.exited();
    assert.equal(
        await b.page.evaluate(() => window.__testCall({op: 'CloseMainWindow', args: []})), null);
    await exited;
  });
});

test('the close button runs the close path and ends the host', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    const exited = h.exited();
    const r = await h.fetch('/__kestovan_testhost/close', {method: 'POST', body: {}});
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), {keptOpen: false});
    await exited;
  });
});

test('an interrupt ends the host while a page holds its event stream', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const exited = h.exited();
    h.child.kill('SIGINT');
    await exited;
  });
});
