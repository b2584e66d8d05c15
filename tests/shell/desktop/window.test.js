// The real desktop window under Xvfb, driven through WebKitGTK's WebDriver:
// the window, the load screen, the bridge (commands, channels, events), the
// window's dialogs behind confirm and alert, an engine start that fails,
// the navigation policy, the page's content-security policy, the bridge's
// nesting limit, the PGN download, a game shown in part, a game against the
// engine stopped, the hand-over of a second start, and the end of the
// program with every engine it started.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { Driver, until } = require('./driver');
const { policyProbe } = require('../../web/helpers/policy-probe');

const HOME = process.env.MAROLIN_TEST_HOME;
const OPENED = process.env.MAROLIN_TEST_OPENED;
const PROGRAM = process.env.MAROLIN_PROGRAM;
const TOOL = process.env.MAROLIN_TOOL;

let driver;
let mainWindow; // the X window id of the program's window
let rootWindow; // the screen's root window

// The X tools give window titles in the locale's encoding: a bare system
// sets no locale, and a title such as "Marolin — fout bij openen" would not
// convert from UTF-8 at all, so they run in a UTF-8 locale of their own.
const UTF8 = { ...process.env, LC_ALL: 'C.UTF-8' };

function x(program, ...args) {
  return execFileSync(program, args, { encoding: 'utf8', env: UTF8 });
}

// The ids of the top-level X windows titled exactly "Brevant".
function brevantWindows() {
  try {
    return x('xdotool', 'search', '--onlyvisible', '--name', '^Brevant$').split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

// The top-level window holding the keyboard focus (decimal, as search answers).
function focused() {
  return x('xdotool', 'getwindowfocus').trim();
}

function opened() {
  return fs.readFileSync(OPENED, 'utf8').split('\n').filter(Boolean);
}

// Whether a store file says it needs repair ("yes" while a program has it
// open, "no" after a clean close), as the check tool reads its header.
function recoveryRequired(file) {
  return x(TOOL, 'store-header', file).match(/recovery required: (yes|no)/)[1];
}

// Starts the program a second time from `cwd` with `args`, on the same
// session bus; resolves to its exit code.
function secondStart(cwd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(PROGRAM, args, { cwd, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => resolve(code));
  });
}

before(async () => {
  driver = await Driver.start();
  await driver.open();
  mainWindow = await until(() => brevantWindows()[0], 'the window to be mapped');
  rootWindow = String(parseInt(x('xwininfo', '-root').match(/Window id: (0x[0-9a-f]+)/)[1], 16));
});

after(async () => {
  if (driver) await driver.stop();
});

describe('the desktop window', () => {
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

  test('a channel streams analysis messages in order until stop_eval', async () => {
    const answer = await driver.evalAsync(`
      const core = window.__MAROLIN__.core;
      await core.invoke('api', { method: 'POST', path: '/api/engines/select', body: { name: 'Stockfish' } });
      const messages = [];
      let enough;
      const reached = new Promise((r) => (enough = r));
      const channel = new core.Channel();
      channel.onmessage = (m) => { messages.push(m); if (messages.length === 5) enough(); };
      const stream = core.invoke('eval_channel', { fen: 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1', lines: 2, channel });
      await reached;
      await core.invoke('stop_eval', {});
      const ended = await stream;
      return { ended, messages: messages.slice(0, 5) };
    `);
    assert.equal(answer.error, undefined, JSON.stringify(answer));
    const { ended, messages } = answer.value;
    assert.equal(ended, null);
    const depths = messages.map((m) => m.depth);
    assert.deepEqual(depths, [...depths].sort((a, b) => a - b), 'messages arrive in order');
    for (const m of messages) {
      assert.ok(Array.isArray(m.lines) && m.lines.length >= 1, JSON.stringify(m));
      assert.equal(typeof m.lines[0].pv[0], 'string', JSON.stringify(m));
      assert.ok(typeof m.lines[0].cp === 'number' || typeof m.lines[0].mate === 'number', JSON.stringify(m));
    }
  });

  test('a user opens a stored game, plays a move of their own and sees the engine line', async () => {
    await driver.evalAsync(
      "return await window.__MAROLIN__.core.invoke('api', { method: 'POST', path: '/api/engines/select', body: { name: 'Stockfish' } });",
    );
    // At 1400 px the game list stands beside the notation.
    const id = await driver.waitFor(
      "(Array.from(document.querySelectorAll('#gamesList .glist-row')).find((r) => /^Wit – Zwart/.test(r.textContent)) || {}).dataset?.id",
      'the row of Wit – Zwart',
    );
    await driver.click(await driver.find(`#gamesList .glist-row[data-id="${id}"]`));
    await driver.waitFor('homeGame.stored() !== null && /Qh5|Dh5/.test(document.body.textContent)', 'the game on the board');

    // Back to the start, then 1. d4 instead of the game's 1. e4.
    await driver.click(await driver.find('#hBegin'));
    await driver.waitFor("homeGame.current().ply === 0", 'the start position');
    await driver.click(await driver.find('#homeBoard [data-sq="d2"]'));
    await driver.click(await driver.find('#homeBoard [data-sq="d4"]'));
    await driver.waitFor(
      "homeGame.current().san === 'd4' && !!document.querySelector('#homeBoard [data-sq=\"d4\"] img') && !document.querySelector('#homeBoard [data-sq=\"d2\"] img')",
      'the move on the board',
    );

    await driver.click(await driver.find('#btnAnalyse'));
    const line = await driver.waitFor(
      "/diepte \\d+/.test(document.getElementById('engineEval').textContent) && document.getElementById('enginePv').textContent.trim() !== '' && document.getElementById('engineEval').textContent",
      'the engine line',
    );
    assert.match(line, /^\S+ diepte \d+/);
    await driver.screenshot('smoke-game-move-engine');
    await driver.click(await driver.find('#btnAnalyse'));
    await driver.waitFor("document.getElementById('engineEval').textContent === ''", 'the analysis switched off');
  });

  test('an engine that does not answer its start is reported beside the engine choice', async () => {
    const script = path.join(HOME, 'stil-engine');
    // Reads every command and answers none, its output left open (a program
    // that closes its output has ended, and is reported so at once).
    fs.writeFileSync(script, '#!/bin/sh\nwhile read -r line; do :; done\n', { mode: 0o755 });
    const choose = (name) => `
      const sel = document.querySelector('#engineOverlay #engineSel');
      sel.value = ${JSON.stringify(name)};
      sel.dispatchEvent(new Event('change'));`;
    const added = await driver.evalAsync(
      `await window.__MAROLIN__.core.invoke('api', { method: 'POST', path: '/api/engines/add', body: { name: 'Stil', path: arguments[0] } });
       await homePlay.loadEngines();
       showOverlay('engineOverlay');` + choose('Stil'),
      script,
    );
    assert.equal(added.error, undefined, JSON.stringify(added));
    // The program gives the start 10 s.
    const reason = await driver.waitFor(
      "!document.getElementById('engineSelMsg').hidden && document.getElementById('engineSelMsg').textContent",
      'the reason beside the engine choice',
    );
    assert.equal(reason, 'kon engine niet starten: engine reageert niet');
    await driver.screenshot('engine-choice-failed');
    await driver.evalAsync(choose('Stockfish'));
    await driver.waitFor("document.getElementById('engineSelMsg').hidden", 'the reason gone with a choice that starts');
    await driver.evalAsync("hideOverlay('engineOverlay');");
  });

  test('confirm answers true on OK and false on Cancel; alert returns at once', async () => {
    const cases = [
      { key: 'Return', expected: true },
      { key: 'Escape', expected: false },
    ];
    for (const c of cases) {
      await driver.execute(`
        window.__answer = 'waiting';
        const p = confirm('Database verwijderen?');
        window.__isPromise = p instanceof Promise;
        p.then((yes) => (window.__answer = yes));`);
      assert.equal(await driver.execute('return window.__isPromise;'), true);
      const dialog = await until(() => brevantWindows().find((w) => w !== mainWindow), 'the OK/Cancel dialog');
      x('xdotool', 'windowfocus', '--sync', dialog, 'key', c.key);
      const answer = await driver.waitFor("window.__answer !== 'waiting' && { value: window.__answer }", 'the answer');
      assert.equal(answer.value, c.expected, c.key);
      await until(() => !brevantWindows().includes(dialog), 'the dialog to close');
    }

    assert.equal(await driver.execute("return alert('Klaar.') === undefined && 'returned';"), 'returned');
    const message = await until(() => brevantWindows().find((w) => w !== mainWindow), 'the message dialog');
    x('xdotool', 'windowfocus', '--sync', message, 'key', 'Return');
    await until(() => !brevantWindows().includes(message), 'the message dialog to close');
  });

  test('the file-open dialog answers the chosen path, or null when cancelled', async () => {
    const chosen = path.join(HOME, 'keuze.pgn');
    fs.writeFileSync(chosen, '');
    const cases = [
      { keys: (d) => x('xdotool', 'windowfocus', '--sync', d, 'key', 'Escape'), expected: null },
      {
        keys: (d) => {
          x('xdotool', 'windowfocus', '--sync', d, 'key', 'ctrl+l');
          x('xdotool', 'type', '--delay', '20', chosen);
          x('xdotool', 'key', 'Return');
        },
        expected: chosen,
      },
    ];
    // The dialog starts in a folder: GTK's "Recent" view, where it opens
    // once the session has recent files, does not take a typed path.
    for (const c of cases) {
      await driver.execute(`
        window.__chosen = 'waiting';
        window.__MAROLIN__.dialog.open({ title: 'PGN kiezen', defaultPath: ${JSON.stringify(HOME)}, filters: [{ name: 'PGN', extensions: ['pgn'] }] })
          .then((p) => (window.__chosen = p), (e) => (window.__chosen = 'failed: ' + e));`);
      const dialog = await until(() => {
        try {
          return x('xdotool', 'search', '--onlyvisible', '--name', '^PGN kiezen$').split('\n').filter(Boolean)[0];
        } catch {
          return undefined;
        }
      }, 'the file-open dialog');
      c.keys(dialog);
      const answer = await driver.waitFor("window.__chosen !== 'waiting' && { value: window.__chosen }", 'the chosen path');
      assert.equal(answer.value, c.expected);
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

  // The page takes a handed-over file at once and asks what to do with it
  // ("PGN openen" with the file's name); a file that arrives while that
  // question is open is taken and dropped, so nothing is left waiting.
  // Which of two quick starts the page shows depends on when it takes the
  // first; that the later one replaces a waiting one is the core's own test.
  test('a second start hands its PGN file to the page, which asks what to do with it', async () => {
    await driver.evalAsync(`
      window.__events = [];
      await window.__MAROLIN__.event.listen('open-pgn', (e) => window.__events.push(e.payload));`);
    const first = fs.mkdtempSync(path.join(HOME, 'start-'));
    const second = fs.mkdtempSync(path.join(HOME, 'start-'));
    const cases = [
      { starts: [[first, ['x.txt']]], events: 0, shown: [] },
      { starts: [[first, ['x.txt', 'partijen/Game.PGN', 'b.pgn']]], events: 1, shown: ['Game.PGN'] },
      { starts: [[first, ['ARCHIEF.PGN.GZ']], [second, ['/abs/later.pgn']]], events: 2, shown: ['ARCHIEF.PGN.GZ', 'later.pgn'] },
      { starts: [[second, ['rel.pgn.gz']]], events: 1, shown: ['rel.pgn.gz'] },
    ];
    const modals = () =>
      driver.execute("return [...document.querySelectorAll('.modal.open-pgn .modal-msg')].map((m) => m.textContent);");
    for (const c of cases) {
      await driver.execute('window.__events.length = 0;');
      for (const [cwd, args] of c.starts) assert.equal(await secondStart(cwd, args), 0, 'the second start ends with 0');
      await driver.waitFor(`window.__events.length === ${c.events}`, c.events + ' open-pgn events');
      if (c.shown.length) {
        await driver.waitFor("document.querySelectorAll('.modal.open-pgn').length > 0", 'the "PGN openen" question');
        const shown = await modals();
        assert.equal(shown.length, 1, 'one question at a time: ' + JSON.stringify(shown));
        assert.ok(c.shown.includes(shown[0]), JSON.stringify(shown) + ' for ' + JSON.stringify(c.starts));
        await driver.execute("[...document.querySelectorAll('.modal.open-pgn button')].find((b) => b.textContent === 'Annuleren').click();");
      }
      await driver.waitFor('!openPgnFlow.isBusy()', 'the question to close');
      assert.deepEqual(await modals(), []);
      const left = await driver.evalAsync("return await window.__MAROLIN__.core.invoke('take_pending_pgn', {});");
      assert.equal(left.value, null, 'nothing is left waiting after ' + JSON.stringify(c.starts));
    }
    assert.deepEqual(brevantWindows(), [mainWindow], 'a second start opens no window of its own');
  });

  // With the page's own takes answered empty, real second starts leave the
  // pending file to this test: the later of two waits alone, and a
  // relative name means the file in the folder that second start ran in.
  // Every second start, with or without a PGN file, focuses the window.
  test('a second start takes the focus; the later of two waits, its relative name resolved in its own folder', async () => {
    const first = fs.mkdtempSync(path.join(HOME, 'start-'));
    const second = fs.mkdtempSync(path.join(HOME, 'start-'));
    await driver.evalAsync(`
      window.__handedOver = [];
      await window.__MAROLIN__.event.listen('open-pgn', (e) => window.__handedOver.push(e.payload));
      openPgnFlow.uninstall();`);
    const take = async () => (await driver.evalAsync("return await window.__MAROLIN__.core.invoke('take_pending_pgn', {});")).value;
    try {
      const cases = [
        { starts: [[first, ['x.txt']]], waiting: null },
        { starts: [[first, ['eerste.pgn']], [second, ['sub/Tweede.PGN']]], waiting: path.join(second, 'sub', 'Tweede.PGN') },
        { starts: [[second, ['x.txt', 'a.pgn', 'b.pgn']]], waiting: path.join(second, 'a.pgn') },
        { starts: [[first, ['../elders/partijen.pgn.gz']]], waiting: path.join(HOME, 'elders', 'partijen.pgn.gz') },
        { starts: [[first, ['/abs/Vast.pgn']], [second, ['x.gz']]], waiting: '/abs/Vast.pgn' },
      ];
      for (const c of cases) {
        // The keyboard focus elsewhere first: every second start brings it back.
        x('xdotool', 'windowfocus', rootWindow);
        await until(() => focused() !== mainWindow, 'the focus away from the window');
        await driver.execute('window.__handedOver.length = 0;');
        const expectedEvents = c.starts.filter(([, args]) => args.some((a) => /\.pgn(\.gz)?$/i.test(a))).length;
        for (const [cwd, args] of c.starts) assert.equal(await secondStart(cwd, args), 0, 'the second start ends with 0');
        await driver.waitFor(`window.__handedOver.length === ${expectedEvents}`, expectedEvents + ' open-pgn events');
        await until(() => focused() === mainWindow, 'the focus back on the window after ' + JSON.stringify(c.starts));
        assert.equal(await take(), c.waiting, JSON.stringify(c.starts));
        assert.equal(await take(), null, 'taken once');
      }
    } finally {
      await driver.execute('openPgnFlow.install();');
    }
  });

  // The desktop's download folder is set (run_desktop_tests.sh) but not
  // made yet: the first download makes it. The status names the file only
  // once it holds the game, a second download never replaces the first,
  // and a folder that cannot be made is reported instead of a success.
  test('"↓ PGN downloaden" writes the game into the download folder under a free name, or says why not', async () => {
    const downloads = process.env.MAROLIN_TEST_DOWNLOADS;
    const blocker = path.dirname(downloads);
    assert.ok(downloads && !fs.existsSync(blocker), 'a download folder of its own: ' + downloads);
    await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
    await driver.click(await driver.find('#hReset'));
    await driver.waitFor('homeGame.current().ply === 0 && !homeGame.stored()', 'free play');
    for (const [from, to, san] of [['e2', 'e4', 'e4'], ['e7', 'e5', 'e5'], ['g1', 'f3', 'Nf3'], ['b8', 'c6', 'Nc6'], ['f1', 'b5', 'Bb5']]) {
      await driver.click(await driver.find(`#homeBoard [data-sq="${from}"]`));
      await driver.click(await driver.find(`#homeBoard [data-sq="${to}"]`));
      await driver.waitFor(`homeGame.current().san === ${JSON.stringify(san)}`, san + ' on the board');
    }
    await driver.click(await driver.find('#btnSave'));
    await driver.waitFor("document.getElementById('saveOverlay').classList.contains('show')", 'the save dialog');
    // Every text the status line shows, in order, however briefly.
    const pgn = await driver.execute(`
      document.getElementById('saveWhite').value = 'Jöran, Wit';
      window.__statuses = [];
      const line = document.getElementById('saveStatus');
      new MutationObserver(() => window.__statuses.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      return homeGame.exportPgn({ event: '', white: 'Jöran, Wit', black: '' });`);
    assert.match(pgn, /\[White "Jöran, Wit"\][^]*\n1\. e4 e5 2\. Nf3 Nc6 3\. Bb5 \*\n$/);

    // Clicks the button; resolves to the first outcome the status shows.
    const download = async () => {
      await driver.execute('window.__statuses.length = 0;');
      await driver.click(await driver.find('#hExportPgn'));
      return driver.waitFor("window.__statuses.find((t) => t.startsWith('PGN gedownload') || t.startsWith('fout: '))", 'the outcome of the download');
    };
    const cases = [
      { file: 'partij.pgn', shot: 'desktop-save-pgn-downloaded' },
      { file: 'partij (2).pgn' },
    ];
    for (const c of cases) {
      const written = path.join(downloads, c.file);
      // The note goes after 2.5 s, sooner than a picture comes on a busy
      // machine: for the picture the page's 2.5 s timers wait.
      if (c.shot) await driver.execute('window.__timeout = setTimeout; window.setTimeout = (fn, ms, ...a) => (ms === 2500 ? 0 : window.__timeout(fn, ms, ...a));');
      assert.equal(await download(), 'PGN gedownload: ' + written);
      if (c.shot) {
        await driver.screenshot(c.shot);
        await driver.execute('window.setTimeout = window.__timeout;');
      }
      assert.equal(fs.readFileSync(written, 'utf8'), pgn, c.file);
    }
    assert.deepEqual(fs.readdirSync(downloads).sort(), ['partij (2).pgn', 'partij.pgn']);
    assert.equal(fs.readFileSync(path.join(downloads, 'partij.pgn'), 'utf8'), pgn, 'the first file is left as it was');

    // A regular file where the folder's parent should be: not even root can
    // make the folder.
    fs.rmSync(blocker, { recursive: true });
    fs.writeFileSync(blocker, '');
    try {
      assert.equal(await download(), 'fout: kan map niet maken ' + downloads + ': Not a directory');
      assert.equal(await driver.execute("return document.getElementById('saveStatus').className;"), 'modal-msg err');
      await driver.screenshot('desktop-save-pgn-download-failed');
      assert.equal(fs.readFileSync(blocker, 'utf8'), '');
    } finally {
      fs.rmSync(blocker);
    }
    await driver.click(await driver.find('#saveClose'));
  });

  // A repertoire imported through the job dialog, whose line says what was
  // imported once the job is done. The program shows the game whole; the
  // test gives its view the cut a view of a larger game carries, as the
  // program's own answer would (the page tests show one of real size):
  // Home says so, refuses to let it replace the stored game, and its save
  // as a new game and its download say they hold the shown part only.
  test('a game shown in part says so, never replaces the stored game, and its save and download say what they hold', async () => {
    const file = path.join(HOME, 'repertoire.pgn');
    fs.writeFileSync(
      file,
      '[Event "Repertoire"]\n[White "Wit, repertoire"]\n[Black "?"]\n[Result "*"]\n\n' +
        '1. e4 ' + '(1. d4 d5) '.repeat(150) + '1... e5 {Hoofdlijn} 2. Nf3 Nc6 {slot} *\n',
    );
    await driver.execute('jobDialog.importPgnFile(arguments[0], "chess", "chess", false);', file);
    await driver.waitFor("document.getElementById('importDone').textContent.startsWith('Klaar.')", 'the import to end', 120000);
    assert.equal(await driver.execute("return document.getElementById('importFile').textContent;"), 'repertoire.pgn → “chess”');
    await driver.screenshot('desktop-import-done');
    await driver.click(await driver.find('#importClose'));

    const games = async () => (await driver.evalAsync("return (await apiGet('/api/games?limit=200')).games;")).value;
    const before = await games();
    const id = before.find((g) => g.event === 'Repertoire').id;
    const counts = '204 van 304 zetten, 100 van 150 varianten';
    await driver.evalAsync(`
      window.__wholeGet = apiGet;
      apiGet = async (url) => {
        const view = await window.__wholeGet(url);
        if (url !== '/api/game/${id}') return view;
        view.tree.root[0].variations = view.tree.root[0].variations.slice(0, 100);
        view.cut = { comments: { held: 2, shown: 2 }, moves: { held: 304, shown: 204 }, nags: { held: 0, shown: 0 }, variations: { held: 150, shown: 100 } };
        return view;
      };
      return await homeGame.openStored(${id});`);
    try {
      await driver.waitFor("getComputedStyle(document.getElementById('homeCut')).display !== 'none'", 'the cut line');
      assert.equal(await driver.execute("return document.getElementById('homeCut').textContent;"), 'ingekort weergegeven: ' + counts);
      // The notation beside it, whichever layout the side panel has.
      await driver.execute("sidePanel.show('zetten');");
      await driver.screenshot('desktop-cut-view');

      const status = () => driver.execute("return document.getElementById('saveStatus').textContent;");
      await driver.click(await driver.find('#btnSave'));
      await driver.waitFor("document.getElementById('saveOverlay').classList.contains('show') && document.getElementById('saveTarget').options.length > 1", 'the save dialog');
      await driver.click(await driver.find('#overwrite'));
      await driver.click(await driver.find('#saveGame'));
      assert.equal(await status(), 'deze partij is ingekort weergegeven (' + counts + '): vervangen zou wissen wat niet getoond wordt; sla hem op als nieuwe partij');
      await driver.screenshot('desktop-cut-replace-refused');
      assert.equal((await games()).length, before.length, 'nothing imported or deleted');

      await driver.click(await driver.find('#overwrite'));
      await driver.click(await driver.find('#saveGame'));
      await driver.waitFor("/^(Opgeslagen|fout)/.test(document.getElementById('saveStatus').textContent)", 'the save');
      assert.equal(await status(), 'Opgeslagen in “chess”. Let op: alleen het getoonde deel (' + counts + ') is bewaard.');
      await driver.screenshot('desktop-cut-saved-as-new');
      assert.equal((await games()).length, before.length + 1);

      await driver.click(await driver.find('#hExportPgn'));
      const downloaded = await driver.waitFor("/^(PGN gedownload|fout)/.test(document.getElementById('saveStatus').textContent) && document.getElementById('saveStatus').textContent", 'the download');
      const written = /^PGN gedownload: (.+\.pgn) Let op: alleen het getoonde deel \((.+)\) staat in het bestand\.$/.exec(downloaded);
      assert.ok(written, downloaded);
      assert.equal(written[2], counts);
      assert.equal(fs.readFileSync(written[1], 'utf8').split('(1. d4 d5)').length - 1, 100);
      await driver.screenshot('desktop-cut-downloaded');
      await driver.click(await driver.find('#saveClose'));
    } finally {
      await driver.execute('apiGet = window.__wholeGet;');
    }
  });

  // ■ ends a game against the engine: the header says it was played.
  test('a game against the engine stopped with ■ no longer reads as running', async () => {
    await driver.execute("callView('home', 'playFrom', 'rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1');");
    await driver.waitFor("homePlay.state().playing && document.getElementById('homeHeader').textContent.startsWith('Potje tegen engine — jij speelt zwart')", 'the game');
    await driver.click(await driver.find('#btnPlay'));
    await driver.waitFor('!homePlay.state().playing', 'the game stopped');
    assert.match(await driver.execute("return document.getElementById('homeHeader').textContent;"), /^Potje tegen engine gestopt — jij speelde zwart \(niveau \d\)\.$/);
    await driver.screenshot('desktop-play-stopped');
    await driver.click(await driver.find('#hReset'));
  });

  // The engine works for seven searches and then no longer reads its input,
  // so it never sees "quit" or the end of its input: the program ends it
  // all the same (SIGTERM after 1 s), and 3 s after the close nothing of it
  // is left.
  test('closing the window ends the program and every engine, also one that stopped reading', async () => {
    const pid = x('pgrep', '-f', '^' + PROGRAM + ' --automation').trim();
    assert.ok(pid, 'the program runs');
    const script = path.join(HOME, 'doof-engine');
    const pidFile = path.join(HOME, 'doof-engine.pid');
    const searchesFile = path.join(HOME, 'doof-engine.searches');
    fs.writeFileSync(
      script,
      `#!/bin/sh
echo $$ > '${pidFile}'
n=0
while read -r line; do
  case "$line" in
    uci) echo 'id name doof'; echo uciok ;;
    isready) echo readyok ;;
    go*) n=$((n + 1)); echo $n > '${searchesFile}'
         [ $n -gt 7 ] && exec sleep 100000
         echo 'info depth 1 score cp 1 pv e2e4'; echo 'bestmove e2e4' ;;
    quit) exit 0 ;;
  esac
done
`,
      { mode: 0o755 },
    );
    const started = await driver.evalAsync(
      `const core = window.__MAROLIN__.core;
       const api = (path, body) => core.invoke('api', { method: 'POST', path, body });
       await api('/api/engines/add', { name: 'Doof', path: arguments[0] });
       await api('/api/engines/select', { name: 'Doof' });
       const fen = 'rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1';
       for (let i = 0; i < 7; i++) await api('/api/engine_move', { fen, level: 1 });
       api('/api/engine_move', { fen, level: 1 }).catch(() => {});  // the search it never ends`,
      script,
    );
    assert.equal(started.error, undefined, JSON.stringify(started));
    await until(() => fs.existsSync(searchesFile) && fs.readFileSync(searchesFile, 'utf8').trim() === '8', 'the eighth search');
    const engine = fs.readFileSync(pidFile, 'utf8').trim();
    assert.ok(fs.existsSync('/proc/' + engine), 'the engine runs');
    await driver.close();
    const closed = Date.now();
    await until(() => !fs.existsSync('/proc/' + pid), 'the program to end');
    await until(() => !fs.existsSync('/proc/' + engine), 'the engine to end', 3000 - (Date.now() - closed));
  });

  // The dialog holds the program until it is answered: by its OK, or by a
  // stop signal, which ends the program as the answer does.
  test('a database that cannot be opened is reported in a dialog; its answer or a stop signal ends the program with 1', async () => {
    const bad = path.join(HOME, 'not-a-database.zelk');
    fs.writeFileSync(bad, 'this is no store file\n'.repeat(512));
    // The dialog's title as the window manager shows it (_NET_WM_NAME, in
    // UTF-8): a program started without a locale cannot give it as WM_NAME,
    // which is all that xdotool's search reads.
    const errorDialogs = () =>
      [...x('xwininfo', '-root', '-tree').matchAll(/^\s*(0x[0-9a-f]+) "Marolin — fout bij openen":/gm)]
        .map((m) => String(parseInt(m[1], 16)))
        .filter((id) => {
          try {
            return /Map State: IsViewable/.test(x('xwininfo', '-id', id));
          } catch {
            return false; // gone meanwhile
          }
        });
    const answers = [
      { how: 'OK (Return)', answer: (child, dialog) => x('xdotool', 'windowfocus', '--sync', dialog, 'key', 'Return') },
      ...['SIGTERM', 'SIGINT', 'SIGHUP'].map((sig) => ({ how: sig, answer: (child) => child.kill(sig) })),
    ];
    for (const c of answers) {
      let stderr = '';
      const child = spawn(PROGRAM, ['--db', bad], { stdio: ['ignore', 'ignore', 'pipe'] });
      child.stderr.on('data', (d) => (stderr += d));
      const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
      let ended = 'not answered';
      try {
        const dialog = await until(() => errorDialogs()[0], c.how + ': the error dialog');
        c.answer(child, dialog);
        ended = await Promise.race([exited, new Promise((r) => setTimeout(r, 10000, 'still running after 10 s'))]);
      } finally {
        // A program left running would hold the next tests' starts.
        if (typeof ended === 'string') child.kill('SIGKILL');
      }
      assert.deepEqual(ended, { code: 1, signal: null }, c.how + ': ' + stderr);
      assert.match(stderr, /^marolin: database open mislukt: .+\n/m, c.how);
      await until(() => errorDialogs().length === 0, c.how + ': the dialog gone');
    }
  });

  // What a desktop session sends at logout (SIGTERM), ^C in the terminal
  // that started it (SIGINT) and that terminal closing (SIGHUP).
  test('SIGTERM, SIGINT and SIGHUP close the program as closing its window does', async () => {
    for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      const db = path.join(HOME, 'signal-' + sig.toLowerCase() + '.zelk');
      const puzzles = db.replace(/\.zelk$/, '-puzzles.zelk');
      let stderr = '';
      const child = spawn(PROGRAM, ['--db', db], { stdio: ['ignore', 'ignore', 'pipe'] });
      child.stderr.on('data', (d) => (stderr += d));
      let running = true;
      const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))).finally(() => (running = false));
      try {
        await until(() => brevantWindows().length === 1, sig + ': the window');
        await until(() => recoveryRequired(db) === 'yes' && recoveryRequired(puzzles) === 'yes', sig + ': both databases open');
      } finally {
        // Not up as it should be: it must not hold the next tests' starts.
        if (running) child.kill(sig);
      }
      assert.deepEqual(await exited, { code: 0, signal: null }, sig + ': ' + stderr);
      assert.deepEqual([recoveryRequired(db), recoveryRequired(puzzles)], ['no', 'no'], sig + ': closed cleanly');
      await until(() => brevantWindows().length === 0, sig + ': the window gone');
    }
  });
});
