// New and cleared sessions from the status bar on the test host: "New session" starts a new
// topic with a new transcript and keeps the old one on disk; "Clear" (once confirmed) deletes the
// transcript and its side files and starts afresh in the same topic, also while a turn runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, runTurn, tabShowing, withHost} from './harness.mjs';

const tabOf = async (page, id) => (await pageCall(page, 'ListTabs')).find((t) => t.id === id);

// The tab once its session path is no longer `old`.
const movedFrom = (page, id, old) => eventually(async () => {
  const t = await tabOf(page, id);
  return t.sessionPath && t.sessionPath !== old && t.ready ? t : null;
}, `the tab to leave ${old}`);

const userMessages = (chat) =>
    chat.json.messages.filter((m) => m.role === 'user').map((m) => m.content);

test('a new session keeps the old transcript and a clear deletes it', async () => {
  await withHost(async ({host, browser, vendor}) => {
    const v = await vendor(chatScript(
        reply.text('One.'), reply.text('Two.'), reply.text('Three.'),
        // The turn cleared while it runs.
        reply.text('never shown', [{text: 'Working'}, {stall: true}]), reply.text('Four.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    // What a session owns on disk that a clear must take away.
    const owned = (p) => [p, `${p}.meta`, `${p}.telemetry.json`];

    await runTurn(page, 'first topic', 'One.');
    const first = await eventually(async () => {
      const t = await tabOf(page, tabId);
      return t.topicId && owned(t.sessionPath).every((f) => fs.existsSync(f)) ? t : null;
    }, 'the first topic and its files');

    await page.click('.statusbar [data-action="new-session"]');
    // The tab shows the new file a moment before its new topic is filed: wait for both.
    const second = await eventually(async () => {
      const t = await movedFrom(page, tabId, first.sessionPath);
      return t.topicId !== first.topicId ? t : null;
    }, 'the new session\'s own topic');
    assert.notEqual(second.topicId, first.topicId, 'a new topic');
    assert.ok(second.topicId);
    assert.equal(second.topicTitle, 'New session');
    await page.waitForSelector('.msg-user', {state: 'detached'});
    assert.deepEqual(await pageCall(page, 'ContextUsage').then((c) => c.sessionTokens), 0);
    await runTurn(page, 'second topic', 'Two.');
    assert.deepEqual(userMessages(v.chatRequests()[1]), ['second topic']);
    assert.equal((await tabOf(page, tabId)).topicTitle, 'second topic');
    await eventually(() => owned(second.sessionPath).every((f) => fs.existsSync(f)),
                     'the second session\'s files');

    // Clear asks first; keeping changes nothing.
    await page.click('.statusbar [data-action="clear-session"]');
    await page.click('.confirm-clear [data-action="clear-keep"]');
    assert.equal((await tabOf(page, tabId)).sessionPath, second.sessionPath);

    // An idle clear: the transcript and its side files go, the topic stays.
    await page.click('.statusbar [data-action="clear-session"]');
    await page.click('.confirm-clear [data-action="clear-confirm"]');
    const third = await movedFrom(page, tabId, second.sessionPath);
    assert.equal(third.topicId, second.topicId, 'a clear keeps the topic');
    await page.waitForSelector('.msg-user', {state: 'detached'});
    await eventually(() => owned(second.sessionPath).every((f) => !fs.existsSync(f)),
                     'the cleared files to go');
    await runTurn(page, 'after the clear', 'Three.');
    assert.deepEqual(userMessages(v.chatRequests()[2]), ['after the clear']);
    await eventually(() => owned(third.sessionPath).every((f) => fs.existsSync(f)),
                     'the third session\'s files');

    // A clear while a turn runs replaces the runtime; the old turn's output no longer reaches
    // the page.
    await page.fill('.composer-input', 'stuck turn');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.composer button[data-action="cancel"]');
    await page.click('.statusbar [data-action="clear-session"]');
    await page.click('.confirm-clear [data-action="clear-confirm"]');
    const fourth = await movedFrom(page, tabId, third.sessionPath);
    assert.equal(fourth.topicId, third.topicId);
    assert.equal(fourth.running, false);
    // The replaced runtime is announced with a new epoch.
    await eventually(async () => (await tabOf(page, tabId)).runtime.epoch !== third.runtime.epoch,
                     'a new runtime epoch');
    await page.waitForSelector('.msg-user', {state: 'detached'});
    await eventually(() => owned(third.sessionPath).every((f) => !fs.existsSync(f)),
                     'the files of the session cleared while busy to go');
    for (const f of owned(first.sessionPath)) assert.ok(fs.existsSync(f), `${f} is kept`);
    assert.equal(await page.locator('.session-error').count(), 0);

    await runTurn(page, 'after the second clear', 'Four.');
    const chats = v.chatRequests();
    assert.equal(chats.length, 5);
    assert.deepEqual(userMessages(chats[4]), ['after the second clear']);
    assert.equal(await page.locator('.msg-assistant >> text=never shown').count(), 0);
  });
});

test('a refused new session shows its text in the status bar', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript(reply.text('never shown', [{text: 'Busy'}, {stall: true}])));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    const before = await tabOf(page, tabId);
    await page.fill('.composer-input', 'keep going');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.composer button[data-action="cancel"]');
    await page.click('.statusbar [data-action="new-session"]');
    const error = page.locator('.statusbar .session-error');
    await error.waitFor();
    const text = await error.textContent();
    assert.ok(text.length > 0);
    assert.deepEqual(await pageCall(page, 'NewSession'), {refused: text});
    assert.equal((await tabOf(page, tabId)).sessionPath, before.sessionPath);
    assert.equal(await page.locator('.msg-user').count(), 1);
    await page.click('.composer button[data-action="cancel"]');
  });
});
