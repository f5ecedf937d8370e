// A turn that is still running: a second prompt is refused, steering text is accepted through the
// program's extension method, and session/cancel ends the turn with the stop reason "cancelled".
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

const STEER = '_kestovan/session/steer';

test('a running turn refuses a second prompt, takes steering, and ends on cancel', async () => {
  // The model starts answering and then sends nothing more until the vendor stops.
  const script = chatScript(
      {chat: [{text: 'Working on it'}, {stall: true}]},
      reply.text('Names kept.'),
  );
  await withSetup(script, async ({vendor, start}) => {
    const agent = start();
    const {sessionId: id} = await agent.newSession();

    // Without a turn there is nothing to steer.
    const idle = await rpcError(
        agent.conn.extMethod(STEER, {sessionId: id, prompt: [{type: 'text', text: 'x'}]}),
    );
    assert.equal(idle.code, -32600);
    assert.equal(idle.message, `${STEER}: session has no active prompt`);

    const first = agent.prompt(id, 'refactor the parser');
    await agent.waitFor(
        () => agent.chunkText(id, 'agent_message_chunk') === 'Working on it',
        'the start of the answer',
    );

    const second = await rpcError(agent.prompt(id, 'and another thing'));
    assert.equal(second.code, -32600);
    assert.equal(second.message, 'session/prompt: session already has an active prompt');

    const steered = await agent.conn.extMethod(STEER, {
      sessionId: id,
      prompt: [{type: 'text', text: 'keep the public names'}],
    });
    assert.deepEqual(steered, {});
    const unknown = await rpcError(
        agent.conn.extMethod(STEER, {sessionId: 'no-such', prompt: [{type: 'text', text: 'x'}]}),
    );
    assert.equal(unknown.code, -32602);
    assert.equal(unknown.message, `${STEER}: unknown session no-such`);

    await agent.conn.cancel({sessionId: id});
    const result = await first;
    assert.equal(result.stopReason, 'cancelled');
    // The refused prompt never reached the model.
    assert.equal(vendor.chatRequests().length, 1);
    assert.ok(!JSON.stringify(vendor.chatRequests()).includes('and another thing'));

    // Once the turn is over there is nothing to steer, and the session takes a prompt again.
    const after = await rpcError(
        agent.conn.extMethod(STEER, {sessionId: id, prompt: [{type: 'text', text: 'x'}]}),
    );
    assert.equal(after.code, -32600);
    assert.equal((await agent.prompt(id, 'go on')).stopReason, 'end_turn');
    assert.equal(vendor.chatRequests().length, 2);
    await agent.finish();
  });
});
