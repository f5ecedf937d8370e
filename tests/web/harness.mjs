// The harness of the browser tests: the built `kestovan-cli serve` on 127.0.0.1 (an ephemeral port
// learnt from its port file) with a private home whose model is the scripted vendor, and Debian's
// chromium driven through playwright-core: headless, a fresh profile folder per test, never a
// downloaded browser.
//
// Environment (set by ctest): KESTOVAN_CLI_PATH, KESTOVAN_TESTVENDOR_PATH, KESTOVAN_NPM_DIR and
// KESTOVAN_CHROMIUM (the browser program). With KESTOVAN_WEB_KEEP set, each test's folder is kept:
// its screenshots (screens/*.png), the server's output (serve-N.log) and the vendor's requests.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

import {chatScript, reply, Vendor, WAIT_MS, Workspace} from '../acp/harness.mjs';

export {chatScript, reply, WAIT_MS};

const cliPath = process.env.KESTOVAN_CLI_PATH;
const chromiumPath = process.env.KESTOVAN_CHROMIUM;
if (!chromiumPath) throw new Error('KESTOVAN_CHROMIUM is not set (run the test through ctest)');
const {chromium} =
    createRequire(path.join(process.env.KESTOVAN_NPM_DIR, 'package.json'))('playwright-core');

// The vendor's chat requests of the agent's turns: not those that title a session for the list.
export function turnRequests(vendor) {
  return vendor.chatRequests().filter(
      (r) => !JSON.stringify(r.json?.messages?.[0] ?? '').includes('Generate a very short title'));
}

// Resolves once check() gives a value, checked at each change of the folder dir (and at once);
// rejects after ms or when gaveUp() gives a reason.
function watchFolder(dir, check, ms, what, gaveUp = () => null) {
  return new Promise((resolve, reject) => {
    let watcher = null;
    const timer =
        setTimeout(() => finish(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    const finish = (err, value) => {
      clearTimeout(timer);
      watcher?.close();
      if (err)
        reject(err);
      else
        resolve(value);
    };
    const poke = () => {
      const reason = gaveUp();
      if (reason) return finish(new Error(`${what}: ${reason}`));
      const value = check();
      if (value) finish(null, value);
    };
    watcher = fs.watch(dir, poke);
    poke();
  });
}

// Waits (bounded) for a child of this harness to exit; kills it when it does not.
function exitOf(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({code: child.exitCode, signal: child.signalCode});
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({code, signal});
    });
  });
}

// One `kestovan-cli serve` process of a test.
export class Server {
  static async start(ws, {args = [], addr = '127.0.0.1:0'} = {}) {
    const s = new Server();
    s.ws = ws;
    s.index = ++ws.servers;
    s.portFile = path.join(ws.dir, `port-${s.index}`);
    s.output = '';
    s.child = spawn(cliPath, ['serve', '--addr', addr, '--port-file', s.portFile, ...args], {
      cwd: ws.work,
      env: ws.env(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    for (const stream of [s.child.stdout, s.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        s.output += chunk;
      });
    }
    ws.started.push(s);
    const addrText = await watchFolder(
        ws.dir,
        () => {
          try {
            const text = fs.readFileSync(s.portFile, 'utf8');
            return text.endsWith('\n') ? text.trim() : null;
          } catch {
            return null;
          }
        },
        WAIT_MS, 'the port file of kestovan-cli serve',
        () => {
          if (s.child.exitCode === null && s.child.signalCode === null) return null;
          return `it exited with ${s.child.exitCode ?? s.child.signalCode}:\n${s.output}`;
        });
    s.addr = addrText;
    s.url = `http://${addrText}`;
    return s;
  }

  // Ends the server as an interrupt would and checks that it exited cleanly.
  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    child.kill('SIGTERM');
    const status = await exitOf(child, WAIT_MS);
    fs.writeFileSync(path.join(this.ws.dir, `serve-${this.index}.log`), this.output);
    assert.equal(
        status.code, 0, `kestovan-cli serve ended with ${JSON.stringify(status)}:\n${this.output}`);
  }

  kill() {
    if (this.child) this.child.kill('SIGKILL');
    this.child = null;
  }
}

// A headless chromium with a fresh profile in the test's folder. Every request the page makes is
// recorded: a test fails when one goes to another host or when the page's script throws.
export class Browser {
  static async start(ws, {locale = 'en-US'} = {}) {
    const b = new Browser();
    b.ws = ws;
    b.requests = [];
    b.pageErrors = [];
    b.changes = new Set();
    b.context =
        await chromium.launchPersistentContext(path.join(ws.dir, `profile-${++ws.browsers}`), {
          executablePath: chromiumPath,
          headless: true,
          args: ['--disable-background-networking', '--disable-component-update', '--no-first-run'],
          viewport: {width: 1200, height: 800},
          locale,
        });
    b.context.setDefaultTimeout(WAIT_MS);
    b.context.on('request', (r) => {
      let from = '';
      try {
        from = new URL(r.frame().url()).origin;
      } catch {
        // not made by a frame of a page
      }
      b.requests.push({
        method: r.method(),
        url: r.url(),
        from,  // the origin of the page that made it
        type: r.headers()['content-type'] ?? '',
        body: r.postData(),
      });
      for (const fn of [...b.changes]) fn();
    });
    b.context.on('page', (p) => b.watch(p));
    b.page = b.context.pages()[0] ?? await b.context.newPage();
    b.watch(b.page);
    ws.started.push(b);
    return b;
  }

  watch(page) {
    page.on('pageerror', (err) => this.pageErrors.push(err.message));
  }

  // The paths of the requests made so far to server (its base URL), as "METHOD /path?query".
  requestsTo(server) {
    return this.requests.filter((r) => r.url.startsWith(`${server.url}/`))
        .map((r) => `${r.method} ${r.url.slice(server.url.length)}`);
  }

  // Waits until the browser made a request that fn accepts (checked at each new request).
  waitForRequest(fn, what) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.requests.find(fn);
        if (!found) return;
        done();
        resolve(found);
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for a request: ${what}`));
      }, WAIT_MS);
      const done = () => {
        clearTimeout(timer);
        this.changes.delete(check);
      };
      this.changes.add(check);
      check();
    });
  }

  async screenshot(name) {
    const dir = path.join(this.ws.dir, 'screens');
    fs.mkdirSync(dir, {recursive: true});
    await this.page.screenshot({path: path.join(dir, `${name}.png`)});
  }

  async cookie(name) {
    return (await this.context.cookies()).find((c) => c.name === name);
  }

  // No request left for another host; every POST of a page to its own server (not the login
  // form) was JSON; the page's script threw nothing.
  check() {
    const notJSON = this.requests.filter(
        (r) => r.method === 'POST' && r.url.startsWith(`${r.from}/`) && !r.url.endsWith('/login') &&
            r.type !== 'application/json');
    assert.deepEqual(notJSON, [], 'the page posted something else than JSON');
    const foreign = this.requests.filter(
        (r) => !/^http:\/\/(127\.0\.0\.1|localhost)[:/]/.test(r.url) && !r.url.startsWith('data:'));
    assert.deepEqual(foreign, [], 'the page made requests to another host');
    assert.deepEqual(this.pageErrors, [], 'the page script threw');
  }

  async close() {
    if (!this.context) return;
    const ctx = this.context;
    this.context = null;
    await ctx.close();
  }
}

// A test's workspace, vendor, servers and browsers: all stopped, and the folder removed, at its end
// (also on failure; kept with KESTOVAN_WEB_KEEP).
export async function withSetup(script, body) {
  const ws = new Workspace('kestovan-web-');
  ws.servers = 0;
  ws.browsers = 0;
  ws.started = [];
  let vendor = null;
  let failed = false;
  try {
    vendor = await Vendor.start(ws, script);
    await body({
      ws,
      vendor,
      serve: (opts) => Server.start(ws, opts),
      browser: (opts) => Browser.start(ws, opts),
    });
    for (const x of ws.started)
      if (x instanceof Browser) x.check();
  } catch (err) {
    failed = true;
    for (const x of ws.started) {
      if (x instanceof Server)
        err.message += `\n--- kestovan-cli serve #${x.index}:\n${x.output.slice(-4000)}`;
    }
    throw err;
  } finally {
    // Browsers first: an open event stream would hold the server's shutdown for its grace period.
    for (const x of ws.started)
      if (x instanceof Browser) await x.close().catch(() => {});
    let stopFailure = null;
    for (const x of ws.started) {
      if (!(x instanceof Server)) continue;
      if (failed)
        x.kill();
      else
        await x.stop().catch((err) => {
          stopFailure ??= err;
        });
    }
    if (vendor) await vendor.stop();
    if (process.env.KESTOVAN_WEB_KEEP) {
      console.log(`kept ${ws.dir}`);
    } else {
      ws.remove();
    }
    if (stopFailure) throw stopFailure;
  }
}
