// The subagents section of the settings page on the test host with the real App and a scripted
// vendor: a profile filled in on the page is tried on a task (the subagent's answer shown), then
// saved: written as a skill file in the global skills folder and listed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript, reply} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

// The files named name below dir, at any depth.
function findFiles(dir, name) {
  const out = [];
  for (const e of fs.readdirSync(dir, {withFileTypes: true, recursive: true})) {
    if (e.isFile() && e.name === name) out.push(path.join(e.parentPath ?? e.path, e.name));
  }
  return out;
}

test('a subagent profile filled in on the page is tried on a task, then saved and listed', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    const v = await vendor(chatScript(reply.text('The parser looks fine.')));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    await page.click('[data-action="open-settings"]');
    const section = page.locator('[data-settings] [data-settings-section="subagents"]');
    await section.waitFor();
    // The form starts as a new profile.
    const form = section.locator('[data-subagent-form]');
    await form.locator('[data-profile-field="name"]').fill('reviewer');
    await form.locator('[data-profile-field="description"]').fill('Reviews changes');
    await form.locator('[data-profile-field="systemPrompt"]').fill('You review code carefully.');
    // Tried on a task before it is saved.
    const panel = section.locator('[data-subagent-try]');
    await panel.locator('[data-try-field="task"]').fill('Look at the parser');
    await panel.locator('[data-action="run-try"]').click();
    await eventually(async () => {
      const failed = panel.locator('[data-try-error]');
      if ((await failed.count()) > 0) assert.fail(`the try run failed: ${await failed.textContent()}`);
      const shown = panel.locator('[data-try-answer]');
      return (await shown.count()) === 1 && (await shown.textContent()).includes('The parser looks fine.');
    }, 'the try run\'s answer');
    // The run went to the vendor with the profile's prompt as its system message and the task.
    const asked = v.chatRequests().map((r) => JSON.stringify(r.json));
    assert.ok(asked.some((r) => r.includes('You review code carefully.') && r.includes('Look at the parser')),
              'the vendor was not asked with the profile and the task');

    await form.locator('[data-action="save-profile"]').click();
    await section.locator('[data-profile="reviewer"][data-scope="global"]').waitFor();

    const written = findFiles(ws.home, 'SKILL.md').filter((f) => f.includes(`${path.sep}reviewer${path.sep}`));
    assert.equal(written.length, 1, `profile files: ${written}`);
    const text = fs.readFileSync(written[0], 'utf8');
    assert.match(text, /Reviews changes/);
    assert.match(text, /You review code carefully\./);

    assert.equal(await section.locator('[data-settings-section-error]').count(), 0);
  });
});
