// The first-run screen on the test host with the real App: a fresh home shows it; a vendor that
// cannot be reached (the test build sends unknown hosts to a closed port) and a key the vendor
// refuses each say so and store nothing; a key the vendor accepts is stored, the vendor's
// provider is added and the screen goes. The vendor is a node HTTPS server under the official
// host name, with a certificate of an authority the test makes with the openssl CLI.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import test from 'node:test';

import {eventually, openPage, withHost} from './harness.mjs';

const OFFICIAL_HOST = 'api.orcalume.com';
const GOOD_KEY = 'sk-onboarding-good-key';

// An authority and a certificate for OFFICIAL_HOST signed by it, in dir.
function makeCertificates(dir) {
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, {stdio: 'pipe'});
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Onboarding Test CA',
          '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
          '-keyout', f('ca.key'), '-out', f('ca.pem'));
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=${OFFICIAL_HOST}`, '-keyout', f('vendor.key'),
          '-out', f('vendor.csr'));
  fs.writeFileSync(f('vendor.ext'), `subjectAltName=DNS:${OFFICIAL_HOST}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', f('vendor.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
          '-days', '2', '-extfile', f('vendor.ext'), '-out', f('vendor.pem'));
  return {ca: f('ca.pem'), key: fs.readFileSync(f('vendor.key')), cert: fs.readFileSync(f('vendor.pem'))};
}

// The vendor's balance endpoint on 127.0.0.1: GOOD_KEY gets a balance, any other key a 401.
async function startVendor(tls) {
  const seen = [];
  const server = https.createServer({key: tls.key, cert: tls.cert}, (req, res) => {
    seen.push({path: req.url, auth: req.headers.authorization ?? ''});
    if (req.url !== '/user/balance') {
      res.writeHead(404).end();
      return;
    }
    if (req.headers.authorization !== `Bearer ${GOOD_KEY}`) {
      res.writeHead(401, {'Content-Type': 'application/json'});
      res.end('{"error":{"message":"Authentication Fails, Your api key is wrong"}}');
      return;
    }
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify({is_available: true, balance_infos: [{currency: 'USD', total_balance: '9.50'}]}));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {seen, port: server.address().port, close: () => new Promise((resolve) => server.close(resolve))};
}

const screen = (page) => page.locator('[data-onboarding]');
const readText = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');

async function connect(page, key) {
  await screen(page).locator('[data-field="key"]').fill(key);
  await screen(page).locator('[data-action="connect"]').click();
}

async function errorShown(page) {
  const line = screen(page).locator('[data-onboarding-error]');
  await line.waitFor();
  return await line.textContent();
}

test('a fresh home asks for the key and says when the vendor cannot be reached', async () => {
  await withHost(async ({ws, host, browser}) => {
    const h = await host();
    const b = await browser();
    await openPage(h, b);
    await screen(b.page).waitFor();
    await connect(b.page, 'sk-unreachable');
    assert.equal(
        await errorShown(b.page), 'OrcaLume could not be reached. Check the network and try again.');
    assert.ok(!readText(path.join(ws.home, '.env')).includes('sk-unreachable'), 'the key was stored');
    assert.equal((await h.call('NeedsOnboarding')).text, 'true');
  });
});

test('a refused key says so; an accepted one is stored and adds the vendor', async () => {
  await withHost(async ({ws, host, browser}) => {
    const tls = makeCertificates(ws.dir);
    const vendor = await startVendor(tls);
    try {
      const h = await host({
        env: {
          KESTOVAN_TEST_VENDOR_CA_FILE: tls.ca,
          KESTOVAN_TEST_VENDOR_CONNECT_TO: `${OFFICIAL_HOST}:443:127.0.0.1:${vendor.port}`,
        },
      });
      const b = await browser();
      const {page} = b;
      const env = path.join(ws.home, '.env');
      await openPage(h, b);
      await screen(page).waitFor();

      await connect(page, 'sk-wrong');
      assert.equal(await errorShown(page), 'OrcaLume did not accept this key. Check it and try again.');
      assert.deepEqual(vendor.seen, [{path: '/user/balance', auth: 'Bearer sk-wrong'}]);
      assert.ok(!readText(env).includes('sk-wrong'), 'a refused key was stored');

      await connect(page, GOOD_KEY);
      await screen(page).waitFor({state: 'detached'});
      assert.ok(readText(env).split('\n').includes(`ORCALUME_API_KEY=${GOOD_KEY}`), 'the key is not in .env');
      // The vendor's provider is on the access list and usable with the stored key (whether it
      // comes from the built-in defaults or was written into "config.toml").
      const {providers} = JSON.parse((await h.call('Settings')).text);
      assert.ok(
          providers.some((p) => p.builtIn && p.added && p.keySet && p.configured),
          `no usable official provider among ${JSON.stringify(providers.map((p) => p.name))}`);
      assert.equal((await h.call('NeedsOnboarding')).text, 'false');
      assert.ok(!(await page.content()).includes(GOOD_KEY), 'the key reached the page');
    } finally {
      await vendor.close();
    }
  });
});
