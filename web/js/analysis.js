// Home's analysis board: the game tree behind the board (moves, variations,
// comments, NAGs, clock times and stored evaluations), move entry on the
// board with its promotion choice, the annotation panel of the "zetten"
// pane, the opening name, the header of what is shown (with the line that
// says when the program showed a game in part), and the PGN text that the
// download and the save dialog write. The notation is home-notation.js's:
// every change of the tree is told to it, so that it redraws only what
// changed.
//
// `homeGame` is the tree and its operations; the other Home views (play
// against the engine, explorer and lists, the Positie pane) follow it
// through `homeGame.on(event, fn)`:
//   'leave'  before the shown game is replaced (stored game, free play,
//            searched position): autoplay, a running game and a loose PGN
//            view stop
//   'node'   after every change of the current node (node)
//   'move'   after a move was added ({ node, over, result, source })
//   'ensure' once, when Home is first set up
//   'saveFields' the names the save dialog proposes ({ white, black, event })
//   'stored' whether the game shown is a stored one (true/false)
// `homeGame.setMoveGate(fn)` lets play against the engine refuse the user's
// moves (board, explorer rows) while the engine is to move.
// `homeOps` holds the operations of Home's board and header; home.js joins
// them with those of the game list, play and the save dialog into the Home
// view's record.

import { apiGet, apiPost, errorText } from './api.js';
import {
  $, callView, elem, formatNumber, hideOverlay, pieceImage, showCutNotice, showOverlay, START_FEN, viewCut,
} from './shell.js';
import { nagButtons } from './nag.js';
import { engineSettings } from './engine-settings.js';
import { legalMoveMap, parseBoardField, sideToMove, squareName } from './board.js';
import { scoreText } from './live-eval.js';
import { homeBoardView } from './home-board.js';
import { NARROW_PX } from './frame.js';
import { appendGlyphText, createNotation, isWhiteMove, moveNumber } from './home-notation.js';

const OPENING_DELAY_MS = 150;
const COMMENT_REDRAW_MS = 400;
const MINI_TREE_ROWS = 8;
const FREE_PLAY_FIRST = 'Vrij spelen — speel zetten of open een partij.';
const FREE_PLAY = 'Vrij spelen — speel zetten of open een partij uit de lijst.';
const SEARCHED_POSITION = 'Opgezochte stelling — speel zetten of bekijk de partijen.';

function newTreeNode(san, fen, parent) {
  return { san, fen, comment: null, nags: [], clk: null, eval: null, children: [], parent, ply: parent ? parent.ply + 1 : 0 };
}

// ---- reading annotations out of a comment ----

const CLK_RE = /\[%clk\s+(\d+):(\d\d):(\d\d)(?:\.\d+)?\s*\]/;
const CLK_ALL_RE = /\s*\[%clk\s[^\]]*\]\s*/g;
const EVAL_RE = /\[%eval\s+(#-?\d+|[+-]?\d+(?:\.\d+)?)(?:\s*,\s*(\d+))?\s*\]/;
const EVAL_ALL_RE = /\s*\[%eval\s[^\]]*\]\s*/g;

function signedPawns(pawns) {
  return (pawns >= 0 ? '+' : '') + pawns.toFixed(2);
}

// Takes the clock and evaluation annotations out of a PGN comment into the
// node; the rest, trimmed, stays as the comment. Annotations between words
// leave one blank, so the words do not run together.
function readComment(node, text) {
  let rest = String(text);
  const clk = CLK_RE.exec(rest);
  if (clk) node.clk = Number(clk[1]) * 3600 + Number(clk[2]) * 60 + Number(clk[3]);
  rest = rest.replace(CLK_ALL_RE, ' ');
  const ev = EVAL_RE.exec(rest);
  if (ev) {
    const x = ev[1];
    const depth = ev[2] === undefined ? 0 : Number(ev[2]);
    if (x.startsWith('#')) node.eval = { score: x, depth, cp: null, mate: Number(x.slice(1)), engine: '' };
    else node.eval = { score: signedPawns(Number(x)), depth, cp: Math.round(Number(x) * 100), mate: null, engine: '' };
  }
  rest = rest.replace(EVAL_ALL_RE, ' ').trim();
  node.comment = rest === '' ? null : rest;
}

// ---- building a tree from a game answer ----

function buildFromTree(tree, rootFen) {
  const root = newTreeNode(null, rootFen || START_FEN, null);
  // The comment before the first move rides on the root: it is not shown,
  // but an export or a save writes it back where it stood.
  if (tree && typeof tree.prelude === 'string' && tree.prelude.trim() !== '') root.comment = tree.prelude;
  const addLine = (parent, nodes) => {
    let before = parent;
    for (const n of Array.isArray(nodes) ? nodes : []) {
      if (!n || typeof n.san !== 'string' || typeof n.fen !== 'string') break;
      const node = newTreeNode(n.san, n.fen, before);
      if (Array.isArray(n.nags)) node.nags = n.nags.map(Number).filter((x) => Number.isInteger(x));
      if (typeof n.comment === 'string') readComment(node, n.comment);
      before.children.push(node);
      for (const variation of Array.isArray(n.variations) ? n.variations : []) addLine(before, variation);
      before = node;
    }
  };
  addLine(root, tree && tree.root);
  return root;
}

function buildFromPlies(plies, rootFen) {
  const root = newTreeNode(null, rootFen || START_FEN, null);
  let before = root;
  for (const p of Array.isArray(plies) ? plies : []) {
    if (!p || typeof p.san !== 'string' || typeof p.fen !== 'string') break;
    const node = newTreeNode(p.san, p.fen, before);
    before.children.push(node);
    before = node;
  }
  return root;
}

function buildFromGame(game) {
  return game && game.tree && Array.isArray(game.tree.root) ? buildFromTree(game.tree) : buildFromPlies(game && game.plies);
}

// ---- PGN export ----

function pgnTagValue(value) {
  return String(value).replace(/\\/g, '\\\\').replace(/"/g, "'");
}

function clockText(seconds) {
  const two = (n) => String(n).padStart(2, '0');
  return Math.floor(seconds / 3600) + ':' + two(Math.floor((seconds % 3600) / 60)) + ':' + two(seconds % 60);
}

function exportEval(node) {
  const ev = node.eval;
  const depth = Number(ev.depth) || 0;
  if (ev.mate !== null && ev.mate !== undefined) {
    const mate = Number(ev.mate);
    // A mate of 0 keeps who is mated in its sign: "#-0" when White is.
    const text = mate === 0 ? (sideToMove(node.fen) === 'w' ? '-0' : '0') : String(mate);
    return '[%eval #' + text + ',' + depth + ']';
  }
  return '[%eval ' + (Number(ev.cp) / 100).toFixed(2) + ',' + depth + ']';
}

// The movetext of the line that starts at `node` (one token per entry).
// `numberBase` is added to every move number: a tree set up at a later move
// counts on from its position's move number.
function exportLine(node, numberFlag, out, numberBase) {
  let flag = numberFlag;
  for (let n = node; n; n = n.children[0]) {
    const number = moveNumber(n) + numberBase;
    let text = isWhiteMove(n) ? number + '. ' : flag || n.ply === 1 ? number + '... ' : '';
    text += n.san;
    for (const nag of n.nags) text += ' $' + nag;
    out.push(text);
    const say = [];
    if (n.eval) say.push(exportEval(n));
    if (n.clk !== null) say.push('[%clk ' + clockText(n.clk) + ']');
    if (n.comment) {
      const c = n.comment.replace(/[{}]/g, '').trim();
      if (c) say.push(c);
    }
    if (say.length) out.push('{' + say.join(' ') + '}');
    let variations = false;
    const parent = n.parent;
    if (parent && parent.children[0] === n && parent.children.length > 1) {
      variations = true;
      for (const v of parent.children.slice(1)) {
        const inner = [];
        exportLine(v, true, inner, numberBase);
        out.push('(' + inner.join(' ') + ')');
      }
    }
    flag = say.length > 0 || variations;
  }
}

// Whether a FEN is the standard start position: placement, side to move,
// castling rights and en-passant square; the counters do not matter. Stored
// games always start there, so a tree rooted anywhere else is a set-up game.
function isStandardStart(fen) {
  const fields = (f) => String(f).trim().split(/\s+/).slice(0, 4).join(' ');
  return fields(fen) === fields(START_FEN);
}

// The full-move number a FEN gives its position (1 when it gives none).
function fullMoveNumber(fen) {
  const n = Number(String(fen).trim().split(/\s+/)[5]);
  return Number.isInteger(n) && n >= 1 ? n : 1;
}

const RESULTS = ['1-0', '0-1', '1/2-1/2'];

// The PGN text of a tree with a header record: `event`, `white`, `black`,
// and, for a game that came from a database or a PGN file, the rest of that
// game's header (`site`, `date`, `round`, `result`, `welo`, `belo`, `eco`,
// `opening`), each written only when known. Without a result the game is
// unfinished ("*"). A tree set up away from the start position carries its
// position in SetUp and FEN tags, so that any reader can replay it.
function exportPgn(root, header) {
  const h = header || {};
  const tag = (name, value) => '[' + name + ' "' + pgnTagValue(value) + '"]';
  const known = (value) => typeof value === 'string' && value.trim() !== '';
  const result = RESULTS.includes(h.result) ? h.result : '*';
  const lines = [tag('Event', h.event || 'Analyse')];
  if (known(h.site)) lines.push(tag('Site', h.site));
  if (known(h.date)) lines.push(tag('Date', h.date));
  if (known(h.round)) lines.push(tag('Round', h.round));
  lines.push(tag('White', h.white || '?'), tag('Black', h.black || '?'), tag('Result', result));
  if (Number(h.welo) > 0) lines.push(tag('WhiteElo', String(Number(h.welo))));
  if (Number(h.belo) > 0) lines.push(tag('BlackElo', String(Number(h.belo))));
  if (known(h.eco)) lines.push(tag('ECO', h.eco));
  if (known(h.opening)) lines.push(tag('Opening', h.opening));
  const setUp = !isStandardStart(root.fen);
  if (setUp) lines.push(tag('SetUp', '1'), tag('FEN', root.fen));
  lines.push('');
  const tokens = [];
  if (root.comment) {
    const prelude = root.comment.replace(/[{}]/g, '').trim();
    if (prelude) tokens.push('{' + prelude + '}');
  }
  if (root.children[0]) exportLine(root.children[0], false, tokens, setUp ? fullMoveNumber(root.fen) - 1 : 0);
  tokens.push(result);
  return lines.join('\n') + '\n' + tokens.join(' ') + '\n';
}

// ---- the Home game ----

export let homeGame;

function buildHomeGame() {
  const board = homeBoardView.board;
  const listeners = { leave: [], node: [], move: [], ensure: [], saveFields: [], stored: [] };
  const emit = (event, arg) => {
    for (const fn of listeners[event]) {
      try {
        fn(arg);
      } catch (e) {
        console.warn('home ' + event + ': ' + errorText(e));
      }
    }
  };

  let root = newTreeNode(null, START_FEN, null);
  let current = root;
  // The move list; a click on a move makes its node current.
  const notation = createNotation($('homeMoves'), (node) => setCurrent(node));
  let matchNode = null;
  let currentLine = [{ fen: START_FEN, san: null }];
  let dirty = false;
  let stored = null; // { id, meta }
  // The header of the game the tree came from (a stored or a loose PGN
  // game), kept for the export also once a replace forgot the stored id.
  let sourceMeta = null;
  // What the program left out of the view the tree came from, or null when
  // the tree holds the whole game: a save or a download of it then holds
  // only the part shown, and it must never take the stored game's place.
  let cut = null;
  let legal = {};
  let legalSeq = 0;
  let selected = null;
  let loadSeq = 0;
  // Whether the user may enter a move now, by its source ('board',
  // 'explorer', ...); play against the engine closes it while the engine is
  // to move. Moves with the source 'engine' always pass.
  let moveGate = () => true;

  // ---- move entry ----

  function clearSelection() {
    board.clearHi();
    selected = null;
  }

  function select(sq) {
    clearSelection();
    const piece = board.pieces[sq];
    const moves = legal[sq] || [];
    if (piece && piece.c === sideToMove(current.fen) && moveGate('board')) {
      selected = sq;
      board.squares[sq].classList.add('sel');
      for (const m of moves) board.squares[m.to].classList.add('target');
      homeBoardView.selectionChanged(moves, piece.c === 'b');
    } else {
      homeBoardView.selectionChanged([], false);
    }
  }

  function askPromotion(colour) {
    return new Promise((resolve) => {
      const overlay = $('promoOverlay');
      const box = $('promoChoices');
      box.replaceChildren();
      const done = (letter) => {
        overlay.removeEventListener('click', onBackground);
        hideOverlay('promoOverlay');
        resolve(letter);
      };
      const onBackground = (e) => {
        if (e.target === overlay) done(null);
      };
      for (const role of ['q', 'r', 'b', 'n']) {
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.className = 'promo-choice';
        btn.dataset.role = role;
        btn.append(pieceImage(colour, role));
        btn.addEventListener('click', () => done(role));
        box.appendChild(btn);
      }
      overlay.addEventListener('click', onBackground);
      showOverlay('promoOverlay');
    });
  }

  // Tries the move from `from` to `to` in the shown position; true when the
  // program took it. Legality is the program's alone.
  async function tryMove(from, to) {
    if (!moveGate('board')) return true; // closed: nothing to try or select
    const fen = current.fen;
    const piece = board.pieces[from];
    let uci = from + to;
    if (piece && piece.role === 'p' && ((piece.c === 'w' && to[1] === '8') || (piece.c === 'b' && to[1] === '1'))) {
      const letter = await askPromotion(piece.c);
      if (!letter) return true; // abandoned: nothing to select either
      uci += letter;
    }
    const r = await apiPost('/api/play', { fen, uci });
    if (!r.ok || !r.data || typeof r.data.fen !== 'string') return false;
    // An answer for a position no longer shown belongs to no node.
    if (current.fen !== fen) return true;
    addMove({ san: r.data.san, fen: r.data.fen, over: r.data.over, result: r.data.result }, 'board');
    return true;
  }

  board.clickHandler = async (sq) => {
    if (selected && sq !== selected) {
      const from = selected;
      clearSelection();
      if (!(await tryMove(from, sq))) select(sq);
      return;
    }
    select(sq);
  };
  board.dropHandler = async (from, to) => {
    clearSelection();
    if (!(await tryMove(from, to))) homeBoardView.selectionChanged([], false);
  };

  async function fetchLegal() {
    const seq = ++legalSeq;
    legal = {};
    const map = await legalMoveMap(current.fen);
    if (seq === legalSeq) legal = map;
  }

  // ---- opening name ----

  let openingTimer = null;
  let openingSeq = 0;

  function scheduleOpening() {
    clearTimeout(openingTimer);
    const el = $('homeOpening');
    if (currentLine.length <= 1) {
      openingSeq++;
      el.hidden = true;
      el.replaceChildren();
      return;
    }
    const fens = currentLine.map((p) => p.fen);
    openingTimer = setTimeout(async () => {
      const seq = ++openingSeq;
      const r = await apiPost('/api/opening', { fens });
      if (seq !== openingSeq) return;
      if (!r.ok || !r.data || typeof r.data.eco !== 'string' || !r.data.eco) {
        el.hidden = true;
        el.replaceChildren();
        return;
      }
      const eco = document.createElement('b');
      eco.textContent = r.data.eco;
      const name = document.createElement('span');
      name.className = 'hint';
      name.textContent = ' ' + (r.data.name || '');
      el.replaceChildren(eco, name);
      el.hidden = false;
    }, OPENING_DELAY_MS);
  }

  // ---- annotation panel ----

  let commentTimer = null;
  let latestAnalysis = null; // { msg, fen }

  function markDirty() {
    dirty = true;
    showDirty();
  }

  function showDirty() {
    const el = $('dirtyFlag');
    el.textContent = dirty ? '●' : '';
    el.title = dirty ? 'niet-opgeslagen wijzigingen' : '';
  }

  const nagBox = $('nagButtons');
  for (const [nag, label, title] of nagButtons()) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'nag-btn';
    btn.dataset.nag = String(nag);
    appendGlyphText(btn, label);
    btn.title = title;
    btn.addEventListener('click', () => {
      if (current === root) return;
      const at = current.nags.indexOf(nag);
      if (at >= 0) current.nags.splice(at, 1);
      else current.nags.push(nag);
      markDirty();
      notation.changed(current);
      updatePanel();
    });
    nagBox.appendChild(btn);
  }

  // The notation shows a comment once the typing pauses; the moves whose
  // comment changed meanwhile (the user may step on and go on typing) are
  // written again then.
  const commentedNodes = new Set();
  $('moveComment').addEventListener('input', () => {
    if (current === root) return;
    const text = $('moveComment').value;
    current.comment = text === '' ? null : text;
    markDirty();
    commentedNodes.add(current);
    clearTimeout(commentTimer);
    commentTimer = setTimeout(() => {
      notation.changed(...commentedNodes);
      commentedNodes.clear();
    }, COMMENT_REDRAW_MS);
  });

  function analysisFor(fen) {
    if (!latestAnalysis || latestAnalysis.fen !== fen) return null;
    const lines = latestAnalysis.msg && Array.isArray(latestAnalysis.msg.lines) ? latestAnalysis.msg.lines : [];
    return lines.length ? latestAnalysis.msg : null;
  }

  $('addEvalBtn').addEventListener('click', () => {
    const msg = analysisFor(current.fen);
    if (current === root || !msg) return;
    const line = msg.lines[0];
    const engine = engineSettings.engine();
    current.eval = {
      score: scoreText(line, current.fen),
      depth: Number(msg.depth) || 0,
      cp: line.cp === undefined ? null : line.cp,
      mate: line.mate === undefined ? null : line.mate,
      engine,
    };
    markDirty();
    notation.changed(current);
    updatePanel();
  });

  // Whether the side panel shows the explorer beside the notation (its
  // split and all-in-one layouts); the side panel says so.
  let wideLayout = false;

  let miniFen = null;

  function closeMiniTree() {
    $('miniTree').hidden = true;
    $('miniTreeBtn').textContent = '▾ verkenner';
  }

  async function openMiniTree() {
    const box = $('miniTree');
    box.hidden = false;
    $('miniTreeBtn').textContent = '▴ verkenner';
    const fen = current.fen;
    if (miniFen === fen) return;
    miniFen = fen;
    box.textContent = 'Laden…';
    const r = await apiPost('/api/explore', { fen });
    if (miniFen !== fen || current.fen !== fen) return;
    if (!r.ok) {
      box.textContent = 'Fout bij laden.';
      return;
    }
    const moves = r.data && Array.isArray(r.data.moves) ? r.data.moves : [];
    if (!moves.length) {
      box.textContent = 'Niet in database.';
      return;
    }
    box.replaceChildren();
    const head = document.createElement('div');
    head.className = 'hint';
    head.textContent = 'Verkenner — ' + formatNumber(Number(r.data.total) || 0) + ' partij(en)';
    box.appendChild(head);
    for (const m of moves.slice(0, MINI_TREE_ROWS)) {
      const row = document.createElement('div');
      row.className = 'mini-row';
      const san = document.createElement('b');
      san.textContent = m.san;
      const bar = document.createElement('span');
      bar.className = 'wdb';
      for (const [cls, pct] of [['w', m.white], ['d', m.draw], ['b', m.black]]) {
        const part = document.createElement('span');
        part.className = cls;
        part.style.width = (Number(pct) || 0) + '%';
        bar.appendChild(part);
      }
      const count = document.createElement('span');
      count.className = 'hint';
      count.textContent = formatNumber(Number(m.count) || 0);
      row.append(san, bar, count);
      row.addEventListener('click', () => {
        if (current.fen === fen) addMove({ san: m.san, fen: m.fen }, 'explorer');
      });
      box.appendChild(row);
    }
  }

  $('miniTreeBtn').addEventListener('click', () => {
    if ($('miniTree').hidden) openMiniTree();
    else closeMiniTree();
  });

  $('promoteBtn').addEventListener('click', () => {
    const path = [];
    for (let n = current; n.parent; n = n.parent) path.unshift(n);
    const off = path.find((n) => n.parent.children[0] !== n);
    if (!off) return;
    const siblings = off.parent.children;
    siblings.splice(siblings.indexOf(off), 1);
    siblings.unshift(off);
    markDirty();
    notation.promoted(off);
    setCurrent(current);
  });

  $('delNodeBtn').addEventListener('click', () => {
    if (current === root) return;
    const gone = current;
    const parent = gone.parent;
    const at = parent.children.indexOf(gone);
    parent.children.splice(at, 1);
    if (matchNode && isBelow(matchNode, gone)) {
      matchNode = null;
      notation.showMatch(null);
    }
    markDirty();
    notation.removed(parent, at, gone);
    setCurrent(parent);
  });

  function isBelow(node, top) {
    for (let n = node; n; n = n.parent) if (n === top) return true;
    return false;
  }

  const narrow = () => innerWidth < NARROW_PX;

  $('annotMobBtn').addEventListener('click', () => {
    $('paneTree').classList.add('fullscreen');
    updatePanel();
  });
  $('paneTreeCloseBtn').addEventListener('click', () => {
    $('paneTree').classList.remove('fullscreen');
    updatePanel();
  });

  function updatePanel() {
    const atRoot = current === root;
    const fullscreen = $('paneTree').classList.contains('fullscreen');
    $('annotatePanel').hidden = atRoot || (narrow() && !fullscreen);
    $('annotMobBtn').hidden = atRoot || !narrow() || fullscreen;
    $('promoteBtn').disabled = atRoot;
    $('delNodeBtn').disabled = atRoot;
    for (const btn of nagBox.querySelectorAll('.nag-btn')) btn.classList.toggle('on', current.nags.includes(Number(btn.dataset.nag)));
    const comment = $('moveComment');
    if (document.activeElement !== comment || comment.dataset.node !== String(current.ply) + current.fen) {
      comment.value = current.comment || '';
    }
    comment.dataset.node = String(current.ply) + current.fen;
    if (!analysisFor(current.fen)) $('addEvalBtn').textContent = '⚡ evaluatie';
    $('miniTreeBtn').hidden = wideLayout;
    closeMiniTree();
    showDirty();
  }

  homeBoardView.setHooks({
    getFen: () => current.fen,
    onBegin: () => setCurrent(root),
    onPrev: () => current.parent && setCurrent(current.parent),
    onNext: () => current.children[0] && setCurrent(current.children[0]),
    onEnd() {
      let n = current;
      while (n.children[0]) n = n.children[0];
      setCurrent(n);
    },
    hasNext: () => current.children.length > 0,
    hasSelection: () => selected !== null,
    onAnalysis(msg, fen) {
      latestAnalysis = { msg, fen };
      const lines = msg && Array.isArray(msg.lines) ? msg.lines : [];
      $('addEvalBtn').textContent = '⚡ ' + scoreText(lines[0], fen) + ' d' + msg.depth + ' — opslaan';
    },
  });

  // ---- the current node ----

  function markLastMove() {
    if (!current.parent) return;
    const before = parseBoardField(current.parent.fen);
    const after = parseBoardField(current.fen);
    if (!before || !after) return;
    for (let i = 0; i < 64; i++) {
      const a = before[i];
      const b = after[i];
      if ((a ? a.c + a.role : '') === (b ? b.c + b.role : '')) continue;
      board.squares[squareName(i % 8, 8 - Math.floor(i / 8))].classList.add('last');
    }
  }

  // Shows the current node: the board, the highlighted move, the
  // annotation panel, and everything that follows the position. A step
  // changes no more of the notation than the highlight. The move is
  // scrolled into view once the annotation panel has its size for the node
  // (it appears when the root is left), which takes height from the list.
  function showCurrentNode() {
    clearSelection();
    currentLine = [];
    for (let n = current; n; n = n.parent) currentLine.unshift({ fen: n.fen, san: n.san });
    board.setFromFen(current.fen);
    markLastMove();
    homeBoardView.positionChanged();
    updatePanel();
    notation.showCurrent(current);
    scheduleOpening();
    fetchLegal();
    emit('node', current);
  }

  // After a new tree (or at the first showing of Home): the notation is
  // written whole.
  function refresh() {
    notation.draw(root, current, matchNode);
    showCurrentNode();
  }

  function setCurrent(node) {
    current = node;
    showCurrentNode();
  }

  // Adds a move after the current node; null when the move is not taken now.
  function addMove(move, source) {
    if (source !== 'engine' && !moveGate(source || '')) return null;
    let node = current.children.find((c) => c.fen === move.fen);
    if (!node) {
      node = newTreeNode(move.san, move.fen, current);
      current.children.push(node);
      dirty = true;
      notation.added(node);
    }
    setCurrent(node);
    emit('move', { node, over: !!move.over, result: move.result || null, source: source || '' });
    return node;
  }

  // ---- header and save fields ----

  function player(name, elo) {
    const rating = Number(elo) > 0 ? ' (' + Number(elo) + ')' : '';
    return [elem('b', null, name || '?'), rating];
  }

  function showGameHeader(meta, loose) {
    const m = meta || {};
    const parts = [...player(m.white, m.welo), ' – ', ...player(m.black, m.belo)];
    if (m.result) parts.push(' ' + m.result);
    const extra = [m.event, m.date, m.eco, m.opening].filter((x) => typeof x === 'string' && x.trim() !== '');
    const hint = extra.map((x) => ' · ' + x);
    if (loose) hint.push(' · ', elem('i', null, 'los PGN'));
    if (hint.length) parts.push(' ', elem('span', { class: 'hint' }, hint));
    $('homeHeader').replaceChildren(...parts);
  }

  // The save dialog keeps the names it proposes; it follows them here.
  function setSaveFields(white, black, event) {
    emit('saveFields', { white: white || '', black: black || '', event: event || '' });
  }

  function showStoredButtons() {
    emit('stored', !!stored);
  }

  function markListRow(id) {
    for (const row of document.querySelectorAll('.glist-row[data-id]')) row.classList.toggle('on', id !== null && row.dataset.id === String(id));
  }

  // A new tree; the shared part of every fresh start. `fromCut` is the cut
  // of the game view it was built from.
  function replaceTree(newRoot, fromCut = null) {
    homeBoardView.nav.stopAuto();
    root = newRoot;
    sourceMeta = null;
    cut = fromCut;
    showCutNotice($('homeCut'), cut);
    current = root;
    matchNode = null;
    dirty = false;
    miniFen = null;
  }

  // ---- situations ----

  // Free play starts over from the start position, seen from White's side
  // also after a game in which the board was turned for Black.
  function freePlay() {
    emit('leave', 'free');
    replaceTree(newTreeNode(null, START_FEN, null));
    board.setFlipped(false);
    stored = null;
    showStoredButtons();
    setSaveFields('', '', '');
    $('homeHeader').textContent = FREE_PLAY;
    homeOps.clearBack();
    markListRow(null);
    refresh();
  }

  // Opens a stored game; resolves true once it is shown. A game that cannot
  // be read leaves what is shown as it was.
  async function openStored(id, opts = {}) {
    homeBoardView.nav.stopAuto();
    emit('leave', 'stored');
    if (opts.fromList) homeOps.clearBack();
    const seq = ++loadSeq;
    let game;
    try {
      game = await apiGet('/api/game/' + encodeURIComponent(id));
    } catch {
      return false;
    }
    if (seq !== loadSeq || !game || typeof game !== 'object' || !game.meta || !Array.isArray(game.plies)) return false;
    replaceTree(buildFromGame(game), viewCut(game));
    stored = { id: Number(id), meta: game.meta };
    sourceMeta = game.meta;
    showStoredButtons();
    showGameHeader(game.meta, false);
    setSaveFields(game.meta.white, game.meta.black, game.meta.event);
    markListRow(opts.fromList ? id : null);
    refresh();
    return true;
  }

  // Shows a game that is not stored (a loose PGN file's game).
  function showLoose(game) {
    replaceTree(buildFromGame(game), viewCut(game));
    stored = null;
    showStoredButtons();
    const meta = (game && game.meta) || {};
    sourceMeta = meta;
    showGameHeader(meta, true);
    setSaveFields(meta.white, meta.black, meta.event);
    refresh();
  }

  // A new tree at a searched position, flipped when Black is to move.
  function showSearched(fen) {
    emit('leave', 'searched');
    replaceTree(newTreeNode(null, fen, null));
    stored = null;
    showStoredButtons();
    setSaveFields('', '', '');
    $('homeHeader').textContent = SEARCHED_POSITION;
    board.setFlipped(sideToMove(fen) === 'b');
    refresh();
  }

  // A new tree at `fen` (a game against the engine starts from it).
  function newGame(fen) {
    replaceTree(newTreeNode(null, fen || START_FEN, null));
    stored = null;
    showStoredButtons();
    refresh();
  }

  function followFirst(count) {
    let n = root;
    for (let i = 0; i < count && n.children[0]; i++) n = n.children[0];
    return n;
  }

  $('hReset').addEventListener('click', freePlay);
  $('homeHeader').textContent = FREE_PLAY_FIRST;

  return {
    on(event, fn) {
      listeners[event].push(fn);
    },
    emit,
    root: () => root,
    current: () => current,
    matchNode: () => matchNode,
    setMatch(node) {
      matchNode = node;
      notation.showMatch(node);
    },
    line: () => currentLine.slice(),
    isDirty: () => dirty,
    markClean() {
      dirty = false;
      showDirty();
    },
    stored: () => stored,
    // The cut of the game view the tree came from, or null (see `cut`).
    cut: () => cut,
    forgetStored() {
      stored = null;
      showStoredButtons();
    },
    setCurrent,
    addMove,
    setMoveGate(fn) {
      moveGate = typeof fn === 'function' ? fn : () => true;
    },
    followFirst,
    openStored,
    showLoose,
    showSearched,
    newGame,
    freePlay,
    setSaveFields,
    // Home's header line: text and elements.
    showHeader(...parts) {
      $('homeHeader').replaceChildren(...parts);
    },
    refreshMoves: () => notation.redraw(),
    refresh,
    exportPgn: (header) => exportPgn(root, header),
    // The tags of the game the tree came from that the save dialog does not
    // ask for (its names and event it proposes itself); empty for a tree of
    // the user's own (free play, a searched position, a game against the
    // engine).
    gameTags() {
      const m = sourceMeta || {};
      const tags = {};
      for (const key of ['site', 'date', 'round', 'result', 'eco', 'opening']) if (typeof m[key] === 'string') tags[key] = m[key];
      for (const key of ['welo', 'belo']) if (Number(m[key]) > 0) tags[key] = Number(m[key]);
      return tags;
    },
    // Whether the tree starts away from the standard start position.
    fromSetUp: () => !isStandardStart(root.fen),
    updatePanel,
    setWideLayout(on) {
      wideLayout = !!on;
      updatePanel();
    },
  };
}

// ---- the Home view's record ----

let homeReady = false;
let homeBackAction = null;

export const homeOps = {
  ensure() {
    if (homeReady) return;
    homeReady = true;
    homeGame.refresh();
    homeGame.emit('ensure');
  },
  refreshMoves: () => homeGame.refreshMoves(),
  async openFromSearch(id, ply, back, label, title) {
    homeOps.ensure();
    homeBackAction = typeof back === 'function' ? back : null;
    const btn = $('backToSearch');
    if (label) btn.textContent = label;
    btn.title = title || '';
    btn.hidden = !homeBackAction;
    if (!(await homeGame.openStored(id))) return false;
    const node = homeGame.followFirst(Number(ply) + 1);
    homeGame.setMatch(node);
    homeGame.setCurrent(node);
    return true;
  },
  goBack() {
    const action = homeBackAction;
    homeOps.clearBack();
    if (action) action();
  },
  clearBack() {
    homeBackAction = null;
    $('backToSearch').hidden = true;
  },
};

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  homeGame = buildHomeGame();
  // Through the registry, as the frame calls every view.
  $('backToSearch').addEventListener('click', () => callView('home', 'goBack'));
}
