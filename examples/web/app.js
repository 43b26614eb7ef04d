// Demo store page: lists the store's products, hands the chosen one to Tolvane Bridge on this
// machine and follows the run. It is the reference a store's developers copy, so it does what
// today's browsers ask of a public page that talks to a program on the user's machine:
//
// - It reads the browser's loopback permission first (Local Network Access). While the browser
//   would still ask, the page touches nothing on 127.0.0.1 until the user clicks "Connect to
//   Tolvane Bridge" or the Download button, so the browser's question follows the user's intent.
// - A failed request is told apart: the browser blocks this page, the bridge is not running, or
//   the bridge refuses this page's origin; each with what the user can do about it.
// - The WebSocket is opened only once a fetch has reached the bridge (a WebSocket alone may not
//   make the browser ask); while it is down the page polls GET /progress.
// - Runs are followed by name (productId and version). The page never sends a download on its
//   own: a run the bridge lost (it was restarted) shows as interrupted, with a "Continue
//   download" button; a paused run stays paused.
//
// Query parameters:
//   bridge     the bridge's address (default http://127.0.0.1:8765); the page also looks on
//              https://localhost:<same port>, where the bridge answers once HTTPS is enabled
//   catalog    the store's catalogue document (default catalog.json, relative to this page)
//   product    the id of the product to show first (default: the catalogue's first)
//   transport  "poll" to follow the run with GET /progress only, without the WebSocket
//
// Everything the bridge or the store sends is shown with textContent, never parsed as HTML.
'use strict';

(() => {
  const DEFAULT_BRIDGE = 'http://127.0.0.1:8765';
  const INSTALL_URL = 'https://tolvane.example/bridge';
  const HEALTH_EVERY_MS = 5000;
  const POLL_EVERY_MS = 1000;
  // A snapshot that says "complete" right after the request may still describe an earlier run
  // of the same product; it is believed once ours has been seen running, or after this long.
  const STALE_SNAPSHOT_MS = 2000;
  // The browser's permission for requests to this device: "loopback-network" since Chrome 145,
  // "local-network-access" in Chrome 142 to 144. A browser that knows neither asks nothing.
  const ACCESS_PERMISSIONS = ['loopback-network', 'local-network-access'];
  // The run this page started, kept across reloads so that a run the bridge lost can be continued.
  const RUN_KEY = 'tolvane-demo-run';

  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);
  const ui = {
    productList: $('product-list'),
    bridgeState: $('bridge-state'),
    bridgeAddress: $('bridge-address'),
    connect: $('connect'),
    help: $('bridge-help'),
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
    continue: $('continue'),
    transport: $('transport'),
    result: $('result'),
  };

  const bridges = parseBridge(params.get('bridge'));
  let bridge = bridges[0];
  const catalogURL = new URL(params.get('catalog') || 'catalog.json', location.href);
  const useWebSocket = params.get('transport') !== 'poll';

  let products = [];           // { id, title, description, apiBaseURL, manifest } with absolute chunk URLs
  let product = null;          // the chosen one
  let phase = 'idle';          // idle | starting | running | interrupted | complete | error
  let run = null;              // { productId, version } of the run followed
  let paused = false;
  let runStartedAt = 0;
  let sawRunning = false;
  let runsEnded = 0;           // runs this page saw end: a snapshot asked for before an end is stale
  let runTotal = 0;            // total bytes of the run followed
  let socket = null;
  let socketOpen = false;
  let reconnectPending = false;  // a closed WebSocket waits its back-off before the next try
  let reconnectDelay = 1000;
  let pollTimer = 0;
  let healthTimer = 0;
  let bridgeUp = null;         // null until a health check has answered or failed
  let access = 'granted';      // the browser's loopback permission: granted | prompt | denied
  let accessStatus = null;     // its PermissionStatus, when the browser has one
  let mayConnect = false;      // requests to the bridge are allowed: permission granted, or the user clicked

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

  function paragraph(text) {
    const p = document.createElement('p');
    setText(p, text);
    return p;
  }

  // --- the browser's permission ----------------------------------------------------------

  async function readAccess() {
    if (!accessStatus) {
      if (!navigator.permissions || !navigator.permissions.query) return 'granted';
      for (const name of ACCESS_PERMISSIONS) {
        try {
          accessStatus = await navigator.permissions.query({ name });
          break;
        } catch {
          // This browser does not know the name.
        }
      }
      if (!accessStatus) return 'granted';
      accessStatus.addEventListener('change', onAccessChange);
    }
    return accessStatus.state;
  }

  // The user answered the browser's question, or changed the site's setting.
  function onAccessChange() {
    access = accessStatus.state;
    if (access === 'granted') {
      connect();
    } else if (access === 'denied' && bridgeUp !== true) {
      showBridgeState('blocked');
    }
  }

  // --- what the page says about the bridge -----------------------------------------------

  function showBridgeState(state, version) {
    ui.bridgeState.dataset.state = state;
    ui.help.dataset.state = state;
    const secure = bridge.http.startsWith('https:');
    const help = [];
    let connectText = '';
    switch (state) {
      case 'connected':
        setText(ui.bridgeState, 'Tolvane Bridge connected' + (secure ? ' over HTTPS' : '') +
          (version ? ' (version ' + String(version) + ')' : ''));
        break;
      case 'ask':
        setText(ui.bridgeState, 'Tolvane Bridge not connected yet');
        help.push(paragraph('This page hands downloads to Tolvane Bridge, the app on your computer. ' +
          'Your browser asks you first whether this site may reach apps on your device: click ' +
          '"Connect to Tolvane Bridge" (or Download), then Allow.'));
        connectText = 'Connect to Tolvane Bridge';
        break;
      case 'blocked':
        setText(ui.bridgeState, 'Your browser blocks this page from reaching Tolvane Bridge');
        help.push(paragraph('This site may not reach apps on your device. To allow it:'));
        help.push(list([
          'Chrome or Edge: click the icon left of the address (site information), open Site settings (Site ' +
            'permissions in Edge), set "Loopback network" to Allow ("Local network access" before Chrome 145), ' +
            'and reload the page.',
          'Firefox: click the permissions icon in the address bar and allow this site to access apps and ' +
            'services on this device, or change it in Settings, and reload the page.',
          'In a page embedded in another site, the embedding frame must allow it: ' +
            'allow="loopback-network; local-network-access".',
        ]));
        connectText = 'Try again';
        break;
      case 'refused':
        setText(ui.bridgeState, 'Tolvane Bridge refuses this page (' + location.origin + ')');
        help.push(paragraph('Tolvane Bridge runs, but accepts pages from its allowed origins only. ' +
          'Add ' + location.origin + ' to BRIDGE_ALLOWED_ORIGINS and restart the bridge.'));
        connectText = 'Try again';
        break;
      case 'unreachable': {
        setText(ui.bridgeState, 'Tolvane Bridge is not running');
        const p = paragraph('Nothing answers at ' + bridge.http + '. Start Tolvane Bridge (its icon appears in the ' +
          'notification area), or install it: ');
        const link = document.createElement('a');
        link.href = INSTALL_URL;
        link.target = '_blank';
        link.rel = 'noopener';
        setText(link, 'download Tolvane Bridge');
        p.append(link, '.');
        help.push(p);
        connectText = 'Try again';
        break;
      }
      default:
        setText(ui.bridgeState, 'No healthy Tolvane Bridge at ' + bridge.http + (version ? ' (' + version + ')' : ''));
        connectText = 'Try again';
        break;
    }
    ui.help.replaceChildren(...help);
    ui.help.hidden = help.length === 0;
    ui.connect.hidden = connectText === '';
    setText(ui.connect, connectText);
  }

  function list(items) {
    const ul = document.createElement('ul');
    for (const text of items) {
      const li = document.createElement('li');
      setText(li, text);
      ul.append(li);
    }
    return ul;
  }

  // The text shown where a click could not reach the bridge.
  function failureText(state) {
    switch (state) {
      case 'blocked':
        return 'Your browser blocked the request to Tolvane Bridge. Allow this site to reach apps on your device ' +
          '(see above) and try again.';
      case 'refused':
        return 'Tolvane Bridge at ' + bridge.http + ' refuses this page (' + location.origin +
          '). It accepts pages from its allowed origins only (BRIDGE_ALLOWED_ORIGINS).';
      default:
        return 'Tolvane Bridge is not running: nothing answers at ' + bridge.http + '. Start it and try again.';
    }
  }

  // --- bridge health ---------------------------------------------------------------------

  // Allowed from here on: the first request may make the browser ask, and it follows a click
  // or a permission already granted.
  function connect() {
    mayConnect = true;
    if (!healthTimer) healthTimer = setInterval(checkHealth, HEALTH_EVERY_MS);
    return checkHealth();
  }

  let checking = null;
  function checkHealth() {
    if (!checking) checking = checkHealthOnce().finally(() => { checking = null; });
    return checking;
  }

  async function checkHealthOnce() {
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
      const wasUp = bridgeUp;
      bridgeUp = false;
      showBridgeState(await diagnoseBridge());
      if (wasUp && socket) socket.close();
      return false;
    }
    let body = null;
    try {
      body = res.ok ? await res.json() : null;
    } catch {
      // Not JSON: not the bridge's health reply.
    }
    if (!body || body.status !== 'healthy') {
      showBridgeState('other', 'HTTP ' + res.status);
      return false;
    }
    const cameBack = bridgeUp !== true;
    bridgeUp = true;
    showBridgeState('connected', body.version);
    if (useWebSocket && !socket && !reconnectPending) {
      connectSocket();
    } else if (!useWebSocket) {
      setTransport('polling', 'Updates by polling');
    }
    if (cameBack) await onBridgeBack();
    return true;
  }

  // The bridge moved between http and https (HTTPS was enabled or undone): follow it there.
  function switchBridge(candidate) {
    bridge = candidate;
    setText(ui.bridgeAddress, bridge.http);
    if (socket) socket.close();
  }

  // The browser hides why a request failed. A permission the browser reports as not granted
  // means it blocked the request; otherwise a no-cors request still succeeds with an opaque
  // reply when something answers on the bridge's port, so "refused" (the bridge runs but does
  // not allow this page's origin) and "unreachable" can be told apart.
  async function diagnoseBridge() {
    access = await readAccess();
    if (access !== 'granted') return 'blocked';
    try {
      await fetch(bridge.http + '/health', { mode: 'no-cors', cache: 'no-store' });
      return 'refused';
    } catch {
      return 'unreachable';
    }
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

  function nameOf(p) {
    return { productId: String(p.manifest.productId || ''), version: String(p.manifest.version || '') };
  }

  // The catalogue's product a run of the bridge is for, by name.
  function productNamed(p) {
    if (!p || typeof p.productId !== 'string' || p.productId === '') return null;
    return products.find((x) => x.manifest.productId === p.productId && String(x.manifest.version || '') === p.version) || null;
  }

  // A progress record or message describes the run this page follows.
  function isOurs(p) {
    return Boolean(run) && Boolean(p) && p.productId === run.productId && p.version === run.version;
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
      run = null;
      ui.transfer.hidden = true;
      ui.result.hidden = true;
    }
    updateButtons();
  }

  // --- the run this page started, across reloads ------------------------------------------

  function remember(name) {
    try {
      if (name) localStorage.setItem(RUN_KEY, JSON.stringify(name));
      else localStorage.removeItem(RUN_KEY);
    } catch {
      // Storage refused (private mode, a blocked frame): the page then forgets on reload.
    }
  }

  function remembered() {
    try {
      const name = JSON.parse(localStorage.getItem(RUN_KEY) || 'null');
      return name && typeof name.productId === 'string' && typeof name.version === 'string' ? name : null;
    } catch {
      return null;
    }
  }

  // --- download run ----------------------------------------------------------------------

  function busy() {
    return phase === 'starting' || phase === 'running' || phase === 'interrupted';
  }

  function updateButtons() {
    const active = phase === 'starting' || phase === 'running';
    ui.download.disabled = !product || busy();
    for (const button of ui.productList.querySelectorAll('button')) button.disabled = active;
    ui.pause.disabled = phase !== 'running' || paused;
    ui.resume.disabled = phase !== 'running' || !paused;
    ui.continue.hidden = phase !== 'interrupted';
    ui.transfer.dataset.state = phase === 'running' && paused ? 'paused' : phase;
    if (!active) stopPolling();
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
    if (!busy()) return;
    runsEnded += 1;
    phase = outcome;
    paused = false;
    remember(null);
    ui.result.hidden = false;
    ui.result.dataset.state = outcome;
    setText(ui.result, text);
    if (outcome === 'complete') {
      showProgress({ percent: 100, bytesDownloaded: runTotal, totalBytes: runTotal });
      setText(ui.rate, '');
    }
    updateButtons();
  }

  function completeText() {
    return 'Download complete: ' + runTitle() + ' is in your Downloads/Tolvane folder.';
  }

  // The run is gone from the bridge (it was restarted, or quit): nothing is sent again until
  // the user says so.
  function interrupt(name) {
    const match = productNamed(name);
    if (match && product !== match) {
      phase = 'idle';
      choose(match.id);
    }
    run = name;
    if (match) runTotal = sizeOf(match);
    phase = 'interrupted';
    paused = false;
    ui.transfer.hidden = false;
    ui.result.hidden = false;
    ui.result.dataset.state = 'interrupted';
    setText(ui.result, 'The download of ' + runTitle() + ' was interrupted: Tolvane Bridge stopped before it ' +
      'finished. Continue it to fetch the rest.');
    setText(ui.rate, '');
    updateButtons();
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

  // Follows a run of the bridge that this page does not follow yet, when it is for one of the
  // catalogue's products; a run of something else is none of this page's business.
  function adopt(p) {
    const match = productNamed(p);
    if (!match) return false;
    if (phase !== 'idle') phase = 'idle';
    choose(match.id);
    run = nameOf(match);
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

  // The bridge answers, for the first time or again after being away: what became of the run
  // this page follows, or of the one it started before a reload?
  let checkingBack = false;
  let backAgain = false;
  async function onBridgeBack() {
    if (checkingBack) {
      backAgain = true;
      return;
    }
    checkingBack = true;
    try {
      await bridgeBackOnce();
    } finally {
      checkingBack = false;
    }
    if (backAgain) {
      backAgain = false;
      onBridgeBack();
    }
  }

  async function bridgeBackOnce() {
    const ended = runsEnded;
    const p = await readProgress();
    // The run ended (over the WebSocket) while the snapshot was on its way: it shows the run
    // still going, and would take the page back into it.
    if (runsEnded !== ended) return;
    if (!p) {
      // A request can fail while the bridge is (re)starting; the question stays open.
      if (bridgeUp) setTimeout(onBridgeBack, POLL_EVERY_MS);
      return;
    }
    if (phase === 'starting') return;
    const ours = phase === 'running' || phase === 'interrupted' ? run : remembered();
    const named = Boolean(ours) && p.productId === ours.productId && p.version === ours.version;
    if (underWay(p) && named) {
      if (phase === 'running') {
        sawRunning = true;
        paused = p.isPaused === true;
        showProgress(p);
        updateButtons();
      } else {
        adopt(p);
      }
      return;
    }
    if (underWay(p) && phase !== 'running' && phase !== 'interrupted') {
      adopt(p);
      return;
    }
    if (!ours) return;
    // Right after the request the record may still be that of an earlier run: look again later.
    const young = STALE_SNAPSHOT_MS - (Date.now() - runStartedAt);
    if (phase === 'running' && !sawRunning && young > 0) {
      setTimeout(onBridgeBack, young);
      return;
    }
    if (named && p.isComplete) {
      // It ended while the page was away or closed.
      if (phase !== 'running' && phase !== 'interrupted') {
        const match = productNamed(ours);
        if (match) choose(match.id);
        run = ours;
        phase = 'running';
        runTotal = Number(p.totalBytes);
        ui.transfer.hidden = false;
      }
      if (p.error) finish('error', 'Download failed: ' + p.error);
      else finish('complete', completeText());
      return;
    }
    interrupt(ours);
  }

  // From a click: the first request to the bridge may be this one's, so the browser's question
  // follows it; then the download is sent if the bridge answered.
  async function onDownloadClick() {
    if (!product || busy()) return;
    if (bridgeUp !== true) {
      ui.download.disabled = true;
      const up = await connect();
      if (!up) {
        ui.transfer.hidden = true;
        ui.result.hidden = false;
        ui.result.dataset.state = 'error';
        setText(ui.result, failureText(ui.bridgeState.dataset.state));
        updateButtons();
        return;
      }
      if (busy()) return;  // the bridge had a run of this page's under way: followed now
    }
    startDownload();
  }

  async function startDownload(options = {}) {
    if (!product) return;
    const resume = options.resume === true;
    phase = 'starting';
    paused = false;
    sawRunning = false;
    run = nameOf(product);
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
      finish('error', failureText(await diagnoseBridge()));
      return;
    }
    let reply = {};
    try {
      reply = await res.json();
    } catch {
      // Not JSON: the status line below says enough.
    }
    if (res.status === 409 && phase === 'starting') {
      // A run is under way already: this product's (from another tab) is followed; another
      // product's must end first.
      const p = await readProgress();
      if (underWay(p) && isOurs(p)) {
        phase = 'idle';
        adopt(p);
        return;
      }
      finish('error', 'Tolvane Bridge is busy with another download. Try again when it has finished.');
      return;
    }
    if (!res.ok || reply.status !== 'started') {
      finish('error', 'The bridge refused the download: ' + (reply.error || 'HTTP ' + res.status));
      return;
    }
    // A fast run may already have ended over the WebSocket before this reply arrived; it is
    // then not remembered, or the next visit would show it again and pick its product.
    if (phase !== 'starting') return;
    remember(run);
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

  // Opened only after a fetch reached the bridge: the browser's question about this device
  // comes with a fetch, and a WebSocket alone may be refused without one.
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
      // Messages sent while the socket was down are lost; the record tells what happened.
      onBridgeBack();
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
      const wasOpen = socketOpen;
      socketOpen = false;
      if (socket === ws) socket = null;
      setTransport('polling', 'Updates by polling');
      if (phase === 'starting' || phase === 'running') startPolling();
      reconnectPending = true;
      setTimeout(() => {
        reconnectPending = false;
        if (!socket && bridgeUp) connectSocket();
        else if (!socket) checkHealth();
      }, reconnectDelay);
      reconnectDelay = Math.min(reconnectDelay * 2, 10000);
      // The bridge may have gone: say so now rather than at the next health check.
      if (wasOpen) checkHealth();
    };
  }

  function onMessage(msg) {
    const active = phase === 'starting' || phase === 'running';
    switch (msg.type) {
      case 'progress':
        if (!active || !isOurs(msg)) {
          // Someone else's run (another tab, another store page) started meanwhile, or the
          // restarted bridge took up the run this page saw interrupted (it keeps its request).
          const waiting = phase === 'idle' || phase === 'complete' || phase === 'error' ||
            (phase === 'interrupted' && isOurs(msg));
          if (waiting && !msg.isComplete && Number(msg.totalBytes) > 0 && productNamed(msg)) adopt(msg);
          return;
        }
        if (phase === 'starting') phase = 'running';
        if (Number(msg.percent) < 100) sawRunning = true;
        showProgress(msg);
        updateButtons();
        break;
      case 'complete':
        if (active && isOurs(msg)) finish('complete', completeText());
        break;
      case 'error':
        if (active && isOurs(msg)) {
          // The message carries no text; the record has it.
          readProgress().then((p) => {
            finish('error', 'Download failed: ' +
              ((p && isOurs(p) && p.error) || 'the bridge could not run this download (see its log).'));
          });
        }
        break;
      case 'paused':
      case 'resumed':
        paused = msg.isPaused === true;
        if (phase === 'running') updateButtons();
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
    const p = await readProgress();
    if (!p || phase !== 'running') return;
    const settled = sawRunning || Date.now() - runStartedAt >= STALE_SNAPSHOT_MS;
    if (!isOurs(p)) {
      // The record names another run, or none: the bridge was restarted meanwhile.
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
  ui.download.addEventListener('click', onDownloadClick);
  ui.connect.addEventListener('click', () => connect());
  ui.pause.addEventListener('click', () => control('pause'));
  ui.resume.addEventListener('click', () => control('resume'));
  ui.continue.addEventListener('click', () => startDownload({ resume: true }));
  if (!useWebSocket) setTransport('polling', 'Updates by polling');

  (async () => {
    await loadCatalog();
    access = await readAccess();
    if (access === 'granted') {
      connect();
    } else if (access === 'denied') {
      showBridgeState('blocked');
    } else {
      // The browser would ask now, before the user wanted anything: wait for a click.
      showBridgeState('ask');
    }
  })();
})();
