// The test host's folder chooser: its answer is set through the test endpoint, every call is
// reported in the state, and the App's PickWorkspace goes through it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {withHost} from './harness.mjs';

test('the folder chooser answers as the test set it and reports each call', async () => {
  await withHost(async ({ws, host}) => {
    const h = await host();
    const chosen = path.join(ws.dir, 'picked');
    fs.mkdirSync(chosen);

    // Unset: the user cancelled.
    let r = await h.call('PickWorkspace');
    assert.equal(r.status, 200, r.text);
    assert.equal(JSON.parse(r.text), '');

    await h.setFolderDialog('', 'the portal is gone');
    r = await h.call('PickWorkspace');
    assert.notEqual(r.status, 200);
    assert.match(r.text, /the portal is gone/);

    await h.setFolderDialog(chosen);
    r = await h.call('PickWorkspace');
    assert.equal(r.status, 200, r.text);
    assert.equal(JSON.parse(r.text), chosen);
    r = await h.call('ListWorkspaces');
    assert.equal(r.status, 200, r.text);
    assert.ok(JSON.parse(r.text).some((w) => w.path === chosen && w.current), r.text);

    const s = await h.state();
    assert.equal(s.folderDialogs.length, 3);
    for (const d of s.folderDialogs) {
      assert.equal(d.title, 'Choose working folder');
      assert.equal(typeof d.defaultDirectory, 'string');
      assert.notEqual(d.defaultDirectory, '');
    }

    // A body without an answer is refused and changes nothing.
    const bad = await h.fetch('/__kestovan_testhost/folder-dialog', {method: 'POST', body: {}});
    assert.equal(bad.status, 400);
  });
});
