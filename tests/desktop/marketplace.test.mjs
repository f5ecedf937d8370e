// The capability panel's marketplace on the test host with the real App, against a registry of
// the test's own on 127.0.0.1 (KESTOVAN_MCP_REGISTRY_URL): the registry's servers listed, one
// that needs manual setup with its reason and no installation, the other installed under its
// suggested name after its command line was shown (the registry's "npx" is a stand-in of the
// test's that runs the reference server), a second installation offered under a name of its own;
// and once the registry is gone the last answer shown from the cache, installing nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const everything =
    path.join(process.env.KESTOVAN_NPM_DIR, 'node_modules', '.bin', 'mcp-server-everything');

const npmServer = {
  name: 'io.github.acme/tools',
  title: 'Acme Tools',
  description: 'Tools of the test',
  version: '1.2.0',
  packages: [{
    registryType: 'npm',
    identifier: '@acme/tools',
    version: '1.2.0',
    transport: {type: 'stdio'},
  }],
};
const keyedServer = {
  name: 'io.github.acme/keyed',
  version: '0.1.0',
  remotes: [{
    type: 'streamable-http',
    url: 'https://mcp.example.test/mcp',
    headers: [{name: 'X-Key', isRequired: true}],
  }],
};

// A registry answering "GET /v0.1/servers" as the public one does; its queries are recorded.
async function startRegistry(servers) {
  const queries = [];
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    if (u.pathname !== '/v0.1/servers') {
      res.writeHead(404).end();
      return;
    }
    queries.push(Object.fromEntries(u.searchParams));
    const needle = (u.searchParams.get('search') ?? '').toLowerCase();
    const limit = Number(u.searchParams.get('limit') ?? '20');
    const list = servers.filter((s) => s.name.toLowerCase().includes(needle)).slice(0, limit);
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({
      servers: list.map((s) => ({server: s, _meta: {}})),
      metadata: {count: list.length},
    }));
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    queries,
    stop: () => new Promise((resolve) => {
      srv.closeAllConnections();
      srv.close(resolve);
    }),
  };
}

const entry = (page, name) => page.locator(`[data-marketplace] [data-entry="${name}"]`);

test('registry servers are listed, installed once confirmed, and shown from the cache offline',
     async () => {
       await withHost(async ({ws, host, browser, vendor}) => {
         await vendor(chatScript());
         const registry = await startRegistry([npmServer, keyedServer]);
         try {
           // The registry's launch is "npx ..."; here it runs the reference server.
           const bin = path.join(ws.dir, 'bin');
           fs.mkdirSync(bin);
           fs.writeFileSync(
               path.join(bin, 'npx'), `#!/bin/sh\nexec ${JSON.stringify(everything)} stdio\n`,
               {mode: 0o755});
           const h = await host({
             env: {
               KESTOVAN_MCP_REGISTRY_URL: registry.url,
               KESTOVAN_CACHE_HOME: path.join(ws.dir, 'cache'),
               PATH: `${bin}:/usr/bin:/bin`,
             },
           });
           const b = await browser();
           const {page} = b;
           await openPage(h, b);
           await tabShowing(page);
           await page.click('[data-mcp] .sidebar-section-toggle');
           await page.click('[data-mcp] [data-action="marketplace"]');

           await page.locator('[data-marketplace] [data-entry], [data-market-error]').first().waitFor();
           const refused = page.locator('[data-market-error]');
           if ((await refused.count()) > 0) assert.fail(`refused: ${await refused.textContent()}`);
           assert.equal(
               await entry(page, npmServer.name).locator('.session-label').textContent(),
               'Acme Tools');
           assert.equal(await entry(page, keyedServer.name).locator('[data-action="install"]').count(), 0);
           assert.ok(
               (await entry(page, keyedServer.name).locator('[data-unavailable]').textContent())
                   .length > 0);
           assert.equal(registry.queries[0].limit, '50');

           await entry(page, npmServer.name).locator('[data-action="install"]').click();
           const launch = entry(page, npmServer.name).locator('[data-launch]');
           await launch.waitFor();
           assert.equal(
               await launch.textContent(),
               'Install as “tools”? It runs: npx -y @acme/tools@1.2.0');
           await entry(page, npmServer.name).locator('[data-action="install-confirm"]').click();
           const note = page.locator('[data-mcp-note]');
           await note.waitFor();
           assert.match(await note.textContent(), /^“tools” is ready with [1-9]\d* tools\.$/);
           await page.locator('[data-mcp] [data-server="tools"][data-availability="connected"]')
               .waitFor();
           const toml = fs.readFileSync(path.join(ws.home, 'config.toml'), 'utf8');
           assert.match(toml, /name\s*=\s*"tools"/);
           assert.match(toml, /command\s*=\s*"npx"/);

           // A second installation of the entry would get a name of its own.
           await page.click('[data-mcp] [data-action="marketplace"]');
           await entry(page, npmServer.name).locator('[data-action="install"]').click();
           await eventually(
               async () => (await launch.count()) === 1 &&
                   (await launch.textContent()).startsWith('Install as “tools-2”?'),
               'the second name');
           await entry(page, npmServer.name).locator('[data-action="install-cancel"]').click();

           // The registry is gone: the search shows the cached answer and installs nothing.
           await registry.stop();
           await page.click('[data-marketplace] [data-action="search"]');
           await page.locator('[data-market-cached]').waitFor();
           await entry(page, npmServer.name).waitFor();
           assert.equal(await page.locator('[data-marketplace] [data-action="install"]').count(), 0);
           assert.equal(await page.locator('[data-market-error]').count(), 0);
         } finally {
           await registry.stop().catch(() => {});
         }
       });
     });
