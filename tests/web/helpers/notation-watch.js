// Page-side checks of Home's move list, shared by the page tests (Chromium)
// and the window tests (WebKitGTK): each is a function that runs in the page
// with the page's test hook in scope (Playwright's evaluate through
// page-hook.js, or a WebDriver script wrapped the same way).

// From here on every change of the list is recorded, and its move elements
// are known by their place in it now.
function watchList() {
  if (window.__watch) window.__watch.disconnect();
  window.__moves = [...document.querySelectorAll('#homeMoves .mv')];
  window.__records = [];
  window.__watch = new MutationObserver((records) => window.__records.push(...records));
  window.__watch.observe($('homeMoves'), { subtree: true, childList: true, attributes: true, characterData: true });
}

// What changed since `watchList`, and what was recorded since the last
// call: whether every move element is still the same one in the same place,
// the texts of the elements that came and went (in list order), each change
// as [type, attribute, the place of its target among the moves watched
// (-1: another node)], and the places of the highlighted moves among them.
function listChanges() {
  const records = [...window.__records, ...window.__watch.takeRecords()];
  window.__records = [];
  const before = window.__moves;
  const now = [...document.querySelectorAll('#homeMoves .mv')];
  const had = new Set(before);
  const has = new Set(now);
  return {
    same: now.length === before.length && now.every((el, i) => el === before[i]),
    fresh: now.filter((el) => !had.has(el)).map((el) => el.textContent),
    gone: before.filter((el) => !has.has(el)).map((el) => el.textContent),
    records: records.map((r) => [r.type, r.attributeName || null, before.indexOf(r.target)]),
    on: now.filter((el) => el.classList.contains('on')).map((el) => before.indexOf(el)),
  };
}

// What the page shows of the current node: its SAN, whether the board
// holds its position (pieces and their images), and whether its highlighted
// move lies inside the list's visible box (null at the root, where none is
// highlighted).
function shownNode() {
  const node = homeGame.current();
  const cells = parseBoardField(node.fen);
  const pieces = homeBoardView.board.pieces;
  let board = true;
  for (let i = 0; i < 64; i++) {
    const name = 'abcdefgh'[i % 8] + (8 - Math.floor(i / 8));
    const want = cells[i] ? cells[i].c + cells[i].role : '';
    const have = pieces[name] ? pieces[name].c + pieces[name].role : '';
    const images = document.querySelectorAll(`#homeBoard [data-sq="${name}"] img`).length;
    if (want !== have || images !== (want ? 1 : 0)) board = false;
  }
  const on = document.querySelector('#homeMoves .mv.on');
  let inView = null;
  if (on) {
    const box = $('homeMoves').getBoundingClientRect();
    const r = on.getBoundingClientRect();
    inView = r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  }
  return { san: node.san, board, inView };
}

// The list's markup now and after a whole drawing of the same tree.
function listAndWholeDrawing() {
  const drawn = $('homeMoves').innerHTML;
  homeOps.refreshMoves();
  return [drawn, $('homeMoves').innerHTML];
}

// Checks what `listChanges` saw after a step from the move at place
// `before` to the one at `at` (null: the root): every move element stays,
// nothing but the class of those two changed, and `at` is highlighted.
function checkStep(assert, seen, before, at, what) {
  assert.equal(seen.same, true, what + ': every move element stays');
  assert.deepEqual(seen.on, at === null ? [] : [at], what + ': the highlighted move');
  assert.deepEqual(
    seen.records.filter((r) => r[0] !== 'attributes' || r[1] !== 'class'),
    [],
    what + ': nothing but a class changes',
  );
  const touched = [...new Set([before, at].filter((x) => x !== null))].sort((a, b) => a - b);
  const recorded = [...new Set(seen.records.map((r) => r[2]))].sort((a, b) => a - b);
  // A click on the move shown may set its class again, to the same.
  if (before === at) assert.ok(recorded.every((x) => x === at), what + ': no other move changed: ' + recorded);
  else assert.deepEqual(recorded, touched, what + ': the moves whose class changed');
}

// The game both the page's and the window's checks step through: variations
// that start in the first moves (one nested, one with a comment), followed
// by 200 short variations, so the list scrolls and is written in
// paragraphs, and the main line after them.
const FILLERS = 200;
const BOOM =
  '[Event "Boom"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n{Voorwoord} 1. e4 ' +
  '(1. d4 d5 (1... Nf6 2. c4) 2. c4 {idee} e6) (1. c4 e5) ' +
  '(1. Nf3 d5 2. g3) '.repeat(FILLERS) +
  '1... e5 {Hoofdlijn} 2. Nf3 $1 Nc6 3. Bb5 a6 *\n';

module.exports = { BOOM, FILLERS, watchList, listChanges, shownNode, listAndWholeDrawing, checkStep };
