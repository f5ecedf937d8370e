// The status bar's switches on the test host: a model switch rebuilds the tab's runtime (a new
// epoch, no second "agent:ready") and the next request names the new model, a switch during a
// turn is refused with the busy text and the picker keeps its value; the token mode and the
// interaction mode are written to the session's branch metadata and come back after a restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {
  eventually, openPage, pageCall, recordEvents, runTurn, tabShowing, withHost,
} from './harness.mjs';

// Chooses value in the status bar's picker of that name.
async function choose(page, picker, value) {
  const box = page.locator(`.statusbar .picker[data-picker="${picker}"]`);
  await box.locator('.picker-button').click();
  await box.locator(`.picker-option[data-value="${value}"]`).click();
  return box;
}

const tabOf = async (page, id) => (await pageCall(page, 'ListTabs')).find((t) => t.id === id);

const readMeta = (sessionPath) => {
  try {
    return JSON.parse(fs.readFileSync(`${sessionPath}.meta`, 'utf8'));
  } catch {
    return null;
  }
};

test('a model switch rebuilds the runtime, and is refused while a turn runs', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor(chatScript(
        // Long enough for the refused switch to come while it streams.
        reply.text('Slow answer.', [{text: 'Thinking… '}, {delay_ms: 2500}]),
        reply.text('From the second model.')));
    // A second provider on the same vendor, with a model of its own.
    ws.appendConfig(
        '\n[[providers]]\nname = "other"\nkind = "openai"\n' +
        `base_url = "http://127.0.0.1:${v.port}/v1"\nmodel = "m2"\napi_key = "test-key"\n`);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    const models = await pageCall(page, 'Models');
    assert.deepEqual(
        models.map((m) => [m.ref, m.current]), [['local/m1', true], ['other/m2', false]]);
    const before = await tabOf(page, tabId);
    const recorded = await recordEvents(page, h.token, ['runtime:rebuilt', 'agent:ready']);

    // While the turn runs, the switch is refused: the page shows why and keeps the model.
    await page.fill('.composer-input', 'take your time');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.composer button[data-action="cancel"]');
    const picker = await choose(page, 'model', 'other/m2');
    const error = picker.locator('.picker-error');
    await error.waitFor();
    assert.match(
        await error.textContent(),
        /^active work is still running; running=true; .*before changing model$/);
    assert.equal(await picker.getAttribute('data-value'), 'local/m1');
    const refused = await pageCall(page, 'SetModel', 'other/m2');
    assert.match(refused.refused, /active work is still running.*before changing model$/);
    await page.waitForSelector('.msg-assistant >> text=Slow answer.');
    await page.waitForSelector('.composer button[data-action="compact"]');
    assert.deepEqual(await recorded(), [], 'the refused switches rebuilt nothing');
    assert.equal((await tabOf(page, tabId)).runtime.epoch, before.runtime.epoch);

    // Once the turn is over the switch goes through: a new epoch, announced as a rebuild.
    await choose(page, 'model', 'other/m2');
    await page.waitForSelector('.statusbar .picker[data-picker="model"][data-value="other/m2"]');
    assert.equal(await picker.locator('.picker-error').count(), 0);
    const events = await eventually(async () => {
      const got = await recorded();
      return got.length > 0 ? got : null;
    }, 'the runtime:rebuilt event');
    const after = await tabOf(page, tabId);
    assert.notEqual(after.runtime.epoch, before.runtime.epoch);
    assert.match(after.runtime.epoch, /^epoch_/);
    assert.equal(after.label, 'm2');
    assert.deepEqual(events, [['runtime:rebuilt', tabId, after.runtime.epoch]]);
    assert.deepEqual(
        (await pageCall(page, 'Models')).filter((m) => m.current).map((m) => m.ref), ['other/m2']);

    // The next request is the new model's, with the conversation carried over.
    await page.fill('.composer-input', 'who are you');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.msg-assistant >> text=From the second model.');
    const chats = v.chatRequests();
    assert.deepEqual(chats.map((c) => c.json.model), ['m1', 'm2']);
    assert.match(JSON.stringify(chats[1].json.messages), /take your time/);
    assert.equal(await page.locator('.msg-user').count(), 2);
    // Still no "agent:ready": a rebuild is not a start.
    assert.deepEqual((await recorded()).filter((e) => e[0] === 'agent:ready'), []);
  });
});

test('token and interaction modes are pinned in the branch metadata and restored', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript(reply.text('Noted.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    await runTurn(page, 'remember the modes', 'Noted.');
    const {sessionPath} = await tabOf(page, tabId);

    await choose(page, 'token-mode', 'economy');
    const shows = (picker, value) =>
        page.waitForSelector(`.statusbar .picker[data-picker="${picker}"][data-value="${value}"]`);
    await shows('token-mode', 'economy');
    await choose(page, 'mode', 'plan-yolo');
    await shows('mode', 'plan-yolo');
    const listed = await tabOf(page, tabId);
    assert.deepEqual(
        [listed.tokenMode, listed.mode, listed.collaborationMode, listed.toolApprovalMode],
        ['economy', 'plan-yolo', 'plan', 'yolo']);
    assert.equal(listed.sessionPath, sessionPath, 'the switch kept the session');
    // Each switch saved the tab list: a second host on the same home restores the tab with its
    // session and modes.
    await b.close();
    await h.stop();
    const h2 = await host();
    const b2 = await browser();
    const p2 = b2.page;
    await openPage(h2, b2);
    const restoredId = await tabShowing(p2);
    const restored = await tabOf(p2, restoredId);
    assert.equal(restored.sessionPath, sessionPath);
    assert.deepEqual([restored.tokenMode, restored.mode], ['economy', 'plan-yolo']);
    await p2.waitForSelector('.statusbar .picker[data-picker="mode"][data-value="plan-yolo"]');

    // Closing the tab pins its settings into the session's metadata; the model stays as the
    // session's own.
    await p2.click('.tabstrip-new');
    await p2.waitForSelector(`.tab:not([data-tab-id="${restoredId}"])`);
    await p2.click(`.tab[data-tab-id="${restoredId}"] .tab-close`);
    await eventually(async () => (await pageCall(p2, 'ListTabs')).length === 1, 'the close');
    const meta = readMeta(sessionPath);
    assert.ok(meta, 'the session keeps its metadata');
    assert.deepEqual(
        [meta.token_mode, meta.mode, meta.tool_approval_mode, meta.model, meta.scope],
        ['economy', 'plan-yolo', 'yolo', 'local/m1', 'global']);
    assert.equal(meta.topic_id, restored.topicId);
  });
});
