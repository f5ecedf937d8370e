// Opens one address in Debian's chromium through playwright-core (headless, the given fresh
// profile folder, never a downloaded browser) and prints what the page's first navigation ended
// with as one JSON line: {"status": <HTTP status>, "url": <final address>, "body": <text>}. For a
// file:// address (a page that forwards elsewhere) it is the first navigation away from the file.
//
//   node open_url.mjs <url> <profile folder>
// Environment: KESTOVAN_CHROMIUM (the browser program), KESTOVAN_NPM_DIR (the pinned packages).
import {createRequire} from 'node:module';
import path from 'node:path';

const [url, profile] = process.argv.slice(2);
const {chromium} =
    createRequire(path.join(process.env.KESTOVAN_NPM_DIR, 'package.json'))('playwright-core');

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.KESTOVAN_CHROMIUM,
  headless: true,
  args: ['--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  let response;
  if (url.startsWith('file:')) {
    const away = page.waitForNavigation({url: (u) => u.protocol !== 'file:', timeout: 30000});
    await page.goto(url, {timeout: 30000});
    response = await away;
  } else {
    response = await page.goto(url, {timeout: 30000});
  }
  const body = (await page.textContent('body').catch(() => '')) ?? '';
  console.log(JSON.stringify({status: response.status(), url: page.url(), body: body.trim()}));
} finally {
  await context.close();
}
