// The opening explorer of Home's side panel: the moves played in the current
// position in the active database (filtered as the game list is), and, in
// the wide layouts, the same over a second database chosen in `splitDbSel`.
// A row plays its move on the board.

import { apiPost, errorText, listDatabases } from './api.js';
import { $, formatNumber } from './shell.js';
import { homeGame } from './analysis.js';
import { homeFilter, sidePanel } from './side-panel.js';

export let explorerView;

function buildExplorerView() {
  const SORTS = { sortCount: 'count', sortScore: 'score', sortRatingW: 'rating_w', sortRatingB: 'rating_b' };
  let sort = 'count';
  let mainRows = null;
  let splitRows = null;
  let splitAsked = false;
  let seq = 0;

  const num = (x) => Number(x) || 0;
  const scoreOf = (m) => num(m.white) + num(m.draw) / 2;
  const ratingOf = (m, side) => num(m[side] || m.rating);

  function sorted(rows) {
    const byCount = (a, b) => num(b.count) - num(a.count);
    const keyed = (key) => (a, b) => key(b) - key(a) || byCount(a, b);
    const order = {
      count: byCount,
      score: keyed(scoreOf),
      rating_w: keyed((m) => ratingOf(m, 'white_rating')),
      rating_b: keyed((m) => ratingOf(m, 'black_rating')),
    }[sort];
    return rows.slice().sort(order);
  }

  function message(list, text) {
    const el = document.createElement('div');
    el.className = 'glist-empty';
    el.textContent = text;
    list.replaceChildren(el);
  }

  function row(m, fen) {
    const el = document.createElement('div');
    el.className = 'glist-row tree-row';
    const score = scoreOf(m);
    el.title =
      'wit ' + num(m.white).toFixed(0) + '% · remise ' + num(m.draw).toFixed(0) + '% · zwart ' + num(m.black).toFixed(0) +
      '% → score wit ' + score.toFixed(1) + '%';

    const main = document.createElement('div');
    main.className = 'glist-main';
    const line = document.createElement('div');
    const san = document.createElement('b');
    san.className = 'tree-san';
    san.textContent = m.san;
    const facts = document.createElement('span');
    facts.className = 'hint';
    let text = ' ' + formatNumber(num(m.count)) + ' · ' + num(m.share).toFixed(0) + '%';
    if (num(m.rating)) text += ' · Ø' + num(m.rating);
    facts.textContent = text;
    line.append(san, facts);
    const bar = document.createElement('div');
    bar.className = 'wdb';
    for (const [cls, pct] of [['w', m.white], ['d', m.draw], ['b', m.black]]) {
      const part = document.createElement('span');
      part.className = cls;
      part.style.width = num(pct) + '%';
      bar.appendChild(part);
    }
    main.append(line, bar);

    const side = document.createElement('div');
    side.className = 'glist-side';
    const pct = document.createElement('b');
    pct.textContent = score.toFixed(0) + '%';
    side.append(pct, document.createElement('br'), 'wit');

    el.append(main, side);
    el.addEventListener('click', () => {
      if (homeGame.current().fen !== fen) return;
      homeGame.addMove({ san: m.san, fen: m.fen }, 'explorer');
    });
    return el;
  }

  function drawList(list, rows, fen, empty) {
    if (!rows.length) {
      message(list, empty);
      return;
    }
    list.replaceChildren(...sorted(rows).map((m) => row(m, fen)));
  }

  let shownFen = null;

  function draw() {
    if (mainRows) drawList($('treeList'), mainRows, shownFen, 'Geen vervolgzetten in de database.');
    if (splitRows) drawList($('splitTreeList'), splitRows, shownFen, 'Geen vervolgzetten in de database.');
    else if (!splitAsked) message($('splitTreeList'), 'Kies een database hierboven.');
  }

  const rowsOf = (data) => (data && Array.isArray(data.moves) ? data.moves : []);
  const subText = (data) => formatNumber(num(data && data.total)) + ' partij(en)';

  async function refresh() {
    const mine = ++seq;
    const fen = homeGame.current().fen;
    const db = $('splitDbSel').value;
    const withSplit = sidePanel.layout() !== 0 && db !== '';
    message($('treeList'), 'Laden…');
    if (withSplit) message($('splitTreeList'), 'Laden…');
    try {
      const [main, split] = await Promise.all([
        apiPost('/api/explore', { fen, ...homeFilter.fields() }),
        withSplit ? apiPost('/api/explore', { fen, db }) : Promise.resolve(null),
      ]);
      if (mine !== seq) return;
      if (!main.ok) {
        message($('treeList'), 'Fout.');
        return;
      }
      shownFen = fen;
      $('treeSub').textContent = subText(main.data);
      mainRows = rowsOf(main.data);
      splitAsked = withSplit;
      splitRows = null;
      if (!split) $('splitTreeSub').textContent = '';
      else if (!split.ok) {
        $('splitTreeSub').textContent = 'Fout.';
        $('splitTreeList').replaceChildren();
      } else {
        $('splitTreeSub').textContent = subText(split.data);
        splitRows = rowsOf(split.data);
      }
      draw();
    } catch (e) {
      if (mine !== seq) return;
      console.warn('explorer: ' + errorText(e));
      message($('treeList'), 'Kon niet laden.');
    }
  }

  for (const [id, value] of Object.entries(SORTS)) {
    $(id).addEventListener('click', () => {
      sort = value;
      for (const other of Object.keys(SORTS)) $(other).classList.toggle('on', other === id);
      draw();
    });
  }

  // The second explorer's databases; the previous choice stays while it is
  // still listed. A failed list leaves the selector as it was.
  async function loadDatabases() {
    const answer = await listDatabases();
    if (!answer) return;
    const sel = $('splitDbSel');
    const before = sel.value;
    const first = document.createElement('option');
    first.value = '';
    first.textContent = '— kies database —';
    const options = [first];
    for (const name of answer.databases) {
      if (typeof name !== 'string') continue;
      const opt = document.createElement('option');
      opt.value = name;
      opt.textContent = name;
      options.push(opt);
    }
    sel.replaceChildren(...options);
    sel.value = answer.databases.includes(before) ? before : '';
  }

  $('splitDbSel').addEventListener('change', () => refresh());

  sidePanel.setLoader('tree', refresh);
  sidePanel.setLoader('databases', loadDatabases);

  return { refresh, loadDatabases, sort: () => sort };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  explorerView = buildExplorerView();
}
