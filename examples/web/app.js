// Demo store page: lists the store's products, hands the chosen one to Tolvane Bridge on this
// machine and follows the run.
//
// Query parameters:
//   bridge     the bridge's address (default http://127.0.0.1:8765); the page also looks on
//              https://localhost:<same port>, where the bridge answers once HTTPS is enabled
//   catalog    the store's catalogue document (default catalog.json, relative to this page)
//   product    the id of the product to show first (default: the catalogue's first)
//   transport  "poll" to follow the run with GET /progress only, without the WebSocket
//
// The page never loses a download: on load, and whenever the bridge comes back after being
// away, it asks GET /progress and follows a run that is under way; a run of its own that the
// bridge no longer has (the bridge was restarted) is handed over again and resumes.
//
// Everything the bridge or the store sends is shown with textContent, never parsed as HTML.
'use strict';

(() => {
  const DEFAULT_BRIDGE = 'http://127.0.0.1:8765';
  const HEALTH_EVERY_MS = 5000;
  const POLL_EVERY_MS = 1000;
  // A snapshot that says "complete" right after the request may still describe the run before
  // ours; it is believed once ours has been seen running, or after this long.
  const STALE_SNAPSHOT_MS = 2000;

  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);
  const ui = {
    productList: $('product-list'),
    bridgeState: $('bridge-state'),
    bridgeAddress: $('bridge-address'),
    title: $('product-title'),
    meta: $('product-meta'),
    description: $('product-description'),
    download: $('download'),
    transfer: $('transfer'),
    bar: $('bar'),
    fill: $('bar-fill'),
    progressText: $('progress-text'),
    rate: $('rate'),
    pause: $('pause'),
    resume: $('resume'),
    transport: $('transport'),
    result: $('result'),
  };

  const bridges = parseBridge(params.get('bridge'));
  let bridge = bridges[0];
  const catalogURL = new URL(params.get('catalog') || 'catalog.json', location.href);
  const useWebSocket = params.get('transport') !== 'poll';

  let products = [];           // { id, title, description, apiBaseURL, manifest } with absolute chunk URLs
  let product = null;          // the chosen one
  let phase = 'idle';          // idle | starting | running | complete | error
  let paused = false;
  let runStartedAt = 0;
  let sawRunning = false;
  let socket = null;
  let socketOpen = false;
  let reconnectDelay = 1000;
  let pollTimer = 0;
  let bridgeUp = null;         // null until the first health check
  let runTotal = 0;            // total bytes of the run followed
  let ownRun = false;          // the run followed is the chosen product's, so it can be handed over again
  let deferredError = false;   // an "error" arrived before the reply to our request

  function parseBridge(text) {
    let url;
    try {
      url = new URL(text || DEFAULT_BRIDGE);
    } catch {
      url = new URL(DEFAULT_BRIDGE);
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') url = new URL(DEFAULT_BRIDGE);
    const port = url.port || (url.protocol === 'https:' ? '443' : '80');
    // With HTTPS enabled the bridge serves TLS only, with a certificate made for localhost.
    const other = url.protocol === 'http:' ? new URL('https://localhost:' + port) : new URL('http://127.0.0.1:' + port);
    return [endpoints(url), endpoints(other)];
  }

  function endpoints(url) {
    return { http: url.origin, ws: (url.protocol === 'https:' ? 'wss://' : 'ws://') + url.host + '/ws' };
  }

  function formatDuration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    if (s < 60) return s + ' s';
    const m = Math.floor(s / 60);
    if (m < 60) return m + ' min ' + (s % 60) + ' s';
    return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
  }

  function formatBytes(n) {
    if (!Number.isFinite(n) || n < 0) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return (i === 0 ? String(n) : n.toFixed(1)) + ' ' + units[i];
  }

  function setText(el, text) {
    el.textContent = text;
  }

  // --- bridge health ---------------------------------------------------------------------

  async function checkHealth() {
    let res = null;
    for (const candidate of [bridge, ...bridges.filter((b) => b !== bridge)]) {
      try {
        res = await fetch(candidate.http + '/health', { cache: 'no-store' });
      } catch {
        continue;
      }
      if (candidate !== bridge) switchBridge(candidate);
      break;
    }
    if (!res) {
      bridgeUp = false;
      const state = await diagnoseBridge();
      ui.bridgeState.dataset.state = state;
      setText(ui.bridgeState, state === 'refused'
        ? 'Tolvane Bridge refuses this page (' + location.origin + ')'
        : 'Tolvane Bridge is not running');
      return;
    }
    let body = null;
    try {
      body = res.ok ? await res.json() : null;
    } catch {
      // Not JSON: not the bridge's health reply.
    }
    if (body && body.status === 'healthy') {
      ui.bridgeState.dataset.state = 'connected';
      setText(ui.bridgeState, 'Tolvane Bridge connected' + (body.version ? ' (version ' + String(body.version) + ')' : ''));
      const cameBack = bridgeUp === false;
      bridgeUp = true;
      if (cameBack) onBridgeBack();
    } else {
      ui.bridgeState.dataset.state = 'unreachable';
      setText(ui.bridgeState, 'No healthy Tolvane Bridge at ' + bridge.http + ' (HTTP ' + res.status + ')');
    }
  }

  // The bridge moved between http and https (HTTPS was enabled or undone): follow it there.
  function switchBridge(candidate) {
    bridge = candidate;
    setText(ui.bridgeAddress, bridge.http);
    if (socket) socket.close();
  }

  // The browser hides why a CORS request failed. A no-cors request still succeeds with an opaque
  // reply when something answers on the bridge's port, so the two failures can be told apart:
  // "refused" (the bridge runs but does not allow this page's origin) or "unreachable".
  async function diagnoseBridge() {
    try {
      await fetch(bridge.http + '/health', { mode: 'no-cors', cache: 'no-store' });
      return 'refused';
    } catch {
      return 'unreachable';
    }
  }

  function unreachableText(state) {
    return state === 'refused'
      ? 'Tolvane Bridge at ' + bridge.http + ' refuses this page (' + location.origin +
        '). It accepts pages from its allowed origins only (BRIDGE_ALLOWED_ORIGINS).'
      : 'Tolvane Bridge is not running: nothing answers at ' + bridge.http + '. Start it and try again.';
  }

  // --- catalogue -------------------------------------------------------------------------

  function readProduct(entry, index) {
    const manifest = entry && typeof entry.manifest === 'object' && entry.manifest ? entry.manifest : {};
    const files = Array.isArray(manifest.files) ? manifest.files : [];
    manifest.files = files;
    // The bridge fetches chunk URLs as they stand, so relative ones are made absolute here.
    for (const file of files) {
      for (const chunk of Array.isArray(file.chunks) ? file.chunks : []) {
        if (typeof chunk.url === 'string') chunk.url = new URL(chunk.url, catalogURL).href;
      }
    }
    return {
      id: String(entry.id || manifest.productId || index),
      title: String(entry.title || manifest.productId || 'Product'),
      description: String(entry.description || ''),
      apiBaseURL: typeof entry.apiBaseURL === 'string' ? entry.apiBaseURL : '',
      manifest,
    };
  }

  function sizeOf(p) {
    return p.manifest.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  }

  async function loadCatalog() {
    try {
      const res = await fetch(catalogURL, { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const doc = await res.json();
      const entries = doc && Array.isArray(doc.products) ? doc.products : [];
      products = entries.filter((e) => e && typeof e === 'object').map(readProduct);
      if (products.length === 0) throw new Error('the catalogue lists no product');
    } catch (err) {
      setText(ui.title, 'Products unavailable');
      setText(ui.meta, 'Could not load ' + catalogURL.href + ': ' + err.message);
      updateButtons();
      return;
    }
    ui.productList.replaceChildren(...products.map((p) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'choice';
      button.dataset.id = p.id;
      const name = document.createElement('span');
      setText(name, p.title);
      const size = document.createElement('span');
      size.className = 'meta';
      setText(size, formatBytes(sizeOf(p)));
      button.append(name, size);
      button.addEventListener('click', () => choose(p.id));
      item.append(button);
      return item;
    }));
    const wanted = params.get('product');
    choose(products.some((p) => p.id === wanted) ? wanted : products[0].id);
  }

  function choose(id) {
    if (phase === 'starting' || phase === 'running') return;
    product = products.find((p) => p.id === id) || null;
    if (!product) return;
    for (const button of ui.productList.querySelectorAll('button')) {
      button.setAttribute('aria-pressed', String(button.dataset.id === id));
    }
    const files = product.manifest.files;
    setText(ui.title, product.title);
    setText(ui.meta, 'Version ' + String(product.manifest.version || '?') + ' · ' + files.length +
      (files.length === 1 ? ' file' : ' files') + ' · ' + formatBytes(sizeOf(product)));
    setText(ui.description, product.description);
    if (phase !== 'idle') {
      phase = 'idle';
      ui.transfer.hidden = true;
      ui.result.hidden = true;
    }
    updateButtons();
  }

  // --- download run ----------------------------------------------------------------------

  function updateButtons() {
    const active = phase === 'starting' || phase === 'running';
    ui.download.disabled = !product || active;
    for (const button of ui.productList.querySelectorAll('button')) button.disabled = active;
    ui.pause.disabled = phase !== 'running' || paused;
    ui.resume.disabled = phase !== 'running' || !paused;
    ui.transfer.dataset.state = phase === 'running' && paused ? 'paused' : phase;
  }

  function runTitle() {
    return product ? product.title : 'The download';
  }

  function showProgress(p) {
    const percent = Math.max(0, Math.min(100, Number(p.percent) || 0));
    ui.fill.style.width = percent + '%';
    ui.bar.setAttribute('aria-valuenow', String(Math.round(percent)));
    const parts = [percent.toFixed(percent < 100 ? 1 : 0) + '%',
      formatBytes(Number(p.bytesDownloaded) || 0) + ' of ' + formatBytes(Number(p.totalBytes) || 0)];
    if (p.currentFile) parts.push(String(p.currentFile));
    if (Number(p.activeConnections) > 0) parts.push(p.activeConnections + ' connections');
    if (paused) parts.push('paused');
    setText(ui.progressText, parts.join(' · '));
    const rate = [];
    if (Number(p.speed) > 0) rate.push(formatBytes(Number(p.speed)) + '/s');
    if (Number(p.eta) > 0) rate.push(formatDuration(Number(p.eta)) + ' left');
    if (p.currentFile) rate.push(String(p.currentFile) + ': ' + Math.floor(Number(p.fileProgress) || 0) + '%');
    setText(ui.rate, rate.join(' · '));
  }

  function finish(outcome, text) {
    if (phase !== 'starting' && phase !== 'running') return;
    phase = outcome;
    paused = false;
    stopPolling();
    ui.result.hidden = false;
    ui.result.dataset.state = outcome;
    setText(ui.result, text);
    if (outcome === 'complete') {
      showProgress({ percent: 100, bytesDownloaded: runTotal, totalBytes: runTotal });
    }
    updateButtons();
  }

  function completeText() {
    return 'Download complete: ' + runTitle() + ' is in your Downloads/Tolvane folder.';
  }

  async function readProgress() {
    try {
      const res = await fetch(bridge.http + '/progress', { cache: 'no-store' });
      return res.ok ? await res.json() : null;
    } catch {
      return null;
    }
  }

  // A run the bridge has under way: not over, with bytes to fetch.
  function underWay(p) {
    return Boolean(p) && !p.isComplete && Number(p.totalBytes) > 0;
  }

  // Follows the run the bridge has under way, if any, when this page has none of its own: on
  // load, and when the bridge comes back. The product is the catalogue's that matches it.
  async function adoptRunUnderWay() {
    if (phase === 'starting' || phase === 'running') return false;
    const p = await readProgress();
    if (!underWay(p) || phase === 'starting' || phase === 'running') return false;
    const match = products.find((x) => sizeOf(x) === Number(p.totalBytes) &&
      x.manifest.files.some((f) => f.path === p.currentFile));
    if (match) choose(match.id);
    ownRun = Boolean(match);
    runTotal = Number(p.totalBytes);
    phase = 'running';
    sawRunning = true;
    runStartedAt = Date.now();
    paused = p.isPaused === true;
    ui.transfer.hidden = false;
    ui.result.hidden = true;
    showProgress(p);
    updateButtons();
    if (!socketOpen) startPolling();
    return true;
  }

  // The bridge answers again after being away (restarted, or its server stopped and started).
  let checkingBack = false;
  async function onBridgeBack() {
    if (checkingBack) return;
    checkingBack = true;
    try {
      if (phase !== 'running') {
        await adoptRunUnderWay();
        return;
      }
      const p = await readProgress();
      if (!p || phase !== 'running') return;
      if (underWay(p)) {
        sawRunning = true;
        paused = p.isPaused === true;
        showProgress(p);
        updateButtons();
      } else if (p.isComplete && Number(p.totalBytes) === runTotal) {
        if (p.error) finish('error', 'Download failed: ' + p.error);
        else finish('complete', completeText());
      } else if (ownRun && product) {
        // A new bridge process: the run is gone, its finished chunks are on record. Hand the
        // download over again; it fetches only what is missing.
        startDownload({ resume: true });
      }
    } finally {
      checkingBack = false;
    }
  }

  // The "error" message names no run. It ends ours when the bridge's record says no run is
  // busy; the refusal of someone else's request must not turn this page's bar red.
  async function checkError() {
    const p = await readProgress();
    if (phase !== 'running') return;
    const busy = underWay(p) && (Number(p.activeConnections) > 0 || Number(p.bytesDownloaded) > 0 || p.isPaused);
    if (busy) return;
    finish('error', 'Download failed: ' +
      ((p && p.isComplete && p.error) || 'the bridge could not run this download (see its log).'));
  }

  async function startDownload(options = {}) {
    if (!product) return;
    const resume = options.resume === true;
    phase = 'starting';
    paused = false;
    sawRunning = false;
    ownRun = true;
    deferredError = false;
    runTotal = sizeOf(product);
    runStartedAt = Date.now();
    ui.transfer.hidden = false;
    ui.result.hidden = true;
    if (!resume) showProgress({ percent: 0, bytesDownloaded: 0, totalBytes: runTotal });
    updateButtons();

    const body = {
      token: 'demo-store-token',
      apiBaseURL: product.apiBaseURL,
      downloadPath: '',
      manifest: product.manifest,
    };
    let res;
    try {
      res = await fetch(bridge.http + '/download', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch {
      finish('error', unreachableText(await diagnoseBridge()));
      return;
    }
    let reply = {};
    try {
      reply = await res.json();
    } catch {
      // Not JSON: the status line below says enough.
    }
    if (res.status === 409 && phase === 'starting') {
      // A run is under way already (another page's, or ours handed over twice): follow it.
      phase = 'idle';
      if (await adoptRunUnderWay()) return;
      phase = 'starting';
    }
    if (!res.ok || reply.status !== 'started') {
      finish('error', 'The bridge refused the download: ' + (reply.error || 'HTTP ' + res.status));
      return;
    }
    // A fast run may already have ended over the WebSocket before this reply arrived.
    if (phase !== 'starting' && phase !== 'running') return;
    phase = 'running';
    updateButtons();
    if (!socketOpen) startPolling();
    if (deferredError) {
      // Ours, refused as it began, or another run's end that crossed our request: by now
      // ours is busy if it runs at all.
      deferredError = false;
      setTimeout(checkError, 500);
    }
  }

  async function control(action) {
    try {
      const res = await fetch(bridge.http + '/' + action, { method: 'POST' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      // The WebSocket notice says the same; the reply alone serves the polling mode.
      paused = action === 'pause';
    } catch (err) {
      setText(ui.progressText, 'Could not ' + action + ': ' + err.message);
    }
    updateButtons();
  }

  // --- live updates: WebSocket first, polling while it is down -------------------------

  function setTransport(mode, text) {
    ui.transport.dataset.mode = mode;
    setText(ui.transport, text);
  }

  let socketWasOpen = false;

  function connectSocket() {
    let ws;
    try {
      ws = new WebSocket(bridge.ws);
    } catch {
      setTransport('polling', 'Updates by polling');
      return;
    }
    socket = ws;
    ws.onopen = () => {
      const reconnected = socketWasOpen;
      socketOpen = true;
      socketWasOpen = true;
      reconnectDelay = 1000;
      stopPolling();
      setTransport('live', 'Live updates');
      if (reconnected) onBridgeBack();
    };
    ws.onmessage = (event) => {
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object') onMessage(msg);
    };
    ws.onclose = () => {
      socketOpen = false;
      socket = null;
      setTransport('polling', 'Updates by polling');
      if (phase === 'starting' || phase === 'running') startPolling();
      setTimeout(connectSocket, reconnectDelay);
      reconnectDelay = Math.min(reconnectDelay * 2, 10000);
    };
  }

  function onMessage(msg) {
    const active = phase === 'starting' || phase === 'running';
    switch (msg.type) {
      case 'progress':
        if (!active) return;
        if (phase === 'starting') phase = 'running';
        if (Number(msg.percent) < 100) sawRunning = true;
        showProgress(msg);
        updateButtons();
        break;
      case 'complete':
        if (active) finish('complete', completeText());
        break;
      case 'error':
        if (phase === 'starting') deferredError = true;
        else if (phase === 'running') checkError();
        break;
      case 'paused':
      case 'resumed':
        paused = msg.isPaused === true;
        updateButtons();
        break;
      default:
        break;
    }
  }

  function startPolling() {
    if (pollTimer) return;
    pollTimer = setInterval(pollOnce, POLL_EVERY_MS);
    pollOnce();
  }

  function stopPolling() {
    clearInterval(pollTimer);
    pollTimer = 0;
  }

  async function pollOnce() {
    if (phase !== 'running') return;
    let p;
    try {
      const res = await fetch(bridge.http + '/progress', { cache: 'no-store' });
      if (!res.ok) return;
      p = await res.json();
    } catch {
      return;
    }
    if (phase !== 'running') return;
    const settled = sawRunning || Date.now() - runStartedAt >= STALE_SNAPSHOT_MS;
    if (!underWay(p) && !p.isComplete) {
      // No run at all: a bridge that was restarted meanwhile.
      if (settled) onBridgeBack();
      return;
    }
    if (!p.isComplete) {
      sawRunning = true;
      paused = p.isPaused === true;
      showProgress(p);
      updateButtons();
      return;
    }
    if (!settled) return;
    if (p.error) {
      finish('error', 'Download failed: ' + p.error);
    } else {
      finish('complete', completeText());
    }
  }

  // --- start-up ----------------------------------------------------------------------------

  setText(ui.bridgeAddress, bridge.http);
  ui.download.addEventListener('click', () => startDownload());
  ui.pause.addEventListener('click', () => control('pause'));
  ui.resume.addEventListener('click', () => control('resume'));

  loadCatalog().then(adoptRunUnderWay);
  checkHealth();
  setInterval(checkHealth, HEALTH_EVERY_MS);
  if (useWebSocket) {
    connectSocket();
  } else {
    setTransport('polling', 'Updates by polling');
  }
})();
