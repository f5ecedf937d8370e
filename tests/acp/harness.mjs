// The harness of the editor-protocol end-to-end tests: `kestovan-cli acp` started with a private
// home folder whose default model is the scripted vendor (kestovan-testvendor) on 127.0.0.1, and
// driven by the protocol's client library over the child's pipes. Every line that crosses the
// pipes is recorded in order, both ways, so that a test can check what the program sent, when,
// and byte for byte.
//
// By default the client offers no file or terminal access. Started with a `client` option, it
// offers what the option names: text files served from an in-memory buffer map (which may differ
// from the disk, as an editor's unsaved buffers do) and written into it, and terminals that run
// the command line in a real shell of this process's own (output limited as the agent asks, exit
// codes and signals reported, killed and released on request).
//
// Environment (set by ctest): KESTOVAN_CLI_PATH, KESTOVAN_TESTVENDOR_PATH and KESTOVAN_NPM_DIR (the
// folder of the pinned npm packages). With KESTOVAN_ACP_E2E_KEEP set, each test's folder is kept
// with the messages of every connection in acp-N.log.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {Readable, Writable} from 'node:stream';
import {pathToFileURL} from 'node:url';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the test through ctest)`);
  return value;
}

// Asked for when first used: the harnesses of other programs' tests reuse the vendor alone.
const cliPath = () => required('KESTOVAN_CLI_PATH');
const vendorPath = () => required('KESTOVAN_TESTVENDOR_PATH');
const npmDir = required('KESTOVAN_NPM_DIR');

// ES modules do not read NODE_PATH: the library is resolved from the pinned packages' folder.
export const acp = await import(
    pathToFileURL(
        createRequire(path.join(npmDir, 'package.json')).resolve('@agentclientprotocol/sdk'))
        .href);

// Every wait of these tests is bounded by this (the test build runs under AddressSanitizer).
export const WAIT_MS = 60_000;

// What the library reports about messages it refuses (a notification whose params fail its
// schema is logged and dropped): collected, so that each test can fail on them.
const libraryComplaints = [];
for (const level of ['error', 'warn']) {
  const original = console[level].bind(console);
  console[level] = (...args) => {
    const text =
        args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a) ?? String(a))).join(' ');
    libraryComplaints.push(text);
    original(...args);
  };
}

// JSON text of a value with its object keys sorted, for comparing values.
function canonical(value) {
  return JSON.stringify(value, (key, v) => {
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return v;
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]));
  });
}

// A resolved promise once fn() is true, checked after each change that `changes` signals; rejects
// with describe() after ms.
function waitUntil(changes, fn, ms, describe) {
  return new Promise((resolve, reject) => {
    const check = () => {
      let value;
      try {
        value = fn();
      } catch (err) {
        done();
        reject(err);
        return;
      }
      if (value) {
        done();
        resolve(value);
      }
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`timed out after ${ms} ms waiting for ${describe()}`));
    }, ms);
    const done = () => {
      clearTimeout(timer);
      changes.delete(check);
    };
    changes.add(check);
    check();
  });
}

// A temporary folder with a home folder configured for a vendor, and a git workspace.
export class Workspace {
  constructor(prefix = 'kestovan-acp-e2e-') {
    this.dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
    this.home = path.join(this.dir, 'home');
    this.user = path.join(this.dir, 'user');
    this.work = path.join(this.dir, 'work');
    for (const d of [this.home, this.user, path.join(this.work, '.git')]) {
      fs.mkdirSync(d, {recursive: true});
    }
  }

  // The default model "local/m1" on an OpenAI-style vendor at port.
  configureModel(port) {
    fs.writeFileSync(
        path.join(this.home, 'config.toml'),
        'default_model = "local/m1"\n\n[[providers]]\nname = "local"\nkind = "openai"\n' +
            `base_url = "http://127.0.0.1:${port}/v1"\nmodel = "m1"\napi_key = "test-key"\n` +
            'reasoning_protocol = "openai"\n',
    );
  }

  // Adds TOML text to the end of the home folder's configuration (after configureModel).
  appendConfig(text) {
    fs.appendFileSync(path.join(this.home, 'config.toml'), text);
  }

  // The private environment of the program.
  env() {
    const env = {
      KESTOVAN_HOME: this.home,
      HOME: this.user,
      KESTOVAN_LANG: 'en',
      LANG: 'C',
      PATH: '/usr/bin:/bin',
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name]) env[name] = process.env[name];
    }
    return env;
  }

  remove() {
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

// Waits (bounded) for a child that this harness started to exit; kills it when it does not.
async function exitOf(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return {code: child.exitCode, signal: child.signalCode};
  }
  return await new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
    }, ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({code, signal, timedOut: signal === 'SIGKILL'});
    });
  });
}

// kestovan-testvendor started with a script; the requests it receives go to a file.
export class Vendor {
  static async start(ws, script) {
    const v = new Vendor();
    v.scriptFile = path.join(ws.dir, 'script.json');
    v.requestsFile = path.join(ws.dir, 'requests.jsonl');
    fs.writeFileSync(v.scriptFile, JSON.stringify(script));
    v.child = spawn(vendorPath(), [v.scriptFile, v.requestsFile], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    v.port = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the vendor printed no port')), WAIT_MS);
      v.child.stdout.on('data', (chunk) => {
        out += chunk;
        const nl = out.indexOf('\n');
        if (nl >= 0) {
          clearTimeout(timer);
          resolve(out.slice(0, nl).trim());
        }
      });
      v.child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the vendor exited with ${code}`));
      });
    });
    ws.configureModel(v.port);
    return v;
  }

  // The requests received so far, parsed, with their bodies parsed.
  requests() {
    let text = '';
    try {
      text = fs.readFileSync(this.requestsFile, 'utf8');
    } catch {
      return [];
    }
    // A record still being written has no line feed yet: only whole lines count.
    const lines = text.split('\n');
    lines.pop();
    return lines.filter((l) => l.trim() !== '').map((l) => {
      const r = JSON.parse(l);
      try {
        r.json = JSON.parse(r.body);
      } catch {
        r.json = null;
      }
      return r;
    });
  }

  chatRequests() {
    return this.requests().filter((r) => r.path === '/v1/chat/completions');
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    await exitOf(this.child, WAIT_MS);
    this.child = null;
  }
}

// A client terminal: the command line run by /bin/sh in a process group of its own, its output
// (standard output and error together) kept up to a byte limit by dropping the oldest bytes at a
// character boundary.
class Terminal {
  constructor(params, limit, changed) {
    this.params = params;
    this.limit = limit;
    this.chunks = Buffer.alloc(0);
    this.truncated = false;
    this.killed = false;
    this.released = false;
    const args = params.args ?? [];
    const env = {...process.env};
    for (const {name, value} of params.env ?? []) env[name] = value;
    this.child = spawn('/bin/sh', ['-c', [params.command, ...args].join(' ')], {
      cwd: params.cwd ?? undefined,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    const take = (chunk) => {
      this.chunks = Buffer.concat([this.chunks, chunk]);
      if (this.chunks.length > this.limit) {
        let start = this.chunks.length - this.limit;
        while (start < this.chunks.length && (this.chunks[start] & 0xc0) === 0x80) start++;
        this.chunks = this.chunks.subarray(start);
        this.truncated = true;
      }
      changed();
    };
    this.child.stdout.on('data', take);
    this.child.stderr.on('data', take);
    this.exit = new Promise((resolve) => {
      this.child.once('close', (code, signal) => {
        this.exitStatus = {exitCode: code, signal};
        changed();
        resolve(this.exitStatus);
      });
    });
  }

  output() {
    const out = {output: this.chunks.toString('utf8'), truncated: this.truncated};
    if (this.exitStatus) out.exitStatus = this.exitStatus;
    return out;
  }

  // terminal/kill: the command ends, the terminal stays.
  kill() {
    this.killed = true;
    this.stop();
  }

  // terminal/release: a command still running ends, and the terminal is gone.
  release() {
    this.stop();
    this.released = true;
  }

  stop() {
    if (this.exitStatus) return;
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // it ended meanwhile
    }
  }
}

// The client side of one `kestovan-cli acp` process.
export class Agent {
  // Starts the program in ws (its working folder is the workspace) and connects to it; env adds
  // variables to the workspace's environment. client, when given, is what the client offers:
  //   files: {read, write}     the "fs" capabilities; reads come from `buffers`, writes go there
  //   buffers: {path: text}    the editor's buffers by absolute path (a read of another path is
  //                            refused, so the program reads the disk)
  //   terminal: true           terminals run in a real shell; 'refuse' announces them but
  //                            refuses every terminal/create
  //   terminalByteLimit: n     the client keeps at most this many bytes of a terminal's output
  //                            (besides the limit the program asks for)
  static start(ws, {args = [], env = {}, client = null} = {}) {
    const a = new Agent();
    a.ws = ws;
    a.clientOptions = client;
    a.buffers = new Map(Object.entries(client?.buffers ?? {}));
    a.terminals = new Map();  // terminalId -> Terminal
    a.nextTerminal = 1;
    // Refusals the client gives on purpose, by method: they are not the library's.
    a.deliberate = new Map();
    a.log = [];      // {dir: 'out' (client to program) | 'in' (program to client), raw, msg}
    a.updates = [];  // session/update params as the library delivered them
    a.extNotifications = [];    // {method, params}
    a.permissionRequests = [];  // session/request_permission params as delivered
    a.stderr = '';
    a.changes = new Set();
    a.complaintsBefore = libraryComplaints.length;
    // How the client answers a permission request: set by a test.
    a.onPermission = async () => ({outcome: {outcome: 'cancelled'}});

    a.child = spawn(cliPath(), ['acp', ...args], {
      cwd: ws.work,
      env: {...ws.env(), ...env},
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    a.child.stderr.setEncoding('utf8');
    a.child.stderr.on('data', (chunk) => {
      a.stderr += chunk;
    });
    a.exited = new Promise((resolve) => {
      a.child.once('exit', (code, signal) => resolve({code, signal}));
    });
    a.child.stdin.on('error', () => {});  // a program that died is reported by its exit

    const input = Readable.toWeb(a.child.stdout).pipeThrough(a.recordLines('in'));
    const output = a.recordingWriter(Writable.toWeb(a.child.stdin));
    const stream = acp.ndJsonStream(output, input);
    a.conn = new acp.ClientSideConnection(() => a.client(), stream);
    return a;
  }

  record(dir, raw) {
    let msg = null;
    try {
      msg = JSON.parse(raw);
    } catch {
      // kept as raw text; the test sees it in the log
    }
    this.log.push({dir, raw, msg});
    this.changed();
  }

  changed() {
    for (const check of [...this.changes]) check();
  }

  // A pass-through of the program's output that records each line.
  recordLines(dir) {
    const decoder = new TextDecoder();
    let pending = '';
    return new TransformStream({
      transform: (chunk, controller) => {
        pending += decoder.decode(chunk, {stream: true});
        for (let nl; (nl = pending.indexOf('\n')) >= 0;) {
          const line = pending.slice(0, nl);
          pending = pending.slice(nl + 1);
          if (line.trim() !== '') this.record(dir, line);
        }
        controller.enqueue(chunk);
      },
      flush: () => {
        if (pending.trim() !== '') this.record(dir, pending);
      },
    });
  }

  // A writer to the program's input that records each message the library writes.
  recordingWriter(sink) {
    const writer = sink.getWriter();
    const decoder = new TextDecoder();
    return new WritableStream({
      write: async (chunk) => {
        for (const line of decoder.decode(chunk).split('\n')) {
          if (line.trim() !== '') this.record('out', line);
        }
        await writer.write(chunk);
      },
      close: () => writer.close(),
      abort: (reason) => writer.abort(reason),
    });
  }

  // The client's side of the protocol: file and terminal access only as `client` offers them.
  client() {
    const handlers = {
      sessionUpdate: async (params) => {
        this.updates.push(params);
        this.changed();
      },
      requestPermission: async (params) => {
        this.permissionRequests.push(params);
        this.changed();
        return await this.onPermission(params);
      },
      extNotification: async (method, params) => {
        this.extNotifications.push({method, params});
        this.changed();
      },
    };
    const offered = this.clientOptions;
    if (offered?.files?.read) {
      handlers.readTextFile = async ({path: file}) => {
        if (!this.buffers.has(file)) this.refuse('fs/read_text_file', acp.RequestError.resourceNotFound(file));
        return {content: this.buffers.get(file)};
      };
    }
    if (offered?.files?.write) {
      handlers.writeTextFile = async ({path: file, content}) => {
        this.buffers.set(file, content);
        this.changed();
        return {};
      };
    }
    if (offered?.terminal) {
      handlers.createTerminal = async (params) => {
        if (offered.terminal === 'refuse') {
          this.refuse('terminal/create', new acp.RequestError(-32000, 'terminals are disabled here'));
        }
        const id = `term-${this.nextTerminal++}`;
        const limit = Math.min(
            params.outputByteLimit ?? Infinity, offered.terminalByteLimit ?? Infinity);
        this.terminals.set(id, new Terminal(params, limit, () => this.changed()));
        return {terminalId: id};
      };
      handlers.terminalOutput = async ({terminalId}) => this.terminal(terminalId).output();
      handlers.waitForTerminalExit = async ({terminalId}) => await this.terminal(terminalId).exit;
      handlers.killTerminal = async ({terminalId}) => {
        this.terminal(terminalId).kill();
        return {};
      };
      handlers.releaseTerminal = async ({terminalId}) => {
        this.terminal(terminalId).release();
        return {};
      };
    }
    return handlers;
  }

  // A terminal the program created; an unknown or released one is refused.
  terminal(id) {
    const t = this.terminals.get(id);
    if (!t || t.released) throw acp.RequestError.invalidParams({terminalId: id}, 'unknown terminal');
    return t;
  }

  // Throws err as the client's deliberate answer to a request of method.
  refuse(method, err) {
    this.deliberate.set(method, (this.deliberate.get(method) ?? 0) + 1);
    throw err;
  }

  // The params of the program's requests of a method, in order.
  requestsOf(method) {
    return this.log.filter((e) => e.dir === 'in' && e.msg?.method === method && 'id' in e.msg)
        .map((e) => e.msg.params);
  }

  // Waits until fn() returns a true value (checked whenever a message arrives) and returns it.
  waitFor(fn, what = 'a condition', ms = WAIT_MS) {
    return waitUntil(this.changes, fn, ms, () => `${what}; transcript:\n${this.transcript()}`);
  }

  // The delivered updates of a session, by kind ("sessionUpdate").
  updatesOf(sessionId, kind) {
    return this.updates.filter((u) => u.sessionId === sessionId)
        .map((u) => u.update)
        .filter((u) => kind === undefined || u.sessionUpdate === kind);
  }

  // [toolCallId, status] of each tool_call_update of a session.
  toolResults(sessionId) {
    return this.updatesOf(sessionId, 'tool_call_update').map((u) => [u.toolCallId, u.status]);
  }

  // The text of all chunks of one kind of a session, joined.
  chunkText(sessionId, kind) {
    return this.updatesOf(sessionId, kind).map((u) => u.content?.text ?? '').join('');
  }

  // Indexes into the log.
  indexOf(pred, from = 0) {
    for (let i = from; i < this.log.length; i++) {
      if (this.log[i].msg && pred(this.log[i].msg, this.log[i])) return i;
    }
    return -1;
  }

  // The log index of the request the client sent for method with these params (the last one
  // matching), and of its response.
  requestIndex(method, match = () => true) {
    let at = -1;
    for (let i = 0; i < this.log.length; i++) {
      const m = this.log[i].msg;
      if (this.log[i].dir === 'out' && m?.method === method && 'id' in m && match(m.params ?? {})) {
        at = i;
      }
    }
    return at;
  }

  responseIndex(requestAt) {
    if (requestAt < 0) return -1;
    const id = JSON.stringify(this.log[requestAt].msg.id);
    return this.indexOf(
        (m, e) => e.dir === 'in' && !('method' in m) && JSON.stringify(m.id) === id,
        requestAt + 1,
    );
  }

  // Log indexes of the session/update notifications the program sent for a session.
  updateIndexes(sessionId, kinds) {
    const at = [];
    this.log.forEach((e, i) => {
      const m = e.msg;
      if (e.dir === 'in' && m?.method === 'session/update' && m.params?.sessionId === sessionId &&
          (kinds === undefined || kinds.includes(m.params?.update?.sessionUpdate))) {
        at.push(i);
      }
    });
    return at;
  }

  transcript(width = 600) {
    return this.log.map((e) => `${e.dir === 'out' ? '-->' : '<--'} ${e.raw.slice(0, width)}`)
        .join('\n');
  }

  // What the library refused: its complaints since this agent started, error answers that the
  // library itself gave to the program's requests (invalid params, unknown method), and
  // notifications the program sent that never reached the client.
  refusals() {
    const found = libraryComplaints.slice(this.complaintsBefore);
    const deliberate = new Map(this.deliberate);
    for (const e of this.log) {
      if (e.dir === 'out' && e.msg && 'error' in e.msg && 'id' in e.msg) {
        const method = this.requestMethod(e.msg.id);
        const left = deliberate.get(method) ?? 0;
        if (left > 0) {
          deliberate.set(method, left - 1);
          continue;
        }
        found.push(`the library answered a request of the program with ${e.raw}`);
      }
    }
    // The library drops a notification whose params fail its schema, and may silently drop a
    // part of one (an item of a list): each update must arrive as it was sent.
    const delivered = new Map();
    for (const u of this.updates) {
      const key = canonical(u);
      delivered.set(key, (delivered.get(key) ?? 0) + 1);
    }
    for (const e of this.log) {
      if (e.dir !== 'in' || e.msg?.method !== 'session/update') continue;
      const key = canonical(e.msg.params);
      const left = delivered.get(key) ?? 0;
      if (left > 0) {
        delivered.set(key, left - 1);
      } else {
        found.push(`not delivered as sent: ${e.raw}`);
      }
    }
    return found;
  }

  // The method of the program's request with this id.
  requestMethod(id) {
    const key = JSON.stringify(id);
    const e = this.log.find(
        (e) => e.dir === 'in' && e.msg?.method && 'id' in e.msg && JSON.stringify(e.msg.id) === key);
    return e?.msg.method;
  }

  // Ends the program's input and waits for it to exit; returns its exit status.
  async close() {
    if (this.closed) return this.closed;
    this.child.stdin.end();
    this.closed = exitOf(this.child, WAIT_MS);
    return this.closed;
  }

  // Closes the program and checks that it ended cleanly and the library refused nothing.
  async finish() {
    const status = await this.close();
    for (const t of this.terminals.values()) t.stop();
    // The library hands on what it read after the pipe ended; give it the chance.
    const sent = () => this.log.filter((e) => e.dir === 'in' && e.msg?.method === 'session/update');
    await this.waitFor(() => sent().length <= this.updates.length, 'the last updates', 5000)
        .catch(
            () => {},
        );
    assert.deepEqual(
        this.refusals(),
        [],
        `the client library refused messages of the program; transcript:\n${this.transcript()}`,
    );
    assert.equal(
        status.code, 0, `kestovan-cli acp exited with ${JSON.stringify(status)}:\n${this.stderr}`);
  }

  // initialize with the client file and terminal access of the `client` option (none without it).
  initialize() {
    const offered = this.clientOptions;
    return this.conn.initialize({
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: {
        fs: {readTextFile: !!offered?.files?.read, writeTextFile: !!offered?.files?.write},
        terminal: !!offered?.terminal,
      },
      clientInfo: {name: 'kestovan-acp-e2e', version: '1'},
    });
  }

  // initialize, then a new session in the workspace; returns the session/new result.
  async newSession() {
    await this.initialize();
    return await this.conn.newSession({cwd: this.ws.work, mcpServers: []});
  }

  prompt(sessionId, text) {
    return this.conn.prompt({sessionId, prompt: [{type: 'text', text}]});
  }
}

// The error a rejected request of the library carries: {code, message}.
export async function rpcError(promise) {
  try {
    const value = await promise;
    return {resolved: value};
  } catch (err) {
    return {code: err.code, message: err.message, data: err.data};
  }
}

// Scripted vendor replies.
export const reply = {
  text: (text, extra = []) => ({
    chat: [...extra, {text}, {finish: 'stop'}, {done: true}],
  }),
  tool: (id, name, args, extra = []) => ({
    chat: [
      ...extra,
      {tool_call: {index: 0, id, name, arguments: JSON.stringify(args)}},
      {finish: 'tool_calls'},
      {done: true},
    ],
  }),
};

// A permission answer that selects the option of that id; allowOnce allows the one call.
export const selected = (optionId) => async () => ({outcome: {outcome: 'selected', optionId}});
export const allowOnce = selected('allow_once');

// The contents of the tool messages of the vendor's chat request i.
export function toolMessages(vendor, i) {
  const req = vendor.chatRequests()[i];
  assert.ok(req, `the vendor got no request ${i}`);
  return req.json.messages.filter((m) => m.role === 'tool').map((m) => m.content);
}

export function chatScript(...replies) {
  return {'/v1/chat/completions': replies};
}

// A test's workspace, vendor and agents, stopped and removed at its end (also on failure).
export async function withSetup(script, body) {
  const ws = new Workspace();
  const agents = [];
  let vendor = null;
  try {
    vendor = await Vendor.start(ws, script);
    const start = (opts) => {
      const a = Agent.start(ws, opts);
      agents.push(a);
      return a;
    };
    await body({ws, vendor, start});
  } catch (err) {
    // What the programs said: a closed connection alone tells little.
    let notes = '';
    for (const [i, a] of agents.entries()) {
      const status = await a.close();
      notes += `\n--- kestovan-cli acp #${i + 1} ended with ${JSON.stringify(status)}; stderr:\n`;
      notes += `${a.stderr.slice(-4000)}\n--- its last messages:\n`;
      notes += a.transcript().split('\n').slice(-30).join('\n');
    }
    err.message += notes;
    throw err;
  } finally {
    for (const a of agents) await a.close();
    if (vendor) await vendor.stop();
    if (process.env.KESTOVAN_ACP_E2E_KEEP) {
      // For a look afterwards: the folder stays, with every connection's messages.
      agents.forEach((a, i) => {
        fs.writeFileSync(path.join(ws.dir, `acp-${i + 1}.log`), a.transcript(Infinity));
      });
    } else {
      ws.remove();
    }
  }
}
