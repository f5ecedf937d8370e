// The test host's confirmation: its answer is set through the test endpoint, every question is
// reported in the state, and the App's ConfirmAction goes through it.
import assert from 'node:assert/strict';
import test from 'node:test';

import {withHost} from './harness.mjs';

test('the confirmation answers as the test set it and reports each question', async () => {
  await withHost(async ({host}) => {
    const h = await host();
    const request = {title: 'Remove tab', message: 'Remove it?', detail: 'For good.',
                     confirmLabel: 'Remove', cancelLabel: 'Keep', destructive: true};

    // Unset: the user cancelled.
    let r = await h.call('ConfirmAction', request);
    assert.equal(r.status, 200, r.text);
    assert.equal(JSON.parse(r.text), false);

    await h.setConfirmDialog(true);
    r = await h.call('ConfirmAction', {message: 'Go on?'});
    assert.equal(r.status, 200, r.text);
    assert.equal(JSON.parse(r.text), true);

    await h.setConfirmDialog(false, 'the window is gone');
    r = await h.call('ConfirmAction', {message: 'Go on?'});
    assert.notEqual(r.status, 200);
    assert.match(r.text, /the window is gone/);

    const s = await h.state();
    assert.deepEqual(s.confirmDialogs.map(({answer, ...d}) => d), [
      {type: 'warning', title: 'Remove tab', message: 'Remove it?\n\nFor good.',
       confirmLabel: 'Remove', cancelLabel: 'Keep', cancelIsDefault: true},
      {type: 'question', title: 'Go on?', message: 'Go on?', confirmLabel: 'OK',
       cancelLabel: 'Cancel', cancelIsDefault: false},
      {type: 'question', title: 'Go on?', message: 'Go on?', confirmLabel: 'OK',
       cancelLabel: 'Cancel', cancelIsDefault: false},
    ]);

    // A body without a boolean answer is refused.
    const bad = await h.fetch('/__kestovan_testhost/confirm-dialog',
                              {method: 'POST', body: {answer: 'yes'}});
    assert.equal(bad.status, 400);
  });
});
