// Opens the built page in headless Chromium against a scripted backend
// (backend.js), in either of the page's two settings:
//  - 'browser': the page served over HTTP; its routes are answered by
//    Playwright's request interception, its analysis streams as event
//    streams by the small static server below;
//  - 'desktop': the same page with a stand-in for the desktop shell's
//    injected API (commands, per-call channels, events), answered from the
//    same backend;
//  - 'program': the real program core (`marolin-tool serve`) on a data
//    folder of its own, behind the test HTTP transport; a backend given to
//    it answers only the routes it scripts (failures the real program cannot
//    be made to give), everything else reaches the program. With
//    `program: { desktop: true }` the page runs in its desktop setting: a
//    shim plays the shell's injected API over the test transport's command
//    endpoint (test builds only), so desktop-only flows run against the real
//    program core.
// Every page records script errors and refused content (policy violations);
// `assertClean` fails a test that produced any.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Backend, Failure } = require('./backend');
const { reachPageInternals } = require('./page-hook');
const { HANG_MS } = require('./hang');

// Resolved, so that the static server's check that a file lies inside it
// holds for a relative or unnormalised folder too.
const PAGE_DIR = path.resolve(process.env.MAROLIN_PAGE_DIR || path.join(__dirname, '../../../build/web'));
const SOURCE_WEB = path.resolve(__dirname, '../../../web');
const ARTIFACTS = process.env.MAROLIN_WEB_ARTIFACTS || path.resolve(PAGE_DIR, '../tests/web/screenshots');
const CHROMIUM = process.env.MAROLIN_CHROMIUM || '/usr/bin/chromium';
const STOCKFISH = '/usr/games/stockfish';
const TOOL = process.env.MAROLIN_TOOL || path.resolve(PAGE_DIR, '../tools/marolin-tool/marolin-tool');

// The page's one policy, as compiled into the program and served by the
// window and the test transport alike.
const DESKTOP_POLICY = fs
  .readFileSync(path.join(SOURCE_WEB, 'content-security-policy.txt'), 'utf8')
  .split('\n')
  .map((l) => l.trim())
  .filter((l) => l && !l.startsWith('#'))
  .join(' ');

// In a plain browser the page has the same policy.
const BROWSER_POLICY = DESKTOP_POLICY;

// As the shell serves it: its injected script's nonce added to script-src.
const SERVED_DESKTOP_POLICY = DESKTOP_POLICY.replace(/(script-src [^;]*)/, "$1 'nonce-shell'");

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.svg': 'image/svg+xml' };

// ---- the static server ----

// The page with `fixtures` ({ section id: markup }) written into its empty
// page sections, for elements that the views of later pages will own.
function pageWithFixtures(html, fixtures) {
  for (const [id, markup] of Object.entries(fixtures || {})) {
    const empty = '<section id="' + id + '" class="page"></section>';
    assert.ok(html.includes(empty), 'no empty section ' + id + ' in the page');
    html = html.replace(empty, '<section id="' + id + '" class="page">' + markup + '</section>');
  }
  return html;
}

function startServer(backend, mode, fixtures) {
  pageWithFixtures(fs.readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8'), fixtures); // fails here, not in the server
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/eval') return serveEventStream(backend, url, req, res);
    if (url.pathname === '/favicon.ico') return res.writeHead(204).end(); // asked by the browser itself
    let file = url.pathname === '/' ? '/index.html' : url.pathname;
    if (/^\/pieces\/[wb][KQRBNP]$/.test(file)) file += '.svg';
    const full = path.join(PAGE_DIR, path.normalize(file));
    if (!full.startsWith(PAGE_DIR + path.sep) || !fs.existsSync(full) || !fs.statSync(full).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'content-type': TYPES[path.extname(full)] || 'application/octet-stream', 'cache-control': 'no-store' };
    if (file === '/index.html') headers['content-security-policy'] = mode === 'desktop' ? SERVED_DESKTOP_POLICY : BROWSER_POLICY;
    res.writeHead(200, headers);
    res.end(file === '/index.html' ? pageWithFixtures(fs.readFileSync(full, 'utf8'), fixtures) : fs.readFileSync(full));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function serveEventStream(backend, url, req, res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store', connection: 'keep-alive' });
  res.write('retry: 600000\n\n');
  const fen = url.searchParams.get('fen');
  const lines = url.searchParams.get('lines');
  backend.calls.push({ key: 'GET /api/eval', fen, lines, linesText: lines });
  const stream = backend.openStream(
    fen,
    lines,
    (msg) => res.write('data: ' + (typeof msg === 'string' ? msg : JSON.stringify(msg)) + '\n\n'),
    // An event stream that ends is a broken one to the page; a failure
    // comes first as the program's transport sends it, an "error" event
    // with the text.
    (error) => {
      if (error !== null) res.write('event: error\ndata: ' + JSON.stringify({ error }) + '\n\n');
      res.end();
    },
  );
  req.on('close', () => {
    stream.closed = true;
  });
}

// ---- the desktop shell's stand-in ----

// Runs in the page before its script: the shell's API object, whose calls go
// to the test through one exposed binding. `delayMs` makes the API appear
// later than the page's script starts, as it may in the window.
function desktopShellScript({ delayMs }) {
  const channels = new Map();
  let next = 0;
  class Channel {
    constructor() {
      this.id = ++next;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }
  window.__stubDeliver = (id, msg) => {
    const ch = channels.get(id);
    if (ch && ch.onmessage) ch.onmessage(msg);
  };
  const call = async (name, args) => {
    const answer = JSON.parse(await window.__stubInvoke(name, JSON.stringify(args === undefined ? null : args)));
    if ('error' in answer) throw answer.error;
    return answer.value;
  };
  const api = {
    core: { invoke: call, Channel },
    event: { listen: async (name, fn) => { (window.__stubListeners ||= {})[name] = fn; return () => delete window.__stubListeners[name]; } },
    dialog: { open: (o) => call('__dialog_open', o), message: (t) => call('__dialog_message', { text: t }), ask: (t) => call('__dialog_ask', { text: t }) },
    opener: { openUrl: (url) => call('__open_url', { url }) },
  };
  window.__MAROLIN_BRIDGE__ = {};
  if (delayMs > 0) setTimeout(() => (window.__MAROLIN__ = api), delayMs);
  else window.__MAROLIN__ = api;
}

async function answerCommand(backend, page, name, args) {
  if (name === 'api') {
    const key = args.method + ' ' + args.path.split('?')[0];
    const query = new URLSearchParams(args.path.includes('?') ? args.path.slice(args.path.indexOf('?') + 1) : '');
    backend.calls.push({ key, via: 'command', method: args.method, path: args.path, body: args.body, query });
    return backend.answerRoute(args.method, args.path.split('?')[0], args.body, query);
  }
  backend.calls.push({ key: name, via: 'command', args });
  if (name === 'eval_channel') {
    const id = args.channel && args.channel.__channel;
    return new Promise((resolve, reject) => {
      backend.openStream(
        args.fen,
        args.lines,
        (msg) => page.evaluate(([i, m]) => window.__stubDeliver(i, m), [id, msg]).catch(() => {}),
        (error) => (error === null ? resolve(null) : reject(new Failure(error))),
      );
    });
  }
  if (name === 'stop_eval') {
    // The program stops every analysis stream; each eval_channel returns.
    for (const s of backend.openStreams()) s.end();
    return null;
  }
  const handler = backend.commands.get(name);
  if (!handler) throw new Failure('onbekend commando: ' + name);
  return handler(args);
}

// ---- the shell, played over the test transport ----

// Runs in the page before its script, in program mode with `desktop`: the
// shell's API object whose commands go to the transport's command endpoint.
// Events reach the page through `__shimEmit`; messages (alert and the
// message dialog) are recorded in `__shimMessages`; the file dialog answers
// what the test put into `__shimNextOpen`.
function programShellScript({ commandPath }) {
  const listeners = {};
  window.__shimMessages = [];
  window.__shimNextOpen = null;
  window.__shimEmit = (name, payload) => {
    for (const fn of listeners[name] || []) fn({ event: name, payload });
  };
  // The transport's token, as the page itself sends it (see httpFetch).
  const token = new URLSearchParams(location.search).get('token');
  const invoke = async (name, args) => {
    const res = await fetch(commandPath, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-marolin-token': token },
      body: JSON.stringify({ name, args: args === undefined ? null : args }),
    });
    const answer = await res.json();
    if (!res.ok) throw answer && typeof answer.error === 'string' ? answer.error : 'fout';
    return answer;
  };
  class Channel {
    toJSON() {
      throw new Error('per-call channels are not played over HTTP');
    }
  }
  window.alert = (text) => window.__shimMessages.push(String(text));
  window.__MAROLIN_BRIDGE__ = {};
  window.__MAROLIN__ = {
    core: { invoke, Channel },
    event: {
      listen: async (name, fn) => {
        (listeners[name] ||= []).push(fn);
        return () => (listeners[name] = listeners[name].filter((f) => f !== fn));
      },
    },
    dialog: {
      open: async () => window.__shimNextOpen,
      message: async (text) => window.__shimMessages.push(String(text)),
      ask: async () => true,
    },
    opener: { openUrl: async () => null },
  };
}

const COMMAND_PATH = '/__test/command';
const PENDING_PATH = '/__test/pending-pgn';

// The command a request to the command endpoint carries, { name, args }
// (args an object), or null for a body that is no command.
function commandOf(route) {
  let call = null;
  try {
    call = JSON.parse(route.request().postData());
  } catch {
    return null;
  }
  if (!call || typeof call.name !== 'string') return null;
  return { name: call.name, args: call.args || {} };
}

// ---- the real program ----

// Starts `marolin-tool serve` on a fresh data folder. `pgn` (PGN text, or
// { file }) is imported into the folder's main database first; `db` names an
// existing database file to open instead; `engines` ([{ name, path,
// options }]) is written as the folder's engine list; `netsUrl` is where
// network downloads go; `disk` (a size such as '16m') puts the data folder
// on a tmpfs of that size, a disk that fills up (mounting needs root, as the
// test machine runs the tests); `cpus` (a list such as "0") runs the program
// on those cores only. Resolves once the transport printed its address.
async function startProgram({ pgn, db, engines, desktop, disk, args: extra, netsUrl, cpus } = {}) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-page-'));
  if (disk) execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=' + disk, 'tmpfs', data]);
  if (engines) {
    const list = engines.map((e) => ({ name: e.name, path: e.path, options: e.options || [] }));
    fs.writeFileSync(path.join(data, 'engines.json'), JSON.stringify(list, null, 2));
  }
  if (pgn !== undefined) {
    const file = typeof pgn === 'string' ? path.join(data, 'fixture.pgn') : pgn.file;
    if (typeof pgn === 'string') fs.writeFileSync(file, pgn);
    execFileSync(TOOL, ['import', path.join(data, 'chess.zelk'), file, '--quiet'], { stdio: ['ignore', 'ignore', 'pipe'] });
  }
  const args = ['serve', '--data', data, '--page', PAGE_DIR];
  if (db) args.push('--db', db);
  if (desktop) args.push('--test-commands');
  if (netsUrl) args.push('--nets-url', netsUrl);
  for (const a of extra || []) args.push('--arg', a);
  // taskset starts the program in its own place, so the child is the program.
  const child = cpus
    ? spawn('taskset', ['--cpu-list', cpus, TOOL, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(TOOL, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const listening = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
    exited.then(({ code, signal }) => reject(new Error(`marolin-tool serve ended (${code ?? signal}) before it listened: ${stderr}`)));
  });
  let url;
  try {
    url = await within(listening, 'the address marolin-tool serve listens on');
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return {
    url,
    data,
    origin: new URL(url).origin,
    pid: child.pid,
    get stderr() {
      return stderr;
    },
    // Stops the program as the window's close does (SIGTERM: jobs end, the
    // database closes cleanly) and removes its data folder; fails a test
    // whose program does not end in time or ends badly.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGCONT'); // a program a test held (SIGSTOP) must run to end
        child.kill('SIGTERM');
      }
      let hung = false;
      const timer = setTimeout(() => {
        hung = true;
        child.kill('SIGKILL');
      }, HANG_MS);
      const { code, signal } = await exited;
      clearTimeout(timer);
      if (disk) execFileSync('umount', [data]);
      fs.rmSync(data, { recursive: true, force: true });
      assert.ok(!hung, `timed out waiting for marolin-tool serve to end after SIGTERM: ${stderr}`);
      assert.equal(code, 0, `marolin-tool serve ended with ${code ?? signal}: ${stderr}`);
    },
  };
}

// ---- opening a page ----

let browserPromise = null;
const openPages = new Set();

// Debian's Chromium, headless, on a fresh profile (launch() gives each
// browser its own temporary user-data folder). The machine's network is
// closed: the flags keep Chromium from reaching out on its own.
function launchBrowser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
  }
  return browserPromise;
}

// Closes every page still open (a failed test leaves its own) and the browser.
async function closeBrowser() {
  for (const ctx of [...openPages]) await ctx.close();
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Opens the page. Options: mode ('browser' or 'desktop'), windowsAgent
// (desktop: a Windows user agent, so that piece images load), backend (a
// Backend, fresh by default), viewport, storage (local-storage entries set
// before the page's script runs), fixtures (markup put into empty page
// sections before the page is served), shellDelayMs (desktop), clock (a paused fake
// clock that the test moves), wait ('ready': until the load
// screen is gone; 'none'), program (mode 'program': { pgn, db }, see
// startProgram).
async function openPage(options = {}) {
  const mode = options.mode || 'browser';
  const backend = options.backend || (mode === 'program' ? Backend.bare() : new Backend());
  const program = mode === 'program' ? await startProgram(options.program) : null;
  const server = program ? null : await startServer(backend, mode, options.fixtures);
  const origin = program ? program.origin : 'http://127.0.0.1:' + server.address().port;
  const browser = await launchBrowser();
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1400, height: 900 },
    locale: 'nl-NL',
    // On a Windows user agent the page asks the piece images from the http
    // form of the pieces scheme, which can be served here (see below).
    userAgent: options.windowsAgent ? 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/156 Safari/537.36' : undefined,
  });
  // Playwright's own 30 s for an action, a navigation or a wait is a clock,
  // not an event: its waits, too, are bounded only against a hang.
  context.setDefaultTimeout(HANG_MS);
  const page = reachPageInternals(await context.newPage());
  // Program mode in the desktop setting (the shell played over HTTP).
  const shim = !!(program && options.program && options.program.desktop);
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    // Chromium cannot load the desktop shell's piece-image scheme, which
    // only the window serves: in the desktop setting those images stay empty.
    if ((mode === 'desktop' || shim) && m.text().includes('ERR_UNKNOWN_URL_SCHEME')) return;
    // A refused route answers with an error status, which the browser logs.
    if (/^Failed to load resource: the server responded with a status of [45]\d\d/.test(m.text())) return;
    if (m.type() === 'error') problems.push('console error: ' + m.text());
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return; // a reload keeps what the page wrote
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.storage);
  }
  if (shim) {
    // Commands go to the program; a command the backend scripts, and an
    // `api` command whose route it scripts, is answered from it instead, as
    // in the browser setting.
    const fulfilFrom = async (route, answer) => {
      try {
        const value = await answer();
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value ?? null) });
      } catch (e) {
        const error = e instanceof Failure ? e.message : String(e && e.message);
        await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error }) });
      }
    };
    await page.route(origin + COMMAND_PATH, async (route) => {
      const call = commandOf(route);
      if (!call) return route.fallback();
      const args = call.args;
      if (call.name !== 'api') {
        backend.calls.push({ key: call.name, via: 'command', args });
        const handler = backend.commands.get(call.name);
        return handler ? fulfilFrom(route, () => handler(args)) : route.fallback();
      }
      const route_path = String(args.path || '');
      const key = args.method + ' ' + route_path.split('?')[0];
      const query = new URLSearchParams(route_path.includes('?') ? route_path.slice(route_path.indexOf('?') + 1) : '');
      const scripted = backend.routes.has(key);
      backend.calls.push({ key, via: scripted ? 'command' : 'program', method: args.method, path: route_path, body: args.body, query });
      if (!scripted) return route.fallback();
      return fulfilFrom(route, () => backend.answerRoute(args.method, route_path.split('?')[0], args.body, query));
    });
    await page.addInitScript(programShellScript, { commandPath: COMMAND_PATH });
  }
  if (mode === 'desktop') {
    await page.route('http://pieces.localhost/*', (route) => {
      const name = new URL(route.request().url()).pathname.slice(1);
      if (!/^[wb][KQRBNP]$/.test(name)) return route.fulfill({ status: 404, body: 'not found' });
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: fs.readFileSync(path.join(PAGE_DIR, 'pieces', name + '.svg')) });
    });
    await page.exposeBinding('__stubInvoke', async (_source, name, argsJson) => {
      try {
        return JSON.stringify({ value: (await answerCommand(backend, page, name, JSON.parse(argsJson))) ?? null });
      } catch (e) {
        return JSON.stringify({ error: e instanceof Failure ? e.message : String(e && e.message) });
      }
    });
    await page.addInitScript(desktopShellScript, { delayMs: options.shellDelayMs || 0 });
  } else {
    await page.route(origin + '/api/**', async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      if (url.pathname === '/api/eval') return route.fallback();
      if (program && !backend.routes.has(req.method() + ' ' + url.pathname)) {
        let body = null;
        try {
          body = req.postData() === null ? null : JSON.parse(req.postData());
        } catch {
          body = req.postData();
        }
        backend.calls.push({ key: req.method() + ' ' + url.pathname, via: 'program', method: req.method(), path: url.pathname + url.search, body, query: url.searchParams });
        return route.fallback();
      }
      let body = null;
      try {
        body = req.postData() === null ? null : JSON.parse(req.postData());
      } catch {
        body = req.postData();
      }
      const key = req.method() + ' ' + url.pathname;
      backend.calls.push({ key, via: 'http', method: req.method(), path: url.pathname + url.search, body, query: url.searchParams, contentType: req.headers()['content-type'] });
      try {
        const value = await backend.answerRoute(req.method(), url.pathname, body, url.searchParams);
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value ?? null) });
      } catch (e) {
        const error = e instanceof Failure ? e.message : String(e && e.message);
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error }) });
      }
    });
  }
  let clockPaused = !!options.clock;
  if (options.clock) {
    // Timers run only when the test moves the clock (page.clock.runFor).
    await page.clock.install({ time: new Date('2026-01-01T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T12:00:01Z'));
  }
  await page.goto(program ? program.url : origin + '/index.html');
  if ((options.wait || 'ready') === 'ready') await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });

  const ctx = {
    page,
    backend,
    origin,
    mode,
    program,
    // Takes over the clock of a page that is up: from here on its timers
    // run only when the test moves the clock (page.clock.runFor).
    async pauseClock() {
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
      clockPaused = true;
    },
    async shot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      // Two animation frames, so the picture shows the latest drawing (a
      // paused fake clock holds frames back: there the page is still anyway).
      if (!clockPaused) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const file = path.join(ARTIFACTS, name + '.png');
      await page.screenshot({ path: file });
      return file;
    },
    async assertClean() {
      const violations = await page.evaluate(() => window.__violations);
      assert.deepEqual(violations, [], 'refused by the content-security policy');
      assert.deepEqual(problems, [], 'script errors');
    },
    problems,
    // Program mode with `desktop`: a PGN file handed over by a second start
    // (stored as the pending file, then the `open-pgn` event).
    async openPgn(filePath) {
      await page.evaluate(
        async ([p, f]) => {
          const res = await httpFetch(p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: f }) });
          if (!res.ok) throw new Error('pending-pgn: ' + res.status);
          window.__shimEmit('open-pgn', null);
        },
        [PENDING_PATH, filePath],
      );
    },
    async shimMessages() {
      return page.evaluate(() => window.__shimMessages.slice());
    },
    async close() {
      if (!openPages.delete(ctx)) return;
      await context.close();
      if (program) return program.stop();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
  openPages.add(ctx);
  return ctx;
}

// Waits until `fn` (sync or async) returns a truthy value, polling, and
// answers it. It waits for that event however long a busy machine takes;
// only a wait that reaches HANG_MS is taken for a hang, and fails naming
// `what`. For conditions outside the page (what the backend saw);
// conditions inside the page use Playwright's own waits.
async function until(fn, what) {
  let waiting = true;
  const poll = async () => {
    for (;;) {
      const v = await fn();
      if (v || !waiting) return v;
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  try {
    return await within(poll(), what);
  } finally {
    waiting = false;
  }
}

// Answers what `promise` resolves to; a promise still pending at HANG_MS is
// taken for a hang and fails naming `what`.
async function within(promise, what) {
  let timer;
  const hang = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new assert.AssertionError({ message: 'timed out waiting for ' + what })), HANG_MS);
  });
  try {
    return await Promise.race([promise, hang]);
  } finally {
    clearTimeout(timer);
  }
}

module.exports = { openPage, closeBrowser, until, within, HANG_MS, startProgram, commandOf, PAGE_DIR, DESKTOP_POLICY, TOOL, STOCKFISH, COMMAND_PATH };
