// A turn whose shell command needs the user's word: the approval card in the page, allowed once;
// the command runs in the tab's workspace and the turn ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {askToMakeFile, assertLooksLike, openPage, tabShowing, withHost} from './harness.mjs';

test('an approval card allowed once runs the command and the turn ends', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    // Every tool call asks, whatever it is.
    const v = await askToMakeFile(ws, vendor);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    // The global tab's workspace.
    const made = path.join(ws.home, 'global-workspace', 'made-by-agent');

    await page.fill('.composer-input', 'make the file');
    await page.press('.composer-input', 'Enter');
    const card = page.locator('.card-approval');
    await card.waitFor();
    assert.equal(await card.locator('h3').textContent(), 'Allow bash?');
    assert.equal(await card.locator('.card-subject').textContent(), 'touch made-by-agent');
    assert.deepEqual(
        await card.locator('button').evaluateAll((bs) => bs.map((x) => x.dataset.answer)),
        ['once', 'session', 'always', 'deny']);
    assertLooksLike(ws, await card.screenshot({animations: 'disabled'}), 'approval-card');
    assert.equal(fs.existsSync(made), false, 'nothing ran before the answer');
    assert.equal(v.chatRequests().length, 1);

    await card.locator('button[data-answer="once"]').click();
    await page.waitForSelector('.tool[data-tool-id="c1"][data-status="done"]');
    await page.waitForSelector('.msg-assistant >> text=Made it.');
    await page.waitForSelector('.composer button[data-action="compact"]');
    assert.equal(await card.count(), 0, 'the card is gone');
    assert.equal(fs.existsSync(made), true, 'the command ran in the workspace');
    // The model was given the command's result.
    const chats = v.chatRequests();
    assert.equal(chats.length, 2);
    assert.deepEqual(
        chats[1].json.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id), ['c1']);
  });
});
