// The real desktop window under Xvfb, driven through WebKitGTK's WebDriver:
// the window as it opens, the load screen, commands through the bridge and
// its nesting limit, the navigation policy, the page's content-security
// policy and the frames the bridge is given to.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { until } = require('./driver');
const { x, opened, startWindow } = require('./window');
const { policyProbe } = require('../../web/helpers/policy-probe');

let driver, mainWindow;

before(async () => {
  ({ driver, mainWindow } = await startWindow({ loaded: false }));
});

after(async () => {
  if (driver) await driver.stop();
});

describe('the desktop window and its page', () => {
  test('opens centred at 1400 × 900 with the title "Brevant" and the 32 × 32 icon', () => {
    const info = x('xwininfo', '-id', mainWindow);
    assert.match(info, /Width: 1400\n/);
    assert.match(info, /Height: 900\n/);
    // Centred on the 1920 × 1080 screen.
    assert.match(info, /Absolute upper-left X: {2}260\n/);
    assert.match(info, /Absolute upper-left Y: {2}90\n/);
    assert.match(x('xprop', '-id', mainWindow, 'WM_NAME'), /= "Brevant"/);
    assert.match(x('xprop', '-id', mainWindow, '_NET_WM_ICON'), /Icon \(32 x 32\):/);
  });

  test('the load screen gives way to the page once the database is open', async () => {
    await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
    const stat = await driver.waitFor(
      "/partijen/.test(document.getElementById('navstat').textContent) && document.getElementById('navstat').textContent",
      'the statistics',
    );
    assert.match(stat, /^2 partijen · \d+ posities$/);
    assert.equal(await driver.url(), 'marolin://app/index.html');
    // The pieces come from the window's own scheme.
    const pieces = await driver.waitFor(
      "Array.from(document.querySelectorAll('#homeBoard img')).filter((i) => i.complete && i.naturalWidth > 0).length",
      'the piece images to load',
    );
    assert.equal(pieces, 32);
    const { png } = await driver.screenshot('desktop-home');
    assert.ok(png.length > 10000, 'the screenshot holds a picture');
  });

  test('commands make a round trip through the real bridge', async () => {
    const cases = [
      { name: 'api', args: { method: 'GET', path: '/api/stats', body: null }, check: (v) => v.value.games === 2 },
      { name: 'db_status', args: {}, check: (v) => v.value.ready === true && v.value.error === null },
      { name: 'take_pending_pgn', args: {}, check: (v) => v.value === null },
      { name: 'api', args: { method: 'GET', path: '/api/nope', body: null }, check: (v) => v.error === 'onbekend endpoint: GET /api/nope' },
      { name: 'nope', args: {}, check: (v) => v.error === 'command nope not found' },
      { name: 'open_url', args: { url: 'file:///etc/passwd' }, check: (v) => v.error === 'alleen http- en https-adressen kunnen geopend worden' },
    ];
    for (const c of cases) {
      const answer = await driver.evalAsync('return await window.__MAROLIN__.core.invoke(arguments[0], arguments[1]);', c.name, c.args);
      assert.ok(c.check(answer), c.name + ' ' + JSON.stringify(c.args) + ' answered ' + JSON.stringify(answer));
    }
  });

  test('web addresses never navigate the window', async () => {
    await driver.execute(`
      window.__marker = 'still here';
      const plain = document.createElement('a');
      plain.id = 'plainLink'; plain.href = 'https://example.org/plain'; plain.textContent = 'plain';
      const blank = document.createElement('a');
      blank.id = 'blankLink'; blank.href = 'https://example.org/blank'; blank.target = '_blank'; blank.textContent = 'blank';
      for (const a of [plain, blank]) { a.style.cssText = 'position:fixed;top:60px;left:600px;z-index:99999;display:block;padding:8px;background:#fff'; }
      blank.style.left = '700px';
      document.body.append(plain, blank);`);
    // A script's navigation is refused outright, and never handed on.
    await driver.execute("location.href = 'https://example.org/by-script'; window.open('https://example.org/popup');");
    // A link the user follows goes to the desktop's browser.
    await driver.click(await driver.find('#plainLink'));
    await until(() => opened().includes('https://example.org/plain'), 'the plain link to reach xdg-open');
    await driver.click(await driver.find('#blankLink'));
    await until(() => opened().includes('https://example.org/blank'), 'the _blank link to reach xdg-open');
    assert.deepEqual(opened(), ['https://example.org/plain', 'https://example.org/blank']);
    assert.equal(await driver.url(), 'marolin://app/index.html');
    assert.equal(await driver.execute('return window.__marker;'), 'still here');
  });

  test('inline scripts are refused while inline styles and the page script run; nothing re-bases or posts elsewhere', async () => {
    // The same probe as the page tests run under the test transport's policy.
    const result = await driver.evalAsync('return await (' + policyProbe + ')();');
    assert.deepEqual(result.value, {
      inline: null,
      handler: null,
      color: 'rgb(1, 2, 3)',
      baseURI: 'marolin://app/index.html',
      pageScript: 'function',
      violations: ['base-uri', 'form-action', 'script-src-attr', 'script-src-elem'],
    });
    assert.equal(await driver.url(), 'marolin://app/index.html');
  });

  // The bridge reads every message as outside JSON: one level beyond the
  // nesting limit is refused with its text, and the window goes on.
  test('a message nested beyond the limit is refused by the bridge', async () => {
    const limit = 256;
    const answer = await driver.evalAsync(`
      const post = (levels) => {
        const query = '['.repeat(levels) + ']'.repeat(levels);
        const text = '{"kind":"invoke","name":"api","args":{"method":"POST","path":"/api/eval/breakdown","body":' +
          '{"fen":"8/8/8/8/8/8/8/K6k w - - 0 1","extra":' + query + '}}}';
        return window.webkit.messageHandlers.marolin.postMessage(text).then((t) => JSON.parse(t).total.blended, (e) => 'refused: ' + e.message);
      };
      return [await post(${limit} - 3), await post(${limit} - 2), await post(100000)];
    `);
    const tooDeep = 'refused: JSON te diep genest: meer dan ' + limit + ' niveaus';
    assert.deepEqual(answer.value, [0, tooDeep, tooDeep]);
  });

  test('the API is given to the top frame of the page only, and foreign frames are refused', async () => {
    const result = await driver.evalAsync(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
      const own = document.createElement('iframe');
      own.src = 'marolin://app/static/css/app.css';
      const loaded = new Promise((r) => own.addEventListener('load', r, { once: true }));
      document.body.append(own);
      await loaded;
      const foreign = document.createElement('iframe');
      foreign.src = 'https://example.org/frame';
      document.body.append(foreign);
      await new Promise((r) => { const wait = () => (violations.length ? r() : requestAnimationFrame(wait)); wait(); });
      return { top: typeof window.__MAROLIN__, frame: typeof own.contentWindow.__MAROLIN__,
               bridge: typeof own.contentWindow.__MAROLIN_BRIDGE__, violations };
    `);
    assert.equal(result.value.top, 'object');
    assert.equal(result.value.frame, 'undefined');
    assert.equal(result.value.bridge, 'undefined');
    assert.match(result.value.violations.join('\n'), /^frame-src https:\/\/example\.org/m);
  });
});
