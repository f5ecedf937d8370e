// Two processes on one home and one session: the second's tab is blocked by the first's session
// lease, refuses a message while blocked, and becomes ready by itself once the first is killed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const BUSY = 'this session is already open in another Kestovan window or still running in the ' +
    'background; close the other window or open a copy';

test('a tab blocked by the lease of another process starts once that process is gone', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor(chatScript(reply.text('Hello from the second.')));
    // No single-instance lock: both processes run on the one home.
    const env = {KESTOVAN_DEV: '1'};
    const first = await host({env});
    const [tab] = await eventually(async () => {
      const tabs = JSON.parse((await first.call('ListTabs')).text);
      return tabs[0]?.runtime.phase === 'ready' ? tabs : null;
    }, 'the first host\'s tab to be ready');
    // The tab file names the session whose lease the first host holds.
    const saved = JSON.parse(fs.readFileSync(path.join(ws.home, 'desktop-tabs.json'), 'utf8'));
    const session = saved.tabs?.[0]?.sessionPath;
    assert.ok(session && fs.existsSync(`${session}.lease.json`), JSON.stringify(saved));

    const second = await host({env});
    const b = await browser();
    const {page} = b;
    await openPage(second, b);
    const tabId = await tabShowing(page, 'lease_blocked');
    assert.equal(tabId, tab.id, 'the second host restored the same tab');
    const line = page.locator('.runtime-line[data-phase="lease_blocked"]');
    assert.equal(await line.textContent(), `${BUSY} Kestovan will try again.`);

    // A message is refused while the lease is held; the typed text stays for later.
    await page.fill('.composer-input', 'hello');
    await page.press('.composer-input', 'Enter');
    const refusal = page.locator('.composer-refusal');
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), `workspace failed to start: ${BUSY}`);
    assert.equal(await page.inputValue('.composer-input'), 'hello');
    assert.equal(await page.locator('.msg-user').count(), 0);
    assert.equal(v.chatRequests().length, 0);

    const killed = Date.now();
    first.kill();
    // The retry loop (every 2 s) takes the lease of the dead process; the page is not reloaded.
    await page.waitForSelector('.runtime-line[data-phase="ready"]', {timeout: 10_000});
    assert.ok(Date.now() - killed < 10_000);
    assert.equal(await page.getAttribute('.conversation', 'data-tab-id'), tabId);

    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.msg-assistant >> text=Hello from the second.');
    assert.equal(await refusal.count(), 0);
    const lease = JSON.parse(fs.readFileSync(`${session}.lease.json`, 'utf8'));
    assert.equal(lease.pid, second.child.pid, JSON.stringify(lease));
  });
});
