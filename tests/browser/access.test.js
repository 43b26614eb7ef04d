// The demo store page as a page on the internet, in Debian's Chromium, against real
// tolvane-bridge processes: what the browser's Local Network Access permission does to it.
//
// Chromium takes the store's page for a public one (--ip-address-space-overrides), so each
// request it makes to 127.0.0.1 needs the user's permission. The permission is set as the user
// would leave it: denied (the page shows the blocked state and how to allow it, never "not
// running"); not asked yet (the page sends nothing to the bridge before the user's click; the
// click asks; once allowed, the page connects and downloads); granted to the embedding page of a
// cross-origin iframe that delegates it with allow="loopback-network; local-network-access".
// (Chromium 156 still lets an iframe without that attribute through, for a transition; its
// document.featurePolicy already says no, so no test can show the refusal yet.) Then HTTPS end to end: a certificate from mkcert with
// a private authority that only this browser profile trusts, the bridge serving HTTPS with it,
// the store page on https; the page finds the bridge on https://localhost:<port> by itself.
//
// One bridge, one browser and one store serve every case; the HTTPS case adds its own bridge.
//
// Usage: node access.test.js <tolvane-bridge executable> <build dir>   (tests/browser/run.sh)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startSampleStore } = require('../../examples/web/sample-store.js');
const {
  WAIT_MS, sleep, Bridge, publicPageFlags, CHROMIUM_FLAGS, setLoopbackPermission, watchBridgeRequests,
} = require('./lib.js');

const [bridgeExe, buildDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!bridgeExe || !buildDir) {
  console.error('usage: node access.test.js <tolvane-bridge executable> <build dir>');
  process.exit(2);
}
const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

let tmp;
let bridge;
let store;
let tlsStore;
let embedder;
let tlsFiles;
let context;
const t0 = Date.now();

// A page of another site that embeds the store's page and lets it reach this device.
function startEmbedder(pageURL) {
  const server = http.createServer((req, res) => {
    const src = pageURL + new URL(req.url, 'http://x').search;
    const html = '<!doctype html><title>Another site</title>' +
      `<iframe id="allowed" src="${src}" allow="loopback-network; local-network-access" width="1000" height="600"></iframe>`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    server.origin = `http://127.0.0.1:${server.address().port}`;
    resolve(server);
  }));
}

// A certificate for localhost from a fresh authority of mkcert's, in a folder of our own
// (CAROOT), and an NSS database in the browser's home that trusts that authority; nothing of the
// machine's own trust changes.
function makeCertificates(home) {
  const caroot = path.join(tmp, 'caroot');
  fs.mkdirSync(caroot);
  const cert = path.join(tmp, 'localhost.pem');
  const key = path.join(tmp, 'localhost-key.pem');
  const env = { ...process.env, CAROOT: caroot, HOME: home, TRUST_STORES: 'none' };
  execFileSync('mkcert', ['-cert-file', cert, '-key-file', key, 'localhost', '127.0.0.1', '::1'], { env, stdio: 'pipe' });
  const ca = path.join(caroot, 'rootCA.pem');
  const nssdb = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${nssdb}`, '-N', '--empty-password'], { stdio: 'pipe' });
  execFileSync('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'C,,', '-n', 'tolvane-test-ca', '-i', ca], { stdio: 'pipe' });
  return { cert: fs.readFileSync(cert), key: fs.readFileSync(key), ca: fs.readFileSync(ca), certPath: cert, keyPath: key };
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-access-'));
  const browserHome = path.join(tmp, 'browser-home');
  fs.mkdirSync(browserHome);
  tlsFiles = makeCertificates(browserHome);

  bridge = new Bridge(bridgeExe, tmp);
  await bridge.start();
  store = await startSampleStore({ port: 0 });
  tlsStore = await startSampleStore({ port: 0, tls: tlsFiles });
  embedder = await startEmbedder(store.pageURL);

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...publicPageFlags([store.port, tlsStore.port, embedder.address().port])],
    env: { ...process.env, HOME: browserHome },
    viewport: { width: 1000, height: 640 },
    reducedMotion: 'reduce',
    timeout: WAIT_MS,
  });
  context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (bridge) await bridge.kill();
  for (const server of [store, tlsStore]) if (server) await server.close();
  if (embedder) await new Promise((resolve) => embedder.close(resolve));
  if (process.exitCode && bridge && bridge.log) console.error('--- bridge log ---\n' + bridge.log);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  console.log(`# browser access tests finished in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
});

async function openPage(url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  const seen = await watchBridgeRequests(context, page, bridge.port);
  await page.goto(url);
  return { page, errors, seen };
}

const pageFor = (s, product = 'starter-pack') => `${s.pageURL}/?bridge=${encodeURIComponent(bridge.url)}&product=${product}`;

test('permission denied: the page shows the blocked state and how to allow it, never "not running"', async () => {
  await setLoopbackPermission(context, store.pageURL, 'denied');
  const { page, errors } = await openPage(pageFor(store));
  await page.locator('#bridge-state[data-state="blocked"]').waitFor();
  assert.equal(await page.locator('#bridge-state').textContent(), 'Your browser blocks this page from reaching Tolvane Bridge');
  const help = await page.locator('#bridge-help').textContent();
  assert.match(help, /Chrome or Edge: .*"Loopback network" to Allow/);
  assert.match(help, /Firefox: /);

  // The user tries anyway: the browser blocks the request, and the page still says why.
  await page.click('#download');
  await page.locator('#result[data-state="error"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^Your browser blocked the request to Tolvane Bridge/);
  await page.click('#connect');
  await sleep(500);
  assert.equal(await page.locator('#bridge-state').getAttribute('data-state'), 'blocked');
  await page.screenshot({ path: path.join(buildDir, 'browser-blocked.png') });
  assert.equal(bridge.lines('[CORS]').length, 0, 'a blocked request reached the bridge');
  assert.deepEqual(errors, []);
  await page.close();
});

test('permission not asked yet: nothing reaches for 127.0.0.1 before the click; allowed, the page connects and downloads', async () => {
  await setLoopbackPermission(context, store.pageURL, 'prompt');
  const { page, errors, seen } = await openPage(pageFor(store));
  await page.locator('#bridge-state[data-state="ask"]').waitFor();
  await page.locator('#connect:visible', { hasText: 'Connect to Tolvane Bridge' }).waitFor();
  assert.equal(await page.locator('#product-title').textContent(), 'Starter Pack');
  // Longer than the page's first steps; the browser reports every attempt, blocked or not.
  await sleep(1500);
  assert.deepEqual(seen, [], 'the page reached for the bridge before the user asked');
  assert.equal(bridge.lines('[CORS]').length, 0);

  // The click asks. Headless, nobody answers and the browser denies: blocked, with help.
  await page.click('#connect');
  await page.locator('#bridge-state[data-state="blocked"]').waitFor();
  assert.equal(seen[0], `GET ${bridge.url}/health`);

  // The user allows this site (the site's settings); the page notices and connects.
  await setLoopbackPermission(context, store.pageURL, 'granted');
  await page.locator('#bridge-state[data-state="connected"]').waitFor();
  await page.locator('#transport[data-mode="live"]').waitFor();
  assert.match(await page.locator('#bridge-state').textContent(), /^Tolvane Bridge connected \(version \d+\.\d+\.\d+\)$/);
  assert.equal(await page.locator('#bridge-help').isVisible(), false);
  // The WebSocket came after a fetch had reached the bridge.
  const firstSocket = seen.findIndex((r) => r.startsWith('WS '));
  assert.ok(firstSocket > seen.findIndex((r) => r.startsWith('GET ')), seen.join('\n'));

  await page.click('#download');
  await page.locator('#result[data-state="complete"]').waitFor();
  await page.screenshot({ path: path.join(buildDir, 'browser-connected.png') });
  for (const file of store.product('starter-pack').files) {
    assert.ok(fs.readFileSync(path.join(bridge.downloadDir, file.path)).equals(file.bytes), file.path);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('in a cross-origin iframe that the embedding page allows to reach this device: connects and downloads', async () => {
  // The permission belongs to the site the user sees in the address bar, not to the frame's.
  await setLoopbackPermission(context, store.pageURL, 'prompt');
  await setLoopbackPermission(context, embedder.origin, 'granted');
  const page = await context.newPage();
  await page.goto(`${embedder.origin}/?bridge=${encodeURIComponent(bridge.url)}&product=starter-pack`);
  const frame = page.frameLocator('#allowed');
  await frame.locator('#bridge-state[data-state="connected"]').waitFor();
  await frame.locator('#transport[data-mode="live"]').waitFor();
  await frame.locator('#download').click();
  await frame.locator('#result[data-state="complete"]').waitFor();
  await page.close();
});

test('HTTPS end to end: the bridge on https://localhost with a trusted local certificate, the store on https', async () => {
  const secure = new Bridge(bridgeExe, path.join(tmp, 'tls-bridge'), {
    BRIDGE_TLS_CERT: tlsFiles.certPath,
    BRIDGE_TLS_KEY: tlsFiles.keyPath,
  });
  fs.mkdirSync(secure.tmp);
  secure.ca = tlsFiles.ca;
  try {
    await secure.start();
    assert.match(secure.log, /Starting HTTPS server on https:\/\/127\.0\.0\.1:/);
    await setLoopbackPermission(context, tlsStore.pageURL, 'granted');
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    // The page is told the plain address, as a store that knows nothing of the user's setup would.
    await page.goto(`${tlsStore.pageURL}/?bridge=${encodeURIComponent(secure.url)}&product=starter-pack`);
    await page.locator('#bridge-state[data-state="connected"]').waitFor();
    assert.match(await page.locator('#bridge-state').textContent(), /^Tolvane Bridge connected over HTTPS/);
    assert.equal(await page.locator('#bridge-address').textContent(), `https://localhost:${secure.port}`);
    await page.locator('#transport[data-mode="live"]').waitFor();

    await page.click('#download');
    await page.locator('#result[data-state="complete"]').waitFor();
    for (const file of tlsStore.product('starter-pack').files) {
      assert.ok(fs.readFileSync(path.join(secure.downloadDir, file.path)).equals(file.bytes), file.path);
    }
    assert.ok(secure.lines(`[WS] Origin allowed (host): ${tlsStore.pageURL}`).length >= 1, secure.log);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await secure.kill();
    if (process.exitCode) console.error('--- HTTPS bridge log ---\n' + secure.log);
  }
});
