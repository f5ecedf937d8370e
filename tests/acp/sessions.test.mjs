// A session outlives its process: a fresh `kestovan-cli acp` loads it (replaying the
// conversation before its answer) or resumes it (without replay), and while one process holds
// the session a second one is refused.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

const CONTENT_KINDS = [
  'user_message_chunk',
  'agent_message_chunk',
  'agent_thought_chunk',
  'tool_call',
  'tool_call_update',
  'plan',
];

const TODOS = {
  todos: [{content: 'Remember the colour', status: 'in_progress'}]
};

test('a saved session is loaded and resumed by new processes, one process at a time', async () => {
  const script = chatScript(
      reply.tool('c1', 'todo_write', TODOS, [{reasoning: 'Noting the colour.'}]),
      reply.text('Remembered: blue.'),
      reply.text('Still blue.'),
      reply.text('Blue, as before.'),
  );
  await withSetup(script, async ({ws, vendor, start}) => {
    // The first process makes and saves the session.
    const first = start();
    const {sessionId: id} = await first.newSession();
    assert.equal((await first.prompt(id, 'my favourite colour is blue')).stopReason, 'end_turn');
    await first.finish();

    // A fresh process loads it: the conversation comes back as updates before the answer.
    const loader = start();
    await loader.initialize();
    const loaded = await loader.conn.loadSession({sessionId: id, cwd: ws.work, mcpServers: []});
    assert.equal(loaded.modes?.currentModeId, 'normal');
    const loadAt = loader.requestIndex('session/load');
    const answerAt = loader.responseIndex(loadAt);
    const replayed = loader.updateIndexes(id, CONTENT_KINDS);
    assert.ok(replayed.length > 0, loader.transcript());
    assert.ok(
        replayed.every((i) => i > loadAt && i < answerAt),
        `the replay must come before the answer:\n${loader.transcript()}`,
    );
    const order = replayed.map((i) => {
      const u = loader.log[i].msg.params.update;
      return [u.sessionUpdate, u.content?.text ?? u.toolCallId ?? u.entries?.[0]?.content];
    });
    assert.deepEqual(order, [
      ['user_message_chunk', 'my favourite colour is blue'],
      ['agent_thought_chunk', 'Noting the colour.'],
      ['tool_call', 'c1'],
      ['plan', 'Remember the colour'],
      ['tool_call_update', 'c1'],
      ['agent_message_chunk', 'Remembered: blue.'],
    ]);
    const [call] = loader.updatesOf(id, 'tool_call');
    assert.equal(call.title, 'todo_write');
    assert.deepEqual(call.rawInput, TODOS);
    assert.equal(loader.updatesOf(id, 'tool_call_update')[0].status, 'completed');

    // The loaded session goes on with its history.
    assert.equal((await loader.prompt(id, 'which colour?')).stopReason, 'end_turn');
    assert.equal(loader.chunkText(id, 'agent_message_chunk').endsWith('Still blue.'), true);
    const third = JSON.stringify(vendor.chatRequests()[2].json.messages);
    assert.ok(third.includes('my favourite colour is blue'), third);
    assert.ok(third.includes('Remembered: blue.'), third);
    await loader.finish();

    // Another fresh process resumes it: no conversation is sent.
    const resumer = start();
    await resumer.initialize();
    const resumed = await resumer.conn.resumeSession({
      sessionId: id,
      cwd: ws.work,
      mcpServers: [],
    });
    assert.equal(resumed.modes?.currentModeId, 'normal');
    assert.deepEqual(resumer.updateIndexes(id, CONTENT_KINDS), [], resumer.transcript());

    // While it holds the session, a second process may neither load nor resume it.
    const rival = start();
    await rival.initialize();
    for (const open
             of [() => rival.conn.loadSession({sessionId: id, cwd: ws.work, mcpServers: []}),
                () => rival.conn.resumeSession({sessionId: id, cwd: ws.work, mcpServers: []}),
    ]) {
      const refused = await rpcError(open());
      assert.equal(refused.code, -32600, JSON.stringify(refused));
      assert.match(refused.message, /^session\/(load|resume): /);
      assert.ok(
          refused.message.endsWith('; close the other Kestovan window or process first'),
          refused.message,
      );
    }
    assert.deepEqual(rival.updateIndexes(id, CONTENT_KINDS), [], rival.transcript());
    await rival.finish();

    // The holder still works, and still without having replayed anything.
    assert.equal((await resumer.prompt(id, 'and now?')).stopReason, 'end_turn');
    assert.deepEqual(
        resumer.updatesOf(id, 'user_message_chunk'),
        [],
        'a resumed session replays nothing',
    );
    assert.equal(resumer.chunkText(id, 'agent_message_chunk'), 'Blue, as before.');
    await resumer.finish();
  });
});
