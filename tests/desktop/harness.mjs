// The harness of the desktop browser tests: the built kestovan-desktop-testhost on 127.0.0.1 (an
// ephemeral port and a bearer token learnt from its ready line) with a private home and state
// folder, and Debian's chromium driven through playwright-core: headless, a fresh profile folder
// per browser, never a downloaded browser.
//
// Environment (set by ctest): KESTOVAN_DESKTOP_TESTHOST_PATH, KESTOVAN_TESTVENDOR_PATH,
// KESTOVAN_NPM_DIR and KESTOVAN_CHROMIUM. With KESTOVAN_DESKTOP_KEEP set, each test's folder is
// kept (the host's output in host-N.log, the vendor's requests in requests.jsonl, screenshots in
// screens/). KESTOVAN_UPDATE_DESKTOP_REFERENCES=1 makes each compared screenshot the new
// reference under tests/fixtures/desktop.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

import {chatScript, reply, Vendor, WAIT_MS, Workspace as AgentWorkspace} from '../acp/harness.mjs';

export {WAIT_MS};

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the test through ctest)`);
  return value;
}

export const hostPath = required('KESTOVAN_DESKTOP_TESTHOST_PATH');
const chromiumPath = required('KESTOVAN_CHROMIUM');
const {chromium} =
    createRequire(path.join(required('KESTOVAN_NPM_DIR'), 'package.json'))('playwright-core');

const READY =
    /^kestovan-desktop-testhost: listening (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/m;

// A test's folder: the program's home, its state folder, a user home and a (git) workspace;
// configureModel (or Vendor.start) makes the scripted vendor its only provider.
export class Workspace extends AgentWorkspace {
  constructor() {
    super('kestovan-desktop-');
    this.state = path.join(this.dir, 'state');
    fs.mkdirSync(this.state, {recursive: true});
  }

  env() {
    return {...super.env(), KESTOVAN_STATE_HOME: this.state};
  }
}

// Starts the test's vendor (`vendor` of withHost) with a turn whose one tool call, "touch
// made-by-agent", makes that file in the tab's workspace and is then answered "Made it.", and
// makes every tool call of the home ask for the user's word. Returns the vendor.
export async function askToMakeFile(ws, vendor) {
  const v = await vendor(chatScript(
      reply.tool('c1', 'bash', {command: 'touch made-by-agent'}), reply.text('Made it.')));
  ws.appendConfig('\n[desktop]\ndefault_tool_approval_mode = "ask"\n');
  return v;
}

// Resolves with the child's exit once it ends; kills it after ms.
export function exitOf(child, ms = WAIT_MS) {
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

// Resolves when check() gives a value, asked again after each wait (bounded by WAIT_MS).
export async function eventually(check, what) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out after ${WAIT_MS} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One kestovan-desktop-testhost process.
export class Host {
  // env adds variables to the workspace's environment.
  static async start(ws, {args = [], env = {}} = {}) {
    const h = new Host();
    h.ws = ws;
    h.index = ++ws.hosts;
    h.output = '';
    h.child = spawn(hostPath, args, {
      cwd: ws.work,
      env: {...ws.env(), ...env},
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    ws.started.push(h);
    const ready = new Promise((resolve, reject) => {
      const timer = setTimeout(
          () => reject(new Error(`no ready line after ${WAIT_MS} ms:\n${h.output}`)), WAIT_MS);
      for (const stream of [h.child.stdout, h.child.stderr]) {
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
          h.output += chunk;
          const m = READY.exec(h.output);
          if (m) {
            clearTimeout(timer);
            resolve(m);
          }
        });
      }
      h.child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the host exited with ${code ?? signal}:\n${h.output}`));
      });
    });
    const m = await ready;
    h.origin = m[1];
    h.token = m[2];
    h.pageURL = `${h.origin}/#token=${h.token}`;
    return h;
  }

  // A request to the host from node; the token and the host's own origin unless told otherwise.
  fetch(p, {method = 'GET', body, headers = {}, token = this.token, origin = null, signal} = {}) {
    const h = {...headers};
    if (token !== null) h.Authorization = `Bearer ${token}`;
    if (origin !== null) h.Origin = origin;
    if (body !== undefined && !('Content-Type' in h)) h['Content-Type'] = 'application/json';
    return fetch(`${this.origin}${p}`, {
      method,
      headers: h,
      signal,
      body: body === undefined     ? undefined :
          typeof body === 'string' ? body :
                                     JSON.stringify(body),
    });
  }

  // One call as the page makes it: {status, text}.
  async call(op, ...args) {
    const r = await this.fetch(
        '/__kestovan_bridge/call', {method: 'POST', body: {op, args}, origin: this.origin});
    return {status: r.status, text: await r.text()};
  }

  async state() {
    const r = await this.fetch('/__kestovan_testhost/state');
    assert.equal(r.status, 200);
    return await r.json();
  }

  waitForState(fn, what) {
    return eventually(async () => {
      const s = await this.state();
      return fn(s) ? s : null;
    }, what);
  }

  async emit(name, ...payload) {
    const r =
        await this.fetch('/__kestovan_testhost/emit', {method: 'POST', body: {name, payload}});
    assert.equal(r.status, 200);
  }

  // The answer of every later folder chooser: the folder chosen ("" cancels), or a failure with
  // the error's text.
  async setFolderDialog(answer, error = '') {
    const body = error ? {answer, error} : {answer};
    const r = await this.fetch('/__kestovan_testhost/folder-dialog', {method: 'POST', body});
    assert.equal(r.status, 200);
  }

  // The answer of every later open or save file chooser (kind 'open' or 'save'): the path
  // chosen ("" cancels), or a failure with the error's text.
  async setFileDialog(kind, answer, error = '') {
    const body = error ? {answer, error} : {answer};
    const r = await this.fetch(`/__kestovan_testhost/${kind}-file-dialog`, {method: 'POST', body});
    assert.equal(r.status, 200);
  }

  // What the clipboard holds for later reads: PNG bytes (a Buffer), or null for no image.
  async setClipboardImage(png) {
    const body = {png: png === null ? null : Buffer.from(png).toString('base64')};
    const r = await this.fetch('/__kestovan_testhost/clipboard-image', {method: 'POST', body});
    assert.equal(r.status, 200);
  }

  // The answer of every later confirmation question: confirmed (true) or cancelled (false), or a
  // failure with the error's text.
  async setConfirmDialog(answer, error = '') {
    const body = error ? {answer, error} : {answer};
    const r = await this.fetch('/__kestovan_testhost/confirm-dialog', {method: 'POST', body});
    assert.equal(r.status, 200);
  }

  // Waits for the host to end by itself and checks that it ended cleanly.
  async exited() {
    const status = await exitOf(this.child);
    this.child = null;
    this.save();
    assert.deepEqual(status, {code: 0, signal: null}, `the host ended badly:\n${this.output}`);
  }

  // Ends the host as a termination signal would.
  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    await this.exited();
  }

  save() {
    fs.writeFileSync(path.join(this.ws.dir, `host-${this.index}.log`), this.output);
  }

  kill() {
    if (this.child) this.child.kill('SIGKILL');
    this.child = null;
  }
}

// A headless chromium with a fresh profile; the page's uncaught errors are collected.
export class Browser {
  static async start(ws) {
    const b = new Browser();
    b.pageErrors = [];
    b.context =
        await chromium.launchPersistentContext(path.join(ws.dir, `profile-${++ws.browsers}`), {
          executablePath: chromiumPath,
          headless: true,
          args: ['--disable-background-networking', '--disable-component-update', '--no-first-run'],
          viewport: {width: 1200, height: 800},
          // A dark system: the appearance "auto" (the default) paints the dark palettes, the
          // look of the committed screenshots.
          colorScheme: 'dark',
        });
    b.context.setDefaultTimeout(WAIT_MS);
    b.context.on('page', (p) => b.watch(p));
    b.page = b.context.pages()[0] ?? await b.context.newPage();
    b.watch(b.page);
    ws.started.push(b);
    return b;
  }

  watch(page) {
    page.on('pageerror', (err) => this.pageErrors.push(err.message));
  }

  async close() {
    if (!this.context) return;
    const ctx = this.context;
    this.context = null;
    await ctx.close();
  }
}

// Makes `call` in the page: one call by the protocol of the test host, rejecting with
// Error(text) for a failed one, as the front end's transport does.
export async function installCall(page, token) {
  await page.evaluate((tok) => {
    window.__testCall = async (body, {auth = `Bearer ${tok}`} = {}) => {
      const headers = {'Content-Type': 'application/json'};
      if (auth !== null) headers.Authorization = auth;
      const r = await fetch('/__kestovan_bridge/call', {
        method: 'POST',
        headers,
        body: typeof body === 'string' ? body : JSON.stringify(body),
      });
      const text = await r.text();
      if (r.status === 422) throw new Error(text);
      if (!r.ok) throw new Error(`status ${r.status}: ${text}`);
      return JSON.parse(text);
    };
  }, token);
}

// A test's folder, hosts, browsers and vendor (started by vendor(script), which makes it the
// home's only provider): all stopped, and the folder removed, at its end (also on failure; kept
// with KESTOVAN_DESKTOP_KEEP).
export async function withHost(body) {
  const ws = new Workspace();
  ws.hosts = 0;
  ws.browsers = 0;
  ws.started = [];
  let vendor = null;
  let failed = false;
  try {
    await body({
      ws,
      host: (opts) => Host.start(ws, opts),
      browser: () => Browser.start(ws),
      vendor: async (script) => {
        assert.equal(vendor, null, 'one vendor a test');
        vendor = await Vendor.start(ws, script);
        return vendor;
      },
    });
    for (const x of ws.started) {
      if (x instanceof Browser) assert.deepEqual(x.pageErrors, [], 'the page script threw');
    }
  } catch (err) {
    failed = true;
    for (const x of ws.started) {
      if (x instanceof Host) err.message += `\n--- host #${x.index}:\n${x.output.slice(-4000)}`;
    }
    throw err;
  } finally {
    // Browsers first: their open event streams and connections would only slow the host's stop.
    for (const x of ws.started) {
      if (x instanceof Browser) await x.close().catch(() => {});
    }
    let stopFailure = null;
    for (const x of ws.started) {
      if (!(x instanceof Host)) continue;
      if (failed) {
        x.kill();
      } else {
        await x.stop().catch((err) => {
          stopFailure ??= err;
        });
      }
    }
    if (vendor) await vendor.stop();
    if (process.env.KESTOVAN_DESKTOP_KEEP) {
      console.log(`kept ${ws.dir}`);
    } else {
      ws.remove();
    }
    if (stopFailure) throw stopFailure;
  }
}

// The page of the host loaded and ready: the host saw "shell:ready" and DOM ready showed the
// window.
export async function openPage(host, browser) {
  await browser.page.goto(host.pageURL);
  await host.waitForState((s) => s.pageReady && s.visible, 'the page to report ready');
  await installCall(browser.page, host.token);
}

// The page's conversation once its runtime shows phase (default "ready"): the tab's id.
export async function tabShowing(page, phase = 'ready') {
  const tab = page.locator(`.conversation:has(.runtime-line[data-phase="${phase}"])`);
  await tab.waitFor();
  return await tab.getAttribute('data-tab-id');
}

// Sends message from the composer and waits until the answer shows and the composer is free
// again (the turn is over).
export async function runTurn(page, message, answer) {
  await page.fill('.composer-input', message);
  await page.press('.composer-input', 'Enter');
  await page.waitForSelector(`.msg-assistant >> text=${answer}`);
  await page.waitForSelector('.composer button[data-action="compact"]');
}

// One bound operation called through the page's bridge (installCall): its result, or {refused}
// with the shell's error text.
export function pageCall(page, op, ...args) {
  return page.evaluate(
      ({op, args}) => window.__testCall({op, args}).catch((err) => ({refused: err.message})),
      {op, args});
}

// Records in the page, from its return on, the events of the host's stream (a stream of the
// page's own, beside the front end's) whose names are among names. Returns the function that
// reads those recorded so far.
export async function recordEvents(page, token, names) {
  await page.evaluate(async ({token, names}) => {
    window.__events = [];
    const r =
        await fetch('/__kestovan_bridge/events', {headers: {Authorization: `Bearer ${token}`}});
    const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
    (async () => {
      let buf = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        buf += value;
        for (let i = buf.indexOf('\n\n'); i >= 0; i = buf.indexOf('\n\n')) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          // The host's comments keep the stream alive; each other block is one batch.
          if (block.startsWith(':')) continue;
          const batch = JSON.parse(block.slice('data: '.length));
          window.__events.push(...batch.filter((e) => names.includes(e[0])));
        }
      }
    })();
  }, {token, names});
  return () => page.evaluate(() => window.__events);
}

const references = path.join(import.meta.dirname, '..', 'fixtures', 'desktop');

// Checks that the PNG screenshot shot looks like the reference <name>.png: pixels that differ by
// more than 5% (ImageMagick's compare) may be at most a fraction `allowed` of the picture, for
// the anti-aliasing of text. The shot is kept as screens/<name>.png of the test's folder.
export function assertLooksLike(ws, shot, name, allowed = 0.005) {
  const dir = path.join(ws.dir, 'screens');
  fs.mkdirSync(dir, {recursive: true});
  const file = path.join(dir, `${name}.png`);
  fs.writeFileSync(file, shot);
  const reference = path.join(references, `${name}.png`);
  if (process.env.KESTOVAN_UPDATE_DESKTOP_REFERENCES === '1') fs.copyFileSync(file, reference);
  const size = (f) => spawnSync('identify', ['-format', '%w %h', f], {encoding: 'utf8'}).stdout;
  assert.equal(size(file), size(reference), `the size of ${name}.png differs from the reference`);
  const r = spawnSync(
      'compare', ['-metric', 'AE', '-fuzz', '5%', file, reference, 'null:'], {encoding: 'utf8'});
  assert.ok(r.status === 0 || r.status === 1, `compare failed: ${r.stderr}`);
  const [w, h] = size(file).split(' ').map(Number);
  const differing = Number.parseFloat(r.stderr);
  assert.ok(
      differing <= w * h * allowed,
      `${differing} of ${w * h} pixels differ from ${name}.png (kept in ${dir})`);
}
