#!/usr/bin/env node
// The demo store's back end: generates sample products, serves their chunks and the store page.
//
//   node examples/web/sample-store.js [--port 5173] [--delay-ms 400] [--bridge http://127.0.0.1:8765]
//
// The page is served at http://localhost:<port>/ (the bridge allows every localhost origin by
// default); the bridge fetches chunks and whole files from http://127.0.0.1:<port>. Every byte of
// every product is derived from the product's id and file path, so each start serves the same
// products with the same digests, and an interrupted download can be resumed after a restart.
//
// The browser test loads this file as a module and runs the same server in its own process;
// the hooks it uses (request log, hold and release, corrupt and repair) are methods of
// SampleStore below. No npm packages: Node's standard library only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');

const DEFAULT_PORT = 5173;
const DEFAULT_DELAY_MS = 400;
const DEFAULT_BRIDGE = 'http://127.0.0.1:8765';
const KiB = 1024;

// The page's own files; nothing else under this folder is served.
const PAGE_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
};

// What the store sells. `chunkSize` 0 publishes the file without chunks: the bridge then fetches
// it whole from <apiBaseURL>/api/chunk/<vendorId>/<productHash>/<sha256>/0.
const SAMPLE_PRODUCTS = [
  {
    id: 'starter-pack',
    title: 'Starter Pack',
    description: 'A readme, a level, a texture atlas and a manual: twenty verified chunks and one whole file.',
    version: '1.0.0',
    vendorId: 'tolvane-demo',
    files: [
      { path: 'starter-pack/readme.txt', size: 2 * KiB, chunkSize: 2 * KiB, text: true },
      { path: 'starter-pack/levels/level-1.dat', size: 384 * KiB, chunkSize: 64 * KiB },
      { path: 'starter-pack/textures/atlas.pak', size: 1664 * KiB, chunkSize: 128 * KiB },
      { path: 'starter-pack/manual.txt', size: 12 * KiB, chunkSize: 0, text: true },
    ],
  },
  {
    id: 'texture-pack',
    title: 'High-Resolution Texture Pack',
    description: 'A larger download: 12 MiB in 64 chunks, with time to pause and resume it.',
    version: '2.3.1',
    vendorId: 'tolvane-demo',
    files: [
      { path: 'texture-pack/terrain.pak', size: 8192 * KiB, chunkSize: 256 * KiB },
      { path: 'texture-pack/characters.pak', size: 4096 * KiB, chunkSize: 128 * KiB },
      { path: 'texture-pack/credits.txt', size: 4 * KiB, chunkSize: 0, text: true },
    ],
  },
];

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Deterministic bytes: a 32-bit generator seeded from the text (mulberry32).
function sampleBytes(seedText, size, text) {
  let state = crypto.createHash('sha256').update(seedText).digest().readUInt32LE(0);
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (t ^ (t >>> 14)) >>> 0;
  };
  const out = Buffer.alloc(size);
  if (!text) {
    let i = 0;
    for (; i + 4 <= size; i += 4) out.writeUInt32LE(next(), i);
    for (; i < size; i++) out[i] = next() & 0xff;
    return out;
  }
  const words = ['tolvane', 'bridge', 'chunk', 'verified', 'sample', 'level', 'texture', 'resume', 'store', 'download'];
  let line = `Sample file ${seedText} of the Tolvane demo store. Its chunks are checked with SHA-256 on arrival.\n\n`;
  let body = '';
  while (body.length + line.length < size) {
    body += line;
    line = Array.from({ length: 8 }, () => words[next() % words.length]).join(' ') + '.\n';
  }
  return Buffer.from(body.padEnd(size, '.'), 'latin1');
}

// Turns a product definition into its files' bytes and the manifest the page hands to the bridge.
// `origin` is where the bridge reaches this store: chunk URLs and the API base URL point there.
function buildProduct(def, origin) {
  const productHash = sha256(`${def.id}@${def.version}`).slice(0, 16);
  const manifest = { productId: def.id, version: def.version, vendorId: def.vendorId, productHash, files: [] };
  const files = def.files.map((fileDef, fileIndex) => {
    const bytes = sampleBytes(`${def.id}/${fileDef.path}`, fileDef.size, fileDef.text === true);
    const entry = { path: fileDef.path, size: bytes.length, sha256: sha256(bytes) };
    const chunks = [];
    if (fileDef.chunkSize > 0) {
      entry.chunks = [];
      for (let off = 0, index = 0; off < bytes.length; off += fileDef.chunkSize, index++) {
        const part = bytes.subarray(off, Math.min(off + fileDef.chunkSize, bytes.length));
        chunks.push(part);
        entry.chunks.push({ off, len: part.length, sha256: sha256(part), url: `${origin}/chunks/${def.id}/${fileIndex}/${index}` });
      }
    }
    manifest.files.push(entry);
    return { path: fileDef.path, sha256: entry.sha256, bytes, chunks };
  });
  return { id: def.id, title: def.title, description: def.description, manifest, files };
}

// One store: the page, the catalogue, chunks and whole files, on one loopback port.
class SampleStore {
  // options: port (default 5173; 0 picks a free one), host to bind (127.0.0.1), delayMs before each
  // chunk or file is sent, products (definitions like SAMPLE_PRODUCTS), log (a function taking one
  // line per request, or null), tls ({ key, cert } in PEM: the page is served over HTTPS, and
  // chunks over plain HTTP from a second port, so the bridge needs no trust in the page's
  // certificate).
  constructor(options = {}) {
    this.port = options.port ?? DEFAULT_PORT;
    this.host = options.host || '127.0.0.1';
    this.delayMs = options.delayMs ?? 0;
    this.definitions = options.products || SAMPLE_PRODUCTS;
    this.log = options.log || null;
    this.tls = options.tls || null;
    this.chunkServer = null;
    this.chunkPort = 0;
    this.webRoot = __dirname;
    this.products = new Map();
    // Every chunk or whole-file request in arrival order: { product, path, chunk } where chunk is
    // the chunk's index, or "whole" for a file fetched through the API base URL.
    this.requests = [];
    this.inFlight = 0;
    this.corrupted = new Set();
    this.gate = null;
    this.held = 0;
    this.server = null;
  }

  // Binds the port and builds the products. Rejects with a readable error when the port is taken.
  async listen() {
    const handler = (req, res) => {
      this.handle(req, res).catch((err) => this.send(res, 500, `${err.message}\n`, 'text/plain; charset=utf-8'));
    };
    const bind = (server, port) => new Promise((resolve, reject) => {
      server.once('error', (err) => {
        reject(err.code === 'EADDRINUSE'
          ? new Error(`port ${port} on ${this.host} is already in use; choose another with --port`)
          : err);
      });
      server.listen(port, this.host, () => resolve(server.address().port));
    });
    const server = this.tls ? https.createServer({ key: this.tls.key, cert: this.tls.cert }, handler) : http.createServer(handler);
    this.port = await bind(server, this.port);
    this.server = server;
    this.chunkPort = this.port;
    if (this.tls) {
      this.chunkServer = http.createServer(handler);
      this.chunkPort = await bind(this.chunkServer, 0);
    }
    for (const def of this.definitions) this.products.set(def.id, buildProduct(def, this.loopbackURL));
    return this;
  }

  // The page's address. Browsers resolve localhost to this loopback port, and the bridge's
  // built-in origins admit any localhost page.
  get pageURL() {
    return `${this.tls ? 'https' : 'http'}://localhost:${this.port}`;
  }

  // Where the bridge fetches from: the bound address itself, so no name lookup is involved.
  get loopbackURL() {
    return `http://${this.host.includes(':') ? `[${this.host}]` : this.host}:${this.chunkPort}`;
  }

  // The catalogue document the page reads.
  catalog() {
    return {
      products: [...this.products.values()].map((p) => ({
        id: p.id,
        title: p.title,
        description: p.description,
        apiBaseURL: this.loopbackURL,
        manifest: p.manifest,
      })),
    };
  }

  product(id) {
    const product = this.products.get(id);
    if (!product) throw new Error(`no product ${id}`);
    return product;
  }

  setDelay(ms) {
    this.delayMs = ms;
  }

  // While held, every chunk or file request waits (counted in `held`) until release();
  // the first `after` requests from now on still go through.
  hold(after = 0) {
    if (this.gate) return;
    let open;
    const promise = new Promise((resolve) => { open = resolve; });
    this.gate = { promise, open, from: this.requests.length + after };
  }

  release() {
    if (this.gate) this.gate.open();
    this.gate = null;
  }

  // Serves wrong bytes (same length, one bit flipped) for one chunk until repair().
  corrupt(productId, filePath, chunkIndex) {
    this.corrupted.add(this.chunkKey(productId, filePath, chunkIndex));
  }

  repair(productId, filePath, chunkIndex) {
    this.corrupted.delete(this.chunkKey(productId, filePath, chunkIndex));
  }

  chunkKey(productId, filePath, chunkIndex) {
    const fileIndex = this.product(productId).files.findIndex((f) => f.path === filePath);
    if (fileIndex < 0) throw new Error(`product ${productId} has no file ${filePath}`);
    return `${productId}/${fileIndex}/${chunkIndex}`;
  }

  async close() {
    this.release();
    const servers = [this.server, this.chunkServer].filter(Boolean);
    this.server = null;
    this.chunkServer = null;
    await Promise.all(servers.map((server) => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    }));
  }

  send(res, status, body, type = 'application/octet-stream') {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), 'Cache-Control': 'no-store' });
    res.end(body);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://store');
    if (req.method !== 'GET' && req.method !== 'HEAD') return this.send(res, 405, 'only GET\n', 'text/plain; charset=utf-8');

    const page = PAGE_FILES[url.pathname];
    if (page) {
      return this.send(res, 200, fs.readFileSync(path.join(this.webRoot, page[0])), page[1]);
    }
    if (url.pathname === '/catalog.json') {
      return this.send(res, 200, JSON.stringify(this.catalog(), null, 2) + '\n', 'application/json');
    }

    const parts = url.pathname.split('/').filter(Boolean);
    // /chunks/<productId>/<fileIndex>/<chunkIndex>
    if (parts[0] === 'chunks' && parts.length === 4) {
      const product = this.products.get(parts[1]);
      const file = product && product.files[Number(parts[2])];
      const chunk = file && /^\d+$/.test(parts[3]) ? file.chunks[Number(parts[3])] : undefined;
      if (chunk) {
        const key = `${product.id}/${parts[2]}/${parts[3]}`;
        const body = this.corrupted.has(key) ? flipFirstBit(chunk) : chunk;
        return this.serveTransfer(req, res, { product: product.id, path: file.path, chunk: Number(parts[3]) }, body);
      }
    }
    // /api/chunk/<vendorId>/<productHash>/<sha256>/0: a file published without chunks.
    if (parts[0] === 'api' && parts[1] === 'chunk' && parts.length === 6 && parts[5] === '0') {
      for (const product of this.products.values()) {
        if (product.manifest.vendorId !== parts[2] || product.manifest.productHash !== parts[3]) continue;
        const file = product.files.find((f) => f.chunks.length === 0 && f.sha256 === parts[4]);
        if (file) return this.serveTransfer(req, res, { product: product.id, path: file.path, chunk: 'whole' }, file.bytes);
      }
    }
    return this.send(res, 404, 'not found\n', 'text/plain; charset=utf-8');
  }

  async serveTransfer(req, res, request, body) {
    const index = this.requests.push(request) - 1;
    this.inFlight++;
    try {
      if (this.gate && index >= this.gate.from) {
        this.held++;
        try {
          await this.gate.promise;
        } finally {
          this.held--;
        }
      }
      if (this.delayMs > 0) await sleep(this.delayMs);
      if (this.log) this.log(`${req.method} ${req.url} -> ${body.length} bytes`);
      this.send(res, 200, req.method === 'HEAD' ? '' : body);
    } finally {
      this.inFlight--;
    }
  }
}

function flipFirstBit(bytes) {
  const copy = Buffer.from(bytes);
  copy[0] ^= 1;
  return copy;
}

async function startSampleStore(options) {
  return new SampleStore(options).listen();
}

// --- command line ---------------------------------------------------------------------------

function parseArgs(argv) {
  const options = { port: DEFAULT_PORT, delayMs: DEFAULT_DELAY_MS, bridge: DEFAULT_BRIDGE };
  const usage = 'usage: node examples/web/sample-store.js [--port N] [--delay-ms N] [--bridge http://127.0.0.1:PORT]';
  for (let i = 0; i < argv.length; i++) {
    const [name, inline] = argv[i].split(/=(.*)/s);
    const value = inline ?? argv[++i];
    if (name === '--help' || name === '-h') return { help: usage };
    if (value === undefined) return { error: `${name} needs a value\n${usage}` };
    if (name === '--port' || name === '--delay-ms') {
      const n = Number(value);
      const max = name === '--port' ? 65535 : 600000;
      if (!/^\d+$/.test(value) || n > max) return { error: `${name}: not a number from 0 to ${max}: ${value}` };
      options[name === '--port' ? 'port' : 'delayMs'] = n;
    } else if (name === '--bridge') {
      let url;
      try {
        url = new URL(value);
      } catch {
        return { error: `--bridge: not a URL: ${value}` };
      }
      if (url.protocol !== 'http:' && url.protocol !== 'https:') return { error: `--bridge: not an http(s) URL: ${value}` };
      options.bridge = url.origin;
    } else {
      return { error: `unknown option ${name}\n${usage}` };
    }
  }
  return options;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.help) {
    console.log(options.help);
    return;
  }
  if (options.error) {
    console.error(options.error);
    process.exitCode = 2;
    return;
  }
  const stamp = () => new Date().toTimeString().slice(0, 8);
  let store;
  try {
    store = await startSampleStore({ port: options.port, delayMs: options.delayMs, log: (line) => console.log(`${stamp()} ${line}`) });
  } catch (err) {
    console.error(`sample store: ${err.message}`);
    process.exitCode = 1;
    return;
  }
  const page = store.pageURL + '/' + (options.bridge === DEFAULT_BRIDGE ? '' : `?bridge=${encodeURIComponent(options.bridge)}`);
  const chunkCount = [...store.products.values()].reduce((n, p) => n + p.files.reduce((m, f) => m + Math.max(1, f.chunks.length), 0), 0);
  console.log(`Tolvane demo store: open ${page}`);
  console.log(`  ${store.products.size} products, ${chunkCount} transfers served from ${store.loopbackURL}, ${options.delayMs} ms each`);
  console.log(`  the page talks to the bridge at ${options.bridge}; Ctrl+C stops the store`);
  const stop = () => {
    store.close().then(() => process.exit(0));
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

module.exports = { SampleStore, startSampleStore, buildProduct, SAMPLE_PRODUCTS, DEFAULT_PORT };

if (require.main === module) main();
