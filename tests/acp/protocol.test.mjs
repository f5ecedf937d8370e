// The connection as an editor meets it: the initialize answer, authentication, a prompt answered
// with reasoning and text, a todo list shown as a plan, and a question the user cancels.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {chatScript, reply, rpcError, withSetup} from './harness.mjs';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('kestovan-cli acp', {concurrency: true}, () => {
  test('initialize announces the capabilities, extensions and the setup method', async () => {
    await withSetup(chatScript(), async ({start}) => {
      const agent = start();
      // A client asking for a newer version is answered with version 1.
      const result = await agent.conn.initialize({
        protocolVersion: 2,
        clientCapabilities: {fs: {readTextFile: true, writeTextFile: false}, terminal: true},
      });
      assert.equal(result.protocolVersion, 1);
      const raw = agent.log[agent.responseIndex(agent.requestIndex('initialize'))].msg.result;
      assert.deepEqual(raw.agentCapabilities, {
        loadSession: true,
        sessionCapabilities: {list: {}, resume: {}, close: {}, delete: {}},
        promptCapabilities: {image: false, audio: false, embeddedContext: true},
        mcpCapabilities: {http: true, sse: false},
        _meta: {
          kestovan: {sessionSteer: {method: '_kestovan/session/steer'}},
          '_kestovan/session/status': {schemaVersion: 1},
          '_kestovan/session/status_update': {schemaVersion: 1},
        },
      });
      assert.equal(raw.agentInfo.name, 'kestovan');
      assert.ok(raw.agentInfo.version, 'agentInfo carries the program version');
      assert.equal(raw.agentInfo.title, undefined);
      assert.deepEqual(raw.authMethods, [
        {
          id: 'kestovan-setup',
          name: 'Kestovan setup',
          description: 'Configure Kestovan providers and credentials in a terminal',
          type: 'terminal',
          args: ['setup'],
        },
      ]);
      // The library reads the same answer.
      assert.equal(result.agentCapabilities.loadSession, true);
      assert.deepEqual(
          result.authMethods.map((m) => m.id),
          ['kestovan-setup'],
      );

      assert.deepEqual(await agent.conn.authenticate({methodId: '  kestovan-setup '}), {});
      const refused = await rpcError(agent.conn.authenticate({methodId: 'other'}));
      assert.equal(refused.code, -32602);
      assert.equal(refused.message, 'authenticate: unknown methodId other');
      await agent.finish();
    });
  });

  test('a prompt streams reasoning, then the answer, then ends the turn', async () => {
    const script = chatScript(
        reply.text('Hello there, ', [{reasoning: 'The user greets me.'}]),
        reply.text('unused'),
    );
    // The answer in two pieces.
    script['/v1/chat/completions'][0].chat.splice(2, 0, {text: 'friend.'});
    await withSetup(script, async ({ws, vendor, start}) => {
      const agent = start();
      const created = await agent.newSession();
      const id = created.sessionId;
      assert.match(id, UUID_V4);
      assert.equal(created.modes.currentModeId, 'normal');

      const result = await agent.prompt(id, 'hello');
      assert.equal(result.stopReason, 'end_turn');
      assert.equal(agent.chunkText(id, 'agent_thought_chunk'), 'The user greets me.');
      assert.equal(agent.chunkText(id, 'agent_message_chunk'), 'Hello there, friend.');

      // Thought before answer, and every update of the turn before the prompt's answer.
      const promptAt = agent.requestIndex('session/prompt');
      const answerAt = agent.responseIndex(promptAt);
      const thoughts = agent.updateIndexes(id, ['agent_thought_chunk']);
      const messages = agent.updateIndexes(id, ['agent_message_chunk']);
      assert.ok(thoughts.length > 0 && messages.length > 0);
      assert.ok(Math.max(...thoughts) < Math.min(...messages), agent.transcript());
      const turnUpdates = agent.updateIndexes(id).filter((i) => i > promptAt);
      assert.ok(Math.max(...turnUpdates) < answerAt, agent.transcript());

      // The answer names the session's transcript, which the turn saved.
      const raw = agent.log[answerAt].msg.result;
      assert.equal(raw.stopReason, 'end_turn');
      assert.equal(path.basename(raw.transcriptPath), `${id}.jsonl`);
      assert.ok(fs.existsSync(raw.transcriptPath), raw.transcriptPath);
      assert.ok(raw.transcriptPath.startsWith(ws.home), raw.transcriptPath);

      // The model was asked once, with the prompt.
      const asked = vendor.chatRequests();
      assert.equal(asked.length, 1);
      assert.ok(JSON.stringify(asked[0].json.messages).includes('hello'));
      await agent.finish();
    });
  });

  test('a todo list becomes a plan, then the tool call and its result', async () => {
    const todos = {
      todos: [
        {content: 'Fix the parser', status: 'pending'},
        {content: 'Find the off-by-one', status: 'in_progress', level: 1},
      ],
    };
    const script = chatScript(reply.tool('c1', 'todo_write', todos), reply.text('Planned.'));
    await withSetup(script, async ({start}) => {
      const agent = start();
      const {sessionId: id} = await agent.newSession();
      const result = await agent.prompt(id, 'plan the fix');
      assert.equal(result.stopReason, 'end_turn');

      const plans = agent.updatesOf(id, 'plan');
      assert.equal(plans.length, 1, agent.transcript());
      assert.deepEqual(plans[0].entries, [
        {content: 'Fix the parser', priority: 'high', status: 'pending'},
        {content: 'Find the off-by-one', priority: 'medium', status: 'in_progress'},
      ]);
      const calls = agent.updatesOf(id, 'tool_call');
      assert.equal(calls.length, 1);
      assert.equal(calls[0].toolCallId, 'c1');
      assert.equal(calls[0].title, 'todo_write');
      assert.equal(calls[0].kind, 'edit');
      assert.equal(calls[0].status, 'pending');
      assert.deepEqual(calls[0].rawInput, todos);
      const results = agent.updatesOf(id, 'tool_call_update');
      assert.equal(results.length, 1);
      assert.equal(results[0].toolCallId, 'c1');
      assert.equal(results[0].status, 'completed', JSON.stringify(results[0]));
      assert.equal(results[0].content[0].type, 'content');
      assert.equal(results[0].content[0].content.type, 'text');
      assert.equal(agent.chunkText(id, 'agent_message_chunk'), 'Planned.');

      const [planAt] = agent.updateIndexes(id, ['plan']);
      const [callAt] = agent.updateIndexes(id, ['tool_call']);
      const [resultAt] = agent.updateIndexes(id, ['tool_call_update']);
      assert.ok(planAt < callAt && callAt < resultAt, agent.transcript());
      await agent.finish();
    });
  });

  test('a question answered with Cancel ends the turn', async () => {
    const ask = {
      questions: [
        {
          header: 'Colour',
          question: 'Which colour should the button be?',
          options: [{label: 'Red'}, {label: 'Blue', description: 'the calm one'}],
        },
      ],
    };
    const script = chatScript(reply.tool('c1', 'ask', ask), reply.text('Going on regardless.'));
    await withSetup(script, async ({vendor, start}) => {
      const agent = start();
      agent.onPermission = async (params) => {
        const cancel = params.options.find((o) => o.name === 'Cancel');
        return {outcome: {outcome: 'selected', optionId: cancel?.optionId ?? 'none'}};
      };
      const {sessionId: id} = await agent.newSession();
      const result = await agent.prompt(id, 'style the button');
      // The controller cuts the turn short itself, not through the editor's session/cancel: the
      // stop reason may be "cancelled" or "error", never a finished turn.
      assert.ok(['cancelled', 'error'].includes(result.stopReason), agent.transcript());

      assert.equal(agent.permissionRequests.length, 1, agent.transcript());
      const [asked] = agent.permissionRequests;
      assert.equal(asked.sessionId, id);
      const tc = asked.toolCall;
      assert.equal(tc.title, 'Which colour should the button be?');
      assert.equal(tc.kind, 'other');
      assert.equal(tc.status, 'pending');
      assert.deepEqual(tc.content, [{type: 'content', content: {type: 'text', text: 'Colour'}}]);
      const q = tc.rawInput.id;
      assert.ok(q, JSON.stringify(tc.rawInput));
      assert.match(
          tc.toolCallId, new RegExp(`^ask-.+-${q.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
      assert.deepEqual(tc.rawInput, {
        id: q,
        question: 'Which colour should the button be?',
        options: [
          {Label: 'Red', Description: ''},
          {Label: 'Blue', Description: 'the calm one'},
        ],
        multi: false,
      });
      assert.deepEqual(asked.options, [
        {optionId: `${q}:1`, name: 'Red', kind: 'allow_once'},
        {optionId: `${q}:2`, name: 'Blue - the calm one', kind: 'allow_once'},
        {optionId: `${q}:cancel`, name: 'Cancel', kind: 'reject_once'},
      ]);
      // The turn stopped: the model was not asked again, and the question's call failed.
      assert.equal(vendor.chatRequests().length, 1);
      assert.deepEqual(agent.toolResults(id), [['c1', 'failed']]);
      await agent.finish();
    });
  });
});
