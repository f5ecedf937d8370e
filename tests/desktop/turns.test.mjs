// Turns of the restored "Global" tab, with the scripted vendor as the home's only provider: the
// composer sends a message and the answer streams in; what a running turn and an empty message
// are told.
import assert from 'node:assert/strict';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, recordEvents, tabShowing, withHost} from './harness.mjs';

// The epoch of the tab's runtime as the App lists it.
async function epochOf(page, tabId) {
  const tabs = await pageCall(page, 'ListTabs');
  return tabs.find((t) => t.id === tabId).runtime.epoch;
}

test('a message typed in the composer streams its answer into the page', async () => {
  await withHost(async ({host, browser, vendor}) => {
    const v = await vendor(chatScript(reply.text('Hello **there**.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    assert.equal(await page.textContent('.conversation h2'), 'Global');
    const ready = (await h.state()).events.filter((e) => e[0] === 'agent:ready');
    assert.deepEqual(ready.at(-1), ['agent:ready', tabId]);
    const epoch = await epochOf(page, tabId);
    assert.match(epoch, /^epoch_/);

    const recorded = await recordEvents(page, h.token, ['agent:event']);
    await page.fill('.composer-input', 'hello');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.msg-assistant .markdown strong >> text=there');
    assert.equal(await page.textContent('.msg-user'), 'hello');
    assert.equal((await page.textContent('.msg-assistant')).trim(), 'Hello there.');
    assert.equal(await page.inputValue('.composer-input'), '');

    const events = await eventually(async () => {
      const got = (await recorded()).map((e) => e[1]);
      return got.at(-1)?.kind === 'turn_done' ? got : null;
    }, 'the turn to end');
    assert.deepEqual(events.map((e) => e.kind), ['turn_started', 'text', 'message', 'turn_done']);
    for (const e of events) assert.deepEqual([e.tabId, e.runtimeEpoch], [tabId, epoch]);
    assert.equal(events[1].text, 'Hello **there**.');
    // The composer is free again and the vendor was asked once, with the message.
    await page.waitForSelector('.composer button[data-action="compact"]');
    const chats = v.chatRequests();
    assert.equal(chats.length, 1);
    assert.deepEqual(chats[0].json.messages.at(-1), {role: 'user', content: 'hello'});
  });
});

test('a running turn takes guidance from the composer and refuses a second turn', async () => {
  const script = chatScript(
      // Slow enough for the guidance and the refused submission to come while it streams.
      reply.tool('c1', 'read_file', {path: 'missing.txt'}, [{text: 'Looking.'}, {delay_ms: 3000}]),
      reply.text('Done with tabs.'),
  );
  await withHost(async ({host, browser, vendor}) => {
    const v = await vendor(script);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);

    // An empty message is refused before anything runs (the composer sends none).
    await page.fill('.composer-input', '  \n ');
    assert.equal(await page.isDisabled('.composer button[data-action="send"]'), true);
    for (const text of ['', ' \n\t']) {
      assert.deepEqual(
          await pageCall(page, 'SubmitToTab', tabId, text), {refused: 'message cannot be empty'});
    }

    await page.fill('.composer-input', 'read it');
    await page.press('.composer-input', 'Enter');
    // While the turn runs, the composer guides it instead.
    await page.waitForSelector('.composer button[data-action="cancel"]');
    assert.equal(await page.textContent('.composer button[data-action="send"]'), 'Guide');
    assert.deepEqual(
        await pageCall(page, 'SubmitToTab', tabId, 'another turn'),
        {refused: 'turn already running'});
    assert.deepEqual(
        await pageCall(page, 'SubmitToTab', tabId, '   '), {refused: 'message cannot be empty'});
    await page.fill('.composer-input', 'use tabs');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.line-steer >> text=Guidance: use tabs');
    await page.waitForSelector('.msg-assistant >> text=Done with tabs.');
    await page.waitForSelector('.composer button[data-action="compact"]');
    assert.equal(await page.locator('.composer-refusal').count(), 0);
    assert.equal(await page.locator('.msg-user').count(), 1, 'the refused turn left no message');

    // The model saw the guidance in the turn's second request; no other turn ran.
    const chats = v.chatRequests();
    assert.equal(chats.length, 2);
    assert.match(JSON.stringify(chats[1].json.messages), /use tabs/);
    assert.doesNotMatch(JSON.stringify(chats.map((c) => c.json.messages)), /another turn/);
  });
});
