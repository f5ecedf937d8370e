// The memory section of the settings page on the test host with the real App: a fact stored in
// the active tab's project store shows with its freshness and body, and quick notes written from
// the page land, with the scope chosen, in the instruction document on disk that the view names
// for that scope.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {openPage, pageCall, tabShowing, withHost} from './harness.mjs';

// A fact file as the store writes it, updated now.
function writeFact(dir, name, body) {
  const now = new Date().toISOString();
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(
      path.join(dir, `${name}.md`),
      `---\nid: mem-0123456789abcdef0123456789abcdef\nrevision: 1\ncreated_at: ${now}\n` +
          `updated_at: ${now}\nname: ${name}\ndescription: how to deploy\nmetadata:\n` +
          `  type: project\n  scope: project\n---\n\n${body}\n`);
}

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

test('the memory section shows a stored fact and quick notes land in their documents', async () => {
  await withHost(async ({host, browser, vendor}) => {
    await vendor(chatScript());
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    const before = await pageCall(page, 'Memory');
    assert.equal(before.available, true, JSON.stringify(before));
    assert.notEqual(before.storeDir, '');
    const target = Object.fromEntries(before.scopes.map((s) => [s.scope, s.path]));
    assert.ok(
        target.project && target.local, `no note targets in ${JSON.stringify(before.scopes)}`);
    writeFact(before.storeDir, 'deploy-steps', 'Run make deploy from the release branch.');

    await page.click('[data-action="open-settings"]');
    const section = page.locator('[data-settings] [data-memory-section]');
    const fact = section.locator('[data-memory-fact="project/deploy-steps"]');
    await fact.waitFor();
    assert.equal(await fact.getAttribute('data-freshness'), 'fresh');
    assert.match(await fact.textContent(), /Run make deploy from the release branch\./);
    assert.equal(await fact.locator('[data-badge="freshness-fresh"]').textContent(), 'Fresh');

    // One note for the project's document (the default scope), one for the local one: each goes
    // to its own file, and the page names the file written.
    const notes = [
      {scope: null, text: 'Tests run with make check.', file: target.project, other: target.local},
      {scope: 'local', text: 'My build folder is out/.', file: target.local, other: target.project},
    ];
    for (const n of notes) {
      const projectBefore = readText(target.project);
      if (n.scope !== null) {
        await section.locator('[data-field="note-scope"]').selectOption(n.scope);
      }
      await section.locator('[data-field="note"]').fill(n.text);
      await section.locator('[data-action="remember"]').click();
      // The banner of the note before goes at the click; wait for this note's.
      await section.locator('[data-memory-written]', {hasText: `Written to ${n.file}`}).waitFor();
      assert.equal(
          await section.locator('[data-memory-written]').textContent(), `Written to ${n.file}`);
      assert.ok(readText(n.file).includes(`- ${n.text}\n`), `${n.file}:\n${readText(n.file)}`);
      assert.ok(!readText(n.other).includes(n.text), `the note also went to ${n.other}`);
      if (n.file === target.project) {
        assert.ok(readText(n.file).startsWith(projectBefore), 'the document was not appended to');
      }
      assert.equal(await section.locator('[data-field="note"]').inputValue(), '');
    }
    // The section was read again: the new local document is listed.
    await section.locator(`[data-memory-doc="${target.local}"]`).waitFor();
    assert.equal(await section.locator('[data-memory-error]').count(), 0);
  });
});
