// The checkpoint menu of a user turn on the test host with the real App: a scripted turn writes a
// file of the "Global" tab's workspace; the turn's menu lists the file, a code rewind restores
// it, and a fork opens a new tab; after a reload the turn, now in the saved history, still has
// its menu and its tool call loads its full arguments and output on demand.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, runTurn, tabShowing, withHost} from './harness.mjs';

const ORIGINAL = 'the original notes\n';
const CHANGED = 'notes the agent wrote\n';

// Answers the approval card of the running turn when one comes; the turn's end otherwise.
async function allowIfAsked(page) {
  const card = page.locator('.card-approval button[data-answer="once"]');
  const done = page.locator('.composer button[data-action="compact"]');
  await Promise.race([card.waitFor(), done.waitFor()]);
  if (await card.count() > 0) await card.click();
}

async function openMenu(page, turn) {
  await turn.hover();
  await turn.locator('[data-checkpoint-menu]').click();
  const menu = page.locator('.menu[data-menu="checkpoint"]');
  await menu.waitFor();
  // Read when the menu opens: the actions come once the checkpoint is read.
  await menu.locator('.menu-note[role="status"]').waitFor({state: 'detached'});
  return menu;
}

// The turn that rewrites the notes, its code rewound and the turn forked: the first tab's id.
async function rewindAndFork(page, notes) {
  const tabId = await tabShowing(page);
  await page.fill('.composer-input', 'rewrite the notes');
  await page.press('.composer-input', 'Enter');
  await allowIfAsked(page);
  await page.waitForSelector('.msg-assistant >> text=Wrote the notes.');
  await page.waitForSelector('.composer button[data-action="compact"]');
  assert.equal(fs.readFileSync(notes, 'utf8'), CHANGED);

  const [checkpoint] = await pageCall(page, 'CheckpointsForTab', tabId);
  assert.deepEqual(
      [checkpoint.files, checkpoint.canCode, checkpoint.canConversation], [[notes], true, true],
      JSON.stringify(checkpoint));

  // The live turn's menu: what a code rewind restores, and every action.
  const turn = page.locator('.checkpoint-turn', {hasText: 'rewrite the notes'});
  let menu = await openMenu(page, turn);
  assert.equal(
      await menu.locator('[data-checkpoint-files]').textContent(),
      'A code rewind restores: notes.txt');
  assert.deepEqual(
      await menu.locator('[data-item]').evaluateAll(
          (els) => els.map((e) => [e.dataset.item, e.disabled])),
      [
        ['rewind-code', false],
        ['rewind-conversation', false],
        ['rewind-both', false],
        ['fork', false],
        ['summarize-from', false],
        ['summarize-up-to', false],
      ]);
  await menu.locator('[data-item="rewind-code"]').click();
  await page.waitForSelector(
      '[data-note="checkpoint"] >> text=The files were restored to this turn.');
  await eventually(() => fs.readFileSync(notes, 'utf8') === ORIGINAL, 'the file restored');
  // The conversation stays as it was.
  assert.equal(await page.locator('.msg-assistant >> text=Wrote the notes.').count(), 1);

  // A fork of the turn opens as a new tab, active since the forked tab was.
  menu = await openMenu(page, turn);
  await menu.locator('[data-item="fork"]').click();
  const forked = await eventually(async () => {
    const tabs = await pageCall(page, 'ListTabs');
    return tabs.length === 2 ? tabs.find((t) => t.id !== tabId) : null;
  }, 'the forked tab');
  assert.equal(forked.topicTitle, 'rewrite the notes · fork');
  assert.equal(forked.active, true);
  await page.waitForSelector(`.tab[data-tab-id="${forked.id}"]`);
  await page.waitForSelector(`.conversation[data-tab-id="${forked.id}"]`);
  return tabId;
}

test('a code rewind restores the file a turn wrote, and a fork opens a new tab', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript(
        reply.tool('w1', 'write_file', {path: 'notes.txt', content: CHANGED}),
        reply.text('Wrote the notes.')));
    const workspace = path.join(ws.home, 'global-workspace');
    fs.mkdirSync(workspace, {recursive: true});
    const notes = path.join(workspace, 'notes.txt');
    fs.writeFileSync(notes, ORIGINAL);
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    const tabId = await rewindAndFork(b.page, notes);

    // Back in the first tab on a fresh page: the turn is saved history now, with its menu and
    // the tool call's full result.
    assert.ok(!(await pageCall(b.page, 'SetActiveTab', tabId))?.refused);
    await b.close();
    const fresh = await browser();
    const {page} = fresh;
    await openPage(h, fresh);
    await page.waitForSelector(`.conversation[data-tab-id="${tabId}"]`);
    const saved = page.locator('.history [data-checkpoint-turn]', {hasText: 'rewrite the notes'});
    await saved.waitFor();
    const menu = await openMenu(page, saved);
    assert.equal(await menu.locator('[data-item="rewind-conversation"]').isDisabled(), false);
    await page.keyboard.press('Escape');
    const card = page.locator('.history [data-tool-card="w1"]');
    assert.equal(await card.locator('.tool-full').count(), 0);
    await card.locator('.tool-name-open').click();
    const full = card.locator('.tool-full');
    await full.waitFor();
    assert.match(await full.locator('pre').first().textContent(), /notes\.txt/);
  });
});
