// The MCP servers of the active tab in the sidebar's capability panel on the test host: the
// reference server of the user's configuration connected with its tools, a server that cannot
// start offering a retry, and the workspace's own server waiting for the user's approval, which
// its "Authorize" gives, connecting it. The values of a server's environment never reach the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const everything =
    path.join(process.env.KESTOVAN_NPM_DIR, 'node_modules', '.bin', 'mcp-server-everything');

const SECRET = 'mcp-list-secret-value';

const server = (page, name) => page.locator(`[data-mcp] [data-server="${name}"]`);

// The availability the row shows, once it reads want (the list is read again on each click of
// the section and whenever a runtime becomes ready).
async function waitForAvailability(page, name, want) {
  await eventually(async () => {
    const row = server(page, name);
    if ((await row.count()) === 0) {
      // Closed and opened again, the section reads the list afresh.
      await page.click('[data-mcp] .sidebar-section-toggle');
      await page.click('[data-mcp] .sidebar-section-toggle');
      return false;
    }
    return (await row.first().getAttribute('data-availability')) === want;
  }, `${name} to be ${want}`);
}

test('the MCP list shows each server\'s state and acts on it', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    ws.appendConfig(
        `\n[[plugins]]\nname = "ref"\ncommand = ${JSON.stringify(everything)}\nargs = ["stdio"]\n` +
        `env = { MCP_LIST_TOKEN = "${SECRET}" }\n` +
        '\n[[plugins]]\nname = "broken"\ncommand = "/bin/false"\n');
    // The tab opens on the global workspace: its own servers are those of its folder.
    const globalRoot = path.join(ws.home, 'global-workspace');
    fs.mkdirSync(globalRoot, {recursive: true});
    fs.writeFileSync(
        path.join(globalRoot, '.mcp.json'),
        JSON.stringify({mcpServers: {proj: {command: everything, args: ['stdio']}}}));
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await page.click('[data-mcp] .sidebar-section-toggle');

    await waitForAvailability(page, 'ref', 'connected');
    const ref = server(page, 'ref');
    assert.equal(await ref.locator('[data-badge="mcp-connected"]').textContent(), 'Connected');
    assert.match(await ref.locator('.mcp-tool-count').textContent(), /^[1-9]\d* tools$/);
    // Connected: nothing to authorize, sign in to or retry; only its switch, on.
    assert.equal(await ref.locator('[data-action]:not([data-action="enabled"])').count(), 0);
    assert.equal(await ref.locator('[data-action="enabled"]').getAttribute('aria-checked'), 'true');

    await waitForAvailability(page, 'broken', 'start_failed');
    const broken = server(page, 'broken');
    assert.ok((await broken.locator('.mcp-error').textContent()).length > 0);
    assert.equal(await broken.locator('[data-action="retry"]').count(), 1);

    // The workspace's own server does not start before the user approves it.
    const proj = server(page, 'proj');
    await proj.waitFor();
    assert.equal(await proj.locator('[data-action="authorize"]').count(), 1);
    await proj.locator('[data-action="authorize"]').click();
    await waitForAvailability(page, 'proj', 'connected');
    assert.equal(await page.locator('[data-mcp-error]').count(), 0);

    assert.ok(!(await page.content()).includes(SECRET), 'an environment value reached the page');
  });
});
