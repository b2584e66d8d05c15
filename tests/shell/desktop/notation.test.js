// Home's move list in the real window (WebKitGTK under Xvfb, through
// WebKitWebDriver): a step by key or click changes the class of the moves
// highlighted before and after it and nothing else of the list, with the
// board and the scroll following; a NAG writes its move again and leaves
// what a whole drawing of the tree draws. The same checks as the page tests
// (tests/web/home-notation.test.js), in the window's own engine.
// run_desktop_tests.sh prepares the throw-away home these tests run in.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { Driver } = require('./driver');
const { BOOM, FILLERS, checkStep, listAndWholeDrawing, listChanges, shownNode, watchList } = require('../../web/helpers/notation-watch');

const HOME = process.env.MAROLIN_TEST_HOME;
const TOOL = process.env.MAROLIN_TOOL;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const D4 = 1;
const NF6 = 3;
const LAST_FILLER_G3 = 8 + 3 * FILLERS;
const MAIN_E5 = LAST_FILLER_G3 + 1;
const MAIN_A6 = MAIN_E5 + 4;

// WebDriver's codes of the keys the list answers.
const KEYS = { ArrowLeft: '\uE012', ArrowRight: '\uE014', Home: '\uE011', End: '\uE010' };

let driver;

// Runs a page-side function of notation-watch.js in the window.
const inPage = (fn) => driver.execute(`return (${fn})();`);

before(async () => {
  const pgn = path.join(HOME, 'notation.pgn');
  const db = path.join(HOME, 'notation.zelk');
  fs.writeFileSync(pgn, BOOM);
  execFileSync(TOOL, ['import', db, pgn, '--quiet']);
  driver = await Driver.start();
  await driver.open(['--db', db]);
  await driver.waitFor("document.getElementById('dbLoadScreen').hidden === true", 'the load screen to go');
});

after(async () => {
  if (driver) await driver.stop();
});

async function press(name) {
  const key = KEYS[name];
  await driver.request('POST', driver.s('/actions'), {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
  await driver.request('DELETE', driver.s('/actions'));
}

// The list's paragraphs out of view are drawn once they come into view, in
// a frame of the window's own: a user sees a move before clicking it, and
// so does the click here, which waits until the move is what a click on its
// place reaches.
const FRAMES = 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));';
const HANG = 5 * 60 * 1000;

async function clickMove(at) {
  const el = await driver.execute(
    "window.__move = document.querySelectorAll('#homeMoves .mv')[arguments[0]]; window.__move.scrollIntoView({ block: 'nearest' }); return window.__move;",
    at,
  );
  await driver.waitFor(
    // Paragraphs around it that take their real height can move it out of
    // view again: it is brought back until it holds still under the pointer.
    '(() => { const r = window.__move.getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); if (hit && window.__move.contains(hit)) return true; window.__move.scrollIntoView({ block: \'nearest\' }); return false; })()',
    'move ' + at + ' drawn where a click reaches it',
    HANG,
  );
  await driver.click(el[ELEMENT]);
}

test('a step changes the highlighted move only, and a NAG only its move', async () => {
  const opened = await driver.evalAsync("return await homeGame.openStored((await apiGet('/api/games?limit=10')).games[0].id);");
  assert.deepEqual(opened, { value: true });
  await driver.execute("sidePanel.show('zetten');");
  // The paragraphs in view are measured at the next frame.
  await driver.evalAsync(FRAMES);
  assert.ok(await driver.execute("return $('homeMoves').scrollHeight > 2 * $('homeMoves').clientHeight;"), 'the list scrolls');

  await inPage(watchList);
  const steps = [
    ['→ from the start', () => press('ArrowRight'), 0, 'e4'],
    ['→ past the variations', () => press('ArrowRight'), MAIN_E5, 'e5'],
    ['End', () => press('End'), MAIN_A6, 'a6'],
    ['Home', () => press('Home'), null, null],
    ['a click on a move in a nested variation', () => clickMove(NF6), NF6, 'Nf6'],
    ['← out of the nested variation', () => press('ArrowLeft'), D4, 'd4'],
    ['a click on the last variation', () => clickMove(LAST_FILLER_G3), LAST_FILLER_G3, 'g3'],
    ['← in it', () => press('ArrowLeft'), LAST_FILLER_G3 - 1, 'd5'],
    ['a click on the first move', () => clickMove(0), 0, 'e4'],
  ];
  let was = null;
  for (const [what, act, at, san] of steps) {
    await inPage(listChanges);
    await act();
    checkStep(assert, await inPage(listChanges), was, at, what);
    const node = await inPage(shownNode);
    assert.deepEqual(node, { san, board: true, inView: at === null ? null : true }, what);
    was = at;
  }
  await driver.screenshot('desktop-notation-steps');

  await clickMove(D4);
  await inPage(watchList);
  await driver.click(await driver.find('.nag-btn[data-nag="1"]'));
  const seen = await inPage(listChanges);
  assert.deepEqual([seen.fresh, seen.gone], [['d4!'], ['d4']], 'the moves written and gone');
  const [now, whole] = await inPage(listAndWholeDrawing);
  assert.equal(now, whole, 'the list differs from a whole drawing of the tree');
  await driver.screenshot('desktop-notation-nag');
});
