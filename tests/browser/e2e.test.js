// The demo store page in Debian's Chromium, against a real tolvane-bridge process.
//
// The store is examples/web/sample-store.js, loaded as a module and serving the page at
// http://localhost:5173 exactly as a newcomer starts it. Chromium takes that page for one on the
// internet (so each request to 127.0.0.1 needs the user's permission), and the user has granted
// it. The bridge runs headless with its built-in origin list, its download folder in a temporary
// home, on a free port that the page learns from ?bridge=. The browser clicks through: a download
// with live WebSocket updates; a slower one paused and resumed; a product with a corrupt chunk,
// repaired and rerun; the same page from http://127.0.0.1:5174, an origin the bridge refuses;
// speed and ETA during a run that a page opened later picks up; a paused run whose bridge is
// killed and started again, which waits for the user's "Continue download"; and the "error" of
// someone else's request crossing the page's own.
//
// Usage: node e2e.test.js <tolvane-bridge executable> <build dir>   (tests/browser/run.sh)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startSampleStore, SAMPLE_PRODUCTS } = require('../../examples/web/sample-store.js');
const {
  WAIT_MS, sleep, waitFor, allWorkersHeld, Bridge, startStore: startStoreOn, publicPageFlags, CHROMIUM_FLAGS, setLoopbackPermission,
} = require('./lib.js');

const [bridgeExe, buildDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!bridgeExe || !buildDir) {
  console.error('usage: node e2e.test.js <tolvane-bridge executable> <build dir>');
  process.exit(2);
}

const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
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

// The fixed ports belong to the demo, but a developer may have the demo (or another dev server)
// running. Every localhost port passes the bridge's built-in host match and no 127.0.0.1 port
// does, so a free port keeps each check meaningful; the fixed port is only preferred.
const startStore = (port, options) => startStoreOn(startSampleStore, port, options);

// --- shared fixture ----------------------------------------------------------------------

let tmp;
let downloadDir;
let store;
let refusedStore;
let context;
let bridge;
let bridgeURL;
const request = (...args) => bridge.request(...args);
const logLines = (pattern) => bridge.lines(pattern);
const startBridge = () => bridge.start();
const t0 = Date.now();

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
  bridge = new Bridge(bridgeExe, tmp);
  downloadDir = bridge.downloadDir;

  store = await startStore(PAGE_PORT, { products: [...SAMPLE_PRODUCTS, ODD_PRODUCT] });
  refusedStore = await startStore(REFUSED_PORT, {});

  await startBridge();
  bridgeURL = bridge.url;
  assert.match(bridge.log, /Starting HTTP server on http:\/\/127\.0\.0\.1:/, 'bridge must serve plain HTTP here');

  const profile = fs.mkdtempSync(path.join(tmp, 'chromium-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // Both stores' pages count as pages on the internet, which the user has allowed to reach
    // apps on this device.
    args: [...CHROMIUM_FLAGS, ...publicPageFlags([store.port, refusedStore.port])],
    viewport: { width: 1000, height: 640 },
    // No bar animation, so a screenshot shows the width the page has set.
    reducedMotion: 'reduce',
    timeout: WAIT_MS,
  });
  context.setDefaultTimeout(WAIT_MS);
  await setLoopbackPermission(context, store.pageURL, 'granted');
  await setLoopbackPermission(context, refusedStore.loopbackURL, 'granted');
});

after(async () => {
  if (store) store.release();
  if (context) await context.close().catch(() => {});
  if (bridge) await bridge.kill();
  if (store) await store.close();
  if (refusedStore) await refusedStore.close();
  if (process.exitCode && bridge && bridge.log) console.error('--- bridge log ---\n' + bridge.log);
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
  await allWorkersHeld(store);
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
  // A run this short often ends over the WebSocket before the reply to its request arrives; a
  // finished run stays remembered for nobody's next visit.
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane-demo-run')), null);
  assert.deepEqual(errors, []);
  await page.close();
});

test('4. A page from an origin the bridge does not allow cannot start a download', async () => {
  const refusedOrigin = refusedStore.loopbackURL;
  {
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
        // What the page's Download button does not even try once the bridge has refused it: the
        // browser asks first (a preflight), and the answer lacks the grant.
        preflighted: await outcome(fetch(base + '/download', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ manifest }),
        })),
        // A simple request: the browser sends it without asking first, and hides the answer.
        simple: await outcome(fetch(base + '/download', { method: 'POST', body: JSON.stringify({ manifest }) })),
        socket: await new Promise((resolve) => {
          const ws = new WebSocket(base.replace(/^http/, 'ws') + '/ws');
          ws.onopen = () => { ws.close(); resolve('open'); };
          ws.onclose = (ev) => resolve('closed ' + ev.code);
        }),
      };
    }, { base: bridgeURL, manifest: store.product('starter-pack').manifest });
    assert.deepEqual(inPage, { preflighted: 'failed: TypeError', simple: 'failed: TypeError', socket: 'closed 1006' });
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
    await allWorkersHeld(store);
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

test('a snapshot of the run asked for before it ended, answered after its end, does not take the page back into it', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const product = store.product('texture-pack');
  const first = await openStorePage(store.pageURL, 'texture-pack');
  await first.page.locator('#transport[data-mode="live"]').waitFor();
  store.hold(8);
  let deliver;
  const delivered = new Promise((resolve) => { deliver = resolve; });
  let second = null;
  try {
    await first.page.click('#download');
    await allWorkersHeld(store);
    await first.page.close();
    // The first snapshot lets the page find the run; every later one is taken from the bridge at
    // once (the run still going) and handed to the page only once the run has ended.
    let asked = 0;
    let handed = 0;
    const late = [];
    second = await openStorePage(store.pageURL, 'texture-pack', '', async (page) => {
      await page.route('**/progress', async (route) => {
        asked += 1;
        if (asked === 1) return route.continue();
        try {
          const response = await route.fetch();
          const body = await response.text();
          late.push(JSON.parse(body));
          await delivered;
          await route.fulfill({ response, body });
          handed += 1;
        } catch {
          // The page was closed meanwhile (a failed check below).
        }
      });
    });
    await second.page.locator('#transfer[data-state="running"]').waitFor();
    await waitFor('a snapshot held back', () => late.length > 0);
    assert.equal(late[0].isComplete, false);
    store.release();
    await second.page.locator('#result[data-state="complete"]').waitFor();
    deliver();
    await waitFor('the held snapshots handed over', () => handed === late.length);
    await second.page.waitForTimeout(300);  // for the page to take them in
    assert.equal(await second.page.locator('#result').isVisible(), true, 'the result stays shown');
    assert.equal(await second.page.locator('#result').getAttribute('data-state'), 'complete');
    assert.equal(await second.page.locator('#download').isEnabled(), true);
    assertDownloadedFiles(product);
    assert.deepEqual(second.errors, []);
  } finally {
    deliver();
    store.release();
    if (second) await second.page.close();
  }
});

test('6. A paused run whose bridge was killed comes back paused, sent by nobody; a lost one waits for Continue; a finished one is never fetched again', async () => {
  fs.rmSync(downloadDir, { recursive: true, force: true });
  const product = store.product('texture-pack');
  let { page, errors } = await openStorePage(store.pageURL, 'texture-pack');
  await page.locator('#transport[data-mode="live"]').waitFor();
  // Every download the page itself sends, across reloads.
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/download')) posts.push(r.url());
  });
  const mark = store.requests.length;
  const startsBefore = logLines('Download started: texture-pack').length;
  store.hold(24);
  try {
    await page.click('#download');
    await allWorkersHeld(store);
    await waitFor('a resume-state file with chunks on record', () => {
      try {
        const name = fs.readdirSync(downloadDir).find((n) => n.startsWith('.download_texture-pack_'));
        return name && Object.keys(JSON.parse(fs.readFileSync(path.join(downloadDir, name))).completedChunks).length >= 8;
      } catch {
        return false;  // not made yet, or caught between a save's write and its rename
      }
    });
    await page.click('#pause');
    await page.locator('#transfer[data-state="paused"]').waitFor();
    await bridge.kill('SIGKILL');
  } finally {
    store.release();
  }
  await page.locator('#bridge-state[data-state="unreachable"]').waitFor();
  assert.equal(posts.length, 1);

  // The bridge keeps the run's request: started again, it takes the run up by itself, still
  // paused, and the page follows it by its name without sending anything.
  const beforeRestart = store.requests.length;
  await startBridge();
  await page.locator('#transfer[data-state="paused"]').waitFor();
  await page.reload();
  await page.locator('#transfer[data-state="paused"]').waitFor();
  await sleep(1000);
  assert.equal(store.requests.length, beforeRestart, 'a chunk of a paused run was fetched');
  assert.equal(posts.length, 1, 'the page sent the download again by itself');
  assert.equal(logLines('Download started: texture-pack').length - startsBefore, 2, 'the run was not taken up');

  // A bridge that lost the run (its record gone): the page shows the run as interrupted and
  // sends nothing until Continue.
  await bridge.kill('SIGKILL');
  await page.locator('#bridge-state[data-state="unreachable"]').waitFor();
  fs.rmSync(path.join(tmp, 'appdata', 'Tolvane Bridge', 'current-download.json'), { force: true });
  await startBridge();
  await page.locator('#transfer[data-state="interrupted"]').waitFor();
  assert.match(await page.locator('#result').textContent(), /^The download of High-Resolution Texture Pack was interrupted/);
  await page.locator('#continue:visible').waitFor();
  await sleep(1000);
  assert.equal(store.requests.length, beforeRestart, 'a chunk was fetched before Continue');
  assert.equal(posts.length, 1, 'the page sent the download again by itself');

  await page.click('#continue');
  await page.locator('#result[data-state="complete"]').waitFor();
  assertDownloadedFiles(product);
  const all = requestsSince(mark);
  assert.deepEqual([...new Set(all)].sort(), everyTransferOf(product).sort());
  const again = store.requests.length - beforeRestart;
  assert.ok(again <= everyTransferOf(product).length - 8, `the rerun fetched ${again} transfers, not only the missing ones`);
  const starts = logLines('Download started: texture-pack');
  // The first run, the one taken up paused, and the one continued.
  assert.equal(starts.length - startsBefore, 3, starts.join('\n'));
  const resumed = starts.at(-1).match(/, (\d+) of \d+ chunks already done/);
  assert.ok(resumed && Number(resumed[1]) >= 8, starts.at(-1));
  assert.deepEqual(errors, []);

  // Finished: neither a reload nor another restart of the bridge fetches anything again.
  const done = store.requests.length;
  await page.reload();
  await page.locator('#transport[data-mode="live"]').waitFor();
  await bridge.kill('SIGKILL');
  const sockets = logLines('WebSocket client connected').length;
  await startBridge();
  // The page's WebSocket is back: the page has seen the new bridge and asked it for its record.
  await waitFor('the page to reconnect', () => logLines('WebSocket client connected').length > sockets);
  await page.locator('#bridge-state[data-state="connected"]').waitFor();
  await sleep(1000);
  assert.equal(store.requests.length, done, 'a finished product was fetched again');
  assert.equal(await page.locator('#transfer').isVisible(), false);
  assert.equal(logLines('Download started: texture-pack').length - startsBefore, 3);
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
