// A prompt typed into the page: the answer appears while it streams, Stop cancels the turn, and
// the next turn's usage is drawn below its answer.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {chatScript, turnRequests, withSetup} from './harness.mjs';

test('a streaming prompt, a cancel and a finished turn', async () => {
  const script = chatScript(
      // The stream stops half-way: only a cancel ends this turn.
      {chat: [{text: 'Hel'}, {text: 'lo from'}, {text: ' the stream'}, {stall: true}]},
      {
        chat: [
          {text: 'Second answer.'}, {
            finish: 'stop',
            usage: {prompt: 900, completion: 12, total: 912, cache_hit: 600, cache_miss: 300}
          },
          {done: true}
        ]
      },
  );
  await withSetup(script, async ({vendor, serve, browser}) => {
    const server = await serve();
    const b = await browser();
    const {page} = b;
    await page.goto(`${server.url}/`);
    await page.waitForSelector('#conn[data-state="connected"]');
    assert.equal(
        await page.getAttribute('img[alt="Kestovan"]', 'src'), '/assets/logo-wordmark.svg');

    await page.fill('#prompt', '[prompt] say hello');
    await page.press('#prompt', 'Enter');
    await page.waitForSelector('.msg.user >> text=[prompt] say hello');
    // The streamed text is on the screen while the turn still runs.
    await page.waitForSelector('.msg.assistant .text >> text=Hello from the stream');
    assert.equal(await page.isVisible('#stop'), true, 'Stop is offered while the turn runs');
    await b.screenshot('turn');
    const submit = b.requests.find((r) => r.url === `${server.url}/submit`);
    assert.equal(submit?.method, 'POST');

    await page.click('#stop');
    await b.waitForRequest(
        (r) => r.url === `${server.url}/cancel` && r.method === 'POST', 'POST /cancel');
    await page.waitForSelector('#stop', {state: 'hidden'});

    await page.fill('#prompt', '[prompt] once more');
    await page.click('#send');
    await page.waitForSelector('.msg.assistant .text >> text=Second answer.');
    const strip = await page.waitForSelector('.metrics');
    assert.match(await strip.textContent(), /912 tokens · in 900 · out 12 · hit 67%/);
    await page.waitForSelector('#stop', {state: 'hidden'});

    const prompts = turnRequests(vendor);
    assert.equal(
        prompts.length, 2,
        JSON.stringify(vendor.chatRequests().map((r) => r.json?.messages?.at(-1))));
    assert.ok(JSON.stringify(prompts[1].json.messages).includes('[prompt] once more'));

    // Reopened, the page draws the conversation from the history.
    await page.reload();
    await page.waitForSelector('.msg.user >> text=[prompt] once more');
    await page.waitForSelector('#conn[data-state="connected"]');
  });
});
