// The sidebar's file tree, the preview and the composer's "@" menu on the test host with the real
// App, over a project folder made by the test: hidden and build folders are left out while
// "src/bin" is shown, text previews (and a file one byte over 2 MiB is cut with a notice), a file
// with zero bytes is not shown as text, an image loads through its media address, a PDF page is
// drawn, "@" completion puts the chosen path into the composer, and opening and revealing hand
// the absolute path to the file manager (which the test host records instead of starting).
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

// A one-page PDF whose page is a black square on white, with a correct cross-reference table.
function pdf() {
  const content = '0 0 0 rg 20 20 160 160 re f\n';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}endstream`,
  ];
  let text = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) text += `${String(at).padStart(10, '0')} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, 'latin1');
}

// The project folder of the test.
function makeProject(dir) {
  const write = (rel, data) => {
    const file = path.join(dir, rel);
    fs.mkdirSync(path.dirname(file), {recursive: true});
    fs.writeFileSync(file, data);
  };
  write('.git/HEAD', 'ref: refs/heads/main\n');
  write('node_modules/x/index.js', '');
  write('bin/tool', '');
  write('dist/app.js', '');
  write('tmp/scratch', '');
  write('src/bin/run.sh', 'echo run\n');
  write('src/main.go', 'package main\n');
  write('README.md', 'hello preview\n');
  write('big.txt', Buffer.alloc(2 * 1024 * 1024 + 1, 'a'));
  write('blob.bin', Buffer.from([1, 2, 0, 3, 4]));
  write('pic.png', png(4, 3, [200, 30, 30]));
  write('doc.pdf', pdf());
}

const tree = '.sidebar-files';
const row = (page, p) => page.locator(`${tree} [data-file-path="${p}"]`);
const shown = (page, folder) =>
    page.locator(`${tree} ${folder} > ul > li`).evaluateAll((els) => els.map((el) => el.dataset.filePath));

test('the file tree lists, previews, opens and reveals, and "@" completes a path', async () => {
  await withHost(async ({ws, host, browser}) => {
    const proj = path.join(ws.dir, 'proj');
    makeProject(proj);
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);

    // The project's tab is the active one.
    await pageCall(page, 'SwitchWorkspace', proj);
    const tab = await eventually(async () => {
      const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
      return t && t.workspaceRoot === proj ? t : null;
    }, 'the project\'s tab');
    await page.waitForSelector(`.conversation[data-tab-id="${tab.id}"]`);

    await page.click(`${tree} .sidebar-section-toggle`);
    await row(page, 'src').waitFor();
    // The hidden and build folders are left out; folders first, then files (the App's own
    // ".kestovan" folder of the project aside).
    const top = await page.locator(`${tree} .file-list[role="tree"] > li`)
                    .evaluateAll((els) => els.map((el) => el.dataset.filePath));
    assert.deepEqual(
        top.filter((p) => p !== '.kestovan'),
        ['src', 'big.txt', 'blob.bin', 'doc.pdf', 'pic.png', 'README.md']);
    await row(page, 'src').locator('[data-action="toggle"]').first().click();
    await row(page, 'src/main.go').waitFor();
    assert.deepEqual(await shown(page, '[data-file-path="src"]'), ['src/bin', 'src/main.go']);

    const preview = page.locator(`${tree} .file-preview`);
    const choose = async (p) => {
      await row(page, p).locator('[data-action="preview"]').click();
      await page.waitForSelector(`${tree} .file-preview[data-preview-path="${p}"] :is([data-preview-text], [data-notice], [data-preview-image], [data-preview-pdf], [data-preview-error])`);
    };

    await choose('README.md');
    assert.equal(await preview.locator('[data-preview-text]').textContent(), 'hello preview\n');
    assert.equal(await preview.locator('[data-notice]').count(), 0);

    await choose('big.txt');
    await preview.locator('[data-notice="truncated"]').waitFor();
    assert.equal(
        await preview.locator('[data-preview-text]').evaluate((el) => el.textContent.length), 2 * 1024 * 1024);

    await choose('blob.bin');
    await preview.locator('[data-notice="binary"]').waitFor();
    assert.equal(await preview.locator('[data-preview-text]').count(), 0);

    await choose('pic.png');
    const img = preview.locator('img[data-preview-image]');
    assert.match(await img.getAttribute('src'), /^\/__kestovan_workspace_media\/[0-9a-f]+\/pic\.png$/);
    await eventually(() => img.evaluate((el) => el.complete && el.naturalWidth === 4), 'the image loaded');

    await choose('doc.pdf');
    const canvas = preview.locator('canvas[data-page="1"]');
    // Some pixel of the page is dark: the square was drawn.
    await eventually(() => canvas.evaluate((el) => {
      if (el.width === 0 || el.height === 0) return false;
      const data = el.getContext('2d').getImageData(0, 0, el.width, el.height).data;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3] > 0 && data[i] < 64 && data[i + 1] < 64 && data[i + 2] < 64) return true;
      }
      return false;
    }), 'the PDF page drawn');
    assert.equal(await preview.locator('[data-preview-error]').count(), 0);

    // Open and reveal from a row's menu: the file manager gets the absolute path.
    await row(page, 'README.md').locator('[data-file-menu-for]').click();
    await page.click(`${tree} [data-menu="file"] [data-item="open"]`);
    await row(page, 'src/bin').locator('[data-file-menu-for]').click();
    await page.click(`${tree} [data-menu="file"] [data-item="reveal"]`);
    await h.waitForState(
        (s) => s.operations.includes(`OpenPath ${path.join(proj, 'README.md')}`) &&
            s.operations.includes(`RevealPath ${path.join(proj, 'src', 'bin')}`),
        'the file manager\'s calls');
    assert.equal(await page.locator(`${tree} [data-files-error]`).count(), 0);

    // The home has no usable provider: its first-run screen is set aside for later.
    await page.click('[data-onboarding] [data-action="later"]');
    // "@" and two characters ask for the files; Enter puts the chosen path in.
    const box = page.locator(`.conversation[data-tab-id="${tab.id}"] .composer-input`);
    await box.click();
    await box.pressSequentially('see @main');
    const item = page.locator('[data-menu="files"] [data-path="src/main.go"]');
    await item.waitFor();
    const index = await page.locator('[data-menu="files"] .slash-item').evaluateAll(
        (els) => els.findIndex((el) => el.dataset.path === 'src/main.go'));
    for (let i = 0; i < index; i++) await box.press('ArrowDown');
    await box.press('Enter');
    assert.equal(await box.inputValue(), 'see @src/main.go ');
    assert.equal(await page.locator('[data-menu="files"]').count(), 0);
  });
});

test('paths outside the workspace list nothing, preview as invalid, and are not revealed', async () => {
  await withHost(async ({ws, host, browser}) => {
    const proj = path.join(ws.dir, 'proj');
    makeProject(proj);
    fs.writeFileSync(path.join(ws.dir, 'secret.txt'), 'outside\n');
    const h = await host();
    const b = await browser();
    const {page} = b;
    await openPage(h, b);
    await pageCall(page, 'SwitchWorkspace', proj);
    const tab = await eventually(async () => {
      const t = (await pageCall(page, 'ListTabs')).find((x) => x.active);
      return t && t.workspaceRoot === proj ? t : null;
    }, 'the project\'s tab');

    assert.deepEqual(await pageCall(page, 'ListDirForTab', tab.id, '..'), []);
    assert.equal((await pageCall(page, 'ReadFileForTab', tab.id, '../secret.txt')).err, 'invalid path');
    const refused = await pageCall(page, 'RevealWorkspacePathForTab', tab.id, path.join(ws.dir, 'secret.txt'));
    assert.ok(refused.refused, 'revealing a path outside is refused');
    // An absolute path inside the workspace is accepted.
    assert.equal((await pageCall(page, 'ReadFile', path.join(proj, 'README.md'))).body, 'hello preview\n');
    assert.deepEqual(await pageCall(page, 'SearchFileRefs', 'm'), []);
    const s = await h.state();
    assert.equal(s.operations.filter((op) => op.startsWith('RevealPath') || op.startsWith('OpenPath')).length, 0);
  });
});
