// What one turn leaves behind on the test host: the usage side file beside the session's
// transcript (its totals as the vendor reported them, read back through ContextUsage), and the
// topic title the autosave takes from the first user message.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, runTurn, tabShowing, withHost} from './harness.mjs';

// A text reply whose finish chunk reports this usage.
const replyWithUsage = (text, usage) =>
    ({chat: [{text}, {finish: 'stop', usage}, {done: true}]});

const readJson = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
};

test('a turn writes its usage to the side file and ContextUsage reads it back', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript(
        replyWithUsage('First.', {prompt: 100, completion: 20}),
        replyWithUsage('Second.', {prompt: 340, completion: 7, cache_hit: 256})));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    const [{sessionPath}] = await pageCall(page, 'ListTabs');
    assert.ok(sessionPath, 'the restored tab has a transcript path');
    const side = `${sessionPath}.telemetry.json`;

    await runTurn(page, 'count this', 'First.');
    let file = await eventually(() => {
      const j = readJson(side);
      return j?.usage?.requestCount === 1 ? j : null;
    }, 'the side file after the first turn');
    assert.equal(file.version, 2);
    assert.deepEqual(file.readFiles, []);
    const totals = (u) => [u.promptTokens, u.completionTokens, u.totalTokens, u.requestCount];
    assert.deepEqual(totals(file.usage), [100, 20, 120, 1]);
    assert.deepEqual(totals(file.usage.sources.executor), [100, 20, 120, 1]);
    assert.equal(file.usage.lastUsedTokens, 120);
    let ctx = await pageCall(page, 'ContextUsage');
    assert.equal(ctx.sessionTokens, 120);
    assert.equal(ctx.used, 120);
    assert.deepEqual(totals(ctx.sources.executor), [100, 20, 120, 1]);
    assert.deepEqual(await pageCall(page, 'ContextUsageForTab', tabId), ctx);

    // A second turn adds to the totals; "last" is that request's alone.
    await runTurn(page, 'and this', 'Second.');
    file = await eventually(() => {
      const j = readJson(side);
      return j?.usage?.requestCount === 2 ? j : null;
    }, 'the side file after the second turn');
    assert.deepEqual(totals(file.usage), [440, 27, 467, 2]);
    assert.equal(file.usage.cacheHitTokens, 256);
    assert.equal(file.usage.lastUsedTokens, 347);
    assert.equal(file.usage.lastPromptTokens, 340);
    ctx = await pageCall(page, 'ContextUsage');
    assert.equal(ctx.sessionTokens, 467);
    assert.equal(ctx.cacheHitTokens, 256);
    assert.deepEqual(totals(ctx.sources.executor), [440, 27, 467, 2]);
  });
});

test('the topic is titled after the first user message, long ones cut with "…"', async () => {
  const cases = [
    // [first message, title]
    ['Please refactor the whole parser module today', 'Please refactor th…'],
    ['Fix the build', 'Fix the build'],
    ['Überprüfe die Übersetzungen überall', 'Überprüfe die Über…'],
  ];
  for (const [message, title] of cases) {
    await withHost(async ({host, browser, vendor}) => {
      await vendor(chatScript(
          replyWithUsage('Done.', {prompt: 100, completion: 20}),
          replyWithUsage('Again.', {prompt: 100, completion: 20})));
      const h = await host();
      const b = await browser();
      const {page} = b;
      await openPage(h, b);
      const tabId = await tabShowing(page);
      await runTurn(page, message, 'Done.');
      const listed = await eventually(async () => {
        const t = (await pageCall(page, 'ListTabs')).find((x) => x.id === tabId);
        return t.topicId ? t : null;
      }, 'the autosave to index the topic');
      assert.equal(listed.topicTitle, title, message);
      await page.waitForSelector(`.tab[data-tab-id="${tabId}"] >> text=${title}`);
      // A later message keeps the title.
      await runTurn(page, 'something else entirely', 'Again.');
      const again = (await pageCall(page, 'ListTabs')).find((x) => x.id === tabId);
      assert.equal(again.topicTitle, title);
      assert.equal(again.topicId, listed.topicId);
    });
  }
});
