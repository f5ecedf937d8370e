// The tab strip on the test host: the restored tab listed, "+" giving back a tab still blank and
// opening a new blank tab once the conversation has begun, a tab activated by a click, moved by a
// drag and closed by its button, a refused close of the last tab showing the shell's text, the
// recovery notices, and a tab blocked by another process's session lease that starts again from
// its Retry button.
import assert from 'node:assert/strict';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {assertLooksLike, eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

// The tab ids of the strip, left to right.
const stripIds = (page) =>
    page.locator('.tabstrip .tab').evaluateAll((els) => els.map((el) => el.dataset.tabId));

const listedIds = async (page) => (await pageCall(page, 'ListTabs')).map((t) => t.id);

async function waitForStrip(page, want) {
  return await eventually(async () => {
    const ids = await stripIds(page);
    return JSON.stringify(ids) === JSON.stringify(want) ? ids : null;
  }, `the strip to show ${JSON.stringify(want)}`);
}

// Records, in the page, the operations the front end calls from now on.
async function recordCalls(page) {
  await page.evaluate(() => {
    window.__calls = [];
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (String(input).endsWith('/__kestovan_bridge/call') && typeof init?.body === 'string') {
        window.__calls.push(JSON.parse(init.body));
      }
      return original(input, init);
    };
  });
  return () => page.evaluate(() => window.__calls);
}

// Drags the tab by its middle to x (the page's coordinates) in small steps, and lets go.
async function dragTab(page, id, x) {
  const box = await page.locator(`.tab[data-tab-id="${id}"]`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(x, y, {steps: 12});
  await page.mouse.up();
}

test('the strip opens, activates, reorders and closes tabs, and shows a refused close', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript(reply.text('Hello.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const first = await tabShowing(page);
    assert.deepEqual(await stripIds(page), [first]);
    const tab = (id) => page.locator(`.tab[data-tab-id="${id}"]`);
    assert.equal(await tab(first).locator('.tab-workspace').textContent(), 'Global');
    assert.equal(await tab(first).getAttribute('data-state'), 'ready');

    // The only tab cannot be closed: the shell's text shows and the strip stays.
    await tab(first).locator('.tab-close').click();
    const refusal = page.locator('.note[data-note="tabs"]');
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /cannot close the last tab/);
    assert.deepEqual(await stripIds(page), [first]);
    assertLooksLike(ws, await refusal.screenshot({animations: 'disabled'}), 'tab-close-refused');
    await refusal.locator('.note-dismiss').click();

    // "+" on a tab still blank gives that tab back: nothing opens.
    const answered = page.waitForResponse(
        (r) => r.url().endsWith('/__kestovan_bridge/call') &&
            JSON.parse(r.request().postData()).op === 'EnsureBlankTab');
    await page.click('.tabstrip-new');
    assert.equal((await (await answered).json()).id, first);
    assert.deepEqual(await listedIds(page), [first]);
    assert.deepEqual(await stripIds(page), [first]);

    // Once the first tab holds a conversation, "+" opens a blank tab in its workspace and makes
    // it active.
    await page.fill('.composer-input', 'hello');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.msg-assistant >> text=Hello.');
    await page.waitForSelector(`.tab[data-tab-id="${first}"][data-state="ready"]`);
    await page.click('.tabstrip-new');
    const [, second] = await eventually(async () => {
      const ids = await stripIds(page);
      return ids.length === 2 ? ids : null;
    }, 'a second tab in the strip');
    assert.notEqual(second, first);
    await page.waitForSelector(`.conversation[data-tab-id="${second}"]`);
    assert.equal(await tab(second).locator('[role=tab]').getAttribute('aria-selected'), 'true');
    await page.waitForSelector(`.tab[data-tab-id="${second}"][data-state="ready"]`);
    assert.deepEqual(await listedIds(page), [first, second]);

    // A click activates the first tab again.
    const calls = await recordCalls(page);
    await tab(first).locator('.tab-main').click();
    await page.waitForSelector(`.conversation[data-tab-id="${first}"]`);
    assert.ok((await calls()).some((c) => c.op === 'SetActiveTab' && c.args[0] === first));
    assert.ok((await pageCall(page, 'ListTabs')).find((t) => t.id === first).active);

    // Dragged to the left of the first, the second tab moves there, in the shell too; the drag
    // activates nothing.
    const left = (await tab(first).boundingBox()).x;
    await dragTab(page, second, left + 2);
    await waitForStrip(page, [second, first]);
    assert.deepEqual(await listedIds(page), [second, first]);
    const reorders = (await calls()).filter((c) => c.op === 'ReorderTabs');
    assert.deepEqual(reorders, [{op: 'ReorderTabs', args: [[second, first]]}]);
    assert.equal(await page.getAttribute('.conversation', 'data-tab-id'), first);
    assertLooksLike(
        ws, await page.locator('.tabstrip').screenshot({animations: 'disabled'}), 'tab-strip');

    // Its button closes the second tab; the first stays active.
    await tab(second).locator('.tab-close').click();
    await waitForStrip(page, [first]);
    assert.deepEqual(await listedIds(page), [first]);
    assert.equal(await page.getAttribute('.conversation', 'data-tab-id'), first);
    assert.equal(await refusal.count(), 0);
  });
});

test('the recovery events show their notices', async () => {
  await withHost(async ({host, browser}) => {
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const note = page.locator('.note[data-note="recovery"]');
    await h.emit('session:recovered', {recoveryPath: '/tmp/r.jsonl', topicTitle: 'Fix the build'});
    await note.waitFor();
    assert.equal(
        await note.locator('span').textContent(), '“Fix the build” was recovered into a new branch.');
    await h.emit('session:recovery-failed', {reason: 'lease_held'});
    await page.waitForSelector('.note[data-note="recovery"] >> text=another window holds it');
    assert.equal(await note.count(), 1, 'the newer notice replaced the older');
    await h.emit('session:recovery-failed', {reason: 'lease_unavailable'});
    await page.waitForSelector('.note[data-note="recovery"] >> text=it could not be locked');
  });
});

test('a lease-blocked tab names the holder and starts from Retry once it is gone', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript());
    // No single-instance lock: both processes run on the one home.
    const env = {KESTOVAN_DEV: '1'};
    const first = await host({env});
    await eventually(async () => {
      const tabs = JSON.parse((await first.call('ListTabs')).text);
      return tabs[0]?.runtime.phase === 'ready';
    }, 'the first host\'s tab to be ready');

    const second = await host({env});
    const b = await browser();
    const {page} = b;
    await openPage(second, b);
    const tabId = await tabShowing(page, 'lease_blocked');
    assert.equal(
        await page.getAttribute(`.tab[data-tab-id="${tabId}"]`, 'data-state'), 'blocked');
    // The start-up error, and the holder's process when the error does not name it.
    const holder = await page.locator('.lease-blocked .lease-holder').textContent();
    const [listed] = await pageCall(page, 'ListTabs');
    assert.ok(listed.startupErr, JSON.stringify(listed));
    assert.ok(holder.startsWith(listed.startupErr), holder);
    assert.match(holder, new RegExp(`\\b${first.child.pid}\\b`));

    first.kill();
    const calls = await recordCalls(page);
    await page.click('.lease-blocked .lease-retry');
    await page.waitForSelector('.runtime-line[data-phase="ready"]');
    assert.equal(await page.locator('.lease-blocked').count(), 0);
    assert.equal(await page.getAttribute('.conversation', 'data-tab-id'), tabId);
    const retried = (await calls()).filter((c) => c.op === 'SetActiveTab');
    assert.deepEqual(retried, [{op: 'SetActiveTab', args: [tabId]}]);
    assert.equal(await page.locator('.note[data-note="tabs"]').count(), 0);
  });
});
