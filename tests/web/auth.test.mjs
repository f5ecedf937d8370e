// The gate as a browser meets it: the token link leaves a cookie and a clean address; the
// password form sends the browser back to the page it first asked for.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, withSetup} from './harness.mjs';

// A secret in a file of the test's folder, so that it stays out of the program's arguments.
function secretFile(ws, name, value) {
  const file = path.join(ws.dir, name);
  fs.writeFileSync(file, `${value}\n`, {mode: 0o600});
  return file;
}

describe('the authentication gate in a browser', {concurrency: true}, () => {
  test('a token link sets the cookie and drops the token from the address', async () => {
    await withSetup(chatScript(), async ({ws, serve, browser}) => {
      const token = crypto.randomBytes(24).toString('base64url');
      const server =
          await serve({args: ['--auth', 'token', '--token-file', secretFile(ws, 'token', token)]});

      const stranger = await browser();
      const refused = await stranger.page.goto(`${server.url}/?token=wrong-${token}`);
      assert.equal(refused.status(), 401);
      assert.equal((await stranger.page.textContent('body')).trim(), 'Unauthorized');
      assert.equal(await stranger.cookie('kestovan_token'), undefined);

      const b = await browser();
      await b.page.goto(`${server.url}/?token=${encodeURIComponent(token)}&x=1`);
      assert.equal(b.page.url(), `${server.url}/?x=1`);
      const cookie = await b.cookie('kestovan_token');
      assert.ok(cookie, 'the token cookie is set');
      assert.equal(cookie.value, token);
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Lax');
      assert.equal(cookie.secure, false);
      await b.page.waitForSelector('#conn[data-state="connected"]');

      // The cookie alone carries the browser from now on, the event stream included.
      await b.page.goto(`${server.url}/`);
      await b.page.waitForSelector('#conn[data-state="connected"]');
      assert.ok(
          !b.requests.some((r) => r.url.includes('token=') && !r.url.endsWith('&x=1')),
          `only the first address held the token: ${JSON.stringify(b.requests)}`);
    });
  });

  test('the password form sends the browser to the page it asked for', async () => {
    await withSetup(chatScript(), async ({ws, serve, browser}) => {
      const password = 'correct horse battery';
      const server = await serve(
          {args: ['--auth', 'password', '--password-file', secretFile(ws, 'password', password)]});
      const b = await browser();

      await b.page.goto(`${server.url}/notes/today?view=all`);
      assert.equal(new URL(b.page.url()).pathname, '/login');
      assert.equal((await b.cookie('kestovan_redirect'))?.value, '/notes/today?view=all');
      assert.equal(await b.page.title(), 'Kestovan — Login');
      await b.screenshot('login');

      await b.page.fill('#password', 'wrong horse');
      const wrong = await Promise.all(
          [b.page.waitForNavigation(), b.page.click('form button, form [type="submit"]')]);
      assert.equal(wrong[0].status(), 401);
      assert.equal((await b.page.textContent('.error')).trim(), 'Invalid password.');
      assert.equal(await b.cookie('kestovan_session'), undefined);

      await b.page.fill('#password', password);
      await Promise.all([
        b.page.waitForURL(`${server.url}/notes/today?view=all`),
        b.page.click('form button, form [type="submit"]')
      ]);
      const session = await b.cookie('kestovan_session');
      assert.ok(session, 'the session cookie is set');
      assert.match(session.value, /^\d+\|[A-Za-z0-9_-]{22}\.[0-9a-f]{64}$/);
      assert.equal(session.httpOnly, true);
      assert.equal(await b.cookie('kestovan_redirect'), undefined, 'the return target is removed');
      await b.page.waitForSelector('#conn[data-state="connected"]');
      assert.ok(!server.output.includes(password), 'the password is not printed');

      // Without its session the page's next request is refused, and the page goes back to the
      // form, which will return to it.
      await b.context.clearCookies();
      await Promise.all([b.page.waitForURL(`${server.url}/login`), b.page.click('#mode-plan')]);
      assert.equal((await b.cookie('kestovan_redirect'))?.value, '/notes/today?view=all');
    });
  });
});
