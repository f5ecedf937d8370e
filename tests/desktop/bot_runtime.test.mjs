// The bots running inside the desktop, as the settings page shows them, on the test host with the
// real App and the fake WeChat platform (kestovan-testvendor --ilink) on 127.0.0.1: the bot
// switched on in the page and saved, the runtime's status read by the page until it says
// "running"; a connection checked ("config_ok") and a test message sent through it to a chat
// ("test_send_ok"), which the platform received.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, tabShowing, withHost} from './harness.mjs';

const TEST_MESSAGE = 'Kestovan bot 测试消息：连接和发送链路可用。';

// The fake iLink platform: its base URL and what the bot sent, until stop().
async function startIlink(ws, setup) {
  const file = path.join(ws.dir, 'ilink.json');
  fs.writeFileSync(file, JSON.stringify(setup));
  const child = spawn(process.env.KESTOVAN_TESTVENDOR_PATH, ['--ilink', file], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the iLink fake printed no port')), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    child.once('exit', (code) => reject(new Error(`the iLink fake exited with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async sent() {
      const r = await fetch(`${url}/testvendor/ilink/sent`, {method: 'POST', body: '{}'});
      return (await r.json()).messages;
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}

test('the bot runs in the desktop: status, a connection check and a test message', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const ilink = await startIlink(ws, {tokens: ['wx-bot-token'], hold_ms: 500});
    try {
      ws.appendConfig(
          '\n[bot]\nenabled = false\n\n[bot.allowlist]\nenabled = true\nweixin_users = ["u1"]\n\n' +
          `[bot.weixin]\napi_base = "${ilink.url}"\n\n` +
          '[[bot.connections]]\nid = "wx1"\nprovider = "weixin"\nlabel = "Phone"\nenabled = true\n' +
          'status = "connected"\n\n[bot.connections.credential]\naccount_id = "default"\n' +
          'token_env = "WX_BOT_TOKEN"\n');
      const h = await host({env: {WX_BOT_TOKEN: 'wx-bot-token'}});
      const b = await browser();
      const {page} = b;
      await openPage(h, b);
      await tabShowing(page);

      await page.click('[data-action="open-settings"]');
      const section = page.locator('[data-settings] [data-bots-section]');
      await section.locator('[data-bots-form]').waitFor();
      const state = section.getByTestId('bot-runtime-state');
      await eventually(async () => (await state.getAttribute('data-state')) === 'stopped',
          'the runtime shown as stopped');

      // Switched on and saved: the page's reads of the status reach "running".
      await section.locator('[data-field="enabled"]').check();
      await section.locator('[data-action="save-bots"]').click();
      await section.locator('[data-bots-saved]').waitFor();
      await eventually(async () => (await state.getAttribute('data-state')) === 'running',
          'the runtime shown as running');
      assert.match(await section.getByTestId('bot-runtime-status').textContent(), /1/);

      // The connection's check and a test message to a chat.
      const row = section.locator('[data-testid="bot-connection-row"][data-connection-id="wx1"]');
      await row.getByTestId('bot-connection-diagnose').click();
      const diagnostic = row.getByTestId('bot-diagnostic');
      await eventually(async () => (await diagnostic.getAttribute('data-code')) === 'config_ok',
          'the check answered config_ok');
      await row.getByTestId('bot-connection-test-chat').fill('u1');
      await row.getByTestId('bot-connection-test').click();
      await eventually(async () => (await diagnostic.getAttribute('data-code')) === 'test_send_ok',
          'the test send answered test_send_ok');
      const messages = await ilink.sent();
      const test = messages.find((m) => m.msg?.to_user_id === 'u1' &&
          JSON.stringify(m).includes(TEST_MESSAGE));
      assert.ok(test, `no test message reached the platform: ${JSON.stringify(messages)}`);
      // The chat is remembered on the connection.
      const config = fs.readFileSync(path.join(ws.home, 'config.toml'), 'utf8');
      assert.match(config, /remote_id = "u1"/);
    } finally {
      ilink.stop();
    }
  });
});
