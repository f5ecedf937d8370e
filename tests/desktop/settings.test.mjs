// The general sections of the settings page on the test host with the real App: a permission
// mode and a preference changed in the page land in the user's "config.toml" and show again
// after the page is opened anew; a refused value shows its message in its section and leaves the
// file byte for byte as it was; a hand edit applied with the page's button shows in the forms and
// the window, and a later save of the section keeps it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

// The lines of one top-level table of a TOML text, up to the next table header.
function table(text, name) {
  const lines = text.split('\n');
  const start = lines.indexOf(`[${name}]`);
  if (start < 0) return '';
  const end = lines.findIndex((l, i) => i > start && /^\[/.test(l));
  return lines.slice(start + 1, end < 0 ? undefined : end).join('\n');
}

async function openSettings(page) {
  await page.click('[data-action="open-settings"]');
  const perms = page.locator('[data-settings-section="permissions"]');
  await perms.locator('[data-setting="permission-mode"]').waitFor();
  return perms;
}

test('settings changed in the page land in config.toml; a refusal changes nothing', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const config = path.join(ws.home, 'config.toml');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    let perms = await openSettings(page);
    assert.equal(await perms.locator('[data-setting="permission-mode"]').inputValue(), 'ask');
    await perms.locator('[data-setting="permission-mode"]').selectOption('deny');
    await eventually(async () => /^mode\s*=\s*"deny"/m.test(table(readText(config), 'permissions')),
                     'the permission mode saved');

    const prefs = page.locator('[data-settings-section="preferences"]');
    await prefs.locator('[data-setting="close-behavior"]').selectOption('quit');
    await eventually(async () => /^close_behavior\s*=\s*"quit"/m.test(table(readText(config), 'desktop')),
                     'the close behaviour saved');
    await prefs.locator('[data-setting="display-mode"]').selectOption('compact');
    await eventually(async () => /^display_mode\s*=\s*"compact"/m.test(table(readText(config), 'desktop')), 'the display mode saved');
    await eventually(
        async () => (await page.evaluate(() => document.documentElement.dataset.displayMode)) === 'compact',
        'the window in compact mode');

    // A rule without a tool name: its message in the section, the file as it was.
    const before = readText(config);
    await perms.locator('[data-setting="rule"]').fill('(rm -rf /)');
    await perms.locator('[data-action="add-rule"]').click();
    const alert = perms.locator('[data-settings-section-error]');
    await alert.waitFor();
    assert.match(await alert.textContent(), /invalid permission rule/);
    assert.equal(readText(config), before);

    // A proxy that cannot be built: refused, nothing saved.
    const net = page.locator('[data-settings-section="network"]');
    await net.locator('[data-setting="network-mode"]').selectOption('custom');
    await net.locator('[data-setting="network-server"]').fill('127.0.0.1');
    await net.locator('[data-setting="network-port"]').fill('0');
    await net.locator('[data-action="save-network"]').click();
    await net.locator('[data-settings-section-error]').waitFor();
    assert.match(await net.locator('[data-settings-section-error]').textContent(), /port must be 1\.\.65535/);
    assert.equal(readText(config), before);

    // Opened anew, the page shows what the file holds.
    await page.click('[data-action="close-settings"]');
    await page.locator('[data-settings]').waitFor({state: 'detached'});
    perms = await openSettings(page);
    assert.equal(await perms.locator('[data-setting="permission-mode"]').inputValue(), 'deny');
    assert.equal(
        await page.locator('[data-settings-section="preferences"] [data-setting="close-behavior"]').inputValue(),
        'quit');
  });
});

test('a hand edit applied from the page shows in the forms and is not saved over', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const config = path.join(ws.home, 'config.toml');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await openSettings(page);
    const agent = page.locator('[data-settings-section="agent"]');
    const prompt = agent.locator('[data-setting="agent-system-prompt"]');
    await prompt.waitFor();

    // Edited by hand while the page is open (in the file as the program wrote it), then applied
    // with the page's button.
    const written = readText(config);
    const edited = written.replace(/^# system_prompt = .*$/m, 'system_prompt = "edited by hand"')
                       .replace(/^display_mode = "standard"/m, 'display_mode = "compact"');
    assert.notEqual(edited, written);
    fs.writeFileSync(config, edited);
    await page.click('[data-action="reload-settings"]');
    await eventually(async () => (await prompt.inputValue()) === 'edited by hand', 'the form showing the file');
    await eventually(
        async () => (await page.evaluate(() => document.documentElement.dataset.displayMode)) === 'compact',
        'the window in compact mode');
    assert.equal(await page.locator('[data-settings-error]').count(), 0);

    // Saving the section keeps what the hand edit wrote.
    await agent.locator('[data-setting="agent-temperature"]').fill('0.5');
    await agent.locator('[data-action="save-agent"]').click();
    await eventually(async () => /^temperature\s*=\s*0\.5/m.test(table(readText(config), 'agent')),
                     'the temperature saved');
    assert.equal((await pageCall(page, 'Settings')).agent.systemPrompt, 'edited by hand');
  });
});
