// The composer's attachments on the test host with the real App: the clipboard's image (set
// through the test endpoint) and a pasted file become copies in the project's attachment folder
// with their "@" references in the box and a thumbnail for the image; dropped paths ("the window's
// drop event") become a copy with a preview for an image and a reference in place for a folder of
// the workspace; no image on the clipboard is refused with its text. The host's clipboard program
// is a fake "xclip" that has no image (and no Wayland display is named), so the machine's own
// clipboard is never read.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import zlib from 'node:zlib';

import {eventually, openPage, pageCall, withHost} from './harness.mjs';

// A PNG of width x height pixels of one colour.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The "@" references in the box's text.
const refs = (text) => [...text.matchAll(/@(\S+)/g)].map((m) => m[1]);

test('pasted, clipboard and dropped attachments become references of the workspace', async () => {
  await withHost(async ({ws, host, browser}) => {
    const proj = path.join(ws.dir, 'proj');
    fs.mkdirSync(path.join(proj, 'docs'), {recursive: true});
    fs.writeFileSync(path.join(proj, 'docs', 'a.md'), '# a\n');
    const shot = png(6, 5, [20, 160, 40]);
    fs.writeFileSync(path.join(proj, 'shot.png'), shot);
    const bin = path.join(ws.dir, 'bin');
    const asked = path.join(ws.dir, 'xclip-asked');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xclip'),
        `#!/bin/sh\necho "$*" >> '${asked}'\necho 'Error: target image/png not available' >&2\nexit 1\n`,
        {mode: 0o755});
    const env = {...ws.env(), PATH: `${bin}:/usr/bin:/bin`};
    delete env.WAYLAND_DISPLAY;
    assert.ok(!('WAYLAND_DISPLAY' in env));
    const h = await host({env});
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await pageCall(page, 'SwitchWorkspace', proj);
    const tab = await eventually(async () => {
      const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
      return t && t.workspaceRoot === proj ? t : null;
    }, 'the project\'s tab');
    const conv = page.locator(`.conversation[data-tab-id="${tab.id}"]`);
    await conv.waitFor();
    await page.click('[data-onboarding] [data-action="later"]');
    const box = conv.locator('.composer-input');
    const thumbs = conv.locator('.composer-attachments img');
    const stored = (ref) => fs.readFileSync(path.join(proj, ref));

    // The clipboard's image.
    const clip = png(4, 3, [200, 30, 30]);
    await h.setClipboardImage(clip);
    await conv.locator('[data-action="paste-image"]').click();
    const first = await eventually(async () => refs(await box.inputValue())[0], 'the image\'s reference');
    assert.match(first, /^\.kestovan\/attachments\/clipboard-\d{8}-\d{6}\.\d{6}-\d{6}\.png$/);
    assert.deepEqual(stored(first), clip);
    await eventually(
        () => thumbs.first().evaluate((el) => el.complete && el.naturalWidth === 4), 'the thumbnail');

    // A pasted file, as the page's paste event carries it.
    await box.focus();
    await box.evaluate((el) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['pasted notes\n'], 'Notes.TXT', {type: 'text/plain'}));
      el.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
    });
    const second = await eventually(async () => refs(await box.inputValue())[1], 'the file\'s reference');
    assert.match(second, /^\.kestovan\/attachments\/clipboard-.*\.txt$/);
    assert.equal(stored(second).toString(), 'pasted notes\n');

    // Dropped onto the window: an image of the workspace is copied (with its preview), a folder
    // of the workspace is referenced in place.
    await h.emit('shell:files-dropped', [path.join(proj, 'shot.png'), path.join(proj, 'docs')]);
    const dropped = await eventually(async () => {
      const r = refs(await box.inputValue());
      return r.length === 4 ? r.slice(2) : null;
    }, 'the dropped paths\' references');
    assert.match(dropped[0], /^\.kestovan\/attachments\/clipboard-.*\.png$/);
    assert.deepEqual(stored(dropped[0]), shot);
    assert.equal(dropped[1], 'docs');
    await eventually(
        () => thumbs.nth(1).evaluate((el) => el.complete && el.naturalWidth === 6), 'the drop\'s thumbnail');
    assert.equal(await thumbs.count(), 2);

    // No image on the clipboard: refused with its text, the box unchanged.
    await h.setClipboardImage(null);
    const before = await box.inputValue();
    await conv.locator('[data-action="paste-image"]').click();
    await conv.locator('.composer-refusal').waitFor();
    assert.match(await conv.locator('.composer-refusal').textContent(), /clipboard has no image/);
    assert.equal(await box.inputValue(), before);
    assert.ok((await h.state()).operations.filter((o) => o === 'ClipboardImage').length >= 2);
    // The clipboard program asked was the fake one.
    assert.match(fs.readFileSync(asked, 'utf8'), /-selection clipboard -t image\/png -o/);
  });
});
