// Suggestions on the memory section with the real App: two saved sessions of the tab's
// workspace that both ask about a pull request give a skill suggestion; accepting it writes the
// skill file, which is then on disk with the front matter and body the page showed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

const T0 = Date.UTC(2025, 0, 6, 9, 0, 0);

// A transcript of user prompts, each answered.
function writeTranscript(file, prompts, at) {
  const lines = [];
  prompts.forEach((p, i) => {
    lines.push({role: 'user', content: p, createdAt: at + i * 60_000});
    lines.push({role: 'assistant', content: `Answer to ${p}.`});
  });
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
}

test('accepting a skill suggestion writes its skill file', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    const tabId = await tabShowing(page);

    // The tab's session folder: where its pinned session lives.
    const tab = await eventually(async () => {
      const tabs = await pageCall(page, 'ListTabs');
      const t = Array.isArray(tabs) ? tabs.find((x) => x.id === tabId) : null;
      return t && t.sessionPath ? t : null;
    }, 'the tab to have a session');
    const dir = path.dirname(tab.sessionPath);
    writeTranscript(path.join(dir, '20250106-090000.000000000-m1.jsonl'),
                    ['Please review the pull request', 'remember: use tabs for indentation'], T0);
    writeTranscript(path.join(dir, '20250107-090000.000000000-m1.jsonl'),
                    ['Update the PR after the bot feedback'], T0 + 86_400_000);

    await page.click('[data-action="open-settings"]');
    const card = page.locator('[data-memory-suggestions] [data-skill-suggestion="skill-kestovan-pr-followup"]');
    await card.waitFor();
    assert.deepEqual(await card.locator('[data-evidence]').allTextContents(), [
      '20250107-090000.000000000-m1: Update the PR after the bot feedback',
      '20250106-090000.000000000-m1: Please review the pull request',
    ]);
    const memory = page.locator(
        '[data-memory-suggestions] [data-memory-suggestion="memory-use-tabs-for-indentation"]');
    assert.equal(await memory.locator('[data-reason]').textContent(), 'explicit remember request');

    await card.locator('[data-field="description"]').fill('Follow up on pull requests.');
    await card.locator('[data-action="accept"]').click();
    const saved = page.locator('[data-memory-suggestions] [data-saved]');
    await saved.waitFor();
    const file = (await saved.textContent()).replace(/^Saved: /, '');
    assert.equal(path.basename(path.dirname(file)), 'kestovan-pr-followup');
    assert.equal(path.basename(file), 'SKILL.md');
    assert.ok(file.startsWith(tab.workspaceRoot + path.sep), `${file} outside ${tab.workspaceRoot}`);
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text, /^---\nname: kestovan-pr-followup\ndescription: Follow up on pull requests\.\n---\n\n# Pr Followup\n/);
    assert.match(text, /\n- 20250106-090000\.000000000-m1: Please review the pull request\n/);

    // A second accept of the same skill is refused with the store's words; nothing changes.
    const again = await pageCall(page, 'AcceptSkillSuggestion', {
      name: 'kestovan-pr-followup', description: 'x', scope: 'project', body: 'y'});
    assert.match(again.refused ?? '', /already exists/);
    assert.equal(fs.readFileSync(file, 'utf8'), text);
  });
});
