// The settings page's remote hosts on the test host with the real App, against an OpenSSH server
// of the test's own on 127.0.0.1 (kestovan-test-sshd): a configured host connects once the
// host-key dialog, showing the fingerprint ssh-keygen prints, is accepted, and its key is trusted
// from then on; its files are listed, opened, edited and saved, and a file changed behind the page
// makes the save a conflict that "overwrite" resolves; a forward reaches a listener of the test
// through the connection; a host added in the editor with a password keeps the password in ".env"
// only (never in "config.toml", a log line of the host or a "remote:*" event), a name the
// configuration refuses writes nothing, and a rejected key or a refused login stops the host with
// its code; a key with a passphrase is unlocked through the secret dialog; a changed host key
// stops the host with the presented fingerprint and the known_hosts line of the old key.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';

import {chatScript} from '../acp/harness.mjs';

import {eventually, openPage, recordEvents, withHost} from './harness.mjs';
import {hostTable, withSshd} from './test_sshd.mjs';

const REMOTE_EVENTS = ['remote:status', 'remote:server', 'remote:forwards'];

const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

// The page with its settings open at the remote hosts section.
async function openRemoteHosts(h, b) {
  await openPage(h, b);
  await b.page.click('[data-action="open-settings"]');
  const section = b.page.getByTestId('remote-hosts-section');
  await section.waitFor();
  return section;
}

const hostRow = (section, id) =>
    section.locator(`[data-testid="remote-host-row"][data-host-id="${id}"]`);

// Waits until the host's row shows state (its data-state attribute).
async function rowState(section, id, state) {
  await hostRow(section, id)
      .locator(`[data-testid="remote-host-state"][data-state="${state}"]`)
      .waitFor();
}

// Connects the host from its row and accepts its key in the host-key dialog, which must show the
// server's fingerprint; the host ends "connected".
async function connectAccepting(page, section, id, sshd) {
  await hostRow(section, id).getByTestId('remote-host-connect').click();
  const dialog = page.getByTestId('remote-hostkey-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute('role'), 'dialog');
  assert.equal(
      (await dialog.getByTestId('remote-hostkey-fingerprint').textContent()).trim(),
      sshd.fingerprint);
  await dialog.getByTestId('remote-hostkey-accept').click();
  await rowState(section, id, 'connected');
  await dialog.waitFor({state: 'detached'});
}

// A 127.0.0.1 port that was free a moment ago.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Everything a TCP connection to 127.0.0.1:port receives until the other end closes.
function readAllFrom(port) {
  return new Promise((resolve, reject) => {
    let got = '';
    const socket = net.connect(port, '127.0.0.1');
    socket.setEncoding('utf8');
    socket.on('data', (d) => {
      got += d;
    });
    socket.on('end', () => resolve(got));
    socket.on('error', reject);
  });
}

test('a configured host: host key, files with a conflict, and a forward', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const remote = path.join(ws.dir, 'remote');
    fs.mkdirSync(path.join(remote, 'src'), {recursive: true});
    const notes = path.join(remote, 'notes.txt');
    fs.writeFileSync(notes, 'first line\n');

    await withSshd({home: remote}, async (sshd) => {
      ws.appendConfig(hostTable('devbox', sshd, {identity_file: sshd.clientKey}));
      const h = await host();
      const b = await browser();
      const {page} = b;
      const section = await openRemoteHosts(h, b);
      const row = hostRow(section, 'devbox');
      await row.waitFor();
      assert.match(await row.textContent(), /devbox/);

      await connectAccepting(page, section, 'devbox', sshd);

      // The accepted key is trusted from now on: a new connection needs no dialog.
      await row.getByTestId('remote-host-disconnect').click();
      await eventually(
          async () => (await row.getByTestId('remote-host-state').getAttribute('data-state')) !==
              'connected',
          'the row to leave "connected"');
      await row.getByTestId('remote-host-connect').click();
      await rowState(section, 'devbox', 'connected');
      assert.equal(await page.getByTestId('remote-hostkey-dialog').count(), 0);

      // Files: the remote home is listed; notes.txt opens, is edited and saved.
      await row.getByTestId('remote-host-open').click();
      const panel = page.getByTestId('remote-host-panel');
      await panel.waitFor();
      const files = panel.getByTestId('remote-files');
      await files.getByTestId('remote-files-path').fill(remote);
      await files.getByTestId('remote-files-go').click();
      const entry = files.locator(`[data-testid="remote-file-entry"][data-path="${notes}"]`);
      await entry.waitFor();
      assert.equal(await entry.getAttribute('data-dir'), 'false');
      assert.equal(
          await files
              .locator(`[data-testid="remote-file-entry"][data-path="${path.join(remote, 'src')}"]`)
              .getAttribute('data-dir'),
          'true');
      await entry.click();
      const editor = files.getByTestId('remote-file-editor');
      await eventually(
          async () => (await editor.inputValue()) === 'first line\n', 'notes.txt in the editor');
      await editor.fill('edited in the page\n');
      await files.getByTestId('remote-file-save').click();
      await eventually(
          () => readText(notes) === 'edited in the page\n', 'the save to reach the file');
      assert.equal(await files.getByTestId('remote-file-conflict').count(), 0);

      // Changed behind the page (new text, another modification time): the save is refused as a
      // conflict and the file keeps the other writer's text until "overwrite".
      fs.writeFileSync(notes, 'written elsewhere\n');
      const later = new Date(fs.statSync(notes).mtimeMs + 120_000);
      fs.utimesSync(notes, later, later);
      await editor.fill('second edit in the page\n');
      await files.getByTestId('remote-file-save').click();
      const conflict = files.getByTestId('remote-file-conflict');
      await conflict.waitFor();
      assert.equal(readText(notes), 'written elsewhere\n');
      await conflict.getByTestId('remote-file-overwrite').click();
      await eventually(
          () => readText(notes) === 'second edit in the page\n', 'the overwrite to reach the file');
      await conflict.waitFor({state: 'detached'});

      // A forward from a local port through the connection to a listener of the test.
      const listener = net.createServer((socket) => socket.end('hello through the forward\n'));
      await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
      try {
        const localPort = await freePort();
        const forwards = panel.getByTestId('remote-forwards');
        const form = forwards.getByTestId('remote-forward-form');
        await form.locator('[name="localPort"]').fill(String(localPort));
        await form.locator('[name="remoteHost"]').fill('127.0.0.1');
        await form.locator('[name="remotePort"]').fill(String(listener.address().port));
        await form.locator('[name="label"]').fill('greeter');
        await forwards.getByTestId('remote-forward-add').click();
        const fwd = forwards.locator('[data-testid="remote-forward-row"][data-id="greeter"]');
        await fwd.waitFor();
        assert.equal(await forwards.getByTestId('remote-forward-error').count(), 0);
        assert.equal(await readAllFrom(localPort), 'hello through the forward\n');

        // Removed: the row goes and the local port no longer leads anywhere.
        await fwd.getByTestId('remote-forward-remove').click();
        await fwd.waitFor({state: 'detached'});
        await assert.rejects(readAllFrom(localPort));
      } finally {
        await new Promise((resolve) => listener.close(resolve));
      }
      await row.getByTestId('remote-host-disconnect').click();
      await h.stop();
    });
  });
});

test('a host added with a password keeps it in .env only; a rejected key stops it', async () => {
  const SECRET = 'pw-remote-browser-test-0451';
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    await withSshd({}, async (sshd) => {
      const h = await host();
      const b = await browser();
      const {page} = b;
      const section = await openRemoteHosts(h, b);
      const events = await recordEvents(page, h.token, REMOTE_EVENTS);

      await section.getByTestId('remote-host-add').click();
      const editor = page.getByTestId('remote-host-editor');
      await editor.waitFor();
      await editor.locator('[name="host"]').fill('127.0.0.1');
      await editor.locator('[name="port"]').fill(String(sshd.port));
      await editor.locator('[name="user"]').fill(sshd.user);
      const password = editor.locator('[name="password"]');
      assert.equal(await password.getAttribute('type'), 'password');
      await password.fill(SECRET);
      // A name the configuration refuses: the back end's text in the editor, nothing written.
      const configPath = path.join(ws.home, 'config.toml');
      const before = readText(configPath);
      await editor.locator('[name="label"]').fill('pw/box');
      await page.getByTestId('remote-host-save').click();
      const refusal = page.getByTestId('remote-host-editor-error');
      await refusal.waitFor();
      assert.equal(
          (await refusal.textContent()).trim(),
          'remote host "pw/box": name must not contain spaces, \'/\', \':\' or \'@\'');
      assert.equal(readText(configPath), before);
      assert.ok(
          !readText(path.join(ws.home, '.env')).includes(SECRET),
          'a refused host stored its password');

      // What was typed was sent once and is not kept, even by a refused save: typed again.
      assert.equal(await password.inputValue(), '');
      await password.fill(SECRET);
      await editor.locator('[name="label"]').fill('pwbox');
      await page.getByTestId('remote-host-save').click();
      const row = hostRow(section, 'pwbox');
      await row.waitFor();
      assert.equal(await page.getByTestId('remote-host-editor-error').count(), 0);

      // config.toml names the generated variable; .env holds the secret under it.
      const config = readText(configPath);
      const m = /password_env = "(KESTOVAN_REMOTE_[0-9A-F]{16}_PASSWORD)"/.exec(config);
      assert.ok(m, `no generated password_env in config.toml:\n${config}`);
      assert.ok(!config.includes(SECRET), 'the password reached config.toml');
      const env = path.join(ws.home, '.env');
      assert.ok(
          readText(env).split('\n').includes(`${m[1]}=${SECRET}`), 'the password is not in .env');
      assert.equal(fs.statSync(env).mode & 0o777, 0o600);

      // The "stopped" statuses of the host so far, in order.
      const stops = async () => (await events())
                                    .filter(
                                        ([name, v]) => name === 'remote:status' &&
                                            v.hostId === 'pwbox' && v.state === 'stopped')
                                    .map(([, v]) => v);

      // A rejected host key stops the connection, and nothing is trusted.
      await row.getByTestId('remote-host-connect').click();
      const dialog = page.getByTestId('remote-hostkey-dialog');
      await dialog.waitFor();
      await dialog.getByTestId('remote-hostkey-reject').click();
      await rowState(section, 'pwbox', 'stopped');
      const [rejected] = await eventually(async () => {
        const s = await stops();
        return s.length === 1 && s;
      }, 'the rejected status event');
      assert.equal(rejected.errorDetails?.code, 'host_key_rejected', JSON.stringify(rejected));
      assert.match(rejected.error, /^remote: host key rejected/);
      assert.equal(readText(path.join(ws.home, 'remote', 'known_hosts')).trim(), '');

      // Connected anew and accepted: the server takes keys only, so the stored password is
      // offered in vain and the connection stops with an authentication failure, shown as the
      // back end gave it.
      await row.getByTestId('remote-host-connect').click();
      await dialog.waitFor();
      await dialog.getByTestId('remote-hostkey-accept').click();
      const [, stopped] = await eventually(async () => {
        const s = await stops();
        return s.length === 2 && s;
      }, 'the second stopped status event');
      await rowState(section, 'pwbox', 'stopped');
      assert.equal(stopped.errorDetails?.code, 'auth_failed', JSON.stringify(stopped));
      assert.equal(
          (await row.getByTestId('remote-host-error-text').textContent()).trim(), stopped.error);

      // The secret is in no event, no host output line and nowhere on the page.
      const seen = await events();
      assert.ok(
          seen.some(([, v]) => v.state === 'pending_hostkey'), 'the events were not recorded');
      assert.ok(!JSON.stringify(seen).includes(SECRET), 'the password reached a remote:* event');
      assert.ok(!(await page.content()).includes(SECRET), 'the password reached the page');
      await h.stop();
      assert.ok(!h.output.includes(SECRET), 'the password reached the host log');
    });
  });
});

test('a key with a passphrase is unlocked through the secret dialog', async () => {
  const PASSPHRASE = 'unlock-the-key-7731';
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const key = path.join(ws.dir, 'id_locked');
    const made = spawnSync(
        'ssh-keygen', ['-q', '-t', 'ed25519', '-N', PASSPHRASE, '-f', key, '-C', 'test'],
        {encoding: 'utf8'});
    assert.equal(made.status, 0, made.stderr);
    await withSshd({authorize: [`${key}.pub`]}, async (sshd) => {
      ws.appendConfig(hostTable('lockbox', sshd, {identity_file: key}));
      const h = await host();
      const b = await browser();
      const {page} = b;
      const section = await openRemoteHosts(h, b);
      const events = await recordEvents(page, h.token, REMOTE_EVENTS);

      await hostRow(section, 'lockbox').getByTestId('remote-host-connect').click();
      const hostKey = page.getByTestId('remote-hostkey-dialog');
      await hostKey.waitFor();
      await hostKey.getByTestId('remote-hostkey-accept').click();

      const dialog = page.getByTestId('remote-secret-dialog');
      await dialog.waitFor();
      assert.match(await dialog.getByTestId('remote-secret-kind').textContent(), /passphrase/i);
      assert.match(await dialog.textContent(), /id_locked/);
      const input = dialog.getByTestId('remote-secret-input');
      assert.equal(await input.getAttribute('type'), 'password');
      await input.fill(PASSPHRASE);
      await dialog.getByTestId('remote-secret-submit').click();
      await rowState(section, 'lockbox', 'connected');
      await dialog.waitFor({state: 'detached'});

      const pending = (await events()).find(([, v]) => v.state === 'pending_secret');
      assert.ok(pending, 'no pending_secret status');
      assert.equal(pending[1].secretPrompt.kind, 'passphrase');
      assert.equal(pending[1].secretPrompt.identity, 'id_locked');
      assert.ok(
          !JSON.stringify(await events()).includes(PASSPHRASE), 'the passphrase reached an event');
      assert.ok(!(await page.content()).includes(PASSPHRASE), 'the passphrase stayed in the page');
      await hostRow(section, 'lockbox').getByTestId('remote-host-disconnect').click();
      await h.stop();
      assert.ok(!h.output.includes(PASSPHRASE), 'the passphrase reached the host log');
    });
  });
});

test('a host whose key changed stops with the mismatch and where the old key is', async () => {
  await withHost(async ({ws, host, browser, vendor}) => {
    await vendor(chatScript());
    const other = path.join(ws.dir, 'other_host_key');
    const made = spawnSync(
        'ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', other, '-C', 'test'],
        {encoding: 'utf8'});
    assert.equal(made.status, 0, made.stderr);
    await withSshd({}, async (sshd) => {
      ws.appendConfig(hostTable('devbox', sshd, {identity_file: sshd.clientKey}));
      // The managed known_hosts file already holds another key for this address, on its line 2.
      const knownHosts = path.join(ws.home, 'remote', 'known_hosts');
      fs.mkdirSync(path.dirname(knownHosts), {recursive: true});
      const oldKey = fs.readFileSync(`${other}.pub`, 'utf8').split(' ').slice(0, 2).join(' ');
      const known = `[127.0.0.2]:22 ${oldKey}\n${sshd.knownHostsName} ${oldKey}\n`;
      fs.writeFileSync(knownHosts, known);
      const h = await host();
      const b = await browser();
      const {page} = b;
      const section = await openRemoteHosts(h, b);
      const events = await recordEvents(page, h.token, REMOTE_EVENTS);

      const row = hostRow(section, 'devbox');
      await row.getByTestId('remote-host-connect').click();
      await rowState(section, 'devbox', 'stopped');
      const mismatch = row.getByTestId('remote-host-mismatch');
      await mismatch.waitFor();
      const shown = await mismatch.textContent();
      assert.ok(shown.includes(sshd.fingerprint), `no presented fingerprint in: ${shown}`);
      assert.ok(shown.includes(`${knownHosts}:2`), `no known_hosts line in: ${shown}`);
      const stopped = (await events()).find(([, v]) => v.state === 'stopped');
      assert.deepEqual(
          {
            code: stopped[1].errorDetails.code,
            sha: stopped[1].errorDetails.presentedSha256,
            records: stopped[1].errorDetails.knownHostRecords
          },
          {
            code: 'host_key_mismatch',
            sha: sshd.fingerprint,
            records: [{path: knownHosts, line: 2}]
          });
      // Never asked, and the old key was kept.
      assert.ok(!(await events()).some(([, v]) => v.state === 'pending_hostkey'));
      assert.equal(readText(knownHosts), known);
      await h.stop();
    });
  });
});
