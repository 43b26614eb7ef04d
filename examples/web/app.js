// Demo store page: hands one product to Tolvane Bridge on this machine and follows the run.
//
// Query parameters:
//   bridge     the bridge's address (default http://127.0.0.1:8765)
//   product    the store's product document (default demo/product.json, relative to this page)
//   api        the chunk service's base URL sent as "apiBaseURL" (default: none, the bridge's own)
//   transport  "poll" to follow the run with GET /progress only, without the WebSocket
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
    pause: $('pause'),
    resume: $('resume'),
    transport: $('transport'),
    result: $('result'),
  };

  const bridge = parseBridge(params.get('bridge'));
  const productURL = new URL(params.get('product') || 'demo/product.json', location.href);
  const apiBaseURL = params.get('api') || '';
  const useWebSocket = params.get('transport') !== 'poll';

  let product = null;          // { title, description, manifest } with absolute chunk URLs
  let phase = 'idle';          // idle | starting | running | complete | error
  let paused = false;
  let runStartedAt = 0;
  let sawRunning = false;
  let socket = null;
  let socketOpen = false;
  let reconnectDelay = 1000;
  let pollTimer = 0;

  function parseBridge(text) {
    let url;
    try {
      url = new URL(text || DEFAULT_BRIDGE);
    } catch {
      url = new URL(DEFAULT_BRIDGE);
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') url = new URL(DEFAULT_BRIDGE);
    const http = url.origin;
    const ws = (url.protocol === 'https:' ? 'wss://' : 'ws://') + url.host + '/ws';
    return { http, ws };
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
    try {
      const res = await fetch(bridge.http + '/health', { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const body = await res.json();
      ui.bridgeState.dataset.state = 'connected';
      setText(ui.bridgeState, 'Tolvane Bridge connected' + (body.version ? ' (version ' + body.version + ')' : ''));
    } catch {
      // A page whose origin the bridge does not allow lands here too: the browser hides the 403.
      ui.bridgeState.dataset.state = 'unreachable';
      setText(ui.bridgeState, 'Tolvane Bridge not reachable');
    }
    updateButtons();
  }

  // --- product ---------------------------------------------------------------------------

  async function loadProduct() {
    try {
      const res = await fetch(productURL, { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const doc = await res.json();
      const manifest = doc.manifest || {};
      const files = Array.isArray(manifest.files) ? manifest.files : [];
      // The bridge fetches chunk URLs as they stand, so relative ones are made absolute here.
      for (const file of files) {
        for (const chunk of Array.isArray(file.chunks) ? file.chunks : []) {
          if (typeof chunk.url === 'string') chunk.url = new URL(chunk.url, productURL).href;
        }
      }
      product = { title: String(doc.title || manifest.productId || 'Product'), description: String(doc.description || ''), manifest };
      const total = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
      setText(ui.title, product.title);
      setText(ui.meta, 'Version ' + String(manifest.version || '?') + ' · ' + files.length +
        (files.length === 1 ? ' file' : ' files') + ' · ' + formatBytes(total));
      setText(ui.description, product.description);
    } catch (err) {
      setText(ui.title, 'Product unavailable');
      setText(ui.meta, 'Could not load ' + productURL.href + ': ' + err.message);
    }
    updateButtons();
  }

  // --- download run ----------------------------------------------------------------------

  function updateButtons() {
    const active = phase === 'starting' || phase === 'running';
    ui.download.disabled = !product || active;
    ui.pause.disabled = phase !== 'running' || paused;
    ui.resume.disabled = phase !== 'running' || !paused;
    ui.transfer.dataset.state = phase === 'running' && paused ? 'paused' : phase;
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
      showProgress({ percent: 100, bytesDownloaded: totalOfProduct(), totalBytes: totalOfProduct() });
    }
    updateButtons();
  }

  function totalOfProduct() {
    const files = (product && product.manifest.files) || [];
    return files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  }

  // The end-of-run "error" message carries no text; the progress record holds the last failure.
  async function failWithDetails() {
    let detail = '';
    try {
      const res = await fetch(bridge.http + '/progress', { cache: 'no-store' });
      if (res.ok) detail = (await res.json()).error || '';
    } catch {
      // The bridge went away; the generic text below is all there is.
    }
    finish('error', 'Download failed: ' + (detail || 'the bridge could not run this download (see its log).'));
  }

  async function startDownload() {
    if (!product) return;
    phase = 'starting';
    paused = false;
    sawRunning = false;
    runStartedAt = Date.now();
    ui.transfer.hidden = false;
    ui.result.hidden = true;
    showProgress({ percent: 0, bytesDownloaded: 0, totalBytes: totalOfProduct() });
    updateButtons();

    const body = {
      token: 'demo-store-token',
      apiBaseURL,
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
      finish('error', 'Could not reach Tolvane Bridge at ' + bridge.http +
        '. Is it running, and does it allow this page (' + location.origin + ')?');
      return;
    }
    let reply = {};
    try {
      reply = await res.json();
    } catch {
      // Not JSON: the status line below says enough.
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
      socketOpen = true;
      reconnectDelay = 1000;
      stopPolling();
      setTransport('live', 'Live updates');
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
        showProgress(msg);
        updateButtons();
        break;
      case 'complete':
        if (active) finish('complete', 'Download complete: ' + product.title + ' is in your Downloads/Tolvane folder.');
        break;
      case 'error':
        if (active) failWithDetails();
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
    if (!p.isComplete) {
      sawRunning = true;
      paused = p.isPaused === true;
      showProgress(p);
      updateButtons();
      return;
    }
    if (!sawRunning && Date.now() - runStartedAt < STALE_SNAPSHOT_MS) return;
    if (p.error) {
      finish('error', 'Download failed: ' + p.error);
    } else {
      finish('complete', 'Download complete: ' + product.title + ' is in your Downloads/Tolvane folder.');
    }
  }

  // --- start-up ----------------------------------------------------------------------------

  setText(ui.bridgeAddress, bridge.http);
  ui.download.addEventListener('click', startDownload);
  ui.pause.addEventListener('click', () => control('pause'));
  ui.resume.addEventListener('click', () => control('resume'));

  loadProduct();
  checkHealth();
  setInterval(checkHealth, HEALTH_EVERY_MS);
  if (useWebSocket) {
    connectSocket();
  } else {
    setTransport('polling', 'Updates by polling');
  }
})();
