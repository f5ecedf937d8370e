// The capability panel's marketplace on the test host with the real App, against a registry of
// the test's own on 127.0.0.1 (KESTOVAN_MCP_REGISTRY_URL): the registry's servers listed; one
// that needs manual setup shows its reason and offers no installation; an npm package shows the
// exact command line it would run before the user confirms (and is not installed: it would fetch
// from the npm registry); a remote server, the reference server over streamable HTTP on
// 127.0.0.1, is installed under its suggested name once confirmed and connects, and a second
// installation would get a name of its own; once the registry is gone the last answer shows
// from the cache and installs nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';

import {spawn} from 'node:child_process';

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
// The registry's entry of the reference server reached at url.
const remoteServer = (url) => ({
  name: 'io.github.acme/everything',
  title: 'Everything',
  version: '2.0.0',
  remotes: [{type: 'streamable-http', url}],
});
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

// A port of 127.0.0.1 that was free a moment ago.
async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const {port} = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// The reference server in its streamable HTTP mode on 127.0.0.1:port (the preloaded fixture
// keeps it off other interfaces), once it accepts connections.
async function startEverythingHTTP(ws, port) {
  const preload = path.join(import.meta.dirname, '..', 'fixtures', 'mcp', 'listen_loopback.cjs');
  const child = spawn(
      process.execPath, ['--require', preload, fs.realpathSync(everything), 'streamableHttp'], {
        env: {PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`, HOME: ws.user, PORT: String(port)},
        stdio: ['ignore', 'ignore', 'pipe'],
        detached: true,
      });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => {
    stderr += c;
  });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, 'SIGKILL');
  };
  await eventually(
      () => new Promise((resolve) => {
        const c = net.connect(port, '127.0.0.1');
        c.once('connect', () => {
          c.destroy();
          resolve(true);
        });
        c.once('error', () => resolve(false));
      }).then((ok) => {
        if (!ok && child.exitCode !== null) throw new Error(`the reference server ended: ${stderr}`);
        return ok;
      }),
      'the reference server to listen');
  return {url: `http://127.0.0.1:${port}/mcp`, stop};
}

const entry = (page, name) => page.locator(`[data-marketplace] [data-entry="${name}"]`);

test('registry servers are listed, installed once confirmed, and shown from the cache offline',
     async () => {
       await withHost(async ({ws, host, browser, vendor}) => {
         await vendor(chatScript());
         const mcp = await startEverythingHTTP(ws, await freePort());
         const remote = remoteServer(mcp.url);
         let registry = null;
         try {
           registry = await startRegistry([npmServer, remote, keyedServer]);
           const h = await host({
             env: {
               KESTOVAN_MCP_REGISTRY_URL: registry.url,
               KESTOVAN_CACHE_HOME: path.join(ws.dir, 'cache'),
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

           // The npm package's command line, shown before anything runs; not installed here.
           await entry(page, npmServer.name).locator('[data-action="install"]').click();
           const npmLaunch = entry(page, npmServer.name).locator('[data-launch]');
           await npmLaunch.waitFor();
           assert.equal(
               await npmLaunch.textContent(),
               'Install as “tools”? It runs: npx -y @acme/tools@1.2.0');
           await entry(page, npmServer.name).locator('[data-action="install-cancel"]').click();

           await entry(page, remote.name).locator('[data-action="install"]').click();
           const launch = entry(page, remote.name).locator('[data-launch]');
           await launch.waitFor();
           assert.equal(
               await launch.textContent(), `Install as “everything”? It connects to: ${mcp.url}`);
           await entry(page, remote.name).locator('[data-action="install-confirm"]').click();
           await page.locator('[data-mcp-note], [data-mcp-error]').first().waitFor();
           const failed = page.locator('[data-mcp-error]');
           if ((await failed.count()) > 0) assert.fail(`not installed: ${await failed.textContent()}`);
           const note = page.locator('[data-mcp-note]');
           assert.match(await note.textContent(), /^“everything” is ready with [1-9]\d* tools\.$/);
           await page.locator('[data-mcp] [data-server="everything"][data-availability="connected"]')
               .waitFor();
           const toml = fs.readFileSync(path.join(ws.home, 'config.toml'), 'utf8');
           assert.match(toml, /name\s*=\s*"everything"/);
           assert.ok(toml.includes(mcp.url), 'the address is not saved');
           assert.doesNotMatch(toml, /name\s*=\s*"tools"/);

           // A second installation of the entry would get a name of its own.
           await page.click('[data-mcp] [data-action="marketplace"]');
           await entry(page, remote.name).locator('[data-action="install"]').click();
           await eventually(
               async () => (await launch.count()) === 1 &&
                   (await launch.textContent()).startsWith('Install as “everything-2”?'),
               'the second name');
           await entry(page, remote.name).locator('[data-action="install-cancel"]').click();

           // The registry is gone: the search shows the cached answer and installs nothing.
           await registry.stop();
           await page.click('[data-marketplace] [data-action="search"]');
           await page.locator('[data-market-cached]').waitFor();
           await entry(page, npmServer.name).waitFor();
           assert.equal(await page.locator('[data-marketplace] [data-action="install"]').count(), 0);
           assert.equal(await page.locator('[data-market-error]').count(), 0);
         } finally {
           await registry?.stop().catch(() => {});
           mcp.stop();
         }
       });
     });
