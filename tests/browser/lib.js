// What the browser tests share: a real tolvane-bridge process, the demo store, and a browser
// that takes the store's page for a page on the internet.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');

// Sanitizer builds of the bridge are several times slower; every wait allows for that.
const WAIT_MS = 30000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, predicate, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// Waits until every worker is inside a transfer the store holds. A worker keeps several small
// chunks in flight, so the count is not four but whatever the workers had asked for when they
// all came to wait: at least four, and no new request for half a second.
async function allWorkersHeld(store) {
  let seen = -1;
  let since = Date.now();
  await waitFor('every worker inside a held transfer', () => {
    if (store.requests.length !== seen) {
      seen = store.requests.length;
      since = Date.now();
    }
    return store.held >= 4 && Date.now() - since >= 500;
  });
}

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

// The bridge as a user runs it: headless, its download folder in a temporary home, on a free
// port. `env` adds to (or, with undefined, removes from) its environment.
class Bridge {
  constructor(exe, tmp, env = {}) {
    this.exe = exe;
    this.tmp = tmp;
    this.home = path.join(tmp, 'home');
    this.downloadDir = path.join(this.home, 'Downloads', 'Tolvane');
    this.child = null;
    this.port = 0;
    this.log = '';
    this.exit = null;
    this.extraEnv = env;
    this.ca = null;   // PEM of the authority that signed the bridge's certificate, when it serves HTTPS
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) {
      this.port = await freePort();
      fs.mkdirSync(this.home, { recursive: true });
    }
    const env = {
      ...process.env,
      BRIDGE_PORT: String(this.port),
      BRIDGE_DEBUG_CORS: '1',
      USERPROFILE: this.home,
      HOME: this.home,
      APPDATA: path.join(this.tmp, 'appdata'),
      XDG_CONFIG_HOME: path.join(this.tmp, 'config'),
    };
    // The built-in origin list is what a user gets; headless: no tray, the server starts by itself.
    for (const name of ['BRIDGE_ALLOWED_ORIGINS', 'BRIDGE_TLS_CERT', 'BRIDGE_TLS_KEY', 'DISPLAY', 'WAYLAND_DISPLAY']) {
      delete env[name];
    }
    for (const [name, value] of Object.entries(this.extraEnv)) {
      if (value === undefined) delete env[name];
      else env[name] = value;
    }
    this.child = spawn(this.exe, [], { cwd: this.tmp, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => { this.log += d; });
    this.child.stderr.on('data', (d) => { this.log += d; });
    this.exit = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.on('error', (err) => { this.log += `cannot run ${this.exe}: ${err.message}\n`; });

    const child = this.child;
    await waitFor('the bridge to answer /health', async () => {
      if (child.exitCode !== null || this.log.includes('cannot run ')) {
        throw new Error('bridge exited early:\n' + this.log);
      }
      try {
        return (await this.request('GET', '/health')).status === 200;
      } catch {
        return false;
      }
    });
  }

  // One request from outside the browser: { status, body } or, for an accepted WebSocket
  // upgrade, status 101.
  request(method, pathname, headers = {}, body = '') {
    return new Promise((resolve, reject) => {
      const options = { host: '127.0.0.1', port: this.port, method, path: pathname, headers };
      const client = this.ca ? https : http;
      if (this.ca) Object.assign(options, { ca: this.ca, servername: 'localhost' });
      const req = client.request(options, (res) => {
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

  lines(pattern) {
    return this.log.split('\n').filter((line) => line.includes(pattern));
  }

  async kill(signal = 'SIGKILL') {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exit;
  }
}

// The demo store on a fixed port when it is free (the demo's own), else on any.
async function startStore(startSampleStore, port, options) {
  try {
    return await startSampleStore({ ...options, port });
  } catch (err) {
    if (!/already in use/.test(err.message)) throw err;
    console.log(`# port ${port} is in use; the store runs on a free port instead`);
    return startSampleStore({ ...options, port: 0 });
  }
}

// Chromium flags for a page served from this machine that the browser is to treat as a page
// on the internet: its address space is "public", so every request it makes to 127.0.0.1 needs
// the user's permission (Local Network Access), as a real store's page does.
function publicPageFlags(ports) {
  return [`--ip-address-space-overrides=${ports.map((p) => `127.0.0.1:${p}=public`).join(',')}`];
}

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Sets the browser's loopback permission for an origin: "granted", "denied" or "prompt". Both
// names are set, the current one and the one Chrome 142 to 144 used, as a user's answer would.
// Chromium drops a session's permission settings when the session ends, so the session lives
// as long as the browser's first tab, which the tests leave open.
const permissionSessions = new WeakMap();
async function setLoopbackPermission(context, origin, setting) {
  let cdp = permissionSessions.get(context);
  if (!cdp) {
    const page = context.pages()[0] || await context.newPage();
    cdp = await context.newCDPSession(page);
    permissionSessions.set(context, cdp);
  }
  for (const name of ['loopback-network', 'local-network-access']) {
    await cdp.send('Browser.setPermission', { permission: { name }, setting, origin });
  }
}

// Everything the browser tried to send to the bridge's port, as the browser reports it (CDP),
// including requests that it blocked before they left.
async function watchBridgeRequests(context, page, port) {
  const seen = [];
  const cdp = await context.newCDPSession(page);
  const mine = (url) => new URL(url).port === String(port);
  cdp.on('Network.requestWillBeSent', (e) => { if (mine(e.request.url)) seen.push(`${e.request.method} ${e.request.url}`); });
  cdp.on('Network.webSocketCreated', (e) => { if (mine(e.url)) seen.push(`WS ${e.url}`); });
  await cdp.send('Network.enable');
  return seen;
}

module.exports = {
  WAIT_MS, sleep, waitFor, allWorkersHeld, freePort, Bridge, startStore, publicPageFlags, CHROMIUM_FLAGS,
  setLoopbackPermission, watchBridgeRequests,
};
