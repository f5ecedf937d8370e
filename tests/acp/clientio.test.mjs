// An editor that offers its files and terminals: the model's read tool sees the editor's buffer
// rather than the disk, its write lands in the editor, and its shell commands run in a terminal
// the editor creates, with exit codes, signals, the time limit, output limits and the release
// reported back. An editor
// that refuses to create a terminal leaves the command to the program; with the shell sandbox
// enforced no terminal is asked for at all.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {allowOnce, chatScript, reply, toolMessages, withSetup} from './harness.mjs';

// The client terminal runs only with the shell sandbox off.
const SANDBOX_OFF = '\n[sandbox]\nbash = "off"\n';

test('the read tool sees the editor buffer and the write tool writes into the editor', async () => {
  const script = chatScript(
      reply.tool('c1', 'read_file', {path: 'a.txt'}),
      reply.tool('c2', 'write_file', {path: 'b.txt', content: 'written by the model\n'}),
      reply.text('Done.'),
  );
  await withSetup(script, async ({ws, vendor, start}) => {
    const a = path.join(ws.work, 'a.txt');
    const b = path.join(ws.work, 'b.txt');
    fs.writeFileSync(a, 'text on disk\n');
    const agent = start({
      client: {files: {read: true, write: true}, buffers: {[a]: 'unsaved text in the editor\n'}},
    });
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'read a, write b')).stopReason, 'end_turn');

    const [read] = toolMessages(vendor, 1);
    assert.ok(read.includes('unsaved text in the editor'), read);
    assert.ok(!read.includes('text on disk'), read);
    assert.deepEqual(agent.requestsOf('fs/read_text_file')[0], {sessionId: id, path: a});

    // The new file is the editor's buffer; the disk never saw it.
    assert.deepEqual(
        agent.requestsOf('fs/write_text_file'),
        [{sessionId: id, path: b, content: 'written by the model\n'}]);
    assert.equal(agent.buffers.get(b), 'written by the model\n');
    assert.ok(!fs.existsSync(b), 'the write must not reach the disk');
    assert.equal(fs.readFileSync(a, 'utf8'), 'text on disk\n');
    assert.deepEqual(agent.toolResults(id), [['c1', 'completed'], ['c2', 'completed']]);
    await agent.finish();
  });
});

test('bash runs in the editor terminal and its exit code is the tool error', async () => {
  const script = chatScript(
      reply.tool('c1', 'bash', {command: 'pwd; echo failing >&2; exit 2'}),
      reply.tool('c2', 'bash', {command: 'echo fine'}),
      reply.tool('c3', 'bash', {command: 'kill -TERM $$'}),
      reply.text('Done.'),
  );
  await withSetup(script, async ({ws, vendor, start}) => {
    ws.appendConfig(SANDBOX_OFF);
    const agent = start({client: {terminal: true}});
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'run the checks')).stopReason, 'end_turn');

    const created = agent.requestsOf('terminal/create').slice(0, 2);
    assert.deepEqual(created, [
      {
        sessionId: id,
        command: 'pwd; echo failing >&2; exit 2',
        cwd: ws.work,
        outputByteLimit: 1048576,
      },
      {sessionId: id, command: 'echo fine', cwd: ws.work, outputByteLimit: 1048576},
    ]);
    const [first, second, third] = [...agent.terminals.values()];
    assert.equal(first.output().output, `${ws.work}\nfailing\n`);
    assert.deepEqual(first.exitStatus, {exitCode: 2, signal: null});
    assert.deepEqual(third.exitStatus, {exitCode: null, signal: 'SIGTERM'});
    assert.ok(!first.killed, 'a command that ended is not killed');
    assert.ok(first.released && second.released && third.released);

    assert.ok(toolMessages(vendor, 1)[0].includes('exit status 2'), toolMessages(vendor, 1)[0]);
    // What the failed command printed reaches the model with the error.
    assert.ok(toolMessages(vendor, 1)[0].includes('failing'), toolMessages(vendor, 1)[0]);
    assert.ok(toolMessages(vendor, 2)[1].includes('fine'), toolMessages(vendor, 2)[1]);
    const signalled = toolMessages(vendor, 3)[2];
    assert.ok(signalled.includes('terminated by signal SIGTERM'), signalled);
    assert.deepEqual(
        agent.toolResults(id), [['c1', 'failed'], ['c2', 'completed'], ['c3', 'failed']]);

    // Each terminal: created, waited for, read, released last; nothing was killed.
    const methods = agent.log.filter((e) => e.dir === 'in' && e.msg?.method?.startsWith('terminal/'))
                        .map((e) => [e.msg.method, e.msg.params.terminalId ?? '']);
    assert.deepEqual(methods, [
      ['terminal/create', ''],
      ['terminal/wait_for_exit', 'term-1'],
      ['terminal/output', 'term-1'],
      ['terminal/release', 'term-1'],
      ['terminal/create', ''],
      ['terminal/wait_for_exit', 'term-2'],
      ['terminal/output', 'term-2'],
      ['terminal/release', 'term-2'],
      ['terminal/create', ''],
      ['terminal/wait_for_exit', 'term-3'],
      ['terminal/output', 'term-3'],
      ['terminal/release', 'term-3'],
    ]);
    await agent.finish();
  });
});

test('a command past the configured time limit is killed in the editor terminal', async () => {
  const script =
      chatScript(reply.tool('c1', 'bash', {command: 'echo started; sleep 30'}), reply.text('Slow.'));
  await withSetup(script, async ({ws, vendor, start}) => {
    ws.appendConfig(`${SANDBOX_OFF}\n[tools]\nbash_timeout_seconds = 1\n`);
    const agent = start({client: {terminal: true}});
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'wait')).stopReason, 'end_turn');

    const [result] = toolMessages(vendor, 1);
    assert.ok(result.includes('command timed out after 1s (terminal killed)'), result);
    const [terminal] = [...agent.terminals.values()];
    assert.ok(terminal.killed && terminal.released);
    assert.deepEqual(terminal.exitStatus, {exitCode: null, signal: 'SIGKILL'});
    assert.deepEqual(
        agent.log.filter((e) => e.dir === 'in' && e.msg?.method?.startsWith('terminal/'))
            .map((e) => e.msg.method),
        [
          'terminal/create',
          'terminal/wait_for_exit',
          'terminal/kill',
          'terminal/output',
          'terminal/release',
        ]);
    await agent.finish();
  });
});

test('output the editor cut carries the truncation note', async () => {
  const script = chatScript(reply.tool('c1', 'bash', {command: 'seq 1 500'}), reply.text('Long.'));
  await withSetup(script, async ({ws, vendor, start}) => {
    ws.appendConfig(SANDBOX_OFF);
    const agent = start({client: {terminal: true, terminalByteLimit: 100}});
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'count')).stopReason, 'end_turn');

    const [result] = toolMessages(vendor, 1);
    // The editor kept the end of the output; the note follows it on a line of its own.
    assert.ok(result.includes('499\n500\n\n\u2026(output truncated by the client terminal)'), result);
    assert.ok(!result.includes('\n1\n'), result);
    await agent.finish();
  });
});

test('an editor that refuses terminal/create leaves the command to the program', async () => {
  const script =
      chatScript(reply.tool('c1', 'bash', {command: 'echo local > ran.txt'}), reply.text('Ran.'));
  await withSetup(script, async ({ws, start}) => {
    ws.appendConfig(SANDBOX_OFF);
    const agent = start({client: {terminal: 'refuse'}});
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'run it')).stopReason, 'end_turn');

    assert.equal(fs.readFileSync(path.join(ws.work, 'ran.txt'), 'utf8'), 'local\n');
    assert.equal(agent.requestsOf('terminal/create').length, 1);
    // No terminal exists, so nothing else is asked of the editor.
    const others = agent.log.filter(
        (e) => e.dir === 'in' && e.msg?.method?.startsWith('terminal/') &&
            e.msg.method !== 'terminal/create');
    assert.deepEqual(others, []);
    assert.deepEqual(agent.toolResults(id), [['c1', 'completed']]);
    await agent.finish();
  });
});

test('with the shell sandbox enforced no terminal is asked for', async () => {
  const script = chatScript(reply.tool('c1', 'bash', {command: 'echo hi'}), reply.text('Hi.'));
  await withSetup(script, async ({ws, start}) => {
    ws.appendConfig('\n[sandbox]\nbash = "enforce"\n');
    const agent = start({client: {terminal: true}});
    agent.onPermission = allowOnce;
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'say hi')).stopReason, 'end_turn');
    assert.deepEqual(agent.requestsOf('terminal/create'), []);
    assert.equal(agent.terminals.size, 0);
    await agent.finish();
  });
});
