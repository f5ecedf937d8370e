// The bound operations of the App and the front end's calls name the same operations: every
// name printed by --list-operations is called in desktop/frontend/src/api/*.ts as
// call<...>("Name" or call("Name" (tests aside), and every name called there is bound.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {fileURLToPath} from 'node:url';

const hostPath = process.env.KESTOVAN_DESKTOP_TESTHOST_PATH;
const apiDir =
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../desktop/frontend/src/api');

// The operation names called in the sources of the front end's api folder.
function calledNames() {
  const names = new Set();
  const files =
      fs.existsSync(apiDir) ? fs.readdirSync(apiDir).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts')) : [];
  assert.notEqual(files.length, 0, `no TypeScript sources in ${apiDir}`);
  const call = /\bcall\s*(?:<[\s\S]*?>)?\s*\(\s*"([^"]+)"/g;
  for (const f of files) {
    for (const m of fs.readFileSync(path.join(apiDir, f), 'utf8').matchAll(call)) {
      if (!m[1].startsWith('shell:')) names.add(m[1]);
    }
  }
  return [...names].sort();
}

test('every bound operation is called by the front end, and only those', () => {
  assert.ok(hostPath, 'KESTOVAN_DESKTOP_TESTHOST_PATH is not set (run the test through ctest)');
  const out = execFileSync(hostPath, ['--list-operations'], {encoding: 'utf8'});
  const bound = out.split('\n').filter((l) => l !== '');
  assert.ok(bound.includes('Platform'), `no Platform among ${bound}`);
  const called = calledNames();
  assert.deepEqual(bound.filter((n) => !called.includes(n)), [], 'bound but never called');
  assert.deepEqual(called.filter((n) => !bound.includes(n)), [], 'called but not bound');
});
