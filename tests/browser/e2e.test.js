// The demo store page in Debian's Chromium, against a real tolvane-bridge process.
//
// The store is examples/web/sample-store.js, loaded as a module and serving the page at
// http://localhost:5173 exactly as a newcomer starts it. The bridge runs headless with its
// built-in origin list, its download folder in a temporary home, on a free port that the page
// learns from ?bridge=. The browser clicks through: a download with live WebSocket updates; a
// slower one paused and resumed; a product with a corrupt chunk, repaired and rerun; the same
// page from http://127.0.0.1:5174, an origin the bridge refuses; speed and ETA during a run that
// a page opened later picks up; a bridge killed and restarted mid-download, which the page
// hands the download to again; and the "error" of someone else's request crossing the page's own.
//
// Usage: node e2e.test.js <tolvane-bridge executable> <build dir>   (tests/browser/run.sh)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startSampleStore, SAMPLE_PRODUCTS } = require('../../examples/web/sample-store.js');

const [bridgeExe, buildDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!bridgeExe || !buildDir) {
  console.error('usage: node e2e.test.js <tolvane-bridge executable> <build dir>');
  process.exit(2);
}

const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
// Sanitizer builds of the bridge are several times slower; every wait allows for that.
const WAIT_MS = 30000;
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const PAGE_PORT = 5173;      // allowed by the bridge's built-in origins (exact match)
const REFUSED_PORT = 5174;   // served as http://127.0.0.1:5174, which no built-in origin admits
// A path that runs script if a page ever inserts it as HTML.
const HOSTILE_NAME = '<img src=x onerror=window.__pwned=1>.bin';
const ODD_PRODUCT = {
  id: 'odd-names',
  title: 'Odd Names',
  description: 'A file whose name is markup.',
  version: '1.0.0',
  vendorId: 'tolvane-demo',
  files: [
    { path: HOSTILE_NAME, size: 64 * 1024, chunkSize: 16 * 1024 },
    { path: 'odd-names/notes.txt', size: 3000, chunkSize: 0, text: true },
  ],
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, predicate, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// The fixed ports belong to the demo, but a developer may have the demo (or another dev server)
// running. Every localhost port passes the bridge's built-in host match and no 127.0.0.1 port
// does, so a free port keeps each check meaningful; the fixed port is only preferred.
async function startStore(port, options) {
  try {
    return await startSampleStore({ ...options, port });
  } catch (err) {
    if (!/already in use/.test(err.message)) throw err;
    console.log(`# port ${port} is in use; the store runs on a free port instead`);
    return startSampleStore({ ...options, port: 0 });
  }
}

// --- the bridge process ---------------------------------------------------------------------

const bridge = { child: null, port: 0, log: '', exit: null, env: null };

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

// One request to the bridge from outside the browser: { status, body } or, for a WebSocket
// upgrade that was accepted, status 101.
function request(method, pathname, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: bridge.port, method, path: pathname, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: '' });
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

// Starts the bridge process (again) with the fixture's environment and waits for /health.
async function startBridge() {
  bridge.child = spawn(bridgeExe, [], { cwd: tmp, env: bridge.env, stdio: ['ignore', 'pipe', 'pipe'] });
  bridge.child.stdout.on('data', (d) => { bridge.log += d; });
  bridge.child.stderr.on('data', (d) => { bridge.log += d; });
  bridge.exit = new Promise((resolve) => bridge.child.on('exit', (code, signal) => resolve({ code, signal })));
  bridge.child.on('error', (err) => { bridge.log += `cannot run ${bridgeExe}: ${err.message}\n`; });

  const child = bridge.child;
  await waitFor('the bridge to answer /health', async () => {
    if (child.exitCode !== null || bridge.log.includes('cannot run ')) {
      throw new Error('bridge exited early:\n' + bridge.log);
    }
    try {
      return (await request('GET', '/health')).status === 200;
    } catch {
      return false;
    }
  });
}

function logLines(pattern) {
  return bridge.log.split('\n').filter((line) => line.includes(pattern));
}

// --- shared fixture ----------------------------------------------------------------------

let tmp;
let downloadDir;
let store;
let context;
let bridgeURL;
const t0 = Date.now();

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  downloadDir = path.join(home, 'Downloads', 'Tolvane');

  store = await startStore(PAGE_PORT, { products: [...SAMPLE_PRODUCTS, ODD_PRODUCT] });

  bridge.port = await freePort();
  bridgeURL = `http://127.0.0.1:${bridge.port}`;
  const env = {
    ...process.env,
    BRIDGE_PORT: String(bridge.port),
    BRIDGE_DEBUG_CORS: '1',
    USERPROFILE: home,
    HOME: home,
    APPDATA: path.join(tmp, 'appdata'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
  };
  // The built-in origin list is what a user gets; headless: no tray, the server starts by itself.
  for (const name of ['BRIDGE_ALLOWED_ORIGINS', 'BRIDGE_TLS_CERT', 'BRIDGE_TLS_KEY', 'DISPLAY', 'WAYLAND_DISPLAY']) {
    delete env[name];
  }
  bridge.env = env;
  await startBridge();
  assert.match(bridge.log, /Starting HTTP server on http:\/\/127\.0\.0\.1:/, 'bridge must serve plain HTTP here');

  const profile = fs.mkdtempSync(path.join(tmp, 'chromium-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1000, height: 640 },
    // No bar animation, so a screenshot shows the width the page has set.
    reducedMotion: 'reduce',
    timeout: WAIT_MS,
  });
  context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  if (store) store.release();
  if (context) await context.close().catch(() => {});
  if (bridge.child && bridge.child.exitCode === null && bridge.child.signalCode === null) bridge.child.kill('SIGKILL');
  if (store) await store.close();
  if (process.exitCode && bridge.log) console.error('--- bridge log ---\n' + bridge.log);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  console.log(`# browser e2e finished in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
});

// Opens the store page for one product; `frames` collects the WebSocket messages it receives.
// `prepare(page)` runs before the page loads.
async function openStorePage(origin, productId, extra = '', prepare = async () => {}) {
  const page = await context.newPage();
  await prepare(page);
  const errors = [];
  const frames = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('websocket', (ws) => {
    ws.on('framereceived', (frame) => frames.push(JSON.parse(frame.payload)));
  });
  await page.goto(`${origin}/?bridge=${encodeURIComponent(bridgeURL)}&product=${productId}${extra}`);
  return { page, errors, frames };
}

function assertDownloadedFiles(product) {
  for (const file of product.files) {
    const onDisk = fs.readFileSync(path.join(downloadDir, file.path));
    assert.ok(onDisk.equals(file.bytes), `${file.path} differs from what the store served`);
  }
  const leftovers = fs.readdirSync(downloadDir).filter((name) => name.startsWith('.download_'));
  assert.deepEqual(leftovers, [], 'a finished run leaves no resume-state file');
}

// The store's log of chunk and file requests from `mark` on, as "path#chunk" texts.
function requestsSince(mark) {
  return store.requests.slice(mark).map((r) => `${r.path}#${r.chunk}`);
}

function everyTransferOf(product) {
  return product.files.flatMap((f) => (f.chunks.length ? f.chunks.map((_, i) => `${f.path}#${i}`) : [`${f.path}#whole`]));
}

async function percentShown(page) {
  return Number(await page.locator('#bar').getAttribute('aria-valuenow'));
}

// --- scenarios --------------------------------------------------------------------------

test('1. Download: welcome and progress over the WebSocket, bar at 100 %, complete, identical files', async () => {
  const product = store.product('starter-pack');
  const { page, errors, frames } = await openStorePage(store.pageURL, 'starter-pack');
  await page.locator('#bridge-state[data-state="connected"]').waitFor();
  await page.locator('#transport[data-mode="live"]').waitFor();
  assert.deepEqual(await page.locator('#product-list button').allTextContents(),
    ['Starter Pack2.0 MB', 'High-Resolution Texture Pack12.0 MB', 'Odd Names66.9 KB']);
  assert.equal(await page.locator('#product-title').textContent(), 'Starter Pack');

  const mark = store.requests.length;
  await page.click('#download');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^Download complete: Starter Pack/);
  assert.equal(await percentShown(page), 100);
  assert.equal(await page.locator('#progress-text').textContent(), '100% · 2.0 MB of 2.0 MB');
  assert.equal(await page.locator('#download').isEnabled(), true, 'the button is usable again');

  assert.deepEqual(frames[0], { message: 'Connected to Tolvane Bridge', type: 'connected' });
  const progress = frames.filter((f) => f.type === 'progress');
  assert.ok(progress.length >= 1, JSON.stringify(frames));
  assert.equal(progress.at(-1).percent, 100);
  assert.equal(progress.at(-1).totalBytes, product.files.reduce((n, f) => n + f.bytes.length, 0));
  assert.equal(frames.filter((f) => f.type === 'complete').length, 1);

  assertDownloadedFiles(product);
  // Each chunk once, and the file without chunks fetched whole through the API base URL.
  assert.deepEqual(requestsSince(mark).sort(), everyTransferOf(product).sort());
  await page.screenshot({ path: path.join(buildDir, 'browser-e2e.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('2. Pause holds the workers: no chunk is requested until Resume, then the run completes', async () => {
  const product = store.product('texture-pack');
  const { page, errors } = await openStorePage(store.pageURL, 'texture-pack');
  await page.locator('#transport[data-mode="live"]').waitFor();

  const mark = store.requests.length;
  // Let part of it through, then hold: every worker ends up inside a transfer the store holds,
  // so none is between its pause check and its request when Pause arrives. The store counts
  // the requests itself: a run at full speed may be past its last chunk before a poller looks.
  store.hold(8);
  await page.click('#download');
  await waitFor('four held transfers', () => store.held === 4);
  await page.waitForFunction(() => Number(document.getElementById('bar').getAttribute('aria-valuenow')) > 0);
  await page.locator('#progress-text', { hasText: /texture-pack\/\w+\.pak · 4 connections$/ }).waitFor();

  await page.click('#pause');
  await page.locator('#transfer[data-state="paused"]').waitFor();
  await page.locator('#progress-text', { hasText: /· paused$/ }).waitFor();
  await page.locator('#resume:enabled').waitFor();
  const requestsAtPause = store.requests.length;
  store.release();
  // The held transfers finish; no worker may start another while paused.
  await waitFor('the held transfers to finish', () => store.inFlight === 0);
  await sleep(1500);
  assert.equal(store.requests.length, requestsAtPause, 'a chunk was requested while paused');
  assert.ok((await percentShown(page)) < 100);

  await page.click('#resume');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.equal(await percentShown(page), 100);
  assertDownloadedFiles(product);
  assert.deepEqual(requestsSince(mark).sort(), everyTransferOf(product).sort());
  assert.deepEqual(errors, []);
  await page.close();
});

test('3. A corrupt chunk ends in the error, shown as text; after the repair a rerun fetches only that chunk', async () => {
  const product = store.product('odd-names');
  store.corrupt('odd-names', HOSTILE_NAME, 2);
  const { page, errors } = await openStorePage(store.pageURL, 'odd-names');
  await page.locator('#transport[data-mode="live"]').waitFor();

  await page.click('#download');
  await page.locator('#result[data-state="error"]').waitFor();
  const text = await page.locator('#result').textContent();
  assert.ok(text.startsWith(`Download failed: Failed to download ${HOSTILE_NAME}: `), text);
  assert.equal(await page.locator('#result *').count(), 0);
  assert.equal(await page.locator('#product-list img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The failed chunk is not counted as downloaded.
  assert.ok((await percentShown(page)) < 100);
  assert.equal(fs.readdirSync(downloadDir).filter((n) => n.startsWith('.download_odd-names_')).length, 1,
    'the resume-state file is kept for the rerun');
  await page.screenshot({ path: path.join(buildDir, 'browser-e2e-error.png') });

  store.repair('odd-names', HOSTILE_NAME, 2);
  const mark = store.requests.length;
  await page.click('#download');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.deepEqual(requestsSince(mark), [`${HOSTILE_NAME}#2`]);
  assertDownloadedFiles(product);
  assert.deepEqual(errors, []);
  await page.close();
});

test('4. A page from an origin the bridge does not allow cannot start a download', async () => {
  const refusedStore = await startStore(REFUSED_PORT, {});
  const refusedOrigin = refusedStore.loopbackURL;
  try {
    const marks = [store.requests.length, refusedStore.requests.length];
    const progressBefore = (await request('GET', '/progress')).body;
    // What the browser itself saw of each request, including the answers it kept from the page.
    const seen = new Map();   // requestId -> { method, url, status, blocked }
    const { page, errors } = await openStorePage(refusedOrigin, 'starter-pack', '', async (p) => {
      const cdp = await context.newCDPSession(p);
      const entry = (id) => seen.get(id) || seen.set(id, {}).get(id);
      cdp.on('Network.requestWillBeSent', (e) => Object.assign(entry(e.requestId), { method: e.request.method, url: e.request.url }));
      cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
      cdp.on('Network.loadingFailed', (e) => { entry(e.requestId).blocked = e.corsErrorStatus ? e.corsErrorStatus.corsError : e.errorText; });
      cdp.on('Network.webSocketCreated', (e) => Object.assign(entry(e.requestId), { method: 'WS', url: e.url }));
      cdp.on('Network.webSocketHandshakeResponseReceived', (e) => { entry(e.requestId).status = e.response.status; });
      cdp.on('Network.webSocketFrameError', (e) => { entry(e.requestId).blocked = e.errorMessage; });
      cdp.on('Network.webSocketClosed', (e) => { entry(e.requestId).closed = true; });
      await cdp.send('Network.enable');
    });

    await page.locator('#bridge-state[data-state="refused"]').waitFor();
    assert.equal(await page.locator('#bridge-state').textContent(), `Tolvane Bridge refuses this page (${refusedOrigin})`);

    await page.click('#download');
    await page.locator('#result[data-state="error"]').waitFor();
    assert.match(await page.locator('#result').textContent(), /^Tolvane Bridge at .* refuses this page/);

    const inPage = await page.evaluate(async ({ base, manifest }) => {
      const outcome = async (promise) => {
        try {
          return 'status ' + (await promise).status;
        } catch (err) {
          return 'failed: ' + err.name;
        }
      };
      return {
        // A simple request: the browser sends it without asking first, and hides the answer.
        simple: await outcome(fetch(base + '/download', { method: 'POST', body: JSON.stringify({ manifest }) })),
        socket: await new Promise((resolve) => {
          const ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
          ws.onopen = () => { ws.close(); resolve('open'); };
          ws.onclose = (ev) => resolve('closed ' + ev.code);
        }),
      };
    }, { base: bridgeURL, manifest: store.product('starter-pack').manifest });
    assert.deepEqual(inPage, { simple: 'failed: TypeError', socket: 'closed 1006' });
    // The bridge answered 403 to what it could refuse, and the browser kept every answer from the
    // page; the preflighted POST was never sent, its preflight lacking the grant.
    const seenOf = (method, route) => [...seen.values()].filter((r) => r.method === method && r.url === bridgeURL + route)
      .map((r) => `${r.status ?? '-'} ${r.blocked ?? 'delivered'}`);
    assert.equal(seenOf('GET', '/health')[0], '403 MissingAllowOriginHeader');
    assert.deepEqual(seenOf('OPTIONS', '/download'), ['204 delivered']);
    assert.deepEqual(seenOf('POST', '/download'), ['- PreflightMissingAllowOriginHeader', '403 MissingAllowOriginHeader']);

    // The bridge's own answers, asked the way the browser asked.
    const origin = { Origin: refusedOrigin };
    const manifestBody = JSON.stringify({ manifest: store.product('starter-pack').manifest });
    assert.equal((await request('POST', '/download', { ...origin, 'Content-Type': 'application/json' }, manifestBody)).status, 403);
    assert.equal((await request('GET', '/ws', {
      ...origin, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    })).status, 403);

    await sleep(500);
    assert.deepEqual([store.requests.length, refusedStore.requests.length], marks, 'a refused page started a download');
    assert.equal((await request('GET', '/progress')).body, progressBefore, 'the engine was reached');
    assert.ok(logLines(`[CORS] Origin rejected: ${refusedOrigin} method=OPTIONS path=/download`).length >= 1, bridge.log);
    assert.ok(logLines(`[CORS] Origin rejected: ${refusedOrigin} method=POST path=/download`).length >= 1, bridge.log);
    assert.ok(logLines(`[WS] Origin rejected: ${refusedOrigin} path=/ws`).length >= 1, bridge.log);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await refusedStore.close();
  }
});

test('a download followed by polling when the WebSocket is not used', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const wsConnects = logLines('WebSocket client connected').length;
  const { page, errors } = await openStorePage(store.pageURL, 'starter-pack', '&transport=poll');
  await page.locator('#bridge-state[data-state="connected"]').waitFor();

  await page.click('#download');
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.equal(await page.locator('#transport').getAttribute('data-mode'), 'polling');
  assert.equal(logLines('WebSocket client connected').length, wsConnects, 'the polling page opened a WebSocket');
  assertDownloadedFiles(store.product('starter-pack'));
  assert.deepEqual(errors, []);
  await page.close();
});

test('5. Speed, ETA and the file\'s share show during a run, and a page opened meanwhile follows it to the end', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const product = store.product('texture-pack');
  const first = await openStorePage(store.pageURL, 'texture-pack');
  await first.page.locator('#transport[data-mode="live"]').waitFor();
  const mark = store.requests.length;
  // Paced, so the run reports a few times while data flows, then held while the page changes.
  store.setDelay(100);
  store.hold(40);
  try {
    await first.page.click('#download');
    await first.page.locator('#rate', { hasText: /^[\d.]+ (B|KB|MB)\/s · \d+ (s|min \d+ s) left · texture-pack\/.+: \d+%$/ }).waitFor();
    await first.page.screenshot({ path: path.join(buildDir, 'browser-e2e-speed.png') });
    await waitFor('four held transfers', () => store.held === 4);
    assert.deepEqual(first.errors, []);
    await first.page.close();

    // Opened on another product, with no click: the page finds the run and shows it.
    const second = await openStorePage(store.pageURL, 'starter-pack');
    await second.page.locator('#transfer[data-state="running"]').waitFor();
    assert.equal(await second.page.locator('#product-title').textContent(), 'High-Resolution Texture Pack');
    assert.ok((await percentShown(second.page)) > 0);
    assert.equal(await second.page.locator('#download').isEnabled(), false);
    store.setDelay(0);
    store.release();
    await second.page.locator('#result[data-state="complete"]').waitFor();
    assert.match(await second.page.locator('#result').textContent(), /^Download complete: High-Resolution Texture Pack/);
    assert.equal(await second.page.locator('#rate').textContent(), '');
    assertDownloadedFiles(product);
    assert.deepEqual(requestsSince(mark).sort(), everyTransferOf(product).sort());
    assert.deepEqual(second.errors, []);
    await second.page.close();
  } finally {
    store.setDelay(0);
    store.release();
  }
});

test('6. A bridge killed mid-download and started again: the page hands the download over again and it resumes', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const product = store.product('texture-pack');
  const { page, errors } = await openStorePage(store.pageURL, 'texture-pack');
  await page.locator('#transport[data-mode="live"]').waitFor();
  const mark = store.requests.length;
  const startsBefore = logLines('Download started: texture-pack').length;
  store.hold(24);
  try {
    await page.click('#download');
    await waitFor('four held transfers', () => store.held === 4);
    await waitFor('a resume-state file with chunks on record', () => {
      try {
        const name = fs.readdirSync(downloadDir).find((n) => n.startsWith('.download_texture-pack_'));
        return name && Object.keys(JSON.parse(fs.readFileSync(path.join(downloadDir, name))).completedChunks).length >= 8;
      } catch {
        return false;  // not made yet, or caught between a save's write and its rename
      }
    });
    bridge.child.kill('SIGKILL');
    assert.deepEqual(await bridge.exit, { code: null, signal: 'SIGKILL' });
  } finally {
    store.release();
  }
  await page.locator('#bridge-state[data-state="unreachable"]').waitFor();
  assert.equal(await page.locator('#transfer').getAttribute('data-state'), 'running');

  const beforeRestart = store.requests.length;
  await startBridge();
  await page.locator('#result[data-state="complete"]').waitFor();
  assertDownloadedFiles(product);
  const all = requestsSince(mark);
  assert.deepEqual([...new Set(all)].sort(), everyTransferOf(product).sort());
  const again = store.requests.length - beforeRestart;
  assert.ok(again <= everyTransferOf(product).length - 8, `the rerun fetched ${again} transfers, not only the missing ones`);
  const starts = logLines('Download started: texture-pack');
  assert.equal(starts.length - startsBefore, 2, starts.join('\n'));  // the first run, and the one handed over again
  const resumed = starts.at(-1).match(/, (\d+) of \d+ chunks already done/);
  assert.ok(resumed && Number(resumed[1]) >= 8, starts.at(-1));
  assert.deepEqual(errors, []);
  await page.close();
});

test('7. Another request\'s "error" that crosses this page\'s request does not end its download', async () => {
  const { page, errors, frames } = await openStorePage(store.pageURL, 'starter-pack');
  await page.locator('#transport[data-mode="live"]').waitFor();
  // The page's request is held in the browser while someone else's download is refused.
  let letGo;
  const gate = new Promise((resolve) => { letGo = resolve; });
  await page.route(`${bridgeURL}/download`, async (route) => {
    if (route.request().method() === 'POST') await gate;
    await route.continue();
  });
  await page.click('#download');
  await page.locator('#transfer[data-state="starting"]').waitFor();
  const escaping = { productId: 'x', version: '1', files: [{ path: '../outside.bin', size: 1 }] };
  const refused = await request('POST', '/download', { 'Content-Type': 'application/json' }, JSON.stringify({ manifest: escaping }));
  assert.equal(refused.status, 200);  // accepted, then refused by the engine: an "error" for every page
  await waitFor('the error message on the page\'s socket', () => frames.some((f) => f.type === 'error'));
  letGo();
  await page.locator('#result[data-state="complete"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^Download complete: Starter Pack/);
  assert.deepEqual(errors, []);
  await page.unroute(`${bridgeURL}/download`);
  await page.close();
});

test('the store as the README starts it: page address on stdout, catalogue served, Ctrl+C ends it', async () => {
  const script = path.resolve(__dirname, '../../examples/web/sample-store.js');
  const child = spawn(process.execPath, [script, '--port', '0', '--delay-ms', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitFor('the store to start', () => /open http:\/\/localhost:\d+\//.test(out) || child.exitCode !== null, 10000);
    assert.match(out, /open http:\/\/localhost:\d+\//);
    const port = Number(out.match(/open http:\/\/localhost:(\d+)\//)[1]);
    const catalog = await (await fetch(`http://127.0.0.1:${port}/catalog.json`)).json();
    assert.deepEqual(catalog.products.map((p) => p.id), ['starter-pack', 'texture-pack']);
    assert.equal(catalog.products[0].apiBaseURL, `http://127.0.0.1:${port}`);
    // Every start serves the same bytes: the digests match the in-process store's.
    assert.deepEqual(catalog.products[0].manifest.files.map((f) => f.sha256),
      store.product('starter-pack').manifest.files.map((f) => f.sha256));
  } finally {
    child.kill('SIGINT');
  }
  assert.deepEqual(await exit, { code: 0, signal: null }, out);
});

test('the page says the bridge is not running, and the bridge quits on SIGTERM with exit code 0', async () => {
  bridge.child.kill('SIGTERM');
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, WAIT_MS, 'still running'); });
  const exit = await Promise.race([bridge.exit, timeout]);
  clearTimeout(timer);
  assert.deepEqual(exit, { code: 0, signal: null });

  const { page } = await openStorePage(store.pageURL, 'starter-pack');
  await page.locator('#bridge-state[data-state="unreachable"]').waitFor();
  assert.equal(await page.locator('#bridge-state').textContent(), 'Tolvane Bridge is not running');
  await page.click('#download');
  await page.locator('#result[data-state="error"]').waitFor();
  assert.equal(await page.locator('#result').textContent(),
    `Tolvane Bridge is not running: nothing answers at ${bridgeURL}. Start it and try again.`);
  await page.close();
});
