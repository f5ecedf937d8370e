// The theme library and editor of the settings page on the test host with the real App: a base
// style copied into a pack of the user's own; its name and a colour edited, a home background
// given from a file of the page, and the pack used (so the page paints the colour); the pack
// exported through the save chooser (the package's entries read with `unzip -Z1`), deleted after
// the confirmation, and imported back through the open chooser; a second import of the same
// package asks before it replaces the pack, and does nothing when the user declines.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const RED = '#ff0000';
// A complete 1×1 PNG.
const PNG = Buffer.from(
    '89504e470d0a1a0a0000000d49484452000000010000000108020000009077' +
        '53de0000000c49444154789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082',
    'hex');

const accent = (page) => page.evaluate(
    () => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());

const manifestOf = (ws, id) =>
    JSON.parse(fs.readFileSync(path.join(ws.state, 'themes', id, 'theme.json'), 'utf8'));

test('the library copies, edits, exports, deletes and imports back a pack', async () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'kestovan-theme-export-'));
  try {
    await withHost(async ({ws, host, browser, vendor}) => {
      await vendor(chatScript());
      const h = await host();
      const b = await browser();
      const {page} = b;
      await openPage(h, b);
      await tabShowing(page);
      const before = await accent(page);
      await page.click('[data-action="open-settings"]');
      const library = page.locator('[data-settings] [data-theme-library]');
      const gallery = page.locator('[data-settings] [data-theme-gallery]');
      const row = (id) => library.locator(`[data-theme-row="${id}"]`);
      const notice = library.locator('[data-theme-notice]');
      const noticeIs = (text) => eventually(
          async () => (await notice.textContent({timeout: 50}).catch(() => '')) === text,
          `"${text}"`);
      await row('graphite').waitFor();
      // Built-in packs can be copied only.
      assert.deepEqual(
          await row('official-noir-gold')
              .locator('.theme-library-actions button')
              .evaluateAll((bs) => bs.map((x) => x.dataset.action)),
          ['copy-theme']);

      // Copy graphite as "mine"; an id the pattern refuses never reaches the shell.
      await row('graphite').locator('[data-action="copy-theme"]').click();
      await library.locator('[data-copy-field="id"]').fill('Mine!');
      await library.locator('[data-action="copy-theme-confirm"]').click();
      await library.locator('[data-copy-error]').waitFor();
      await library.locator('[data-copy-field="id"]').fill('mine');
      await library.locator('[data-copy-field="name"]').fill('Mine');
      await library.locator('[data-action="copy-theme-confirm"]').click();
      await row('mine').waitFor();
      await noticeIs('Copied as “Mine”.');
      assert.equal(manifestOf(ws, 'mine').name, 'Mine');
      // The gallery follows without a reload of the page.
      await gallery.locator('[data-theme-id="mine"]').waitFor();

      // Edit its name and the dark accent, and use it.
      await row('mine').locator('[data-action="edit-theme"]').click();
      const editor = library.locator('[data-theme-editor="mine"]');
      await editor.locator('[data-theme-field="name"]').fill('Mine edited');
      await editor.locator('[data-token-input="dark.accent"]').fill(RED);
      // A home background from a file of the page, sent as a data URL.
      await editor.locator('[data-background="home"] [data-background-file]')
          .setInputFiles({name: 'home.png', mimeType: 'image/png', buffer: PNG});
      await editor.locator('[data-background="home"] [data-background-field="focusX"]')
          .fill('0.25');
      await editor.locator('[data-theme-field="activate"]').check();
      await editor.locator('[data-action="save-theme"]').click();
      await noticeIs('Saved “Mine edited”.');
      const saved = manifestOf(ws, 'mine');
      assert.equal(saved.name, 'Mine edited');
      assert.equal(saved.tokens.dark.accent, RED);
      assert.deepEqual(
          [saved.background.image, saved.background.focusX, saved.background.homeOpacity],
          ['background.png', 0.25, 1]);
      assert.deepEqual(
          fs.readFileSync(path.join(ws.state, 'themes', 'mine', 'background.png')), PNG);
      // The form now shows the stored image through the asset server.
      assert.match(
          await editor.locator('[data-background="home"] img').getAttribute('src'),
          /^\/__kestovan_theme_asset\/mine\/[0-9a-f]{16}\/background\.png$/);
      await eventually(async () => (await accent(page)) === RED, 'the edited accent painted');
      await gallery.locator('[data-theme-id="mine"] .theme-card-name:text("Mine edited")')
          .waitFor();

      // Export: the save chooser's path gets the package's extension.
      await h.setFileDialog('save', path.join(out, 'mine.zip'));
      await row('mine').locator('[data-action="export-theme"]').click();
      const written = path.join(out, 'mine.zip.kestovan-theme');
      await noticeIs(`Exported to ${written}`);
      const listed = spawnSync('unzip', ['-Z1', written], {encoding: 'utf8'});
      assert.equal(listed.status, 0, listed.stderr);
      assert.deepEqual(listed.stdout.split('\n').filter(Boolean), ['theme.json', 'background.png']);
      const [saveDialog] = (await h.state()).saveFileDialogs;
      assert.equal(saveDialog.title, 'Export Kestovan Theme');
      assert.equal(saveDialog.defaultFilename, 'mine.kestovan-theme');

      // Delete after the confirmation: the active pack goes and the base style paints again.
      await h.setConfirmDialog(true);
      await row('mine').locator('[data-action="delete-theme"]').click();
      await row('mine').waitFor({state: 'detached'});
      assert.equal(fs.existsSync(path.join(ws.state, 'themes', 'mine')), false);
      await eventually(async () => (await accent(page)) === before, 'the base accent again');
      await gallery.locator('[data-theme-id="mine"]').waitFor({state: 'detached'});
      const [question] = (await h.state()).confirmDialogs;
      assert.match(question.message, /“Mine edited” \(mine\)/);

      // Import it back through the open chooser.
      await h.setFileDialog('open', written);
      await library.locator('[data-action="import-theme"]').click();
      await row('mine').waitFor();
      await noticeIs('Imported “Mine edited”.');
      assert.equal(manifestOf(ws, 'mine').tokens.dark.accent, RED);
      assert.deepEqual(
          fs.readFileSync(path.join(ws.state, 'themes', 'mine', 'background.png')), PNG);
      const [openDialog] = (await h.state()).openFileDialogs;
      assert.equal(openDialog.title, 'Import Kestovan Theme');
      assert.deepEqual(openDialog.filters.map((f) => f.pattern), ['*.kestovan-theme', '*.zip']);

      // Rename the pack, then import the package again: the question names the pack; declined,
      // the pack keeps its new name; agreed, the package replaces it.
      await row('mine').locator('[data-action="edit-theme"]').click();
      await editor.locator('[data-theme-field="name"]').fill('Renamed');
      await editor.locator('[data-action="save-theme"]').click();
      await eventually(async () => manifestOf(ws, 'mine').name === 'Renamed', 'the rename');
      await h.setConfirmDialog(false);
      const asked = (await h.state()).confirmDialogs.length;
      await library.locator('[data-action="import-theme"]').click();
      await h.waitForState((s) => s.confirmDialogs.length === asked + 1, 'the replace question');
      const replaceQuestion = (await h.state()).confirmDialogs.at(-1);
      assert.match(replaceQuestion.message, /“Mine edited” \(mine\)/);
      await eventually(
          async () => !(await library.locator('[data-action="import-theme"]').isDisabled()),
          'the import to end');
      assert.equal(await notice.count(), 0);
      assert.equal(manifestOf(ws, 'mine').name, 'Renamed');

      await h.setConfirmDialog(true);
      await library.locator('[data-action="import-theme"]').click();
      await noticeIs('Imported “Mine edited”, replacing the theme of the same id.');
      assert.equal(manifestOf(ws, 'mine').name, 'Mine edited');
      // The second question was asked once more, and the last import opened no chooser.
      const s = await h.state();
      assert.equal(s.confirmDialogs.length, asked + 2);
      assert.equal(s.openFileDialogs.length, 3);
    });
  } finally {
    fs.rmSync(out, {recursive: true, force: true});
  }
});
