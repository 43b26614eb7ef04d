// The demo store page in Debian's Chromium, against a real tolvane-bridge process.
//
// A loopback server stands in for the store: it serves examples/web, the product documents and
// their chunk bytes. The bridge runs headless with its download folder in a temporary home and
// allows only the store's origin. The browser clicks through a download with live WebSocket
// updates (paused and resumed while chunks are held back), a download followed by polling, a
// run with a corrupt chunk, and a page from an origin the bridge must refuse.
//
// Usage: node e2e.test.js <tolvane-bridge executable> <build dir>   (tests/browser/run.sh)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [bridgeExe, buildDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!bridgeExe || !buildDir) {
  console.error('usage: node e2e.test.js <tolvane-bridge executable> <build dir>');
  process.exit(2);
}

const WEB_ROOT = path.resolve(__dirname, '../../examples/web');
const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
// Sanitizer builds of the bridge are several times slower; every wait allows for that.
const WAIT_MS = 30000;
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
// A path that runs script if a page ever inserts it as HTML.
const HOSTILE_NAME = '<img src=x onerror=window.__pwned=1>.bin';

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, predicate, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// --- products --------------------------------------------------------------------------

// Files are given as { path, bytes, chunkSize } (chunkSize 0: fetched whole through the API
// base URL). `corrupt` names chunks served with wrong bytes, as "fileIndex/chunkIndex".
function makeProduct(id, manifestBase, files, corrupt = new Set()) {
  const manifest = { ...manifestBase, files: [] };
  const chunkBytes = new Map();
  files.forEach((file, fi) => {
    const entry = { path: file.path, size: file.bytes.length, sha256: sha256(file.bytes) };
    if (file.chunkSize > 0) {
      entry.chunks = [];
      for (let off = 0, ci = 0; off < file.bytes.length; off += file.chunkSize, ci++) {
        const part = file.bytes.subarray(off, Math.min(off + file.chunkSize, file.bytes.length));
        // Relative, as a store would publish them; the page makes them absolute.
        entry.chunks.push({ off, len: part.length, sha256: sha256(part), url: `chunks/${fi}/${ci}` });
        chunkBytes.set(`${fi}/${ci}`, corrupt.has(`${fi}/${ci}`) ? Buffer.from('not the chunk') : part);
      }
    }
    manifest.files.push(entry);
  });
  const doc = { title: `Product ${id}`, description: 'Generated for the browser test.', manifest };
  return { id, files, manifest, chunkBytes, doc: JSON.stringify(doc) };
}

const products = {
  good: makeProduct('good',
    { productId: 'e2e-pack', version: '2.1.0', vendorId: 'e2e-vendor', productHash: 'e2e-hash' },
    [
      { path: 'readme.txt', bytes: Buffer.from('Read me first.\n'.repeat(20)), chunkSize: 4096 },
      { path: 'data/pack.bin', bytes: crypto.randomBytes(32 * 16384), chunkSize: 16384 },
      { path: 'docs/manual.pdf', bytes: crypto.randomBytes(20000), chunkSize: 0 },
    ]),
  broken: makeProduct('broken',
    { productId: 'e2e-broken', version: '1.0.0', vendorId: 'e2e-vendor', productHash: 'e2e-hash' },
    [{ path: HOSTILE_NAME, bytes: crypto.randomBytes(8192), chunkSize: 4096 }],
    new Set(['0/1'])),
};

// Chunks of data/pack.bin from this index on wait at the gate while it is closed, so the test
// knows exactly which transfers are under way when it pauses.
const GATED_FROM = 8;

// --- the store: static page, product documents, chunk bytes -------------------------------

const store = {
  server: null,
  port: 0,
  chunkRequests: [],
  gate: null,
  gateWaiters: 0,
  closeGate() {
    let open;
    const promise = new Promise((resolve) => { open = resolve; });
    this.gate = { promise, open };
  },
  openGate() {
    if (this.gate) this.gate.open();
    this.gate = null;
  },
};

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

function send(res, status, body, type = 'application/octet-stream') {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), 'Cache-Control': 'no-store' });
  res.end(body);
}

async function handleStore(req, res) {
  const url = new URL(req.url, 'http://store');
  const parts = url.pathname.split('/').filter(Boolean);

  if (parts[0] === 'products' && products[parts[1]]) {
    const product = products[parts[1]];
    if (parts.length === 3 && parts[2] === 'product.json') return send(res, 200, product.doc, CONTENT_TYPES['.json']);
    const key = `${parts[3]}/${parts[4]}`;
    if (parts.length === 5 && parts[2] === 'chunks' && product.chunkBytes.has(key)) {
      store.chunkRequests.push(`${product.id}:${key}`);
      if (product.id === 'good' && parts[3] === '1' && Number(parts[4]) >= GATED_FROM && store.gate) {
        store.gateWaiters++;
        await store.gate.promise;
        store.gateWaiters--;
      }
      return send(res, 200, product.chunkBytes.get(key));
    }
  }

  // Whole-file transfers: <apiBaseURL>/api/chunk/<vendor>/<hash>/<sha256>/0
  if (parts[0] === 'api' && parts[1] === 'chunk' && parts.length === 6 && parts[5] === '0') {
    for (const product of Object.values(products)) {
      const file = product.files.find((f) => f.chunkSize === 0 && sha256(f.bytes) === parts[4]);
      if (file && parts[2] === product.manifest.vendorId && parts[3] === product.manifest.productHash) {
        store.chunkRequests.push(`${product.id}:whole:${file.path}`);
        return send(res, 200, file.bytes);
      }
    }
    return send(res, 404, 'no such file');
  }

  const file = path.resolve(WEB_ROOT, '.' + decodeURIComponent(url.pathname));
  if (file.startsWith(WEB_ROOT + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
    return send(res, 200, fs.readFileSync(file), CONTENT_TYPES[path.extname(file)] || 'application/octet-stream');
  }
  return send(res, 404, 'not found', 'text/plain');
}

// --- the bridge process ---------------------------------------------------------------------

const bridge = { child: null, port: 0, log: '', exit: null };

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = http.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function get(port, pathname) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathname }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('timeout')));
  });
}

function logLines(pattern) {
  return bridge.log.split('\n').filter((line) => line.includes(pattern));
}

// --- shared fixture ----------------------------------------------------------------------

let tmp;
let home;
let downloadDir;
let context;
let pageOrigin;
let refusedOrigin;
let bridgeURL;
const t0 = Date.now();

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
  home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  downloadDir = path.join(home, 'Downloads', 'Tolvane');

  store.server = http.createServer((req, res) => {
    handleStore(req, res).catch((err) => send(res, 500, String(err), 'text/plain'));
  });
  await new Promise((resolve) => store.server.listen(0, '127.0.0.1', resolve));
  store.port = store.server.address().port;
  pageOrigin = `http://127.0.0.1:${store.port}`;
  // The same server under another name: a different origin, whose host the bridge does not allow.
  refusedOrigin = `http://localhost:${store.port}`;

  bridge.port = await freePort();
  bridgeURL = `http://127.0.0.1:${bridge.port}`;
  const env = {
    ...process.env,
    BRIDGE_PORT: String(bridge.port),
    BRIDGE_ALLOWED_ORIGINS: pageOrigin,
    BRIDGE_DEBUG_CORS: '1',
    USERPROFILE: home,
    HOME: home,
    APPDATA: path.join(tmp, 'appdata'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
  };
  // Headless: no tray, the server starts by itself.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const name of ['BRIDGE_TLS_CERT', 'BRIDGE_TLS_KEY']) delete env[name];
  bridge.child = spawn(bridgeExe, [], { cwd: tmp, env, stdio: ['ignore', 'pipe', 'pipe'] });
  bridge.child.stdout.on('data', (d) => { bridge.log += d; });
  bridge.child.stderr.on('data', (d) => { bridge.log += d; });
  bridge.exit = new Promise((resolve) => bridge.child.on('exit', (code, signal) => resolve({ code, signal })));
  bridge.child.on('error', (err) => { bridge.log += `cannot run ${bridgeExe}: ${err.message}\n`; });

  await waitFor('the bridge to answer /health', async () => {
    if (bridge.child.exitCode !== null || bridge.log.includes('cannot run ')) {
      throw new Error('bridge exited early:\n' + bridge.log);
    }
    try {
      return (await get(bridge.port, '/health')).status === 200;
    } catch {
      return false;
    }
  });
  assert.match(bridge.log, /Starting HTTP server on http:\/\/127\.0\.0\.1:/, 'bridge must serve plain HTTP here');

  const profile = fs.mkdtempSync(path.join(tmp, 'chromium-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 960, height: 600 },
    // No bar animation, so a screenshot shows the width the page has set.
    reducedMotion: 'reduce',
    timeout: WAIT_MS,
  });
  context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  store.openGate();
  if (context) await context.close().catch(() => {});
  if (bridge.child && bridge.child.exitCode === null && bridge.child.signalCode === null) bridge.child.kill('SIGKILL');
  if (store.server) {
    store.server.closeAllConnections();
    await new Promise((resolve) => store.server.close(resolve));
  }
  if (process.exitCode && bridge.log) console.error('--- bridge log ---\n' + bridge.log);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  console.log(`browser e2e finished in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
});

async function openStorePage(origin, product, extra = '') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  const query = `?bridge=${encodeURIComponent(bridgeURL)}&product=/products/${product}/product.json` +
    `&api=${encodeURIComponent(pageOrigin)}${extra}`;
  await page.goto(origin + '/index.html' + query);
  return { page, errors };
}

function assertDownloadedFiles(product) {
  for (const file of product.files) {
    const onDisk = fs.readFileSync(path.join(downloadDir, file.path));
    assert.ok(onDisk.equals(file.bytes), `${file.path} differs from what the store served`);
  }
  const leftovers = fs.readdirSync(downloadDir).filter((name) => name.startsWith('.download_'));
  assert.deepEqual(leftovers, [], 'a finished run leaves no resume-state file');
}

async function percentShown(page) {
  return Number(await page.locator('#bar').getAttribute('aria-valuenow'));
}

// --- scenarios --------------------------------------------------------------------------

test('download with live updates, paused and resumed from the page', async () => {
  const { page, errors } = await openStorePage(pageOrigin, 'good');
  await page.locator('#bridge-state[data-state="connected"]').waitFor();
  await page.locator('#transport[data-mode="live"]').waitFor();
  assert.equal(await page.locator('#product-title').textContent(), 'Product good');

  store.closeGate();
  await page.click('#download');
  // Four workers, all held inside a transfer: the bar has moved on the WebSocket's reports.
  await waitFor('four held chunk transfers', () => store.gateWaiters === 4);
  await page.waitForFunction(() => Number(document.getElementById('bar').getAttribute('aria-valuenow')) > 0);

  await page.click('#pause');
  await page.locator('#transfer[data-state="paused"]').waitFor();
  await page.locator('#resume:enabled').waitFor();
  const requestsAtPause = store.chunkRequests.length;
  store.openGate();
  // The held transfers finish; no worker may start another while paused.
  await sleep(1500);
  assert.equal(store.chunkRequests.length, requestsAtPause, 'a chunk was requested while paused');
  assert.ok((await percentShown(page)) < 100);
  await page.screenshot({ path: path.join(buildDir, 'browser-e2e-paused.png') });

  await page.click('#resume');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^Download complete/);
  assert.equal(await percentShown(page), 100);
  assert.equal(await page.locator('#download').isEnabled(), true, 'the button is usable again');
  assertDownloadedFiles(products.good);
  assert.ok(store.chunkRequests.includes('good:whole:docs/manual.pdf'), 'the whole file came through the API base URL');
  await page.screenshot({ path: path.join(buildDir, 'browser-e2e.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('download followed by polling when the WebSocket is not used', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const wsConnects = logLines('WebSocket client connected').length;
  const { page, errors } = await openStorePage(pageOrigin, 'good', '&transport=poll');
  await page.locator('#bridge-state[data-state="connected"]').waitFor();

  await page.click('#download');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.equal(await page.locator('#transport').getAttribute('data-mode'), 'polling');
  assert.equal(logLines('WebSocket client connected').length, wsConnects, 'the polling page opened a WebSocket');
  assertDownloadedFiles(products.good);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a corrupt chunk ends in an error shown as text, never as markup', async () => {
  const { page, errors } = await openStorePage(pageOrigin, 'broken');
  await page.locator('#transport[data-mode="live"]').waitFor();

  await page.click('#download');
  await page.locator('#result[data-state="error"]').waitFor();
  const text = await page.locator('#result').textContent();
  assert.ok(text.startsWith('Download failed: Failed to download ' + HOSTILE_NAME), text);
  assert.equal(await page.locator('#result *').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.screenshot({ path: path.join(buildDir, 'browser-e2e-error.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page from an origin the bridge does not allow is refused', async () => {
  const requestsBefore = store.chunkRequests.length;
  const { page } = await openStorePage(refusedOrigin, 'good');
  await page.locator('#bridge-state[data-state="unreachable"]').waitFor();

  const seen = await page.evaluate(async ({ base, manifest }) => {
    const outcome = async (promise) => {
      try {
        return 'status ' + (await promise).status;
      } catch (err) {
        return 'failed: ' + err.name;
      }
    };
    return {
      health: await outcome(fetch(base + '/health')),
      // A preflighted request, and a simple one that the browser sends without asking first.
      preflighted: await outcome(fetch(base + '/download', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ manifest }),
      })),
      simple: await outcome(fetch(base + '/download', { method: 'POST', body: JSON.stringify({ manifest }) })),
      socket: await new Promise((resolve) => {
        const ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
        ws.onopen = () => { ws.close(); resolve('open'); };
        ws.onclose = (ev) => resolve('closed ' + ev.code);
      }),
    };
  }, { base: bridgeURL, manifest: products.good.manifest });
  assert.deepEqual(seen, {
    health: 'failed: TypeError',
    preflighted: 'failed: TypeError',
    simple: 'failed: TypeError',
    socket: 'closed 1006',
  });

  await page.click('#download');
  await page.locator('#result[data-state="error"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^Could not reach Tolvane Bridge/);

  // The bridge saw the simple POST and turned it away; nothing was fetched for it.
  await sleep(500);
  assert.equal(store.chunkRequests.length, requestsBefore, 'a refused page started a download');
  assert.ok(logLines(`[CORS] Origin rejected: ${refusedOrigin} method=POST path=/download`).length >= 1, bridge.log);
  assert.ok(logLines(`[WS] Origin rejected: ${refusedOrigin} path=/ws`).length >= 1, bridge.log);
  await page.close();
});

test('the bridge quits on SIGTERM with exit code 0', async () => {
  await context.close();
  context = null;
  bridge.child.kill('SIGTERM');
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, WAIT_MS, 'still running'); });
  const exit = await Promise.race([bridge.exit, timeout]);
  clearTimeout(timer);
  assert.deepEqual(exit, { code: 0, signal: null });
});
