// Theme image URLs as the test host serves them over HTTP: an official pack's background and a
// user pack's stored image, with the caching headers, ranges, HEAD and the refusals; a replaced
// image's old URL and a link swapped in for an image.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import {withHost} from './harness.mjs';

const officialDir = path.resolve(import.meta.dirname, '../../desktop/themes/official');
const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16);

// A complete 1×1 PNG, and another of the same pixels compressed otherwise.
const png = Buffer.from(
    '89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415478' +
        '9c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082',
    'hex');
const otherPng = Buffer.from(
    '89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c4944415478' +
        'da63f8cfc0000003010100f70341430000000049454e44ae426082',
    'hex');

async function answer(h, url, {method = 'GET', headers = {}} = {}) {
  const r = await h.fetch(url, {method, headers, token: null});
  const body = Buffer.from(await r.arrayBuffer());
  const get = (n) => r.headers.get(n);
  return {
    status: r.status,
    body,
    type: get('content-type'),
    cache: get('cache-control'),
    range: get('content-range'),
    modified: get('last-modified'),
    nosniff: get('x-content-type-options'),
    disposition: get('content-disposition'),
  };
}

test('theme asset URLs answer with their caching headers, ranges and refusals', async () => {
  await withHost(async ({ws, host}) => {
    const id = fs.readdirSync(officialDir).sort()[0];
    const manifest = JSON.parse(fs.readFileSync(path.join(officialDir, id, 'theme.json'), 'utf8'));
    const bgName = manifest.background.image;
    const bg = fs.readFileSync(path.join(officialDir, id, bgName));
    const packDir = path.join(ws.state, 'themes', 'mine');
    fs.mkdirSync(packDir, {recursive: true});
    fs.writeFileSync(path.join(packDir, 'home.png'), png);
    const h = await host();

    const prefix = '/__kestovan_theme_asset/';
    const officialURL = `${prefix}${id}/${digest(bg)}/${bgName}`;
    const userURL = `${prefix}mine/${digest(png)}/home.png`;
    const immutable = 'public, max-age=31536000, immutable';

    let r = await answer(h, officialURL);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(bg));
    assert.equal(r.type, 'image/webp');
    assert.equal(r.cache, immutable);
    assert.equal(r.nosniff, 'nosniff');
    assert.equal(r.disposition, `inline; filename=${bgName}`);
    assert.equal(r.modified, null);

    r = await answer(h, `${prefix}${id}/${digest(bg).toUpperCase()}/${bgName}`);
    assert.equal(r.status, 200);
    assert.equal(r.cache, immutable);

    r = await answer(h, officialURL, {headers: {Range: 'bytes=0-9'}});
    assert.equal(r.status, 206);
    assert.equal(r.range, `bytes 0-9/${bg.length}`);
    assert.ok(r.body.equals(bg.subarray(0, 10)));

    // No date of its own: a date condition never answers 304.
    const future = 'Fri, 01 Jan 2100 00:00:00 GMT';
    r = await answer(h, officialURL, {headers: {'If-Modified-Since': future}});
    assert.equal(r.status, 200);

    r = await answer(h, userURL);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(png));
    assert.equal(r.type, 'image/png');
    assert.equal(r.cache, 'private, max-age=3600');
    assert.ok(r.modified, 'a Last-Modified header');
    const modified = r.modified;

    r = await answer(h, userURL, {method: 'HEAD'});
    assert.equal(r.status, 200);
    assert.equal(r.body.length, 0);
    assert.equal(r.type, 'image/png');

    r = await answer(h, userURL, {headers: {Range: 'bytes=0-9'}});
    assert.equal(r.status, 206);
    assert.equal(r.range, `bytes 0-9/${png.length}`);
    assert.ok(r.body.equals(png.subarray(0, 10)));

    r = await answer(h, userURL, {headers: {'If-Modified-Since': modified}});
    assert.equal(r.status, 304);

    for (const [what, url] of [
      ['seven digits', `${prefix}mine/${digest(png).slice(0, 7)}/home.png`],
      ['a fourth segment', `${userURL}/x`],
      ['a trailing slash', `${userURL}/`],
      ['a digest that does not match', `${prefix}mine/${'0'.repeat(16)}/home.png`],
      ['a base style', `${prefix}graphite/${digest(png)}/home.png`],
      ['an undeclared official file', `${prefix}${id}/${digest(bg)}/other.webp`],
    ]) {
      r = await answer(h, url);
      assert.equal(r.status, 404, what);
      assert.equal(r.body.toString(), '404 page not found\n', what);
    }
    r = await answer(h, userURL, {method: 'POST'});
    assert.equal(r.status, 405);
    assert.equal(r.body.length, 0);

    // Replaced: the old URL stops working, the new bytes answer under theirs.
    fs.writeFileSync(path.join(packDir, 'home.png.new'), otherPng);
    fs.renameSync(path.join(packDir, 'home.png.new'), path.join(packDir, 'home.png'));
    assert.equal((await answer(h, userURL)).status, 404);
    const newURL = `${prefix}mine/${digest(otherPng)}/home.png`;
    r = await answer(h, newURL);
    assert.equal(r.status, 200);
    assert.ok(r.body.equals(otherPng));

    // A link out of the pack's folder, to the very bytes its URL names.
    const outside = path.join(ws.dir, 'outside.png');
    fs.writeFileSync(outside, otherPng);
    fs.rmSync(path.join(packDir, 'home.png'));
    fs.symlinkSync(outside, path.join(packDir, 'home.png'));
    assert.equal((await answer(h, newURL)).status, 404);
  });
});
