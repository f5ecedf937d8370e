// The slash commands of a session, as the editor learns them from "available_commands_update":
// the user's custom commands and skills (a command hides a skill of its name) and the prompts of
// the MCP servers the editor announced in session/new. Those servers come from the editor's own
// configuration, so they start with the session without a launch grant, while a server the
// workspace's files declare does not start. A prompt beginning with "/" is expanded before the
// model sees it; bad server declarations are refused and build nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {allowOnce, chatScript, reply, rpcError, toolMessages, withSetup} from './harness.mjs';

const fixtures = fileURLToPath(new URL('../fixtures/acp', import.meta.url));
const everything =
    path.join(process.env.KESTOVAN_NPM_DIR, 'node_modules', '.bin', 'mcp-server-everything');

// The entries of the session's latest command list.
function latestCommands(agent, id) {
  const lists = agent.updatesOf(id, 'available_commands_update');
  return lists.length ? lists[lists.length - 1].availableCommands : [];
}

function waitForCommand(agent, id, name) {
  return agent.waitFor(
      () => latestCommands(agent, id).some((c) => c.name === name), `the command ${name}`);
}

// The text of the last user message of the vendor's chat request i.
function userText(vendor, i) {
  const req = vendor.chatRequests()[i];
  assert.ok(req, `the vendor got no request ${i}`);
  const users = req.json.messages.filter((m) => m.role === 'user');
  return users[users.length - 1].content;
}

test('the editor\'s MCP servers start with the session and their prompts become commands', async () => {
  const script = chatScript(
      reply.text('Sunny.'),
      reply.tool('c1', 'mcp__listenv__get-env', {}),
      reply.tool('c2', 'mcp__objenv__get-env', {}),
      reply.tool('c3', 'mcp__proj__get-env', {}),
      reply.text('Seen.'),
  );
  await withSetup(script, async ({ws, vendor, start}) => {
    // The same server declared by the workspace's own file: it does not start on its own.
    fs.writeFileSync(
        path.join(ws.work, '.mcp.json'),
        JSON.stringify({mcpServers: {proj: {command: everything, args: ['stdio']}}}),
    );
    const agent = start();
    agent.onPermission = allowOnce;
    await agent.initialize();
    const {sessionId: id} = await agent.conn.newSession({
      cwd: ws.work,
      mcpServers: [
        // "env" as the protocol's list and as a plain object.
        {
          name: 'listenv',
          command: everything,
          args: ['stdio'],
          env: [{name: 'KESTOVAN_E2E_MARK', value: 'from-list'}],
        },
        {name: 'objenv', command: everything, args: ['stdio'], env: {KESTOVAN_E2E_MARK: 'from-object'}},
      ],
    });
    await waitForCommand(agent, id, 'mcp__listenv__args-prompt');
    await waitForCommand(agent, id, 'mcp__objenv__args-prompt');
    const listed = latestCommands(agent, id);
    assert.deepEqual(listed.find((c) => c.name === 'mcp__listenv__args-prompt'), {
      name: 'mcp__listenv__args-prompt',
      description: 'A prompt with two arguments, one required and one optional',
      input: {hint: 'arguments'},
    });
    assert.deepEqual(listed.find((c) => c.name === 'mcp__listenv__simple-prompt'), {
      name: 'mcp__listenv__simple-prompt',
      description: 'A prompt with no arguments',
    });
    const names = listed.map((c) => c.name);
    assert.deepEqual(names, [...names].sort(), 'sorted by name');
    assert.ok(!names.some((n) => n.startsWith('mcp__proj__')), names.join(' '));

    // "/<prompt> args": the model sees the prompt the server rendered.
    assert.equal(
        (await agent.prompt(id, '/mcp__listenv__args-prompt Lyon Rhone')).stopReason, 'end_turn');
    assert.equal(userText(vendor, 0), 'What\'s weather in Lyon, Rhone?');

    // Each server got its environment in either form; the workspace's server never started.
    assert.equal((await agent.prompt(id, 'show the environments')).stopReason, 'end_turn');
    const [fromList, fromObject, fromProject] = toolMessages(vendor, 4);
    assert.ok(fromList.includes('"KESTOVAN_E2E_MARK": "from-list"'), fromList);
    assert.ok(fromObject.includes('"KESTOVAN_E2E_MARK": "from-object"'), fromObject);
    assert.equal(fromProject, 'error: unknown tool "mcp__proj__get-env"');
    assert.deepEqual(
        agent.toolResults(id), [['c1', 'completed'], ['c2', 'completed'], ['c3', 'failed']]);
    await agent.finish();
  });
});

test('a custom command hides the skill of its name and is expanded before the turn', async () => {
  await withSetup(chatScript(reply.text('Reviewed.')), async ({ws, vendor, start}) => {
    fs.cpSync(path.join(fixtures, 'commands'), path.join(ws.home, 'commands'), {recursive: true});
    fs.cpSync(path.join(fixtures, 'skills'), path.join(ws.home, 'skills'), {recursive: true});
    const agent = start();
    const {sessionId: id} = await agent.newSession();
    await waitForCommand(agent, id, 'review');
    const listed = latestCommands(agent, id);
    assert.deepEqual(listed.filter((c) => c.name === 'review'), [
      {name: 'review', description: 'Review the named files', input: {hint: '<paths>'}},
    ]);
    assert.deepEqual(listed.find((c) => c.name === 'tidy'), {
      name: 'tidy',
      description: 'Tidy the workspace',
      input: {hint: 'instructions'},
    });
    // Sent once the editor has the session's id.
    const answered = agent.responseIndex(agent.requestIndex('session/new'));
    const [firstList] = agent.updateIndexes(id, ['available_commands_update']);
    assert.ok(answered >= 0 && firstList > answered, agent.transcript());

    assert.equal((await agent.prompt(id, '  /review src/main.c')).stopReason, 'end_turn');
    // The command's body with its argument (the runtime may put its routing notes before it).
    const sent = userText(vendor, 0);
    assert.ok(sent.endsWith('Review src/main.c for mistakes and report each with its line.'), sent);
    assert.ok(!sent.includes('/review'), sent);
    await agent.finish();
  });
});

test('bad MCP server declarations are refused and build nothing', async () => {
  await withSetup(chatScript(), async ({ws, vendor, start}) => {
    const agent = start();
    await agent.initialize();
    const cases = [
      {
        servers: [{name: 'odd', type: 'carrier-pigeon', command: 'x', args: [], env: []}],
        message: 'session/new: MCP server "odd" uses unsupported transport "carrier-pigeon"',
      },
      {
        servers: [{name: 'flat', command: everything, args: [], env: 'A=1'}],
        message: 'session/new: env must be an array of {name,value} objects',
      },
      {
        servers: [
          {name: 'fine', command: everything, args: ['stdio'], env: []},
          {name: 'nocmd', args: [], env: []},
        ],
        message: 'session/new: MCP server "nocmd" command is required',
      },
    ];
    for (const c of cases) {
      const refused = await rpcError(agent.conn.newSession({cwd: ws.work, mcpServers: c.servers}));
      assert.deepEqual([refused.code, refused.message], [-32602, c.message]);
    }
    assert.deepEqual((await agent.conn.listSessions({})).sessions, []);
    assert.equal(agent.updates.length, 0, agent.transcript());
    assert.equal(vendor.chatRequests().length, 0);
    await agent.finish();
  });
});
