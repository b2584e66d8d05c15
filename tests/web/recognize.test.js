// The Settings page's "Herkennen" tab in the desktop setting against the
// real program: a small recognition server in this test (it answers the
// whole-sheet and single-ply reads from a true game, misreading the plies a
// test picks, and records what it was sent), the API key kept in a private
// keyring of this test (a D-Bus session and an unlocked keyring daemon of
// its own), the plain and the board-aware mode, corrections re-fitted by the
// program, and the failures of each step.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { openPage, closeBrowser, until, within } = require('./helpers/page');

// The true game as its writer noted it (Dutch piece letters).
const TRUTH = ['e4', 'e5', 'Pf3', 'Pc6', 'Lb5', 'a6'];
const PHOTO = Buffer.from('not really a photograph of a score sheet');
const DEFAULT_SERVER = 'http://127.0.0.1:8080';

// ---- the recognition server ----

function rowsOf(texts) {
  const rows = [];
  for (let i = 0; i < texts.length; i += 2) rows.push({ move_number: i / 2 + 1, white: texts[i], black: i + 1 < texts.length ? texts[i + 1] : null });
  return { rows };
}

class Recognizer {
  constructor() {
    this.seen = [];
    this.sheet = () => ({ status: 200, body: rowsOf(TRUTH) });
    this.gate = null; // a promise the whole-sheet answer waits for
    this.server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', async () => {
        let json = null;
        try {
          json = JSON.parse(body);
        } catch {
          json = body;
        }
        this.seen.push({ path: req.url, key: req.headers['x-gemini-api-key'] ?? null, body: json });
        let answer;
        if (req.url === '/recognize') {
          if (this.gate) await this.gate;
          answer = this.sheet();
        } else if (req.url === '/recognize/ply') {
          const c = json.context;
          const ply = (c.move_number - 1) * 2 + (c.side === 'black' ? 1 : 0);
          answer = { status: 200, body: { candidates: [{ san: TRUTH[ply] || 'Pf4', confidence: 0.9 }] } };
        } else {
          answer = { status: 404, body: 'not found' };
        }
        res.writeHead(answer.status, { 'content-type': typeof answer.body === 'string' ? 'text/plain' : 'application/json' });
        res.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
      });
    });
  }
  start() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
  }
  get url() {
    return 'http://127.0.0.1:' + this.server.address().port;
  }
  paths() {
    return this.seen.map((s) => s.path);
  }
  // Holds the next whole-sheet answers until `release` is called.
  hold() {
    let release;
    this.gate = new Promise((r) => (release = r));
    this.release = () => {
      this.gate = null;
      release();
    };
    return this.release;
  }
  stop() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }
}

// ---- a private keyring ----

// A D-Bus session and an unlocked keyring daemon in a throw-away home; the
// program started afterwards finds them through the environment it inherits.
const keyring = {
  dir: null,
  bus: null,
  daemon: null,
  savedAddress: undefined,
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-keyring-'));
    fs.mkdirSync(path.join(this.dir, 'home'));
    fs.mkdirSync(path.join(this.dir, 'run'), { mode: 0o700 });
    this.bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const printed = new Promise((resolve, reject) => {
      let out = '';
      this.bus.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')).trim());
      });
      this.bus.on('error', reject);
      this.bus.on('exit', (code) => reject(new Error('dbus-daemon ended: ' + code)));
    });
    const address = await within(printed, "the session bus's address");
    const env = { ...process.env, HOME: path.join(this.dir, 'home'), XDG_RUNTIME_DIR: path.join(this.dir, 'run'), DBUS_SESSION_BUS_ADDRESS: address };
    this.daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    this.daemon.stdin.end('pw');
    // Ready once the secret service owns its name on the bus.
    await until(() => {
      try {
        const reply = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
        return reply.includes('boolean true');
      } catch {
        return false;
      }
    }, 'the keyring daemon');
    this.savedAddress = process.env.DBUS_SESSION_BUS_ADDRESS;
    process.env.DBUS_SESSION_BUS_ADDRESS = address;
  },
  stop() {
    if (this.savedAddress === undefined) delete process.env.DBUS_SESSION_BUS_ADDRESS;
    else process.env.DBUS_SESSION_BUS_ADDRESS = this.savedAddress;
    if (this.daemon) this.daemon.kill('SIGTERM');
    if (this.bus) this.bus.kill('SIGTERM');
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  },
};

// ---- the page ----

const recognizer = new Recognizer();
before(async () => {
  await recognizer.start();
  await keyring.start();
});
after(async () => {
  // A test that failed while an answer was held lets it go first, so the
  // program can end.
  if (recognizer.gate) recognizer.release();
  await closeBrowser();
  await recognizer.stop();
  keyring.stop();
});

async function openTab(options = {}) {
  const ctx = await openPage({ mode: 'program', program: { desktop: true }, ...options });
  await ctx.page.click('nav .tab[data-page="settings"]');
  await ctx.page.click('#setRecTab');
  return ctx;
}

const commandCalls = (backend, name) => backend.calls.filter((c) => c.key === name);

async function choosePhoto(page, mimeType = 'image/jpeg') {
  await page.setInputFiles('#recFile', { name: 'sheet.jpg', mimeType, buffer: PHOTO });
}

async function recognize(ctx, { server = recognizer.url, guided = false, refineAll = false } = {}) {
  const { page } = ctx;
  await page.fill('#recServer', server);
  await page.setChecked('#recGuided', guided);
  await page.setChecked('#recRefineAll', refineAll);
  await page.click('#recRunBtn');
  await page.waitForFunction(() => !$('recRunBtn').disabled);
}

// What the review list shows, row by row: label, move, status text, class.
const plyRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#recPlies .rec-ply')].map((r) => [
      r.querySelector('.rec-mv').textContent,
      r.querySelector('.rec-san').textContent,
      r.querySelector('.rec-lbl').textContent,
      [...r.classList].filter((c) => c !== 'rec-ply').join(' '),
    ]),
  );
const statusText = (page) => page.evaluate(() => [$('recStatus').textContent, !!$('recStatus').querySelector('.err')]);

describe('the Herkennen tab', () => {
  it('in a plain browser shows its note and keeps its buttons disabled', async () => {
    const ctx = await openPage({ mode: 'program' });
    const { page } = ctx;
    await page.click('nav .tab[data-page="settings"]');
    await page.click('#setRecTab');
    const state = await page.evaluate(() => ({
      shown: !$('settings-rec').hidden,
      note: !$('recShellNote').hidden && $('recShellNote').textContent,
      disabled: ['recRunBtn', 'recKeySave', 'recKeyClear'].map((id) => $(id).disabled),
      status: $('recKeyStatus').textContent,
    }));
    assert.deepEqual(state, {
      shown: true,
      note: 'Let op: deze functie werkt alleen in de desktop-app (de sleutel wordt in de Keychain bewaard).',
      disabled: [true, true, true],
      status: '',
    });
    await ctx.shot('recognize-browser');
    await ctx.assertClean();
    await ctx.close();
  });

  it('stores the key in the keychain without ever showing it, sends it to the server, and removes it again', async () => {
    const secret = 'AIza-test-secret-1234';
    const ctx = await openTab();
    const { page, backend } = ctx;
    const keyStatus = () => page.evaluate(() => $('recKeyStatus').textContent);
    await page.waitForFunction(() => $('recKeyStatus').textContent !== '');
    assert.equal(await keyStatus(), 'Geen sleutel opgeslagen — de recognize-server gebruikt dan zijn eigen GEMINI_API_KEY (env). Geen keychain-prompt.');
    assert.equal(await page.evaluate(() => $('recShellNote').hidden), true);

    await page.fill('#recKey', secret);
    await page.click('#recKeySave');
    await page.waitForFunction(() => $('recKeyStatus').textContent === 'Sleutel opgeslagen ✓');
    assert.equal(await page.inputValue('#recKey'), '');
    assert.deepEqual(commandCalls(backend, 'save_gemini_key').map((c) => c.args), [{ key: secret }]);
    assert.ok(!(await page.content()).includes(secret), 'the key is shown back');
    await ctx.shot('recognize-key-stored');

    // The recognition carries the stored key to the server.
    await choosePhoto(page);
    await recognize(ctx);
    assert.equal(recognizer.seen.at(-1).key, secret);

    // Showing the tab again attaches nothing twice: one click, one call.
    await page.click('#setDbTab');
    await page.click('#setRecTab');
    await page.click('#recKeyClear');
    await page.waitForFunction(() => $('recKeyStatus').textContent.startsWith('Geen sleutel opgeslagen'));
    assert.deepEqual(commandCalls(backend, 'save_gemini_key').map((c) => c.args), [{ key: secret }, { key: '' }]);
    await recognize(ctx);
    assert.equal(recognizer.seen.at(-1).key, null);

    // Blanks only: the same as Wis.
    await page.fill('#recKey', secret);
    await page.click('#recKeySave');
    await page.waitForFunction(() => $('recKeyStatus').textContent === 'Sleutel opgeslagen ✓');
    await page.fill('#recKey', '   ');
    await page.click('#recKeySave');
    await page.waitForFunction(() => $('recKeyStatus').textContent.startsWith('Geen sleutel opgeslagen'));
    await recognize(ctx);
    assert.equal(recognizer.seen.at(-1).key, null);
    await ctx.assertClean();
    await ctx.close();
  });

  it('shows the keychain failure when no keychain can be reached', async () => {
    const saved = process.env.DBUS_SESSION_BUS_ADDRESS;
    process.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=' + path.join(os.tmpdir(), 'marolin-no-such-bus');
    let ctx;
    try {
      ctx = await openTab();
    } finally {
      process.env.DBUS_SESSION_BUS_ADDRESS = saved;
    }
    const { page } = ctx;
    await page.fill('#recKey', 'AIza-unreachable');
    await page.click('#recKeySave');
    await page.waitForFunction(() => $('recStatus').querySelector('.err'));
    const [text] = await statusText(page);
    assert.ok(text.length > 0);
    assert.equal(await page.inputValue('#recKey'), 'AIza-unreachable', 'a key that was not stored stays in its field');
    assert.ok((await page.evaluate(() => $('recKeyStatus').textContent)).startsWith('Geen sleutel opgeslagen'));
    await ctx.assertClean();
    await ctx.close();
  });

  it('reads the sheet in plain mode and marks the misread move without rewriting it', async () => {
    recognizer.sheet = () => ({ status: 200, body: rowsOf(['e4', 'e5', 'Pf3', 'Pc6', 'Lb4', 'a6']) });
    const ctx = await openTab();
    const { page, backend } = ctx;

    // No photograph yet.
    await page.click('#recRunBtn');
    assert.deepEqual(await statusText(page), ['Kies eerst een foto.', true]);
    assert.equal(commandCalls(backend, 'recognize_scoresheet').length, 0);

    await choosePhoto(page, 'image/png');
    const before = recognizer.seen.length;
    await recognize(ctx);
    assert.deepEqual(commandCalls(backend, 'recognize_scoresheet').map((c) => c.args), [
      { imageBase64: PHOTO.toString('base64'), mimeType: 'image/png', serverUrl: recognizer.url, guided: false, refineAll: false },
    ]);
    assert.deepEqual(recognizer.seen.slice(before).map((s) => [s.path, s.body]), [['/recognize', { image_base64: PHOTO.toString('base64'), mime_type: 'image/png' }]]);
    assert.deepEqual(await statusText(page), ['', false]);
    const rows = await plyRows(page);
    assert.match(rows[4][2], /^ILLEGAAL: \S/);
    rows[4][2] = 'ILLEGAAL: …';
    assert.deepEqual(rows, [
      ['1.', 'e4', 'legaal', 'rec-ok'],
      ['1…', 'e5', 'legaal', 'rec-ok'],
      ['2.', 'Nf3', 'legaal', 'rec-ok'],
      ['2…', 'Nc6', 'legaal', 'rec-ok'],
      ['3.', 'Bb4', 'ILLEGAAL: …', 'rec-bad'],
      ['3…', 'a6', 'onzeker (stelling onbekend na eerdere fout)', 'rec-amb'],
    ]);
    assert.equal(await page.evaluate(() => $('recSummary').innerHTML), '<b>2</b> zet(ten) nakijken — gemarkeerd, niets herschreven');
    const pgn = await page.evaluate(() => $('recPgn').textContent);
    assert.match(pgn, /1\. e4 e5 2\. Nf3 Nc6/);
    await ctx.shot('recognize-plain');
    await ctx.assertClean();
    await ctx.close();
  });

  it('in the board-aware mode re-reads the doubtful moves, or every move when asked', async () => {
    recognizer.sheet = () => ({ status: 200, body: rowsOf(['e4', 'e5', 'Pf3', 'Pc6', 'Lb4', 'a6']) });
    const ctx = await openTab();
    const { page, backend } = ctx;
    await choosePhoto(page);

    const release = recognizer.hold();
    await page.fill('#recServer', recognizer.url);
    await page.setChecked('#recGuided', true);
    const sent = recognizer.seen.length;
    await page.click('#recRunBtn');
    await until(() => recognizer.seen.length > sent, 'the whole-sheet request');
    assert.equal(recognizer.seen.at(-1).path, '/recognize');
    assert.deepEqual(await page.evaluate(() => [$('recStatus').textContent, $('recRunBtn').disabled]), ['herkennen (bordbewust, alleen onzekere vakjes)…', true]);
    let before = recognizer.seen.length;
    release();
    await page.waitForFunction(() => !$('recRunBtn').disabled);
    const plyReads = recognizer.seen.slice(before).filter((s) => s.path === '/recognize/ply');
    assert.ok(plyReads.length >= 1 && plyReads.length < TRUTH.length, 'only the doubtful moves are read again: ' + plyReads.length);
    assert.ok(plyReads.every((s) => s.body.mime_type === 'image/jpeg'));
    assert.equal(await page.evaluate(() => $('recSummary').textContent), 'Alle zetten legaal ✓');
    assert.deepEqual((await plyRows(page)).map((r) => r[1]), ['e4', 'e5', 'Nf3', 'Nc6', 'Bb5', 'a6']);

    // Every move read again.
    const release2 = recognizer.hold();
    await page.setChecked('#recRefineAll', true);
    await page.click('#recRunBtn');
    await page.waitForFunction(() => $('recStatus').textContent === 'herkennen (bordbewust, elke zet)…');
    before = recognizer.seen.length;
    release2();
    await page.waitForFunction(() => !$('recRunBtn').disabled);
    assert.equal(recognizer.seen.slice(before).filter((s) => s.path === '/recognize/ply').length, TRUTH.length);
    assert.deepEqual(commandCalls(backend, 'recognize_scoresheet').map((c) => [c.args.guided, c.args.refineAll]), [[true, false], [true, true]]);

    // The "every move" switch alone is still sent, as it stands.
    await page.setChecked('#recGuided', false);
    await page.click('#recRunBtn');
    await page.waitForFunction(() => !$('recRunBtn').disabled);
    assert.deepEqual(commandCalls(backend, 'recognize_scoresheet').at(-1).args.refineAll, true);
    assert.deepEqual(commandCalls(backend, 'recognize_scoresheet').at(-1).args.guided, false);
    await ctx.assertClean();
    await ctx.close();
  });

  it('sends the default address for a blank server field and image/jpeg for an unknown type, and shows a failed recognition', async () => {
    const ctx = await openTab();
    const { page, backend } = ctx;
    await choosePhoto(page, '');
    await recognize(ctx, { server: '   ' });
    const args = commandCalls(backend, 'recognize_scoresheet').at(-1).args;
    assert.equal(args.serverUrl, DEFAULT_SERVER);
    assert.equal(args.mimeType, 'image/jpeg');

    // A good result, then a refusal of the server: the error in the error
    // style and the result panel hidden.
    recognizer.sheet = () => ({ status: 200, body: rowsOf(TRUTH) });
    await recognize(ctx);
    assert.equal(await page.evaluate(() => $('recResult').hidden), false);
    recognizer.sheet = () => ({ status: 503, body: 'overloaded' });
    await recognize(ctx);
    assert.deepEqual(await statusText(page), ['recognize-server 503 Service Unavailable: overloaded', true]);
    assert.equal(await page.evaluate(() => $('recResult').hidden), true);
    await ctx.assertClean();
    await ctx.close();
  });

  it('shows a Black move with its ellipsis, a blank cell as a dash, and an empty sheet as read with no moves', async () => {
    recognizer.sheet = () => ({ status: 200, body: { rows: [{ move_number: 1, white: 'e4', black: null }, { move_number: 2, white: 'Pf3', black: '<b>x</b>' }] } });
    const ctx = await openTab();
    const { page } = ctx;
    await choosePhoto(page);
    await recognize(ctx);
    const rows = await plyRows(page);
    assert.deepEqual(rows.slice(0, 2), [
      ['1.', 'e4', 'legaal', 'rec-ok'],
      ['1…', '—', 'leeg vakje', 'rec-amb'],
    ]);
    // A reading from the server stays text.
    assert.equal(await page.evaluate(() => document.querySelectorAll('#recPlies b').length), 0);

    recognizer.sheet = () => ({ status: 200, body: { rows: [] } });
    await recognize(ctx);
    const empty = await page.evaluate(() => [$('recPlies').textContent, $('recPgn').textContent !== null]);
    assert.equal(empty[0], 'geen zetten');
    await ctx.assertClean();
    await ctx.close();
  });

  it('re-fits the game after a correction, sends each other ply with its reading, and sends nothing for an unchanged one', async () => {
    recognizer.sheet = () => ({ status: 200, body: rowsOf(['e4', 'e5', 'Pf3', 'Pc6', 'Lb4', 'a6']) });
    const ctx = await openTab();
    const { page, backend } = ctx;
    await choosePhoto(page);
    await recognize(ctx);
    const revalidations = () => commandCalls(backend, 'revalidate_scoresheet');

    // Confirming the starting text sends nothing; Escape cancels.
    await page.click('#recPlies .rec-san >> nth=4');
    const field = page.locator('#recPlies .rec-san input');
    assert.equal(await field.inputValue(), 'Bb4');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#recPlies input')), true);
    await field.press('Enter');
    await page.click('#recPlies .rec-san >> nth=4');
    await page.fill('#recPlies .rec-san input', 'Lb5');
    await page.press('#recPlies .rec-san input', 'Escape');
    assert.equal(await page.locator('#recPlies input').count(), 0);
    assert.equal(revalidations().length, 0);

    // Enter, then the field leaves: one request.
    await page.click('#recPlies .rec-san >> nth=4');
    await page.fill('#recPlies .rec-san input', ' Lb5 ');
    await page.press('#recPlies .rec-san input', 'Enter');
    await page.waitForFunction(() => $('recSummary').textContent === 'Alle zetten legaal ✓');
    await page.click('#recPgn');
    assert.equal(revalidations().length, 1);
    assert.deepEqual(revalidations()[0].args, {
      plies: [
        { move_number: 1, side: 'white', read: 'e4' },
        { move_number: 1, side: 'black', read: 'e5' },
        { move_number: 2, side: 'white', read: 'Nf3' },
        { move_number: 2, side: 'black', read: 'Nc6' },
        { move_number: 3, side: 'white', read: 'Lb5' },
        { move_number: 3, side: 'black', read: 'a6' },
      ],
    });
    assert.deepEqual((await plyRows(page)).map((r) => r[1]), ['e4', 'e5', 'Nf3', 'Nc6', 'Bb5', 'a6']);
    await ctx.shot('recognize-corrected');

    // An emptied field sends null, and the ply comes back blank; the next
    // correction (confirmed by leaving the field) sends that blank ply as
    // null too, and every other one with its reading.
    await page.click('#recPlies .rec-san >> nth=1');
    await page.fill('#recPlies .rec-san input', '');
    await page.press('#recPlies .rec-san input', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#recPlies .rec-san')[1].textContent === '—');
    assert.equal(revalidations()[1].args.plies[1].read, null);
    assert.deepEqual((await plyRows(page))[1], ['1…', '—', 'leeg vakje', 'rec-amb']);
    await page.click('#recPlies .rec-san >> nth=5');
    await page.fill('#recPlies .rec-san input', 'h6');
    await page.locator('#recPlies .rec-san input').blur();
    await until(() => revalidations().length === 3, 'the third revalidation');
    assert.deepEqual(revalidations()[2].args.plies.map((p) => p.read), ['e4', null, 'Nf3', 'Nc6', 'Bb5', 'h6']);
    await ctx.assertClean();
    await ctx.close();
  });

  it('keeps the last good result when the program refuses a correction', async () => {
    recognizer.sheet = () => ({ status: 200, body: rowsOf(['e4', 'e5', 'Pf3', 'Pc6', 'Lb4', 'a6']) });
    const ctx = await openTab();
    const { page } = ctx;
    await choosePhoto(page);
    await recognize(ctx);
    const shown = await plyRows(page);
    // The program never refuses a well-formed list: the refusal is put in
    // front of it for this one command.
    await page.route(ctx.origin + '/__test/command', async (route) => {
      const call = JSON.parse(route.request().postData());
      if (call.name !== 'revalidate_scoresheet') return route.fallback();
      return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: 'te veel <zetten>' }) });
    });
    await page.click('#recPlies .rec-san >> nth=4');
    await page.fill('#recPlies .rec-san input', 'Lb5');
    await page.press('#recPlies .rec-san input', 'Enter');
    await page.waitForFunction(() => $('recStatus').querySelector('.err'));
    assert.deepEqual(await statusText(page), ['te veel <zetten>', true]);
    assert.deepEqual(await plyRows(page), shown);
    assert.equal(await page.evaluate(() => $('recResult').hidden), false);
    await ctx.assertClean();
    await ctx.close();
  });
});
