// The bots section of the settings page on the test host with the real App: settings edited in
// the page land in the user's "config.toml" and show again after the page is opened anew; a
// secret typed into its masked field lands in ".env" (mode 0600) under the variable the
// configuration names, never in "config.toml" nor back in the page; a connection's tool approval
// mode changes in place, and an unknown connection is refused with the file left as it was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, pageCall, tabShowing, withHost} from './harness.mjs';

const SECRET = 'qq-bot-browser-test-secret';

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

async function openBots(page) {
  await page.click('[data-action="open-settings"]');
  const section = page.locator('[data-settings] [data-bots-section]');
  await section.locator('[data-bots-form]').waitFor();
  return section;
}

async function closeSettings(page) {
  await page.click('[data-action="close-settings"]');
  await page.locator('[data-settings]').waitFor({state: 'detached'});
}

test('bot settings round-trip through config.toml and a secret fills .env', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    ws.appendConfig(
        '\n[bot.qq]\napp_secret_env = "QQ_BOT_APP_SECRET"\n\n' +
        '[[bot.connections]]\nprovider = "feishu"\ndomain = "lark"\ntool_approval_mode = "ask"\n\n' +
        '[[bot.desktop_watchers]]\nplatform = "qq"\nchat_id = "kept"\n');
    const config = path.join(ws.home, 'config.toml');
    const env = path.join(ws.home, '.env');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await tabShowing(page);

    let section = await openBots(page);
    assert.equal(await section.locator('[data-field="max-steps"]').inputValue(), '25');
    await section.locator('[data-field="enabled"]').check();
    await section.locator('[data-field="model"]').fill('  local/m1  ');
    await section.locator('[data-field="qq-app-id"]').fill('qq-app-1');
    await section.locator('[data-field="qq-tool-approval-mode"]').selectOption('yolo');
    await section.locator('[data-field="feishu-domain"]').selectOption('lark');
    await section.locator('[data-field="weixin-api-base"]').fill('https://ilink.example.invalid///');
    await section.locator('[data-action="save-bots"]').click();
    await section.locator('[data-bots-saved]').waitFor();
    assert.equal(await section.locator('[data-bots-error]').count(), 0);

    const saved = readText(config);
    assert.match(saved, /\[bot\][^[]*enabled = true/);
    assert.match(saved, /model = "local\/m1"/);
    assert.match(saved, /app_id = "qq-app-1"/);
    assert.match(saved, /tool_approval_mode = "yolo"/);
    assert.match(saved, /domain = "lark"/);
    assert.match(saved, /api_base = "https:\/\/ilink\.example\.invalid"/);
    assert.match(saved, /chat_id = "kept"/);  // the watchers are not the page's to change

    // The secret: to ".env" under the configured name, and only its presence reaches the page.
    const qq = section.locator('[data-bot-secret="qq"]');
    assert.equal(await qq.locator('[data-badge]').getAttribute('data-badge'), 'secret-missing');
    assert.equal(await qq.locator('[data-field="secret"]').getAttribute('type'), 'password');
    await qq.locator('[data-field="secret"]').fill(SECRET);
    await qq.locator('[data-action="store-secret"]').click();
    await eventually(
        async () => (await qq.locator('[data-badge]').getAttribute('data-badge')) === 'secret-set',
        'the secret shown as set');
    assert.ok(readText(env).split('\n').includes(`QQ_BOT_APP_SECRET=${SECRET}`), 'no secret in .env');
    assert.equal(fs.statSync(env).mode & 0o777, 0o600);
    assert.ok(!readText(config).includes(SECRET), 'the secret reached config.toml');
    assert.ok(!(await page.content()).includes(SECRET), 'the secret reached the page');
    // Nor does any record the page can read carry it.
    for (const op of ['Settings', 'DesktopStartupSettings']) {
      const record = await pageCall(page, op);
      assert.equal(record.refused, undefined, op);
      assert.ok(!JSON.stringify(record).includes(SECRET), `the secret reached ${op}`);
    }

    // Opened anew, the page shows what the file holds.
    await closeSettings(page);
    section = await openBots(page);
    assert.equal(await section.locator('[data-field="model"]').inputValue(), 'local/m1');
    assert.equal(await section.locator('[data-field="qq-app-id"]').inputValue(), 'qq-app-1');
    assert.equal(await section.locator('[data-field="qq-tool-approval-mode"]').inputValue(), 'yolo');
    assert.equal(await section.locator('[data-field="feishu-domain"]').inputValue(), 'lark');
    assert.equal(await section.locator('[data-field="enabled"]').isChecked(), true);

    // One connection's mode, by its runtime id, without a save of the whole section.
    const conn = section.locator('[data-bot-connection="feishu-lark"]');
    await conn.locator('select').selectOption('auto');
    const connection = () => readText(config).split('[[bot.connections]]')[1] ?? '';
    await eventually(async () => /tool_approval_mode = "auto"/.test(connection()), 'the mode saved');
    assert.match(connection(), /updated_at = "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"/);

    // Refusals leave the file byte for byte as it was.
    const before = readText(config);
    const refused = await pageCall(page, 'SetBotConnectionToolApprovalMode', 'nope', 'ask');
    assert.deepEqual(refused, {refused: 'connection "nope" not found'});
    assert.deepEqual(await pageCall(page, 'SetBotSecret', '  ', 'x'), {refused: 'bot secret env name is empty'});
    assert.ok((await pageCall(page, 'SetBotSettings', {maxSteps: 'many'})).refused);
    assert.equal(readText(config), before);
  });
});
