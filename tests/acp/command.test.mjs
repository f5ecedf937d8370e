// The command's own options as an editor meets them: refused options (exit 2 and one line on
// standard error), the model and work mode a session starts with, and the planner and shell
// sandbox state that the status request reports, with a bubblewrap on PATH that cannot make a
// sandbox so that the host's answer is known.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, rpcError, withSetup, Workspace} from './harness.mjs';

const STATUS = '_kestovan/session/status';

// A bwrap first on PATH that fails whatever it is asked: the host has no sandbox.
function brokenBwrapEnv(ws) {
  const bin = path.join(ws.dir, 'bin');
  fs.mkdirSync(bin, {recursive: true});
  fs.writeFileSync(path.join(bin, 'bwrap'), '#!/bin/sh\necho "bwrap: no namespaces" >&2\nexit 1\n');
  fs.chmodSync(path.join(bin, 'bwrap'), 0o755);
  return {PATH: `${bin}:${ws.env().PATH}`};
}

test('refused options exit 2 with one error line, checked in order', () => {
  const ws = new Workspace();
  try {
    for (const [args, want] of [
             [['--planner', 'always'], 'error: planner must be auto or off\n'],
             [
               ['--sandbox-network', 'yes', '--sandbox-bash', 'no', '--profile', 'x'],
               'error: sandbox-network must be auto, on, or off\n',
             ],
             [['--sandbox-bash=off'], 'error: sandbox-bash must be auto or enforce\n'],
             [
               ['-profile', 'fast'],
               'error: unknown runtime profile "fast" (want economy, balanced, or delivery)\n',
             ],
    ]) {
      const run = spawnSync(process.env.KESTOVAN_CLI_PATH, ['acp', ...args], {
        cwd: ws.work,
        env: ws.env(),
        input: '',
        encoding: 'utf8',
      });
      assert.equal(run.status, 2, args.join(' '));
      assert.equal(run.stderr, want, args.join(' '));
      assert.equal(run.stdout, '', args.join(' '));
    }
    const help = spawnSync(process.env.KESTOVAN_CLI_PATH, ['acp', '--help'], {
      cwd: ws.work,
      env: ws.env(),
      input: '',
      encoding: 'utf8',
    });
    assert.equal(help.status, 2);
    assert.match(help.stderr, /^Usage of acp:\n/);
    assert.match(help.stderr, /sandbox-bash.*\n.*bash sandbox policy: auto \| enforce/);
  } finally {
    ws.remove();
  }
});

test('the command names the model and work mode of sessions that name none', async () => {
  await withSetup(chatScript(), async ({ws, start}) => {
    // A model that is no chat model is not listed, but is when a session runs on it.
    ws.appendConfig('models = ["m1", "text-embedding-3-small"]\n');
    const current = 'local/text-embedding-3-small';
    const agent = start({args: ['--model', current, '--profile', ' Delivery ']});
    const created = await agent.newSession();
    assert.deepEqual(created.models, {
      availableModels:
          ['local/m1', current].map((id) => ({modelId: id, name: id, description: 'local'})),
      currentModelId: current,
    });
    const options = Object.fromEntries(created.configOptions.map((o) => [o.id, o.currentValue]));
    assert.equal(options.model, current);
    assert.equal(options.work_mode, 'delivery');
    assert.deepEqual(
        created.configOptions.find((o) => o.id === 'model').options.map((o) => o.value),
        ['local/m1', current]);

    const relative = await rpcError(agent.conn.newSession({cwd: 'src', mcpServers: []}));
    assert.equal(relative.code, -32602);
    assert.equal(relative.message, 'session/new: cwd must be an absolute path');
    await agent.finish();
  });
});

test('the status reports the planner and sandbox the options and configuration give', async () => {
  await withSetup(chatScript(), async ({ws, start}) => {
    const extra = path.join(ws.dir, 'extra');
    fs.mkdirSync(extra);
    ws.appendConfig(
        'models = ["m1", "m2"]\n\n[agent]\nplanner_model = "local/m2"\n\n' +
        `[sandbox]\nnetwork = true\nallow_write = [${JSON.stringify(extra)}]\n`);
    const env = brokenBwrapEnv(ws);
    const statusOf = async (agent) => {
      const {sessionId} = await agent.newSession();
      return await agent.conn.extMethod(STATUS, {sessionId});
    };

    const plain = start({env});
    const s = await statusOf(plain);
    assert.equal(s.plannerMode, 'on');
    assert.deepEqual(s.sandbox, {
      mode: 'enforce',
      engine: 'bubblewrap',
      available: false,
      workspaceRoot: ws.work,
      writeRoots: [ws.work, extra],
      networkEnabled: true,
    });
    await plain.finish();

    const strict = start({
      env,
      args: ['--planner', 'OFF ', '--workspace-only', '--sandbox-network=off', '--profile=full'],
    });
    const t = await statusOf(strict);
    assert.equal(t.plannerMode, 'off');
    assert.equal(t.workMode, 'balanced');
    assert.deepEqual(t.sandbox.writeRoots, [ws.work]);
    assert.equal(t.sandbox.networkEnabled, false);
    await strict.finish();

    // A required sandbox the host cannot give refuses every session, naming the cause.
    const enforced = start({env, args: ['--sandbox-bash', 'enforce']});
    await enforced.initialize();
    const refused = await rpcError(enforced.conn.newSession({cwd: ws.work, mcpServers: []}));
    assert.equal(refused.code, -32603);
    assert.equal(
        refused.message,
        'session/new: effective bash sandbox unavailable: bash sandbox requested but ' +
            'unavailable on this host; refusing to run unconfined. bubblewrap (bwrap) is ' +
            'missing or cannot create a sandbox on this host');
    await enforced.finish();
  });
});
