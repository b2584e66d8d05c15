// A page on another port of this computer, opened in the same browser as
// the program's page, plays a hostile site: an image that would set up an
// engine, a no-cors fetch that would start a network download, frames of
// the program. None of it may run, the token must not reach that page's
// server, and the program's own page must go on working.
const { it, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { openPage, closeBrowser, until, STOCKFISH } = require('./helpers/page');

after(closeBrowser);

function listen(handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function stop(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(resolve));
}

// The hostile page: it knows the program's address (even with its token, as
// if taken from the history) and asks what a web page can ask without CORS.
function hostileHtml(target, token) {
  return `<!doctype html><title>elders</title><body><script>
  const target = ${JSON.stringify(target)};
  const settled = (p) => p.then(() => 'answered', () => 'failed');
  const image = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('error');
    img.src = src;
    document.body.append(img);
  });
  const frame = (src) => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.onload = () => resolve('loaded');
    f.src = src;
    document.body.append(f);
  });
  window.done = Promise.all([
    image(target + '/api/engines/install?pkg=stockfish'),
    image(target + '/api/engines/install?pkg=stockfish&token=${token}'),
    settled(fetch(target + '/api/engines/download?net=t1-256', { mode: 'no-cors', credentials: 'include' })),
    settled(fetch(target + '/api/engines/download?net=t1-256&token=${token}', { mode: 'no-cors' })),
    settled(fetch(target + '/api/engines/add', { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ name: 'sh', path: '/bin/sh' }) })),
    frame(target + '/'),
    frame(target + '/?token=${token}'),
  ]);
</script></body>`;
}

it('a page on another port runs nothing and gets no token, and the real page still works', async () => {
  // Where network downloads go: whatever reaches it was started.
  const downloads = [];
  const nets = await listen((req, res) => {
    downloads.push(req.url);
    res.writeHead(404).end();
  });
  // One engine of the user's own (Stockfish under another name), so that
  // the page sets up none by itself.
  const engineDir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-engines-'));
  fs.symlinkSync(STOCKFISH, path.join(engineDir, 'eigen'));
  const engines = [{ name: 'Eigen', path: path.join(engineDir, 'eigen') }];
  const p = await openPage({ mode: 'program', program: { engines, netsUrl: 'http://127.0.0.1:' + nets.address().port } });
  const target = p.program.origin;
  const token = new URL(p.program.url).searchParams.get('token');
  const received = []; // every request the hostile page's server gets, headers and all
  const hostile = await listen((req, res) => {
    received.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(hostileHtml(target, token));
  });
  const hostileOrigin = 'http://127.0.0.1:' + hostile.address().port;
  try {
    const engineNames = async () => (await p.page.evaluate(() => apiGet('/api/engines'))).engines.map((e) => e.name);
    // The program's page is open and has worked once.
    assert.deepEqual(await engineNames(), ['Eigen']);

    const other = await p.page.context().newPage();
    const asked = [];
    const answers = [];
    other.on('request', (r) => {
      if (r.url().startsWith(target)) asked.push(r.url());
    });
    // The browser keeps the refusals of the images from the page itself.
    other.on('response', (r) => {
      if (r.url().startsWith(target)) answers.push({ url: r.url(), status: r.status() });
    });
    await other.goto(hostileOrigin + '/');
    await other.evaluate(() => window.done);

    // Every request reached the program, which refused it; nothing ran.
    assert.equal(asked.length, 7, JSON.stringify(asked));
    assert.ok(answers.length >= 5, JSON.stringify(answers));
    for (const a of answers) assert.equal(a.status, 403, a.url);
    assert.deepEqual(await engineNames(), ['Eigen']);
    assert.doesNotMatch(fs.readFileSync(path.join(p.program.data, 'engines.json'), 'utf8'), /stockfish/i);
    assert.deepEqual(downloads, []);
    // The frames hold no part of the program.
    const frames = other.frames().filter((f) => f !== other.mainFrame());
    assert.equal(frames.length, 2);
    for (const f of frames) {
      assert.equal(await f.evaluate(() => typeof window.showPage), 'undefined', f.url());
      assert.doesNotMatch(await f.evaluate(() => document.documentElement.outerHTML), /Brevant/, f.url());
    }
    // Nothing of the program's token reached the other page's server.
    assert.ok(received.length >= 1);
    assert.doesNotMatch(JSON.stringify(received), new RegExp(token));
    await other.close();

    // The real page: its routes, a state-changing stream and a download.
    const stats = await p.page.evaluate(() => apiGet('/api/stats'));
    assert.equal(typeof stats.games, 'number');
    const stream = (url) =>
      p.page.evaluate(
        (u) =>
          new Promise((resolve) => {
            const source = new EventSource(withToken(u));
            source.addEventListener('done', (e) => {
              source.close();
              resolve(JSON.parse(e.data));
            });
            source.onerror = () => {
              source.close();
              resolve({ broken: true });
            };
          }),
        url,
      );
    const installed = await stream('/api/engines/install?pkg=stockfish');
    assert.equal(installed.ok, true, JSON.stringify(installed));
    assert.deepEqual(await engineNames(), ['Eigen', 'Stockfish']);
    const downloaded = await stream('/api/engines/download?net=t1-256');
    assert.equal(downloaded.ok, false, JSON.stringify(downloaded)); // the test's server has no such file
    await until(() => downloads.length === 1, 'the real page to reach the download server');
    await p.assertClean();
  } finally {
    await p.close();
    await stop(hostile);
    await stop(nets);
    fs.rmSync(engineDir, { recursive: true, force: true });
  }
});
