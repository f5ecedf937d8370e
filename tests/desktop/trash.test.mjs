// Saved sessions and the trash on the test host: a session previewed without a switch, resumed
// into the active tab (its conversation shown there), deleted once confirmed into its folder's
// trash, restored from the trash panel and purged from it for good; and a topic moved to the
// trash from its menu, with the refusal shown as the shell wrote it while the topic still works.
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

const sessionRow = (page, p) => page.locator(`[data-sessions] [data-session-path="${p}"]`);
const trashRows = (page) => page.locator('[data-trash] [data-trashed-path]');

// Opens a section of the sidebar's foot ("sessions", "trash" or "mcp").
const openSection = (page, name) =>
    page.click(`[data-${name}] .sidebar-section-toggle[aria-expanded="false"]`);

// Two sessions of the global folder, one turn each, in two topics; the tab shows the second.
async function twoSessions(page, tabId) {
  await runTurn(page, 'first question', 'One.');
  const first = await eventually(async () => {
    const t = await tabOf(page, tabId);
    return t.sessionPath && fs.existsSync(t.sessionPath) ? t : null;
  }, 'the first session on disk');
  await page.click('.statusbar [data-action="new-session"]');
  const second = await movedFrom(page, tabId, first.sessionPath);
  await page.waitForSelector('.msg-user', {state: 'detached'});
  await runTurn(page, 'second question', 'Two.');
  return {first, second};
}

test('a saved session is previewed, resumed, trashed, restored and purged', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript(reply.text('One.'), reply.text('Two.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    const {first, second} = await twoSessions(page, tabId);

    await openSection(page, 'sessions');
    await sessionRow(page, first.sessionPath).waitFor();
    await sessionRow(page, second.sessionPath).locator('[data-badge="current"]').waitFor();

    // A preview shows the saved conversation and switches nothing.
    await sessionRow(page, first.sessionPath).locator('[data-action="preview"]').click();
    const preview = page.locator('.session-preview');
    await preview.locator('.msg-user', {hasText: 'first question'}).waitFor();
    await preview.locator('text=One.').waitFor();
    assert.equal((await tabOf(page, tabId)).sessionPath, second.sessionPath);
    await preview.press('Escape');
    await preview.waitFor({state: 'detached'});

    // A resume switches the tab; its conversation shows the resumed session.
    await sessionRow(page, first.sessionPath).locator('[data-action="resume"]').click();
    await page.locator('.conversation .history .msg-user', {hasText: 'first question'}).waitFor();
    await eventually(async () => (await tabOf(page, tabId)).sessionPath === first.sessionPath,
                     'the tab to show the first session');
    assert.equal(await page.locator('.conversation .msg-user', {hasText: 'second question'}).count(), 0);
    await sessionRow(page, first.sessionPath).locator('[data-badge="current"]').waitFor();
    assert.equal(await page.locator('[data-sessions-error]').count(), 0);

    // Back to the second; the first is deleted once confirmed (keeping it changes nothing).
    await sessionRow(page, second.sessionPath).locator('[data-action="resume"]').click();
    await sessionRow(page, second.sessionPath).locator('[data-badge="current"]').waitFor();
    const firstRow = sessionRow(page, first.sessionPath);
    await firstRow.locator('[data-action="delete"]').click();
    await firstRow.locator('[data-action="delete-keep"]').click();
    assert.ok(fs.existsSync(first.sessionPath));
    await firstRow.locator('[data-action="delete"]').click();
    await firstRow.locator('[data-action="delete-confirm"]').click();
    await firstRow.waitFor({state: 'detached'});
    await eventually(() => !fs.existsSync(first.sessionPath), 'the transcript to leave its place');

    // The trash lists it with its deletion time; a restore brings it back.
    await openSection(page, 'trash');
    const trashed = trashRows(page).first();
    await trashed.waitFor();
    assert.equal(await trashRows(page).count(), 1);
    assert.equal(await trashed.locator('.session-label').textContent(), 'first question');
    assert.match(await trashed.locator('.node-time').textContent(), /^Deleted /);
    const trashedPath = await trashed.getAttribute('data-trashed-path');
    assert.ok(fs.existsSync(trashedPath), `${trashedPath} is in the trash`);
    await trashed.locator('[data-action="restore"]').click();
    await page.locator('[data-trash] .sidebar-empty').waitFor();
    await firstRow.waitFor();
    assert.ok(fs.existsSync(first.sessionPath));

    // Deleted again and purged once confirmed: gone for good.
    await firstRow.locator('[data-action="delete"]').click();
    await firstRow.locator('[data-action="delete-confirm"]').click();
    await firstRow.waitFor({state: 'detached'});
    const again = trashRows(page).first();
    await again.waitFor();
    const purgedPath = await again.getAttribute('data-trashed-path');
    await again.locator('[data-action="purge"]').click();
    assert.equal(await again.locator('[data-action="purge-recovery-copy"]').count(), 0);
    await again.locator('[data-action="purge-confirm"]').click();
    await page.locator('[data-trash] .sidebar-empty').waitFor();
    assert.ok(!fs.existsSync(purgedPath));
    assert.ok(!fs.existsSync(first.sessionPath));
    assert.deepEqual(await pageCall(page, 'ListTrashedSessions'), []);
    assert.equal(await page.locator('[data-trash-error]').count(), 0);
    assert.equal((await tabOf(page, tabId)).sessionPath, second.sessionPath);
  });
});

test('a topic goes to the trash from its menu, and a working one is refused', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript(
        reply.text('One.'), reply.text('Two.'),
        reply.text('never shown', [{text: 'Busy'}, {stall: true}])));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);
    const {first, second} = await twoSessions(page, tabId);
    const topicRow = (label) =>
        page.locator('.tree-row[data-node-kind="global_topic"]', {hasText: label});
    await topicRow('first question').waitFor();

    await topicRow('first question').locator('.node-more').click();
    await page.click('.menu [data-item="trash-topic"]');
    const confirm = page.locator('.sidebar-confirm[data-confirm="trash-topic"]');
    assert.match(await confirm.textContent(), /first question/);
    await confirm.locator('[data-action="confirm"]').click();
    await topicRow('first question').waitFor({state: 'detached'});
    await eventually(() => !fs.existsSync(first.sessionPath), 'the topic\'s session to be moved');
    await openSection(page, 'trash');
    await trashRows(page).locator('.session-label', {hasText: 'first question'}).waitFor();
    assert.equal((await tabOf(page, tabId)).sessionPath, second.sessionPath);

    // While the topic's turn runs, the trash is refused with the shell's own text.
    await page.fill('.composer-input', 'keep going');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.composer button[data-action="cancel"]');
    await topicRow('second question').locator('.node-more').click();
    await page.click('.menu [data-item="trash-topic"]');
    await page.locator('.sidebar-confirm [data-action="confirm"]').click();
    const error = page.locator('[data-sidebar-error]');
    await error.waitFor();
    assert.equal(
        await error.textContent(),
        'wait for the session to finish, answer pending prompts, and stop background jobs ' +
            'before archiving this topic');
    assert.ok(fs.existsSync(second.sessionPath));
    await topicRow('second question').waitFor();
    await page.click('.composer button[data-action="cancel"]');
  });
});
