// The event stream ends (the server restarts on the same address): the page shows that it is
// reconnecting, the browser opens the stream again by itself, and the page fetches the status anew.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, withSetup} from './harness.mjs';

test('a reconnected stream refetches the status', async () => {
  await withSetup(chatScript(), async ({ws, vendor, serve, browser}) => {
    const first = await serve();
    const b = await browser();
    const {page} = b;
    await page.goto(`${first.url}/`);
    await page.waitForSelector('#conn[data-state="connected"]');
    await page.waitForFunction(
        () => document.getElementById('st-model').textContent.includes('m1'));
    const statusFetches = () => b.requestsTo(first).filter((r) => r === 'GET /status').length;
    const before = statusFetches();

    // The next server runs another model, so the fetched status shows whether it was fetched.
    const config = path.join(ws.home, 'config.toml');
    fs.writeFileSync(config, fs.readFileSync(config, 'utf8').replaceAll('m1', 'm2'));
    await first.stop();
    await page.waitForSelector('#conn:not([data-state="connected"])');

    const second = await serve({addr: first.addr});
    assert.equal(second.url, first.url);
    await page.waitForSelector('#conn[data-state="connected"]');
    await page.waitForFunction(
        () => document.getElementById('st-model').textContent.includes('m2'));
    assert.ok(statusFetches() > before, 'the status was fetched again');
    assert.ok(
        b.requestsTo(first).filter((r) => r === 'GET /todos').length >= 2,
        'the to-dos were fetched again');
    assert.equal(
        b.requestsTo(first).filter((r) => r === 'GET /').length, 1, 'the page was not reloaded');
    assert.equal(vendor.chatRequests().length, 0);
  });
});
