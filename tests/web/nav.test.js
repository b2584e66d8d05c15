// Stepping through a line: the navigation controller's buttons, keys and
// autoplay on the Home board, and the swipes of touch screens.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser } = require('./helpers/page');

after(closeBrowser);

// A line of `n` moves behind Home's navigation; window.__steps records each step.
async function line(page, n) {
  await page.evaluate((count) => {
    window.__pos = 0;
    window.__steps = [];
    const step = (name, move) => () => (__steps.push(name), move());
    homeBoardView.setHooks({
      onBegin: step('begin', () => (__pos = 0)),
      onPrev: step('prev', () => (__pos = Math.max(0, __pos - 1))),
      onNext: step('next', () => (__pos = Math.min(count, __pos + 1))),
      onEnd: step('end', () => (__pos = count)),
      hasNext: () => __pos < count,
    });
  }, n);
}

const steps = (page) => page.evaluate(() => window.__steps.splice(0));
// Which of the two signs a button shows: 'play', 'pause' or '?'.
const iconOf = (page, id) =>
  page.evaluate((btn) => {
    const normal = (html) => Object.assign(document.createElement('div'), { innerHTML: html }).innerHTML;
    const shown = document.getElementById(btn).innerHTML;
    return shown === normal(ICONS.pause) ? 'pause' : shown === normal(ICONS.play) ? 'play' : '?';
  }, id);
const playIcon = (page) => iconOf(page, 'hPlay');

describe('buttons and autoplay', () => {
  it('steps with the buttons and turns the board', async () => {
    const p = await openPage();
    const { page } = p;
    await line(page, 5);
    for (const id of ['hNext', 'hNext', 'hPrev', 'hEnd', 'hBegin']) await page.click('#' + id);
    assert.deepEqual(await steps(page), ['next', 'next', 'prev', 'end', 'begin']);
    await page.click('#hFlip');
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), true);
    await page.click('#hFlip');
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), false);
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BODY', 'a clicked button keeps no focus');
    await p.close();
  });

  it('plays a move every 750 ms until the end, then shows the play sign again', async () => {
    const p = await openPage({ clock: true });
    const { page } = p;
    await line(page, 2);
    assert.equal(await playIcon(page), 'play');
    await page.click('#hPlay');
    assert.equal(await playIcon(page), 'pause');
    await page.clock.runFor(749);
    assert.deepEqual(await steps(page), []);
    await page.clock.runFor(1);
    assert.deepEqual(await steps(page), ['next']);
    await page.clock.runFor(750);
    assert.deepEqual(await steps(page), ['next']);
    assert.equal(await playIcon(page), 'pause');
    await page.clock.runFor(750); // nothing left: autoplay ends by itself
    assert.deepEqual(await steps(page), []);
    assert.equal(await playIcon(page), 'play');
    await page.click('#hPlay'); // at the end the play button does nothing
    await page.clock.runFor(3000);
    assert.deepEqual(await steps(page), []);
    assert.equal(await playIcon(page), 'play');
    await p.close();
  });

  it('a step or a second press stops autoplay', async () => {
    const p = await openPage({ clock: true });
    const { page } = p;
    await line(page, 10);
    await page.click('#hPlay');
    await page.clock.runFor(750);
    await page.click('#hPrev');
    await page.clock.runFor(3000);
    assert.deepEqual(await steps(page), ['next', 'prev']);
    assert.equal(await playIcon(page), 'play');
    await page.click('#hPlay');
    await page.click('#hPlay');
    await page.clock.runFor(3000);
    assert.deepEqual(await steps(page), []);
    await p.close();
  });
});

describe('keys', () => {
  const press = async (page, key, target) =>
    page.evaluate(
      ([k, t]) => {
        const el = t ? document.getElementById(t) : document.body;
        const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      },
      [key, target],
    );

  it('steps on Home with the arrows, Home, End and Space, and leaves other keys alone', async () => {
    const p = await openPage({ clock: true });
    const { page } = p;
    await line(page, 4);
    const table = [
      ['ArrowRight', true, ['next']],
      ['ArrowLeft', true, ['prev']],
      ['End', true, ['end']],
      ['Home', true, ['begin']],
      ['ArrowUp', false, []],
      ['ArrowDown', false, []],
      ['a', false, []],
    ];
    for (const [key, prevented, expected] of table) {
      assert.equal(await press(page, key), prevented, key);
      assert.deepEqual(await steps(page), expected, key);
    }
    assert.equal(await press(page, ' '), true);
    assert.equal(await playIcon(page), 'pause');
    await press(page, ' ');
    assert.equal(await playIcon(page), 'play');
    await p.close();
  });

  it('does nothing while typing in a field or while another page is shown', async () => {
    const p = await openPage();
    const { page } = p;
    await line(page, 4);
    await page.evaluate(() =>
      document.getElementById('sidePanel').insertAdjacentHTML('beforeend', '<input id="kIn"><textarea id="kTa"></textarea><select id="kSel"><option>1</option></select>'),
    );
    for (const target of ['kIn', 'kTa', 'kSel']) assert.equal(await press(page, 'ArrowRight', target), false, target);
    assert.equal(await press(page, 'ArrowRight', 'dbSelect'), false);
    await page.click('nav .tab[data-page="settings"]');
    assert.equal(await press(page, 'ArrowRight'), false);
    assert.deepEqual(await steps(page), []);
    await p.close();
  });

  it('binds up and down only for a page that gives them, and they stop autoplay', async () => {
    const p = await openPage({ clock: true });
    const { page } = p;
    await page.evaluate(() => {
      window.__ud = [];
      document.getElementById('page-books').insertAdjacentHTML('beforeend', '<button id="bkPlay"></button>');
      window.__books = createNavController({
        ids: { play: 'bkPlay' },
        board: homeBoardView.board,
        onNext() {},
        onUp: () => __ud.push('up'),
        onDown: () => __ud.push('down'),
        hasNext: () => true,
        pageId: 'page-books',
      });
    });
    await page.click('nav .tab[data-page="books"]');
    await page.click('#bkPlay');
    assert.equal(await iconOf(page, 'bkPlay'), 'pause');
    assert.equal(await press(page, 'ArrowUp'), true);
    assert.equal(await iconOf(page, 'bkPlay'), 'play', 'up stops autoplay');
    assert.equal(await press(page, 'ArrowDown'), true);
    assert.deepEqual(await page.evaluate(() => __ud), ['up', 'down']);
    await p.close();
  });
});

describe('swipes', () => {
  it('recognises directions by length and slant, and doubles within 450 ms of the same direction', async () => {
    const p = await openPage();
    const r = await p.page.evaluate(() => {
      const dirs = [
        [29, 0], [30, 0], [-30, 0], [30, 20], [31, 20], [0, 40], [0, -40], [40, 40], [-100, 66],
      ].map(([dx, dy]) => swipeDirection(dx, dy));
      const seen = [];
      const d = createSwipeDetector((dir, dbl) => seen.push(dir + (dbl ? '×2' : '')));
      const swipe = (dx, dy, at) => (d.begin(100, 100), d.end(100 + dx, 100 + dy, at));
      swipe(-50, 0, 0);
      swipe(-50, 0, 449); // double
      swipe(-50, 0, 800); // double again: the one before was 351 ms earlier
      swipe(-50, 0, 1300); // 500 ms: single
      swipe(10, 0, 1350); // too short: not recognised, not remembered
      swipe(-50, 0, 1400); // still double with the left swipe at 1300
      swipe(0, 50, 1450); // another direction
      swipe(-50, 0, 1500); // single: the swipe before went down
      d.end(0, 0, 1600); // a release without a press
      return { dirs, seen };
    });
    assert.deepEqual(r.dirs, [null, 'right', 'left', null, 'right', 'down', 'up', null, 'left']);
    assert.deepEqual(r.seen, ['left', 'left×2', 'left×2', 'left', 'left×2', 'down', 'left']);
    await p.close();
  });

  it('steps Home by swipes on empty squares and on the side panel, but not from a piece or a button', async () => {
    const p = await openPage({ clock: true });
    const { page } = p;
    await line(page, 6);
    const swipe = async (x, y, dx, dy) => {
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y + dy, { steps: 3 });
      await page.mouse.up();
    };
    const e4 = await page.locator('#homeBoard [data-sq="e4"]').boundingBox();
    // On the side panel's notation, away from its buttons and fields.
    const panel = await page.locator('#homeMoves').boundingBox();
    await swipe(e4.x + 10, e4.y + 10, 80, 0); // right: next
    await page.clock.runFor(500);
    await swipe(panel.x + 100, panel.y + 150, -80, 5); // left: prev
    await swipe(panel.x + 100, panel.y + 150, -80, 5); // left again at once: to the start
    await page.clock.runFor(500);
    await swipe(panel.x + 100, panel.y + 150, 80, 0);
    await swipe(panel.x + 100, panel.y + 150, 80, 0); // right twice: to the end
    assert.deepEqual(await steps(page), ['next', 'prev', 'begin', 'next', 'end']);

    await page.clock.runFor(500);
    await swipe(panel.x + 100, panel.y + 60, 0, 80);
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), false, 'a single swipe down does nothing');
    await swipe(panel.x + 100, panel.y + 60, 0, 80);
    assert.equal(await page.evaluate(() => homeBoardView.board.flipped), true, 'a double swipe down turns the board');
    await page.clock.runFor(500);
    await swipe(panel.x + 100, panel.y + 250, 0, -80);
    await swipe(panel.x + 100, panel.y + 250, 0, -80);
    assert.deepEqual(await steps(page), [], 'up does nothing');

    await page.evaluate(() => homeBoardView.board.setFlipped(false));
    await page.clock.runFor(500);
    const e2 = await page.locator('#homeBoard [data-sq="e2"]').boundingBox();
    await swipe(e2.x + 10, e2.y + 10, -80, 0); // from a piece: a drag, not a swipe
    await page.evaluate(() => {
      document.getElementById('sidePanel').insertAdjacentHTML('beforeend', '<button id="swBtn" style="width:200px;height:40px">knop</button>');
    });
    const btn = await page.locator('#swBtn').boundingBox();
    await swipe(btn.x + 150, btn.y + 20, -120, 0);
    assert.deepEqual(await steps(page), []);
    await p.close();
  });
});
