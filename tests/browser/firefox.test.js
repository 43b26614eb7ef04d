// The demo store page in Debian's Firefox ESR, against a real tolvane-bridge process.
//
// Firefox is driven over WebDriver BiDi, the W3C protocol a stock Firefox speaks, by
// puppeteer-core: the one maintained Node.js client that launches a stock Firefox with a fresh
// profile and sets site permissions over BiDi (playwright-core drives only its own patched
// Firefox builds). Firefox is told to enforce Local Network Access and to take the store's
// page for one on the internet (its network.lna prefs), as it does for users once its rollout
// reaches them. With the permission granted: connect, download, pause, resume, complete. With
// it denied: the blocked state, never "not running".
//
// Usage: node firefox.test.js <tolvane-bridge executable> <build dir>   (tests/browser/run.sh)
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { startSampleStore } = require('../../examples/web/sample-store.js');
const { WAIT_MS, sleep, waitFor, allWorkersHeld, Bridge } = require('./lib.js');

const [bridgeExe, buildDir] = process.argv.slice(2).map((p) => p && path.resolve(p));
if (!bridgeExe || !buildDir) {
  console.error('usage: node firefox.test.js <tolvane-bridge executable> <build dir>');
  process.exit(2);
}
const FIREFOX = process.env.TOLVANE_FIREFOX || '/usr/bin/firefox-esr';

let tmp;
let bridge;
let store;
let browser;
const t0 = Date.now();

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-firefox-'));
  bridge = new Bridge(bridgeExe, tmp);
  await bridge.start();
  store = await startSampleStore({ port: 0 });
  // puppeteer gives Firefox a fresh profile of its own with automation prefs; headless needs no
  // display, and running as root needs nothing more from Firefox.
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    timeout: WAIT_MS,
    protocolTimeout: WAIT_MS,
    extraPrefsFirefox: {
      'network.lna.enabled': true,
      'network.lna.blocking': true,
      'network.lna.address_space.public.override': `127.0.0.1:${store.port}`,
    },
    env: { ...process.env, HOME: path.join(tmp, 'home'), MOZ_CRASHREPORTER_DISABLE: '1' },
  });
});

after(async () => {
  if (store) store.release();
  if (browser) await browser.close().catch(() => {});
  if (bridge) await bridge.kill();
  if (store) await store.close();
  if (process.exitCode && bridge && bridge.log) console.error('--- bridge log ---\n' + bridge.log);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  console.log(`# Firefox tests finished in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
});

async function setPermission(state) {
  await browser.defaultBrowserContext().setPermission(store.pageURL, { permission: { name: 'loopback-network' }, state });
}

async function openPage(product) {
  const page = await browser.newPage();
  const errors = [];
  // Firefox reports each request it blocked as an error of the page too; those are expected.
  page.on('pageerror', (err) => {
    if (!/^Cross-Origin Request Blocked: /.test(err.message)) errors.push(err);
  });
  await page.goto(`${store.pageURL}/?bridge=${encodeURIComponent(bridge.url)}&product=${product}`);
  return { page, errors };
}

const state = (page, selector) => page.$eval(selector, (el) => el.dataset.state);
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);

test('permission granted: connect, download, pause, resume, complete', async () => {
  await setPermission('granted');
  const { page, errors } = await openPage('texture-pack');
  await page.waitForSelector('#bridge-state[data-state="connected"]');
  await page.waitForSelector('#transport[data-mode="live"]');
  assert.match(await text(page, '#bridge-state'), /^Tolvane Bridge connected \(version /);

  const product = store.product('texture-pack');
  const mark = store.requests.length;
  store.hold(8);
  await page.click('#download');
  await allWorkersHeld(store);
  await page.click('#pause');
  await page.waitForSelector('#transfer[data-state="paused"]');
  const atPause = store.requests.length;
  store.release();
  await waitFor('the held transfers to finish', () => store.inFlight === 0);
  await sleep(1000);
  assert.equal(store.requests.length, atPause, 'a chunk was requested while paused');

  await page.waitForSelector('#resume:not([disabled])');
  await page.click('#resume');
  await page.waitForSelector('#result[data-state="complete"]');
  assert.match(await text(page, '#result'), /^Download complete: High-Resolution Texture Pack/);
  for (const file of product.files) {
    assert.ok(fs.readFileSync(path.join(bridge.downloadDir, file.path)).equals(file.bytes), file.path);
  }
  const fetched = store.requests.slice(mark).map((r) => `${r.path}#${r.chunk}`).sort();
  const expected = product.files.flatMap((f) => (f.chunks.length ? f.chunks.map((_, i) => `${f.path}#${i}`) : [`${f.path}#whole`])).sort();
  assert.deepEqual(fetched, expected);
  assert.deepEqual(errors, []);
  await page.close();
});

test('permission denied: the blocked state and its help, never "not running"', async () => {
  await setPermission('denied');
  const { page, errors } = await openPage('starter-pack');
  await page.waitForSelector('#bridge-state[data-state="blocked"]');
  assert.match(await text(page, '#bridge-help'), /Firefox: /);
  await page.click('#download');
  await page.waitForSelector('#result[data-state="error"]');
  assert.match(await text(page, '#result'), /^Your browser blocked the request to Tolvane Bridge/);
  assert.equal(await state(page, '#bridge-state'), 'blocked');
  assert.deepEqual(errors, []);
  await page.close();
});
