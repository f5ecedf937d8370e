// The skills page on the test host with the real App: the workspace's own skill listed with its
// folder; a folder of the user's added through the folder chooser (picking one skill's folder
// adds the folder above it), whose skill then shows; a skill switched off, which the user's
// configuration records; and the added folder removed again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

function writeSkill(dir, name, description) {
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(
      path.join(dir, 'SKILL.md'),
      `---\nname: ${name}\ndescription: ${description}\n---\n\nDo ${name}.\n`);
}

const skill = (page, name) => page.locator(`[data-skills] [data-skill="${name}"]`);
const rootRow = (page, dir) => page.locator(`[data-skills] [data-root="${dir}"]`);

// Waits for what check finds on the page, reopening the section now and then: it reads the
// page afresh on each opening.
async function waitOnPage(page, check, what) {
  let n = 0;
  await eventually(async () => {
    if (await check()) return true;
    if (++n % 20 === 0) {
      await page.click('[data-skills] .sidebar-section-toggle');
      await page.click('[data-skills] .sidebar-section-toggle');
    }
    return false;
  }, what);
}

test('skills and their folders are listed, a folder added and removed, a skill switched off',
     async () => {
       await withHost(async ({ws, host, browser, vendor}) => {
         await vendor(chatScript());
         const globalRoot = path.join(ws.home, 'global-workspace');
         writeSkill(path.join(globalRoot, '.kestovan', 'skills', 'hello'), 'hello', 'Says hello');
         const extra = path.join(ws.user, 'extra-skills');
         writeSkill(path.join(extra, 'greet'), 'greet', 'Greets');
         const config = path.join(ws.home, 'config.toml');

         const h = await host();
         const b = await browser();
         const {page} = b;
         await openPage(h, b);
         await tabShowing(page);
         await page.click('[data-skills] .sidebar-section-toggle');

         await waitOnPage(page, async () => (await skill(page, 'hello').count()) === 1, 'hello');
         assert.equal(await skill(page, 'hello').getAttribute('data-enabled'), 'true');
         const own = rootRow(page, path.join(globalRoot, '.kestovan', 'skills'));
         assert.equal(await own.locator('[data-skill-count]').textContent(), '1 skills');
         assert.equal(await own.locator('[data-badge="root-ok"]').count(), 1);
         assert.equal(await own.locator('[data-badge="configured"]').count(), 0);
         assert.equal(await skill(page, 'greet').count(), 0);

         // Choosing the skill's own folder adds the folder that holds it.
         await h.setFolderDialog(path.join(extra, 'greet'));
         await page.click('[data-skills] [data-action="add-folder"]');
         await waitOnPage(page, async () => (await skill(page, 'greet').count()) === 1, 'greet');
         assert.equal(await page.locator('[data-skills-error]').count(), 0);
         assert.ok(fs.readFileSync(config, 'utf8').includes(extra), 'the folder is not configured');
         const added = rootRow(page, extra);
         await added.waitFor();
         assert.equal(await added.locator('[data-badge="configured"]').count(), 1);
         assert.equal(await added.locator('[data-skill-count]').textContent(), '1 skills');
         const dialogs = (await h.state()).folderDialogs;
         assert.equal(dialogs.at(-1).title, 'Choose skills folder');

         // Off: the configuration lists it among the disabled skills.
         await skill(page, 'hello').locator('[data-action="enabled"]').click();
         await waitOnPage(
             page, async () => (await skill(page, 'hello').getAttribute('data-enabled')) === 'false',
             'hello to be off');
         assert.match(fs.readFileSync(config, 'utf8'), /disabled_skills\s*=\s*\[[^\]]*"hello"/);

         await added.locator('[data-action="remove-folder"]').click();
         await waitOnPage(page, async () => (await skill(page, 'greet').count()) === 0, 'greet to go');
         assert.ok(!fs.readFileSync(config, 'utf8').includes(extra), 'the folder is still configured');
         assert.equal(await page.locator('[data-skills-error]').count(), 0);
       });
     });
