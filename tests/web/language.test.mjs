// The page's language: the configured desktop language when it is "en" or "zh", else the
// browser's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, withSetup} from './harness.mjs';

const cases = [
  {
    name: 'configured zh in an English browser',
    configured: 'zh',
    locale: 'en-US',
    want: 'zh-CN',
    send: '发送'
  },
  {
    name: 'configured en in a Chinese browser',
    configured: 'en',
    locale: 'zh-CN',
    want: 'en',
    send: 'Send'
  },
  {
    name: 'unset in a Chinese browser',
    configured: null,
    locale: 'zh-CN',
    want: 'zh-CN',
    send: '发送'
  },
  {
    name: 'another value in a German browser',
    configured: 'de',
    locale: 'de-DE',
    want: 'en',
    send: 'Send'
  },
];

test('the page speaks the configured or the browser language', async () => {
  await withSetup(chatScript(), async ({ws, serve, browser}) => {
    const config = path.join(ws.home, 'config.toml');
    const base = fs.readFileSync(config, 'utf8');
    const server = await serve();
    for (const c of cases) {
      // The page reads the configuration at every request.
      fs.writeFileSync(
          config, c.configured ? `${base}\n[desktop]\nlanguage = "${c.configured}"\n` : base);
      const b = await browser({locale: c.locale});
      await b.page.goto(`${server.url}/`);
      assert.equal(await b.page.getAttribute('html', 'lang'), c.want, c.name);
      assert.equal((await b.page.textContent('#send')).trim(), c.send, c.name);
      await b.close();
    }
  });
});
