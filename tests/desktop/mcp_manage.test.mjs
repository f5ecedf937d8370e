// Managing MCP servers from the capability panel on the test host with the real App: the
// reference server typed into the "add server" form (its launch written out before the user
// confirms) is installed over stdio into the user's configuration and connects; switched off and
// on for the tab, which the activation file records; and removed once confirmed, which takes it
// out of the configuration. The value of its environment never reaches the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const everything =
    path.join(process.env.KESTOVAN_NPM_DIR, 'node_modules', '.bin', 'mcp-server-everything');

const SECRET = 'mcp-manage-secret-value';

const server = (page, name) => page.locator(`[data-mcp] [data-server="${name}"]`);

// The row's attribute once it reads want; the list is read again after every action the panel
// runs, and on each opening of the section.
async function waitForRow(page, name, attr, want) {
  await eventually(async () => {
    const row = server(page, name);
    if ((await row.count()) === 0) {
      await page.click('[data-mcp] .sidebar-section-toggle');
      await page.click('[data-mcp] .sidebar-section-toggle');
      return false;
    }
    return want((await row.first().getAttribute(attr)) ?? '');
  }, `${name}'s ${attr}`);
}

// The activation override stored for server: an object of the file naming it with a boolean
// "enabled", or null.
function activationOf(home, name) {
  const file = path.join(home, 'mcp-activation.json');
  if (!fs.existsSync(file)) return null;
  let found = null;
  const walk = (v) => {
    if (found !== null || v === null || typeof v !== 'object') return;
    const values = Object.values(v);
    const enabled = v.enabled ?? v.Enabled;
    if (typeof enabled === 'boolean' && values.includes(name)) {
      found = enabled;
      return;
    }
    values.forEach(walk);
  };
  walk(JSON.parse(fs.readFileSync(file, 'utf8')));
  return found;
}

test('a typed server is installed, switched off and on, and removed', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const config = path.join(ws.home, 'config.toml');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await page.click('[data-mcp] .sidebar-section-toggle');

    await page.click('[data-mcp] [data-action="add-server"]');
    const form = page.locator('[data-mcp-form="add"]');
    await form.locator('[data-field="name"]').fill('every');
    await form.locator('[data-field="command"]').fill(everything);
    await form.locator('[data-field="args"]').fill('stdio');
    await form.locator('[data-action="add-pair"]').click();
    await form.locator('[data-pair="0"] [data-field="key"]').fill('MCP_MANAGE_TOKEN');
    await form.locator('[data-pair="0"] [data-field="value"]').fill(SECRET);
    assert.equal(await form.locator('[data-launch]').textContent(), `Runs: ${everything} stdio`);
    await form.locator('[data-action="save"]').click();

    const note = page.locator('[data-mcp-note]');
    await note.waitFor();
    assert.match(await note.textContent(), /^“every” is ready with [1-9]\d* tools\.$/);
    assert.equal(await page.locator('[data-mcp-error]').count(), 0);
    await waitForRow(page, 'every', 'data-availability', (a) => a === 'connected');
    const toml = fs.readFileSync(config, 'utf8');
    assert.match(toml, /name\s*=\s*"every"/);
    assert.ok(toml.includes(SECRET), 'the environment was not saved with the server');
    assert.equal(activationOf(ws.home, 'every'), true);

    // Off for the tab: the host stops it and the activation file says so.
    await server(page, 'every').locator('[data-action="enabled"]').click();
    await waitForRow(page, 'every', 'data-availability', (a) => a === 'disabled');
    assert.equal(
        await server(page, 'every').locator('[data-action="enabled"]').getAttribute('aria-checked'),
        'false');
    assert.equal(activationOf(ws.home, 'every'), false);

    await server(page, 'every').locator('[data-action="enabled"]').click();
    await waitForRow(page, 'every', 'data-enabled', (e) => e === 'true');
    assert.notEqual(await server(page, 'every').getAttribute('data-availability'), 'disabled');
    assert.equal(activationOf(ws.home, 'every'), true);

    // Removed only once confirmed: the configuration no longer declares it.
    await server(page, 'every').locator('[data-mcp-menu-for]').click();
    await page.click('[data-menu="mcp"] [data-item="remove"]');
    assert.match(fs.readFileSync(config, 'utf8'), /name\s*=\s*"every"/);
    await server(page, 'every').locator('[data-action="remove-confirm"]').click();
    await eventually(async () => (await server(page, 'every').count()) === 0, 'the row to go');
    assert.doesNotMatch(fs.readFileSync(config, 'utf8'), /name\s*=\s*"every"/);
    assert.equal(await page.locator('[data-mcp-error]').count(), 0);

    assert.ok(!(await page.content()).includes(SECRET), 'an environment value reached the page');
  });
});
