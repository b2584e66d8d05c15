// The page's frame: the load screen, the database selector and its dialog,
// the statistics, page switching, the board drag handles and the side
// panel's height; and text from outside shown as text everywhere.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, closeBrowser, until } = require('./helpers/page');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// A backend whose database list and selection behave like the program's.
function databasesBackend(names, active) {
  const state = { names: [...names], active };
  const backend = new Backend()
    .route('GET', '/api/databases', () => ({ databases: state.names, active: state.active }))
    .route('POST', '/api/databases/select', (body) => {
      if (!state.names.includes(body.name)) fail('onbekende database: ' + body.name);
      state.active = body.name;
      return { ok: true };
    });
  return { backend, state };
}

function countLoads(page) {
  const counter = { n: 0 };
  page.on('load', () => counter.n++);
  return counter;
}

describe('load screen', () => {
  for (const mode of ['browser', 'desktop']) {
    it(`shows opening, repairing, checking and then the page (${mode})`, async () => {
      const status = { ready: false, progress: null, error: null };
      const backend = new Backend().route('GET', '/api/db-status', () => ({ ...status }));
      const p = await openPage({ mode, backend, clock: true, wait: 'none' });
      const { page } = p;
      const msg = page.locator('#dbLoadMsg');
      const fill = page.locator('#dbLoadBarFill');
      await page.locator('#dbLoadBar').waitFor({ state: 'visible' });
      assert.equal(await msg.textContent(), 'database openen…');
      assert.match(await fill.getAttribute('class'), /\bindet\b/);

      status.progress = 0.5;
      await page.clock.runFor(200);
      await page.locator('#dbLoadMsg', { hasText: '50%' }).waitFor();
      assert.equal(
        await msg.textContent(),
        'database wordt gerepareerd na onverwacht afsluiten… 50% — kan enkele minuten duren, niet geforceerd afsluiten',
      );
      assert.doesNotMatch(await fill.getAttribute('class'), /\bindet\b/);
      assert.equal(await fill.evaluate((el) => el.style.width), '50%');
      if (mode === 'browser') await p.shot('load-screen-repairing');

      status.progress = 0;
      await page.clock.runFor(200);
      await page.locator('#dbLoadMsg', { hasText: 'gecontroleerd' }).waitFor();
      assert.equal(
        await msg.textContent(),
        'database wordt gecontroleerd na onverwacht afsluiten… kan enkele minuten duren, niet geforceerd afsluiten',
      );
      assert.match(await fill.getAttribute('class'), /\bindet\b/);
      if (mode === 'browser') await p.shot('load-screen-checking');

      await page.evaluate(() => {
        window.__ensured = 0;
        registerView('home', { ensure: () => window.__ensured++ });
        registerView('imports', { refreshImportTargets: () => (window.__importTargets = true) });
      });
      const statsBefore = backend.callsTo('GET /api/stats').length;
      const listsBefore = backend.callsTo('GET /api/databases').length;
      status.ready = true;
      status.progress = null;
      await page.clock.runFor(200);
      await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
      await until(() => backend.callsTo('GET /api/databases').length === listsBefore + 1, 'the database list');
      assert.equal(backend.callsTo('GET /api/stats').length, statsBefore + 1);
      assert.deepEqual(await page.evaluate(() => [window.__ensured, window.__importTargets]), [1, true]);
      await page.locator('#navstat', { hasText: /^1\.234\.567 partijen · 9\.876\.543 posities$/ }).waitFor();
      await p.assertClean();
      await p.close();
    });
  }

  it('asks again 200 ms after each answer while reading the status fails, and stops for good on a reported error', async () => {
    let broken = true;
    const status = { ready: false, progress: null, error: null };
    const backend = new Backend().route('GET', '/api/db-status', () => (broken ? fail('verbinding weg') : { ...status }));
    const p = await openPage({ mode: 'browser', backend, clock: true, wait: 'none' });
    const { page } = p;
    const polls = () => backend.callsTo('GET /api/db-status').length;
    await until(() => polls() === 1, 'the first status');
    await page.locator('#dbLoadBar').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#dbLoadMsg').textContent(), 'database openen…', 'a failed read is no error');
    await page.clock.runFor(199);
    assert.equal(polls(), 1, 'not before 200 ms');
    await page.clock.runFor(1);
    await until(() => polls() === 2, 'the second status');

    broken = false;
    status.error = 'lock: ' + HOSTILE;
    await page.clock.runFor(200);
    await page.locator('#dbLoadMsg', { hasText: 'database openen mislukt' }).waitFor();
    assert.equal(await page.locator('#dbLoadMsg').textContent(), 'database openen mislukt: lock: ' + HOSTILE);
    const after = polls();
    await page.clock.runFor(2000);
    assert.equal(polls(), after, 'nothing is retried after an error');
    assert.equal(await page.locator('#dbLoadScreen').isVisible(), true);
    assert.equal(await page.locator('#dbLoadBar').isVisible(), false, 'no moving bar once the open has failed');
    assert.equal(await page.locator('#dbLoadMsg img').count(), 0);
    await p.shot('load-screen-failed');
    await p.assertClean();
    await p.close();
  });

  it('in the desktop window reads the status through db_status and survives its failures', async () => {
    let calls = 0;
    const backend = new Backend().command('db_status', () => (++calls < 3 ? fail('db nog niet klaar') : { ready: true, progress: null, error: null }));
    const p = await openPage({ mode: 'desktop', backend });
    assert.equal(calls, 3);
    assert.equal(backend.callsTo('GET /api/db-status').length, 0);
    await p.close();
  });
});

describe('database selector', () => {
  it('replaces a stored name that no longer exists by the active one, without a reload', async () => {
    const { backend } = databasesBackend(['chess', 'club'], 'chess');
    const p = await openPage({ backend, storage: { mrl_db: 'gone' } });
    const loads = countLoads(p.page);
    await p.page.waitForFunction(() => document.getElementById('dbSelect').options.length === 3);
    const options = await p.page.$$eval('#dbSelect option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [
      ['chess', 'chess', true],
      ['club', 'club', false],
      ['__new__', '+ nieuwe database…', false],
    ]);
    assert.equal(await p.page.evaluate(() => localStorage.getItem('mrl_db')), 'chess');
    assert.equal(backend.callsTo('POST /api/databases/select').length, 0);
    assert.equal(loads.n, 0);
    await p.close();
  });

  it('returns to the stored database once: selects it and reloads the page', async () => {
    const { backend, state } = databasesBackend(['chess', 'club'], 'chess');
    const p = await openPage({ backend, storage: { mrl_db: 'club' }, wait: 'none' });
    await until(() => backend.callsTo('GET /api/databases').length >= 2, 'the list after the reload');
    await p.page.waitForFunction(() => document.getElementById('dbSelect').value === 'club');
    assert.deepEqual(backend.callsTo('POST /api/databases/select').map((c) => c.body), [{ name: 'club' }]);
    assert.equal(state.active, 'club');
    await p.close();
  });

  it('keeps going on the active database when the stored one cannot be selected', async () => {
    const { backend } = databasesBackend(['chess', 'club'], 'chess');
    backend.route('POST', '/api/databases/select', () => fail('db bezet'));
    const p = await openPage({ backend, storage: { mrl_db: 'club' } });
    await p.page.waitForFunction(() => document.getElementById('dbSelect').options.length === 3);
    assert.equal(await p.page.evaluate(() => [localStorage.getItem('mrl_db'), dbSelect.value].join()), 'chess,chess');
    await p.close();
  });

  it('selecting another database reloads on it; a refusal puts the selector back', async () => {
    const { backend, state } = databasesBackend(['chess', 'club', 'oud'], 'chess');
    // Below 1400 px the second explorer stays off and does not list the
    // databases too: the counts below are the selector's alone.
    const p = await openPage({ backend, viewport: { width: 1200, height: 900 } });
    const { page } = p;
    await page.waitForFunction(() => document.getElementById('dbSelect').options.length === 4);
    backend.route('POST', '/api/databases/select', () => fail('db bezet'));
    // The Settings page asks for the list too: count from here.
    const listsBefore = backend.callsTo('GET /api/databases').length;
    await page.selectOption('#dbSelect', 'oud');
    await until(() => backend.callsTo('GET /api/databases').length >= listsBefore + 1, 'the selector restored');
    await page.waitForFunction(() => document.getElementById('dbSelect').value === 'chess');

    backend.route('POST', '/api/databases/select', (body) => ((state.active = body.name), { ok: true }));
    const loads = countLoads(page);
    await page.selectOption('#dbSelect', 'club');
    await until(() => loads.n === 1, 'the reload');
    await page.waitForFunction(() => document.getElementById('dbSelect').value === 'club');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_db')), 'club');
    await p.close();
  });

  it('creates a database through the name dialog', async () => {
    const { backend, state } = databasesBackend(['chess'], 'chess');
    let refusal = 'naam bestaat al: ' + HOSTILE;
    backend.route('POST', '/api/databases/create', (body) => {
      if (refusal !== null) fail(refusal);
      state.names.push(body.name);
      state.active = body.name;
      return { ok: true };
    });
    const p = await openPage({ backend });
    const { page } = p;
    await page.waitForFunction(() => document.getElementById('dbSelect').options.length === 2);

    // Closing the dialog leaves the selector on the active database.
    for (const close of [() => page.click('#newDbClose'), () => page.keyboard.press('Escape')]) {
      await page.selectOption('#dbSelect', '__new__');
      await page.locator('#newDbOverlay.show').waitFor();
      assert.equal(await page.locator('#newDbTitle').textContent(), 'Nieuwe database');
      assert.equal(await page.getAttribute('#newDbName', 'placeholder'), 'bijv. mijn-partijen');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'newDbName');
      await close();
      await page.locator('#newDbOverlay').waitFor({ state: 'hidden' });
      await page.waitForFunction(() => document.getElementById('dbSelect').value === 'chess');
    }

    await page.selectOption('#dbSelect', '__new__');
    await page.locator('#newDbOverlay.show').waitFor();
    await page.fill('#newDbName', '   ');
    await page.click('#newDbOk');
    assert.equal(backend.callsTo('POST /api/databases/create').length, 0, 'an empty name does nothing');

    await page.fill('#newDbName', '  mijn-partijen ');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('newDbMsg').textContent !== '');
    assert.equal(await page.locator('#newDbMsg').textContent(), 'naam bestaat al: ' + HOSTILE);
    assert.match(await page.getAttribute('#newDbMsg', 'class'), /\berr\b/);
    assert.equal(await page.locator('#newDbMsg img').count(), 0);
    assert.equal(await page.locator('#newDbOverlay').isVisible(), true, 'a refused name keeps the dialog open');
    assert.equal(await page.isEnabled('#newDbOk'), true);
    await p.shot('new-database-refused');

    refusal = null;
    const loads = countLoads(page);
    await page.click('#newDbOk');
    await until(() => loads.n === 1, 'the reload');
    assert.deepEqual(backend.callsTo('POST /api/databases/create').map((c) => c.body), [{ name: 'mijn-partijen' }, { name: 'mijn-partijen' }]);
    await page.waitForFunction(() => document.getElementById('dbSelect').value === 'mijn-partijen');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_db')), 'mijn-partijen');
    await p.assertClean();
    await p.close();
  });

  it('the name dialog acts only for its latest opening and falls back to its own message', async () => {
    const p = await openPage();
    const r = await p.page.evaluate(async () => {
      const seen = [];
      promptName(async (n) => (seen.push('first ' + n), null), 'Hernoemen', 'oud');
      const initial = document.getElementById('newDbName').value;
      const title = document.getElementById('newDbTitle').textContent;
      promptName(async (n) => (seen.push('second ' + n), { ok: true }));
      document.getElementById('newDbName').value = 'nieuw';
      document.getElementById('newDbOk').click();
      await new Promise((r) => setTimeout(r, 0));
      return { seen, initial, title, open: document.getElementById('newDbOverlay').classList.contains('show') };
    });
    assert.deepEqual(r, { seen: ['second nieuw'], initial: 'oud', title: 'Hernoemen', open: false });
    await p.close();
  });

  it('shows database names from outside as text', async () => {
    const names = [HOSTILE, `quote"s and 'apostrophes'`, 'a & b'];
    const { backend } = databasesBackend(names, names[1]);
    const p = await openPage({ backend });
    await p.page.waitForFunction(() => document.getElementById('dbSelect').options.length === 4);
    const texts = await p.page.$$eval('#dbSelect option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(texts.slice(0, 3), names.map((n) => [n, n]));
    assert.equal(await p.page.evaluate(() => document.getElementById('dbSelect').value), names[1]);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.assertClean();
    await p.close();
  });
});

describe('statistics and events', () => {
  it('fills the navigation bar and the settings panel, keeps them on a failure, and follows the page events', async () => {
    const backend = new Backend();
    // Below 1400 px the second explorer does not list the databases too.
    const p = await openPage({ backend, viewport: { width: 1200, height: 900 } });
    const { page } = p;
    await page.evaluate(() => {
      document.getElementById('page-settings').insertAdjacentHTML('beforeend', '<div id="stats3" class="stats3"></div>');
      registerView('imports', { refreshImportTargets: () => (window.__targets = (window.__targets || 0) + 1) });
    });
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('mrl:game-deleted')));
    await page.waitForFunction(() => document.getElementById('stats3').children.length === 4);
    const cells = await page.$$eval('#stats3 .stat', (els) => els.map((e) => [e.querySelector('b').textContent, e.querySelector('span').textContent]));
    assert.deepEqual(cells, [
      ['1.234.567', 'partijen'],
      ['9.876.543', 'unieke posities'],
      ['45.678.901', 'voorkomens'],
      ['4,62×', 'dedup-factor'],
    ]);

    backend.route('GET', '/api/stats', () => fail('db gesloten'));
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('mrl:game-deleted')));
    await until(() => backend.callsTo('GET /api/stats').length === 3, 'the third statistics');
    assert.equal(await page.locator('#navstat').textContent(), '1.234.567 partijen · 9.876.543 posities');

    const listsBefore = backend.callsTo('GET /api/databases').length;
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('mrl:game-saved')));
    await until(() => backend.callsTo('GET /api/databases').length === listsBefore + 1, 'the selector refreshed');
    assert.equal(await page.evaluate(() => window.__targets), 1);
    await p.close();
  });
});

describe('pages', () => {
  it('switches pages by tab, calls each view as it is shown or left, and keeps the classes of main', async () => {
    const p = await openPage();
    const { page } = p;
    await page.evaluate(() => {
      window.__log = [];
      const log = (view, op) => () => window.__log.push(view + '.' + op);
      registerView('home', { ensure: log('home', 'ensure'), refreshSaveTargets: log('home', 'refreshSaveTargets'), clearBack: log('home', 'clearBack'), goBack: log('home', 'goBack') });
      for (const v of ['books', 'training', 'puzzles']) registerView(v, { show: log(v, 'show'), stopEngine: log(v, 'stopEngine'), loadDbs: log(v, 'loadDbs') });
      document.querySelector('main').classList.add('reading');
    });
    const state = () =>
      page.evaluate(() => ({
        tabs: [...document.querySelectorAll('nav .tab.on')].map((t) => t.dataset.page),
        pages: [...document.querySelectorAll('main > .page.on')].map((s) => s.id),
        main: document.querySelector('main').className,
        log: window.__log.splice(0),
      }));
    assert.equal((await state()).main, 'at-home reading');
    assert.equal(await page.evaluate(() => document.getElementById('tabHeaderRow').parentElement.id), 'sidePanel', 'wide: the tab row stays');

    await page.click('nav .tab[data-page="books"]');
    assert.deepEqual(await state(), {
      tabs: ['books'], pages: ['page-books'], main: 'reading',
      log: ['home.clearBack', 'books.show', 'training.stopEngine', 'puzzles.stopEngine'],
    });
    await page.click('nav .tab[data-page="settings"]');
    assert.deepEqual(await state(), {
      tabs: ['settings'], pages: ['page-settings'], main: '',
      log: ['home.clearBack', 'books.stopEngine', 'training.stopEngine', 'puzzles.stopEngine', 'training.loadDbs'],
    });
    await page.evaluate(() => showPage('home'));
    assert.deepEqual(await state(), {
      tabs: ['home'], pages: ['page-home'], main: 'at-home',
      log: ['home.clearBack', 'home.ensure', 'home.refreshSaveTargets', 'books.stopEngine', 'training.stopEngine', 'puzzles.stopEngine'],
    });
    await page.evaluate(() => showPage('nope'));
    assert.deepEqual((await state()).pages, ['page-home']);
    await page.evaluate(() => (document.getElementById('backToSearch').hidden = false));
    await page.click('#backToSearch');
    assert.deepEqual((await state()).log, ['home.goBack']);
    await p.close();
  });

  it('on a narrow screen offers the pages in a menu, with a shortcut to adding a book', async () => {
    const p = await openPage({ viewport: { width: 390, height: 800 } });
    const { page } = p;
    assert.equal(await page.locator('nav').isVisible(), false);
    // The board fills the width without labels or handle; the side panel's
    // tab row has moved under it, at the end of the board column.
    assert.equal(Math.round((await page.locator('#homeBoard').boundingBox()).width), 390);
    assert.deepEqual(await page.$$eval('#homeRanks, #homeFiles, #boardResize', (els) => els.map((e) => e.checkVisibility())), [false, false, false]);
    assert.equal(await page.evaluate(() => document.getElementById('homeBoardCol').lastElementChild.id), 'tabHeaderRow');
    await page.evaluate(() => {
      document.getElementById('bookAddFilesBtn').addEventListener('click', () => (window.__addFiles = true));
    });
    await page.click('#mobileMenuBtn');
    await page.locator('#mobileMenu.open').waitFor();
    await p.shot('narrow-menu');
    await page.click('#mobileMenu .mob-tab[data-page="puzzles"]');
    assert.equal(await page.locator('#mobileMenu').getAttribute('class'), 'mobile-menu');
    assert.deepEqual(await page.$$eval('.mob-tab.on, main > .page.on', (els) => els.map((e) => e.dataset.page || e.id)), ['puzzles', 'page-puzzles']);
    await page.click('#mobileMenuBtn');
    await page.click('#mobAddBook');
    await page.waitForFunction(() => window.__addFiles === true);
    assert.equal(await page.locator('#page-books').getAttribute('class'), 'page on');
    await p.close();
  });
});

describe('board sizes', () => {
  const homeSq = (page) => page.evaluate(() => document.getElementById('homeBoardCol').style.getPropertyValue('--sq'));
  const cases = [
    { stored: '200', viewport: { width: 1400, height: 900 }, expect: '56px' },
    { stored: '20', viewport: { width: 1400, height: 900 }, expect: '56px' },
    { stored: 'groot', viewport: { width: 1400, height: 900 }, expect: '56px' },
    { stored: '80', viewport: { width: 1400, height: 900 }, expect: '80px' },
    { stored: '100', viewport: { width: 1400, height: 600 }, expect: '48px' },
    { stored: null, viewport: { width: 1400, height: 500 }, expect: '38px' },
    { stored: '80', viewport: { width: 600, height: 900 }, expect: '' },
  ];
  for (const c of cases) {
    it(`stored ${c.stored} in a window of ${c.viewport.width}×${c.viewport.height} gives ${c.expect || 'no size'}`, async () => {
      const p = await openPage({ viewport: c.viewport, storage: c.stored === null ? {} : { mrl_sq: c.stored } });
      assert.equal(await homeSq(p.page), c.expect);
      await p.close();
    });
  }

  it('dragging the handle sizes the board and remembers the size', async () => {
    const p = await openPage();
    const { page } = p;
    const box = await page.locator('#boardResize').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 40, y, { steps: 4 });
    assert.equal(await homeSq(page), '61px');
    await page.mouse.move(x + 2000, y, { steps: 2 });
    assert.equal(await homeSq(page), '86px', 'capped by the window height');
    await page.mouse.move(x + 80, y, { steps: 2 });
    await page.mouse.up();
    assert.equal(await homeSq(page), '66px');
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_sq')), '66');
    assert.equal(Math.round((await page.locator('#homeBoard').boundingBox()).width), 66 * 8 + 4);
    await page.mouse.move(x + 200, y);
    assert.equal(await homeSq(page), '66px', 'the drag ended with the release');
    await p.shot('home-board-66');
    await p.close();
  });

  // Every page's board has its own markup now; nothing is put in for them.
  const OTHER_BOARDS = {};

  it('sizes every board from its own key on its own element', async () => {
    const storage = { mrl_sq: '60', mrl_tr_sq: '70', mrl_pz_sq: '200', mrl_book_sq: '64' };
    const p = await openPage({ fixtures: OTHER_BOARDS, storage });
    const sizes = await p.page.evaluate(() =>
      ['homeBoardCol', 'trBoardCol', 'pzBoardCol', 'bookBoardCol'].map((id) => document.getElementById(id).style.getPropertyValue('--sq')),
    );
    assert.deepEqual(sizes, ['60px', '70px', '56px', '64px']);
    await p.close();
  });

  const proseCases = [
    { stored: '5000', viewport: { width: 1400, height: 900 }, expect: '740px' },
    { stored: '300', viewport: { width: 1400, height: 900 }, expect: '300px' },
    { stored: '100', viewport: { width: 1400, height: 900 }, expect: '' },
    { stored: '300', viewport: { width: 500, height: 900 }, expect: '300px' },
  ];
  for (const c of proseCases) {
    it(`a stored book text height of ${c.stored} in a window of ${c.viewport.width}×${c.viewport.height} gives ${c.expect || 'none'}`, async () => {
      const p = await openPage({ fixtures: OTHER_BOARDS, viewport: c.viewport, storage: { mrl_book_h: c.stored } });
      assert.equal(await p.page.evaluate(() => document.getElementById('bookProse').style.maxHeight), c.expect);
      await p.close();
    });
  }

  it('dragging the book text handle sets its height one pixel per pixel, within its limits, and remembers it', async () => {
    const p = await openPage({ fixtures: OTHER_BOARDS, storage: { mrl_book_h: '600' } });
    const { page } = p;
    await page.click('nav .tab[data-page="books"]');
    // The reader with a long text, as an open book shows it.
    await page.evaluate(() => {
      document.getElementById('bookShelf').hidden = true;
      document.getElementById('bookReader').hidden = false;
      document.getElementById('bookProse').innerHTML = '<p>tekst</p>'.repeat(200);
    });
    const maxHeight = () => page.evaluate(() => document.getElementById('bookProse').style.maxHeight);
    const box = await page.locator('#bookProseResize').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 250, { steps: 3 });
    assert.equal(await maxHeight(), '350px');
    await page.mouse.move(x, y - 1000, { steps: 2 });
    assert.equal(await maxHeight(), '160px');
    await page.mouse.move(x, y + 1000, { steps: 2 });
    assert.equal(await maxHeight(), '740px');
    await page.mouse.move(x, y - 100, { steps: 2 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => localStorage.getItem('mrl_book_h')), '500');
    await page.mouse.move(x, y - 300);
    assert.equal(await maxHeight(), '500px', 'the drag ended with the release');
    await p.assertClean();
    await p.close();
  });

  it('fits Home\'s side panel to the window below the navigation bar', async () => {
    const p = await openPage({ viewport: { width: 1400, height: 900 } });
    const nav = await p.page.evaluate(() => document.querySelector('nav').offsetHeight);
    await p.page.waitForFunction((h) => document.getElementById('sidePanel').style.height === h + 'px', 900 - nav - 44);
    await p.page.setViewportSize({ width: 1200, height: 700 });
    await p.page.waitForFunction((h) => document.getElementById('sidePanel').style.height === h + 'px', 700 - nav - 44);
    await p.close();
  });
});

describe('against the real program', () => {
  const PGN = fs.readFileSync(path.join(__dirname, 'fixtures/two-games.pgn'), 'utf8');

  const statsLine = (s) => `${s.games.toLocaleString('nl-NL')} partijen · ${s.unique_positions.toLocaleString('nl-NL')} posities`;
  const fetchStats = (page) => page.evaluate(() => httpFetch('/api/stats').then((r) => r.json()));

  it('shows the imported database, creates a second one and switches back', async () => {
    const p = await openPage({ mode: 'program', program: { pgn: PGN } });
    const { page } = p;
    const stats = await fetchStats(page);
    assert.equal(stats.games, 2);
    assert.ok(stats.unique_positions > 10, 'positions of both games: ' + stats.unique_positions);
    await page.locator('#navstat', { hasText: statsLine(stats) }).waitFor();
    assert.deepEqual(await page.$$eval('#dbSelect option', (os) => os.map((o) => o.value).filter((v) => v !== '__new__')), ['chess']);
    await p.shot('program-home');

    const loads = countLoads(page);
    await page.selectOption('#dbSelect', '__new__');
    await page.locator('#newDbOverlay.show').waitFor();
    await page.fill('#newDbName', 'club');
    await page.click('#newDbOk');
    await until(() => loads.n === 1, 'the reload on the new database');
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.getElementById('dbSelect').value === 'club');
    assert.equal((await fetchStats(page)).games, 0);
    await page.locator('#navstat', { hasText: '0 partijen' }).waitFor();

    await page.selectOption('#dbSelect', 'chess');
    await until(() => loads.n === 2, 'the reload on the first database');
    await page.locator('#dbLoadScreen').waitFor({ state: 'hidden' });
    await page.locator('#navstat', { hasText: statsLine(stats) }).waitFor();
    assert.deepEqual(
      callKeys(p).filter((k) => k.startsWith('POST /api/databases/')),
      ['POST /api/databases/create', 'POST /api/databases/select'],
    );
    await p.assertClean();
    await p.close();
  });

  it('a route scripted in front of the program answers instead of it', async () => {
    const backend = Backend.bare().route('GET', '/api/stats', () => fail('db gesloten'));
    const p = await openPage({ mode: 'program', program: { pgn: PGN }, backend });
    await until(() => backend.callsTo('GET /api/stats').length >= 1, 'the statistics asked');
    await until(() => backend.callsTo('GET /api/databases').length >= 1, 'the database list asked of the program');
    await p.page.waitForFunction(() => document.getElementById('dbSelect').value === 'chess');
    assert.equal(await p.page.locator('#navstat').textContent(), '…', 'the placeholder stays when the statistics fail');
    await p.close();
  });
});

function callKeys(p) {
  return p.backend.calls.map((c) => c.key);
}
