// The Puzzles page: the puzzle trainer. One puzzle at a time on its own
// board: the opponent's setup move is played, every move of the user is
// compared with the puzzle's solution, the opponent's replies follow, and
// the solved puzzle is reported. A filter dialog narrows the random choice
// by rating and themes (with a live count and the themes among the
// matches); the position dialog hands over a position whose puzzles are
// listed. Live analysis, the evaluation breakdown, the move list and the
// navigation help to study a position.
//
// Texts of a puzzle (themes above all) come from an imported file and only
// ever reach the page as text.

import { apiGet, apiPost, errorText } from './api.js';
import { $, formatNumber, hideOverlay, makeElement, registerView, showOverlay, START_FEN } from './shell.js';
import { attachMoveInput, createBoard, legalMoveMap, sideToMove } from './board.js';
import { createNavController } from './nav.js';
import { createLiveEval, scoreText } from './live-eval.js';
import { engineSettings } from './engine-settings.js';
import { createEvalInspector } from './eval-inspector.js';
import { stellingDialog } from './position-dialog.js';

function buildPuzzlesPage() {
  const OPPONENT_DELAY_MS = 400;
  const WRONG_FLASH_MS = 500;
  const TOP_TAGS = 15;
  const FIND_LIMIT = 20;

  const state = {
    puzzle: null,
    solutionIndex: 0,
    played: [{ fen: START_FEN }],
    view: 0,
    status: 'idle', // idle, solving, solved
    fen: START_FEN,
    legal: {},
    loaded: false,
    // Each start of a puzzle takes a new token: a reply or an answer of the
    // puzzle before it then stops without touching the board.
    token: 0,
    // True while the opponent's reply is on its way: the user's move waits.
    replying: false,
  };
  const filter = { min: null, max: null, themes: [] };
  let facets = [];
  let showAllTags = false;
  let randomSeq = 0;
  let facetSeq = 0;
  let findSeq = 0;
  let flashTimer = null;

  const board = createBoard($('pzBoard'), $('pzRanks'), $('pzFiles'));
  const lastIndex = () => state.played.length - 1;
  const canMove = () => state.status === 'solving' && state.view === lastIndex() && !state.replying;
  const input = attachMoveInput(board, {
    getFen: () => state.fen,
    getMap: () => (canMove() ? state.legal : {}),
    tryMove: userMove,
  });

  // A GET whose failure rejects with its text in both settings (a plain
  // browser gets a refused route's error record as the answer).
  async function getOrFail(url) {
    const answer = await apiGet(url);
    if (answer && typeof answer === 'object' && typeof answer.error === 'string') throw answer.error;
    return answer;
  }

  const sideName = (fen) => (sideToMove(fen) === 'b' ? 'zwart' : 'wit');

  function setStatus(text, kind) {
    const el = $('pzStatus');
    el.textContent = text;
    el.className = 'pz-status ' + kind;
  }

  const findHint = () => setStatus('Zoek de beste zet voor ' + sideName(state.played[lastIndex()].fen) + '.', 'hint');

  // ---- showing a position ----

  function markSquares(uci, cls) {
    if (typeof uci !== 'string' || uci.length < 4) return;
    for (const sq of [uci.slice(0, 2), uci.slice(2, 4)]) if (board.squares[sq]) board.squares[sq].classList.add(cls);
  }

  async function fetchLegal(fen) {
    const map = await legalMoveMap(fen);
    if (state.fen === fen) state.legal = map;
  }

  function showPosition(fen, lastUci, withLegal) {
    if (flashTimer !== null) {
      clearTimeout(flashTimer);
      flashTimer = null;
    }
    if (fen !== state.fen) state.legal = {};
    state.fen = fen;
    input.clear();
    board.setFromFen(fen);
    for (const sq of Object.values(board.squares)) sq.classList.remove('wrong');
    markSquares(lastUci, 'last');
    if (live.isOn()) live.restart();
    inspector.refresh(fen);
    drawMoves();
    if (withLegal) fetchLegal(fen);
  }

  function viewEntry(index) {
    if (index < 0 || index > lastIndex()) return;
    state.view = index;
    const entry = state.played[index];
    // The last entry is where the user moves: its legal moves are needed
    // however it was reached.
    showPosition(entry.fen, entry.uci, index === lastIndex());
  }

  // ---- the move list ----

  function moveNumber(fen) {
    const n = parseInt(String(fen || '').trim().split(/\s+/)[5], 10);
    return Number.isFinite(n) && n > 0 ? n : 1;
  }

  function drawMoves() {
    const list = $('pzMoves');
    const rows = [];
    let row = null;
    for (let k = 1; k < state.played.length; k++) {
      const before = state.played[k - 1].fen;
      const number = moveNumber(before);
      const cell = makeElement('span', 'mv', String(state.played[k].san || state.played[k].uci || ''));
      if (k === state.view) cell.classList.add('on');
      const index = k;
      cell.addEventListener('click', () => {
        nav.stopAuto();
        viewEntry(index);
      });
      if (sideToMove(before) === 'w') {
        row = makeElement('div', 'pz-row');
        row.append(makeElement('span', 'pz-num', number + '.'), cell);
        rows.push(row);
      } else if (row) {
        row.append(cell);
        row = null;
      } else {
        const own = makeElement('div', 'pz-row');
        own.append(makeElement('span', 'pz-num', number + '…'), makeElement('span', 'pz-empty'), cell);
        rows.push(own);
      }
    }
    if (row) row.append(makeElement('span', 'pz-empty'));
    list.replaceChildren(...rows);
  }

  // ---- solving ----

  // Plays the solution's next move on the last played position. False when
  // there is none, when the program refuses it, or when another puzzle was
  // started meanwhile.
  async function playNextSolutionMove(token) {
    const puzzle = state.puzzle;
    const uci = puzzle && Array.isArray(puzzle.moves) ? puzzle.moves[state.solutionIndex] : undefined;
    if (typeof uci !== 'string') return false;
    const fen = state.played[lastIndex()].fen;
    const r = await apiPost('/api/play', { fen, uci });
    if (token !== state.token) return false;
    if (!r.ok || !r.data || typeof r.data.fen !== 'string') return false;
    state.played.push({ fen: r.data.fen, uci, san: typeof r.data.san === 'string' ? r.data.san : uci });
    state.solutionIndex += 1;
    state.view = lastIndex();
    showPosition(r.data.fen, uci, false);
    return true;
  }

  function wrongMove(from, to) {
    if (flashTimer !== null) clearTimeout(flashTimer);
    for (const sq of [from, to]) if (board.squares[sq]) board.squares[sq].classList.add('wrong');
    setStatus('Niet de juiste zet — probeer opnieuw.', 'err');
    const token = state.token;
    flashTimer = setTimeout(() => {
      flashTimer = null;
      if (token !== state.token) return;
      viewEntry(state.view);
    }, WRONG_FLASH_MS);
  }

  async function userMove(from, to) {
    if (!canMove()) return;
    const expected = state.puzzle.moves[state.solutionIndex];
    if (typeof expected !== 'string' || expected.slice(0, 4) !== from + to) {
      wrongMove(from, to);
      return;
    }
    const token = state.token;
    state.replying = true;
    const played = await playNextSolutionMove(token);
    if (token !== state.token) return;
    if (!played) {
      state.replying = false;
      return;
    }
    if (state.solutionIndex >= state.puzzle.moves.length) {
      state.replying = false;
      state.status = 'solved';
      setStatus('Puzzel opgelost! ✓', 'done');
      return;
    }
    setStatus('Correct — tegenstander speelt…', 'hint');
    setTimeout(async () => {
      if (token !== state.token) return;
      await playNextSolutionMove(token);
      if (token !== state.token) return;
      state.replying = false;
      fetchLegal(state.played[lastIndex()].fen);
      findHint();
    }, OPPONENT_DELAY_MS);
  }

  function showMeta(puzzle) {
    const meta = $('pzMeta');
    const rating = makeElement('b', null, String(puzzle.rating ?? ''));
    const themes = Array.isArray(puzzle.themes) && puzzle.themes.length ? puzzle.themes.map(String).join(', ') : '—';
    meta.replaceChildren('rating ', rating, ' · ' + themes);
  }

  async function startPuzzle(puzzle) {
    if (!puzzle || typeof puzzle.fen !== 'string' || !Array.isArray(puzzle.moves)) return;
    nav.stopAuto();
    state.token += 1;
    const token = state.token;
    state.puzzle = puzzle;
    state.played = [{ fen: puzzle.fen }];
    state.solutionIndex = 0;
    state.view = 0;
    state.status = 'solving';
    state.replying = true;
    $('pzResultsPanel').hidden = true;
    showPosition(puzzle.fen, null, false);
    await playNextSolutionMove(token);
    if (token !== state.token) return;
    state.replying = false;
    board.setFlipped(sideToMove(state.fen) === 'b');
    state.view = lastIndex();
    fetchLegal(state.fen);
    showMeta(puzzle);
    findHint();
  }

  // ---- new puzzle and the filter ----

  function filterQuery() {
    const q = new URLSearchParams();
    if (filter.min !== null) q.set('min_rating', String(filter.min));
    if (filter.max !== null) q.set('max_rating', String(filter.max));
    if (filter.themes.length) q.set('themes', filter.themes.join(','));
    const text = q.toString();
    return text ? '?' + text : '';
  }

  async function newPuzzle() {
    const seq = ++randomSeq;
    setStatus('laden…', 'hint');
    let puzzle;
    try {
      puzzle = await getOrFail('/api/puzzles/random' + filterQuery());
    } catch (e) {
      if (seq === randomSeq) setStatus('Kon geen puzzel laden: ' + errorText(e), 'err');
      return;
    }
    if (seq !== randomSeq) return;
    if (!puzzle || typeof puzzle !== 'object' || typeof puzzle.fen !== 'string' || !Array.isArray(puzzle.moves)) {
      setStatus('Kon geen puzzel laden: fout', 'err');
      return;
    }
    state.loaded = true;
    startPuzzle(puzzle);
  }

  function filterCount() {
    return (filter.min !== null ? 1 : 0) + (filter.max !== null ? 1 : 0) + filter.themes.length;
  }

  function updateFilterLabel() {
    const n = filterCount();
    $('pzFilterBtn').textContent = n ? '🔍 Filter (' + n + ')' : '🔍 Filter';
  }

  function toggleTheme(name) {
    const at = filter.themes.indexOf(name);
    if (at >= 0) filter.themes.splice(at, 1);
    else filter.themes.push(name);
    updateFilterLabel();
    requestFacets();
  }

  function tagButton(text, name, on) {
    const b = makeElement('button', on ? 'tagbtn on' : 'tagbtn', text);
    b.type = 'button';
    b.addEventListener('click', () => toggleTheme(name));
    return b;
  }

  function drawTags() {
    const tags = filter.themes.map((name) => tagButton(name + ' ✕', name, true));
    const shown = showAllTags ? facets : facets.slice(0, TOP_TAGS);
    for (const f of shown) {
      if (!f || typeof f.name !== 'string') continue;
      tags.push(tagButton(f.name + ' (' + formatNumber(Number(f.count) || 0) + ')', f.name, false));
    }
    $('pzFilterTags').replaceChildren(...tags);
  }

  async function requestFacets() {
    const seq = ++facetSeq;
    const summary = $('pzFilterSummary');
    let answer;
    try {
      answer = await getOrFail('/api/puzzles/facets' + filterQuery());
    } catch (e) {
      if (seq !== facetSeq) return;
      summary.textContent = errorText(e);
      summary.classList.add('err');
      return;
    }
    if (seq !== facetSeq) return;
    facets = answer && Array.isArray(answer.themes) ? answer.themes : [];
    summary.classList.remove('err');
    summary.textContent = formatNumber(Number(answer && answer.total) || 0) + ' puzzel(s) voldoen aan dit filter';
    drawTags();
  }

  function readRating(field) {
    const text = field.value.trim();
    if (text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }

  function closeFilter() {
    hideOverlay('pzFilterOverlay');
  }

  $('pzFilterBtn').addEventListener('click', () => {
    showOverlay('pzFilterOverlay');
    requestFacets();
  });
  for (const [id, key] of [
    ['pzFilterMinRating', 'min'],
    ['pzFilterMaxRating', 'max'],
  ]) {
    $(id).addEventListener('change', () => {
      filter[key] = readRating($(id));
      updateFilterLabel();
      requestFacets();
    });
  }
  $('pzFilterAllTags').addEventListener('click', () => {
    showAllTags = !showAllTags;
    $('pzFilterAllTags').textContent = showAllTags ? 'top tags' : 'alle tags…';
    drawTags();
  });
  $('pzFilterClear').addEventListener('click', () => {
    filter.min = null;
    filter.max = null;
    filter.themes = [];
    $('pzFilterMinRating').value = '';
    $('pzFilterMaxRating').value = '';
    updateFilterLabel();
    requestFacets();
  });
  $('pzFilterClose').addEventListener('click', closeFilter);
  $('pzFilterApply').addEventListener('click', closeFilter);
  $('pzFilterOverlay').addEventListener('click', (e) => {
    if (e.target === $('pzFilterOverlay')) closeFilter();
  });
  $('pzNewBtn').addEventListener('click', newPuzzle);

  // ---- puzzles through a position ----

  async function applySearch(fen) {
    const seq = ++findSeq;
    $('pzResultsPanel').hidden = false;
    const summary = $('pzResultsSummary');
    const list = $('pzResultsList');
    summary.classList.remove('err');
    summary.textContent = 'zoeken…';
    list.replaceChildren();
    let answer;
    try {
      answer = await getOrFail('/api/puzzles/find?fen=' + encodeURIComponent(String(fen || '')) + '&limit=' + FIND_LIMIT);
    } catch (e) {
      if (seq !== findSeq) return;
      summary.textContent = errorText(e);
      summary.classList.add('err');
      return;
    }
    if (seq !== findSeq) return;
    const hits = answer && Array.isArray(answer.hits) ? answer.hits : [];
    const total = Number(answer && answer.total) || 0;
    let text = formatNumber(total) + ' puzzel(s) gevonden bij deze stelling';
    if (total > hits.length) text += ' (eerste ' + hits.length + ' getoond)';
    summary.textContent = text;
    if (!hits.length) {
      list.replaceChildren(makeElement('div', 'hint', 'Geen puzzels gevonden op deze stelling.'));
      return;
    }
    list.replaceChildren(
      ...hits.map((hit) => {
        const b = makeElement('button', 'pz-hit', 'rating ' + String(hit.rating ?? ''));
        b.type = 'button';
        const themes = Array.isArray(hit.themes) ? hit.themes.slice(0, 3).map(String).join(', ') : '';
        b.append(' ', makeElement('span', 'hint', themes));
        b.addEventListener('click', () => {
          state.loaded = true;
          startPuzzle(hit);
        });
        return b;
      }),
    );
  }

  $('pzStellingBtn').addEventListener('click', () => stellingDialog.open('puzzles'));

  // ---- navigation, analysis and the breakdown ----

  const nav = createNavController({
    ids: { begin: 'pzBegin', prev: 'pzPrev', next: 'pzNext', end: 'pzEnd', play: 'pzPlay', flip: 'pzFlip' },
    board,
    onBegin: () => viewEntry(0),
    onPrev: () => viewEntry(state.view - 1),
    onNext: () => viewEntry(state.view + 1),
    onEnd: () => viewEntry(lastIndex()),
    hasNext: () => state.view < lastIndex(),
    pageId: 'page-puzzles',
  });

  const inspector = createEvalInspector({ btnId: 'pzEvalTermsBtn', panelId: 'pzEvalTerms' });

  function evalHint(text) {
    $('pzEval').replaceChildren(makeElement('span', 'hint', text));
  }

  function drawEval(msg, fen) {
    const lines = msg && Array.isArray(msg.lines) ? msg.lines : [];
    const head = makeElement('div', 'pz-eval-head');
    if (lines.length) {
      let info = 'diepte ' + msg.depth;
      if (Number(msg.nps)) info += ' · ' + Math.round(Number(msg.nps) / 1000) + 'k nps';
      head.append(makeElement('b', 'score', scoreText(lines[0], fen)), ' ', makeElement('span', 'hint', info));
    }
    const rows = lines.map((line) => {
      const row = makeElement('div', 'pv-row');
      row.append(makeElement('span', 'score', scoreText(line, fen)), makeElement('span', 'pv', Array.isArray(line.pv) ? line.pv.map(String).join(' ') : ''));
      return row;
    });
    $('pzEval').replaceChildren(head, ...rows);
  }

  const live = createLiveEval({
    getFen: () => state.fen,
    getLines: () => engineSettings.lines(),
    evalInspector: inspector,
    onUpdate: drawEval,
    onError: () => evalHint('Geen live-eval — stel eerst een engine in (⚙ op Home).'),
  });

  function setAnalysis(on) {
    $('pzAnalyse').classList.toggle('on', on);
    $('pzEval').hidden = !on;
    if (on) evalHint('verbinden…');
    live.setOn(on);
  }

  $('pzAnalyse').addEventListener('click', () => setAnalysis(!live.isOn()));

  board.setFromFen(START_FEN);
  inspector.refresh(START_FEN);

  const ops = {
    show() {
      if (!state.loaded) newPuzzle();
    },
    stopEngine() {
      nav.stopAuto();
      setAnalysis(false);
    },
    applySearch,
    // The position dialog's name for the same hand-over.
    searchByFen: applySearch,
  };
  registerView('puzzles', ops);
  return ops;
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  buildPuzzlesPage();
}
