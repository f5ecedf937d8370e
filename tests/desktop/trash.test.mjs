// Saved sessions and the trash on the test host: a session previewed without a switch, resumed
// into the active tab (its conversation shown there), deleted once confirmed into its folder's
// trash, restored from the trash panel and purged from it for good; and a topic moved to the
// trash from its menu, with the refusal shown as the shell wrote it while the topic still works.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, runTurn, tabShowing, withHost} from './harness.mjs';

const tabOf = async (page, id) => (await pageCall(page, 'ListTabs')).find((t) => t.id === id);

const sessionRow = (page, p) => page.locator(`[data-sessions] [data-session-path="${p}"]`);
const trashRows = (page) => page.locator('[data-trash] [data-trashed-path]');

// Opens a section of the sidebar's foot ("sessions", "trash" or "mcp").
const openSection = (page, name) =>
    page.click(`[data-${name}] .sidebar-section-toggle[aria-expanded="false"]`);

// A saved transcript of prompts (a user message and its answer each).
function writeTranscript(file, prompts) {
  const lines = [{role: 'system', content: 'You are a test agent.'}];
  prompts.forEach((p, i) => {
    lines.push({role: 'user', content: p, createdAt: 1736154000000 + i * 60_000});
    lines.push({role: 'assistant', content: `Answer to ${p}.`});
  });
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

// Two saved sessions of the global workspace that no tab holds: "Read the notes" (a) and "Fix
// the parser" (b).
function twoSessions(ws) {
  const root = path.join(ws.home, 'global-workspace');
  fs.mkdirSync(root, {recursive: true});
  const dir = path.join(ws.state, 'projects', root.replaceAll('/', '-'), 'sessions');
  const a = path.join(dir, '20250106-090000.000000000-m1.jsonl');
  const b = path.join(dir, '20250107-090000.000000000-m1.jsonl');
  writeTranscript(a, ['Read the notes']);
  writeTranscript(b, ['Fix the parser']);
  return {a, b};
}

test('a saved session is previewed, resumed, trashed, restored and purged', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const {a, b: other} = twoSessions(ws);
    const h = await host();
    const br = await browser();
    const {page} = br;
    await openPage(h, br);
    const tabId = await tabShowing(page);
    const before = (await tabOf(page, tabId)).sessionPath;

    await openSection(page, 'sessions');
    await sessionRow(page, a).waitFor();
    await sessionRow(page, other).waitFor();

    // A preview shows the saved conversation and switches nothing.
    await sessionRow(page, a).locator('[data-action="preview"]').click();
    const preview = page.locator('.session-preview');
    await preview.locator('.msg-user', {hasText: 'Read the notes'}).waitFor();
    await preview.locator('text=Answer to Read the notes.').waitFor();
    assert.equal((await tabOf(page, tabId)).sessionPath, before);
    await preview.press('Escape');
    await preview.waitFor({state: 'detached'});

    // A resume switches the tab; its conversation shows the resumed session.
    await sessionRow(page, a).locator('[data-action="resume"]').click();
    await page.locator('.conversation .history .msg-user', {hasText: 'Read the notes'}).waitFor();
    await eventually(async () => (await tabOf(page, tabId)).sessionPath === a,
                     'the tab to show the resumed session');
    await sessionRow(page, a).locator('[data-badge="current"]').waitFor();
    assert.equal(await page.locator('[data-sessions-error]').count(), 0);

    // The other one is deleted once confirmed (keeping it changes nothing).
    const otherRow = sessionRow(page, other);
    await otherRow.locator('[data-action="delete"]').click();
    await otherRow.locator('[data-action="delete-keep"]').click();
    assert.ok(fs.existsSync(other));
    await otherRow.locator('[data-action="delete"]').click();
    await otherRow.locator('[data-action="delete-confirm"]').click();
    await otherRow.waitFor({state: 'detached'});
    await eventually(() => !fs.existsSync(other), 'the transcript to leave its place');
    assert.equal(await page.locator('[data-sessions-error]').count(), 0);

    // The trash lists it with its deletion time; a restore brings it back.
    await openSection(page, 'trash');
    const trashed = trashRows(page).first();
    await trashed.waitFor();
    assert.equal(await trashRows(page).count(), 1);
    assert.equal(await trashed.locator('.session-label').textContent(), 'Fix the parser');
    assert.match(await trashed.locator('.node-time').textContent(), /^Deleted /);
    const trashedPath = await trashed.getAttribute('data-trashed-path');
    assert.ok(fs.existsSync(trashedPath), `${trashedPath} is in the trash`);
    await trashed.locator('[data-action="restore"]').click();
    await page.locator('[data-trash] .sidebar-empty').waitFor();
    await otherRow.waitFor();
    assert.ok(fs.existsSync(other));

    // Deleted again and purged once confirmed: gone for good.
    await otherRow.locator('[data-action="delete"]').click();
    await otherRow.locator('[data-action="delete-confirm"]').click();
    await otherRow.waitFor({state: 'detached'});
    const again = trashRows(page).first();
    await again.waitFor();
    const purgedPath = await again.getAttribute('data-trashed-path');
    await again.locator('[data-action="purge"]').click();
    assert.equal(await again.locator('[data-action="purge-recovery-copy"]').count(), 0);
    await again.locator('[data-action="purge-confirm"]').click();
    await page.locator('[data-trash] .sidebar-empty').waitFor();
    assert.ok(!fs.existsSync(purgedPath));
    assert.ok(!fs.existsSync(other));
    assert.deepEqual(await pageCall(page, 'ListTrashedSessions'), []);
    assert.equal(await page.locator('[data-trash-error]').count(), 0);
    assert.equal((await tabOf(page, tabId)).sessionPath, a);
  });
});

test('a topic goes to the trash from its menu, and a working one is refused', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript(reply.text('never shown', [{text: 'Busy'}, {stall: true}])));
    const {a: notes, b: parser} = twoSessions(ws);
    const h = await host();
    const br = await browser();
    const {page} = br;
    await openPage(h, br);
    const tabId = await tabShowing(page);
    const topicRow = (label) =>
        page.locator('.tree-row[data-node-kind="global_topic"]', {hasText: label});
    await topicRow('Fix the parser').waitFor();

    // The first tab starts on the newest saved session ("Fix the parser"): it moves to "Read the
    // notes", so that no tab holds the topic that goes to the trash.
    await openSection(page, 'sessions');
    await sessionRow(page, notes).locator('[data-action="resume"]').click();
    await eventually(async () => (await tabOf(page, tabId))?.sessionPath === notes,
                     'the tab to show "Read the notes"');
    const tabs = await pageCall(page, 'ListTabs');
    assert.deepEqual(tabs.filter((t) => t.sessionPath === parser), []);

    await topicRow('Fix the parser').locator('.node-more').click();
    await page.click('.menu [data-item="trash-topic"]');
    const confirm = page.locator('.sidebar-confirm[data-confirm="trash-topic"]');
    assert.match(await confirm.textContent(), /Fix the parser/);
    await confirm.locator('[data-action="confirm"]').click();
    await topicRow('Fix the parser').waitFor({state: 'detached'});
    await eventually(() => !fs.existsSync(parser), 'the topic\'s session to be moved');
    await openSection(page, 'trash');
    await trashRows(page).locator('.session-label', {hasText: 'Fix the parser'}).waitFor();
    await topicRow('Read the notes').waitFor();
    assert.equal(await page.locator('[data-sidebar-error]').count(), 0);
    assert.equal((await tabOf(page, tabId)).sessionPath, notes);

    // While the tab's topic works, its trash is refused with the shell's own text.
    await page.fill('.composer-input', 'keep going');
    await page.press('.composer-input', 'Enter');
    await page.waitForSelector('.composer button[data-action="cancel"]');
    const own = await eventually(async () => (await tabOf(page, tabId)).topicId, 'the tab\'s topic');
    const ownRow = page.locator(`.tree-row[data-node-key="global_topic_${own}"]`);
    await ownRow.locator('.node-more').click();
    await page.click('.menu [data-item="trash-topic"]');
    await page.locator('.sidebar-confirm [data-action="confirm"]').click();
    const error = page.locator('[data-sidebar-error]');
    await error.waitFor();
    assert.equal(
        await error.textContent(),
        'wait for the session to finish, answer pending prompts, and stop background jobs ' +
            'before archiving this topic');
    await ownRow.waitFor();
    await page.click('.composer button[data-action="cancel"]');
  });
});
