// Sessions as a whole: session/list merges the stored sessions with the live ones (newest first),
// session/close ends a session and keeps its files, and session/delete removes them: at once, or,
// while a background job of the session is still stopping, behind a cleanup-pending marker that
// hides the session until the job has ended. A session another process holds is not deleted, and
// a deletion a killed process left behind is finished by the next start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {chatScript, reply, rpcError, WAIT_MS, withSetup} from './harness.mjs';

// The session folder of the program's private home.
const sessionFolder = (ws) => path.join(ws.home, 'sessions');

// The names in the session folder that belong to a session (its id's files), sorted.
function filesOf(ws, id) {
  let names = [];
  try {
    names = fs.readdirSync(sessionFolder(ws));
  } catch {
    return [];
  }
  return names.filter((n) => n.startsWith(`${id}.`)).sort();
}

// Resolves once fn() is true, checked every few milliseconds: the background removal of a session
// tells the client nothing.
async function eventually(fn, what) {
  const end = Date.now() + WAIT_MS;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const idsOf = (listed) => listed.sessions.map((s) => s.sessionId);

test('the list merges stored and live sessions newest first; close keeps, delete removes', async () => {
  const script = chatScript(reply.text('First.'), reply.text('Second.'), reply.text('Again.'));
  await withSetup(script, async ({ws, start}) => {
    const first = start();
    const {sessionId: older} = await first.newSession();
    assert.equal((await first.prompt(older, 'the  older\nsession')).stopReason, 'end_turn');
    const {sessionId: newer} = await first.conn.newSession({cwd: ws.work, mcpServers: []});
    assert.equal((await first.prompt(newer, 'the newer session')).stopReason, 'end_turn');

    // Both live: newest first, with their message counts.
    const live = await first.conn.listSessions({});
    assert.deepEqual(idsOf(live), [newer, older]);
    assert.deepEqual(live.sessions.map((s) => [s.title, s.cwd, s._meta?.messageCount]), [
      ['the newer session', ws.work, 3],
      ['the older session', ws.work, 3],
    ]);
    assert.ok(Date.parse(live.sessions[0].updatedAt) >= Date.parse(live.sessions[1].updatedAt));

    // The newer one closed: listed from its files, without a count; the order holds.
    assert.deepEqual(await first.conn.closeSession({sessionId: newer}), {});
    const merged = await first.conn.listSessions({cwd: ws.work});
    assert.deepEqual(idsOf(merged), [newer, older]);
    assert.equal(merged.sessions[0]._meta, undefined);
    assert.equal(merged.sessions[1]._meta?.messageCount, 3);
    assert.deepEqual(idsOf(await first.conn.listSessions({cwd: path.join(ws.dir, 'other')})), []);
    const relative = await rpcError(first.conn.listSessions({cwd: 'work'}));
    assert.equal(relative.code, -32602);
    assert.equal(relative.message, 'session/list: cwd must be an absolute path');
    await first.finish();

    // A fresh process lists both from the files and loads the closed one again.
    const second = start();
    await second.initialize();
    const stored = await second.conn.listSessions({});
    assert.deepEqual(idsOf(stored), [newer, older]);
    assert.ok(stored.sessions.every((s) => s._meta === undefined));
    await second.conn.loadSession({sessionId: newer, cwd: ws.work, mcpServers: []});
    assert.equal((await second.prompt(newer, 'once more')).stopReason, 'end_turn');

    // Deleted, live and stored alike: the files go at once.
    for (const id of [newer, older]) {
      assert.ok(filesOf(ws, id).includes(`${id}.acp.json`), filesOf(ws, id).join(' '));
      assert.deepEqual(await second.conn.deleteSession({sessionId: id}), {});
      assert.deepEqual(filesOf(ws, id), []);
    }
    assert.deepEqual(await second.conn.listSessions({}), {sessions: []});
    const gone = await rpcError(
        second.conn.loadSession({sessionId: older, cwd: ws.work, mcpServers: []}));
    assert.equal(gone.code, -32602);
    assert.equal(gone.message, `session/load: unknown session ${older}`);
    await second.finish();
  });
});

test('a delete waits for no job that ignores its stop signal', async () => {
  // The model starts a shell job in the background that ignores SIGTERM: it ends only when the
  // job's process tree is killed, half a second after the stop signal.
  const BACKGROUND = {command: `trap '' TERM; sleep 30`, run_in_background: true};
  const script = chatScript(reply.tool('c1', 'bash', BACKGROUND), reply.text('Started.'));
  await withSetup(script, async ({ws, start}) => {
    const agent = start({env: {KESTOVAN_JOB_TEARDOWN_GRACE: '1ms'}});
    agent.onPermission = async () => ({outcome: {outcome: 'selected', optionId: 'allow_once'}});
    const {sessionId: id} = await agent.newSession();
    assert.equal((await agent.prompt(id, 'start the watcher')).stopReason, 'end_turn');
    assert.deepEqual(agent.toolResults(id), [['c1', 'completed']], agent.transcript());
    assert.ok(filesOf(ws, id).includes(`${id}.jsonl`), filesOf(ws, id).join(' '));

    // The answer does not wait for the job (it would run 30 s); the session is no longer listed.
    // Whether its files are still there at that moment depends on how soon the job's process
    // tree is killed, so only their end is awaited here (the marker and the hiding are covered
    // by the unit test that holds the job at a gate).
    const asked = Date.now();
    assert.deepEqual(await agent.conn.deleteSession({sessionId: id}), {});
    assert.ok(Date.now() - asked < 20000, `the delete took ${Date.now() - asked} ms`);
    assert.deepEqual(await agent.conn.listSessions({}), {sessions: []});

    await eventually(() => filesOf(ws, id).length === 0, `the files of ${id} to go`);
    await agent.finish();
  });
});

test('a session another process holds is not deleted', async () => {
  const script = chatScript(reply.text('Kept.'));
  await withSetup(script, async ({ws, start}) => {
    const maker = start();
    const {sessionId: id} = await maker.newSession();
    assert.equal((await maker.prompt(id, 'keep me')).stopReason, 'end_turn');
    await maker.finish();
    const files = filesOf(ws, id);

    const holder = start();
    await holder.initialize();
    await holder.conn.resumeSession({sessionId: id, cwd: ws.work, mcpServers: []});

    const other = start();
    await other.initialize();
    const refused = await rpcError(other.conn.deleteSession({sessionId: id}));
    assert.equal(refused.code, -32600, JSON.stringify(refused));
    assert.match(
        refused.message,
        new RegExp(`^session/delete: this session is in use by another Kestovan process \\(pid ${
            holder.child.pid}`),
    );
    assert.deepEqual(filesOf(ws, id).filter((n) => !n.includes('.lease.')), files);

    // Once the holder has let go, the delete goes through.
    await holder.finish();
    assert.deepEqual(await other.conn.deleteSession({sessionId: id}), {});
    assert.deepEqual(filesOf(ws, id), []);
    await other.finish();
  });
});

test('a deletion left unfinished is completed when the next session is built', async () => {
  const script = chatScript(reply.text('One.'), reply.text('Two.'));
  await withSetup(script, async ({ws, start}) => {
    const maker = start();
    const {sessionId: cut} = await maker.newSession();
    assert.equal((await maker.prompt(cut, 'cut short')).stopReason, 'end_turn');
    const {sessionId: kept} = await maker.conn.newSession({cwd: ws.work, mcpServers: []});
    assert.equal((await maker.prompt(kept, 'kept')).stopReason, 'end_turn');
    await maker.finish();

    // What a process that was killed during a delete leaves: the marker, written first.
    fs.writeFileSync(
        path.join(sessionFolder(ws), `${cut}.cleanup-pending.json`),
        JSON.stringify({operation: 'delete', createdAt: Date.now()}, null, 2));

    const next = start();
    await next.initialize();
    assert.deepEqual(idsOf(await next.conn.listSessions({})), [kept]);
    assert.ok(filesOf(ws, cut).includes(`${cut}.acp.json`));
    await next.conn.newSession({cwd: ws.work, mcpServers: []});
    assert.deepEqual(filesOf(ws, cut), []);
    assert.ok(filesOf(ws, kept).includes(`${kept}.jsonl`));
    await next.finish();
  });
});
