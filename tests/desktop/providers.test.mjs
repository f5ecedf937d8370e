// The providers section of the settings on the test host with the real App: a preset added with
// a typed key (the key lands in ".env", the preset's entries in "config.toml", and the key never
// reaches the page); an edited provider saved; the automatic catalogue refresh against a model
// list served on 127.0.0.1, at most once in 30 s for the same fingerprints (Playwright's clock
// moves the page's time); and no refresh on a connection marked as data-saving or 2G.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const PRESET_KEY = 'sk-preset-browser-test-value';

// A model list on 127.0.0.1 in the OpenAI form: each request of "/v1/models" is counted.
async function startModelList(models) {
  const served = {count: 0};
  const server = http.createServer((req, res) => {
    if (req.url.split('?')[0] !== '/v1/models') {
      res.writeHead(404).end();
      return;
    }
    served.count++;
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({object: 'list', data: models.map((id) => ({id, object: 'model'}))}));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  served.port = server.address().port;
  served.close = () => new Promise((resolve) => server.close(resolve));
  return served;
}

// The operations the page calls, in order.
async function recordOps(page) {
  const ops = [];
  await page.route('**/__kestovan_bridge/call', (route) => {
    try {
      ops.push(JSON.parse(route.request().postData() ?? '{}').op);
    } catch {
      ops.push('?');
    }
    return route.continue();
  });
  return ops;
}

// Lets the page run the effects of what it rendered last (they run after the next frames).
const flushEffects = (page) => page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));

async function openSettings(page) {
  await page.click('[data-action="open-settings"]');
  await page.locator('[data-settings] [data-providers]').waitFor();
}

async function closeSettings(page) {
  await page.click('[data-action="close-settings"]');
  await page.locator('[data-settings]').waitFor({state: 'detached'});
}

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

test('a preset is added with its key and an edited provider is saved', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const config = path.join(ws.home, 'config.toml');
    const env = path.join(ws.home, '.env');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);
    await openSettings(page);

    const card = page.locator('[data-preset][data-status="available"]').first();
    await card.waitFor();
    const id = await card.getAttribute('data-preset');
    const keyField = card.locator('[data-field="key"]');
    const keyEnv = await keyField.getAttribute('placeholder');
    assert.match(keyEnv, /^[A-Z_][A-Z0-9_]*$/);
    assert.equal(await keyField.getAttribute('type'), 'password');
    await keyField.fill(PRESET_KEY);
    await card.locator('[data-action="add"]').click();

    const added = page.locator(`[data-preset="${id}"]`);
    await eventually(async () => (await added.getAttribute('data-status')) === 'installed', 'the preset added');
    assert.equal(await page.locator('[data-providers-error]').count(), 0);
    assert.ok(readText(env).split('\n').includes(`${keyEnv}=${PRESET_KEY}`), `no ${keyEnv} in .env`);
    assert.match(readText(config), new RegExp(`preset_id\\s*=\\s*"${id}"`));
    assert.equal(await added.locator('[data-badge="key-set"]').count(), 1);
    // The key stays out of the page, also in the provider's own key form.
    const name = (await added.locator('[data-status-names]').textContent()).replace(/^Concerns: /, '').split(', ')[0];
    const row = page.locator(`[data-provider="${name}"]`);
    await row.locator('[data-action="key"]').click();
    assert.equal(await row.locator('[data-key-form] [data-key-state]').getAttribute('data-key-state'), 'set');
    assert.ok(!(await page.content()).includes(PRESET_KEY), 'the key reached the page');

    // Its provider given another chat URL: the preset reads as modified, and a reset (once
    // confirmed in the shell's dialog) puts the preset's entry back; the stored key stays.
    await row.locator('[data-action="edit"]').click();
    const presetForm = page.locator(`[data-provider-form="${name}"]`);
    await presetForm.locator('[data-field="chatUrl"]').fill('https://chat.example.invalid/v1/chat');
    await presetForm.locator('[data-action="save"]').click();
    await eventually(
        async () => (await added.getAttribute('data-status')) === 'installed_modified', 'the preset modified');
    await h.setConfirmDialog(false);
    await added.locator('[data-action="reset"]').click();
    await h.waitForState((s) => s.confirmDialogs.length === 1, 'the reset question');
    assert.match(readText(config), /chat\.example\.invalid/);
    await h.setConfirmDialog(true);
    await added.locator('[data-action="reset"]').click();
    await eventually(async () => (await added.getAttribute('data-status')) === 'installed', 'the preset reset');
    assert.doesNotMatch(readText(config), /chat\.example\.invalid/);
    assert.ok(readText(env).split('\n').includes(`${keyEnv}=${PRESET_KEY}`), 'the reset dropped the key');
    const [question] = (await h.state()).confirmDialogs;
    assert.deepEqual(
        [question.type, question.title, question.confirmLabel, question.cancelIsDefault],
        ['warning', 'Reset to the preset?', 'Reset', true]);

    // The scripted vendor's provider, edited and saved.
    const local = page.locator('[data-provider="local"]');
    await local.locator('[data-action="edit"]').click();
    const form = page.locator('[data-provider-form="local"]');
    await form.locator('[data-field="contextWindow"]').fill('64000');
    await form.locator('[data-field="headers"]').fill('X-Browser-Test: yes');
    await form.locator('[data-action="save"]').click();
    await form.waitFor({state: 'detached'});
    await eventually(() => /context_window\s*=\s*64000/.test(readText(config)), 'the saved context window');
    assert.match(readText(config), /X-Browser-Test/);
    assert.equal(await page.locator('[data-providers-error]').count(), 0);
  });
});

test('the catalogues are refreshed at most once in 30 s for the same fingerprints', async () => {
  const list = await startModelList(['m1', 'lister-extra']);
  try {
    await withHost(async ({ws, host, browser, vendor}) => {
      await vendor(chatScript());
      ws.appendConfig(
          `\n[[providers]]\nname = "lister"\nkind = "openai"\nbase_url = "http://127.0.0.1:${list.port}/v1"\n` +
          'model = "m1"\nmodels = ["m1"]\n\n[desktop]\nprovider_access = ["local", "lister"]\n');
      const config = path.join(ws.home, 'config.toml');
      const h = await host();
      const b = await browser();
      const {page} = b;
      await page.clock.install();
      const ops = await recordOps(page);
      const fetches = () => ops.filter((op) => op === 'FetchAllProviderModels').length;
      await openPage(h, b);
      await tabShowing(page);

      // The first reading merges the offered model in and saves it; the new fingerprints make the
      // reading after that save refresh once more, which changes nothing.
      await openSettings(page);
      await eventually(() => /"lister-extra"/.test(readText(config)), 'the refreshed catalogue saved');
      await eventually(() => fetches() === 2 && list.count >= 2, 'the refresh of the saved catalogue');
      assert.equal(ops.filter((op) => op === 'SaveProviderModelCatalogs').length, 1);
      await page.locator('[data-provider="lister"] [data-models]:has-text("lister-extra")').waitFor();

      // Reopened within 30 s: read again, not refreshed.
      await closeSettings(page);
      const reads = ops.filter((op) => op === 'Settings').length;
      await openSettings(page);
      await eventually(() => ops.filter((op) => op === 'Settings').length > reads, 'the settings read again');
      await flushEffects(page);
      assert.equal(fetches(), 2);

      // 31 s later the same set refreshes again.
      await closeSettings(page);
      await page.clock.fastForward('00:31');
      await openSettings(page);
      await eventually(() => fetches() === 3 && list.count >= 3, 'the refresh after 30 s');
      assert.equal(ops.filter((op) => op === 'SaveProviderModelCatalogs').length, 1);
    });
  } finally {
    await list.close();
  }
});

test('no refresh on a data-saving or 2G connection', async () => {
  const list = await startModelList(['m1', 'lister-extra']);
  try {
    await withHost(async ({ws, host, browser, vendor}) => {
      await vendor(chatScript());
      ws.appendConfig(
          `\n[[providers]]\nname = "lister"\nkind = "openai"\nbase_url = "http://127.0.0.1:${list.port}/v1"\n` +
          'model = "m1"\nmodels = ["m1"]\n\n[desktop]\nprovider_access = ["local", "lister"]\n');
      const h = await host();
      const b = await browser();
      for (const connection of [{saveData: true}, {effectiveType: '2g'}]) {
        const page = await b.context.newPage();
        await page.addInitScript((c) => {
          Object.defineProperty(Navigator.prototype, 'connection', {configurable: true, get: () => c});
        }, connection);
        const ops = await recordOps(page);
        await page.goto(h.pageURL);
        await tabShowing(page);
        await openSettings(page);
        await page.locator('[data-provider="lister"]').waitFor();
        await flushEffects(page);
        assert.deepEqual(ops.filter((op) => op === 'FetchAllProviderModels'), [], JSON.stringify(connection));
        await page.close();
      }
      assert.equal(list.count, 0);
    });
  } finally {
    await list.close();
  }
});
