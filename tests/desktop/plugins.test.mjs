// The plugins section of the settings page on the test host with the real App: a package folder
// is planned, the plan shown, installed by that plan's click, listed with its counts, switched
// off and removed behind the confirmation dialog; the package's files land in the program's
// plugins folder and leave it again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

function writePackage(dir) {
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), {recursive: true});
    fs.writeFileSync(path.join(dir, rel), text);
  };
  write('kestovan-plugin.json',
        '{"name": "kit", "version": "1.0.0", "description": "Kit tools", "skills": ["skills"],' +
            ' "commands": ["commands"]}\n');
  write('skills/check/SKILL.md', '---\nname: check\ndescription: Checks\n---\nCheck.\n');
  write('commands/ship.md', '---\ndescription: Ship it\n---\nShip.\n');
}

test('a plugin is installed from the plan shown, switched off and removed', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const source = path.join(ws.dir, 'kit-src');
    writePackage(source);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    await page.click('[data-action="open-settings"]');
    const section = page.locator('[data-settings] [data-plugins-section]');
    await section.waitFor();
    await section.locator('[data-field="plugin-source"]').fill(source);
    // Nothing to apply before a plan was shown.
    assert.equal(await section.locator('[data-action="apply-install"]').count(), 0);
    await section.locator('[data-action="plan-install"]').click();
    const plan = section.locator('[data-plugin-plan="install"][data-status="planned"]');
    await plan.waitFor();
    assert.match(await plan.textContent(), /install_plugin_package: kit/);
    const installed = path.join(ws.home, 'plugins', 'kit');
    assert.ok(!fs.existsSync(installed), 'the plan installed something');

    await section.locator('[data-action="apply-install"]').click();
    await section.locator('[data-plugin-plan="result"][data-status="done"]').waitFor();
    const row = section.locator('[data-plugin="kit"]');
    await row.waitFor();
    assert.equal(await row.locator('[data-plugin-counts]').textContent(), '1 skills · 1 commands');
    assert.ok(fs.existsSync(path.join(installed, 'skills/check/SKILL.md')));

    await row.locator('[data-action="toggle-plugin"]').click();
    await eventually(async () => {
      const rows = await pageCall(page, 'Plugins');
      return rows.length === 1 && rows[0].enabled === false;
    }, 'the plugin to be switched off');

    await h.setConfirmDialog(true);
    await row.locator('[data-action="remove-plugin"]').click();
    await section.locator('[data-plugin="kit"]').waitFor({state: 'detached'});
    assert.deepEqual(await pageCall(page, 'Plugins'), []);
    assert.ok(!fs.existsSync(installed), 'the package folder stayed');
    assert.equal(await section.locator('[data-plugins-error]').count(), 0);
  });
});
