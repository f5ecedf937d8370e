// The ways the host ends: the page's CloseMainWindow, the window's close button (the test
// route), and a termination signal (every other test ends so); each ends cleanly with code 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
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

test("the App's shutdown runs as the host ends: it saves the last window state", async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const save = {op: 'SaveWindowState', args: [1111, 777, 5, 6, true]};
    assert.equal(await b.page.evaluate((save) => window.__testCall(save), save), null);
    const file = path.join(ws.state, 'desktop-window.json');
    fs.rmSync(file);
    const exited = h.exited();
    const r = await h.fetch('/__kestovan_testhost/close', {method: 'POST', body: {}});
    assert.deepEqual(await r.json(), {keptOpen: false});
    await exited;
    assert.equal(
        fs.readFileSync(file, 'utf8').trimEnd(),
        '{"width":1111,"height":777,"x":5,"y":6,"maximised":true}');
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
