// The Stelling dialog: a position put together piece by piece or played from
// the start, then searched (exactly, as a pattern of pieces or by material),
// played from against the engine, handed to the puzzle page, or given back
// to a part of the page that asked for a position (pick mode). The pawn
// skeleton editor of the structure mode lives with the tutor; here that mode
// hides the controls it does not use and hands the board's events to the
// editor's hooks.
//
// stellingDialog.open(mode)               mode: 'games', 'puzzles'
// stellingDialog.pick(title, hint, fn)    fn(fen, moveText) once a position is chosen
// stellingDialog.structure(hooks, title, hint)
//   hooks.enter(pieces, tools) fills the emptied set-up board; tools.stopErasing()
//   hooks.leave()              another mode takes over
//   hooks.click(sq, pieces, erasing) true when the click is fully handled
//   hooks.dropped(sq)          a piece was dragged onto sq
//   hooks.right(sq)            before the right click removes the piece
//   hooks.clear()              "wis bord"
//   hooks.pieceChosen(), hooks.eraseChosen(), hooks.stamping()
//   hooks.decorate(board, pieces) after every drawing of the board
//   hooks.confirm(pieces)      the main button; the dialog closes after it
//   hooks.cancel()             closed with ✕ or the backdrop
// stellingDialog.addAroundBoard(above, below), addToPalette(...buttons)
//                                         a mode's own controls in the dialog

import { $, callView, FILES, hideOverlay, PIECE_LETTER, pieceImage, showOverlay, START_FEN } from './shell.js';
import { createBoard, legalMoveMap, parseBoardField, pickMove, squareName } from './board.js';

const ROLE_NAMES = { p: 'pawn', n: 'knight', b: 'bishop', r: 'rook', q: 'queen', k: 'king' };
const PALETTE_ORDER = ['k', 'q', 'r', 'b', 'n', 'p'];
const DUTCH_PIECE = { N: 'P', R: 'T', B: 'L', Q: 'D' };

const QMODES = {
  exact: { label: 'Zoek exacte stelling', hint: 'Zoekt partijen die exact door deze stelling gingen (transposities inbegrepen).' },
  pattern: { label: 'Zoek patroon', hint: 'Zoekt elke stelling die ALLE geplaatste stukken bevat — rest van het bord vrij.' },
  material: {
    label: 'Zoek materiaal',
    hint: 'Zoekt op materiaalverhouding: alleen de geplaatste stukaantallen tellen, niet de velden (koningen impliciet).',
  },
};

// The FEN of a set-up board ({ square: { c, role } }): White to move, the
// castling rights that king and rook squares allow, nothing else.
function setupFen(pieces) {
  const ranks = [];
  for (let rank = 8; rank >= 1; rank--) {
    let row = '';
    let empty = 0;
    for (const file of FILES) {
      const p = pieces[file + rank];
      if (!p) {
        empty++;
        continue;
      }
      if (empty) row += empty;
      empty = 0;
      row += p.c === 'w' ? PIECE_LETTER[p.role] : p.role;
    }
    ranks.push(empty ? row + empty : row);
  }
  const is = (sq, c, role) => !!pieces[sq] && pieces[sq].c === c && pieces[sq].role === role;
  let castling = '';
  if (is('e1', 'w', 'k') && is('h1', 'w', 'r')) castling += 'K';
  if (is('e1', 'w', 'k') && is('a1', 'w', 'r')) castling += 'Q';
  if (is('e8', 'b', 'k') && is('h8', 'b', 'r')) castling += 'k';
  if (is('e8', 'b', 'k') && is('a8', 'b', 'r')) castling += 'q';
  return ranks.join('/') + ' w ' + (castling || '-') + ' - 0 1';
}

// The played moves as text for a catalogue editor: "1.e4 e5 2.Pf3 Pc6",
// piece letters in Dutch (the king's K stays), castling as it is.
function dutchMoveText(sans) {
  return sans
    .map((san, i) => {
      let text = san;
      if (!/^O-O/.test(text)) {
        text = text.replace(/^[NRBQ]/, (ch) => DUTCH_PIECE[ch]).replace(/=([NRBQ])/, (_, ch) => '=' + DUTCH_PIECE[ch]);
      }
      return i % 2 === 0 ? i / 2 + 1 + '.' + text : text;
    })
    .join(' ');
}

function hasBothKings(fen) {
  const field = String(fen).split(' ')[0];
  return field.includes('K') && field.includes('k');
}

export let stellingDialog;

function buildStellingDialog() {
  const board = createBoard($('stBoard'), null, null);
  let boardMode = 'setup';
  let palette = { c: 'w', role: 'p' };
  let erasing = false;
  let setupPieces = {};
  let play = { fen: START_FEN, sans: [], legal: {}, selected: null, seq: 0 };
  let dialogMode = 'games';
  let pickCallback = null;
  let structure = null; // the skeleton editor's hooks, once it opened the dialog
  const inStructure = () => dialogMode === 'structure' && structure !== null;

  // ---- palette ----

  const paletteBox = $('palette');
  for (const c of ['w', 'b']) {
    for (const role of PALETTE_ORDER) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'pal-btn';
      btn.dataset.piece = c + role;
      btn.append(pieceImage(c, role));
      btn.addEventListener('click', () => {
        palette = { c, role };
        erasing = false;
        if (inStructure()) structure.pieceChosen();
        markPalette();
      });
      paletteBox.appendChild(btn);
    }
  }

  function markPalette() {
    const stamping = inStructure() && structure.stamping();
    for (const btn of paletteBox.querySelectorAll('.pal-btn[data-piece]')) {
      btn.classList.toggle('sel', !erasing && !stamping && btn.dataset.piece === palette.c + palette.role);
    }
    $('erase').classList.toggle('on', erasing);
  }

  // ---- the board ----

  function drawSetup() {
    board.setFromFen(setupFen(setupPieces));
    const n = Object.keys(setupPieces).length;
    $('placed').textContent = n ? n + ' stuk(ken)' : '';
    if (inStructure()) structure.decorate(board, setupPieces);
  }

  function showPlayPosition() {
    board.setFromFen(play.fen);
    $('fen').value = play.fen;
  }

  async function fetchPlayLegal() {
    const seq = ++play.seq;
    play.legal = {};
    const map = await legalMoveMap(play.fen);
    if (seq === play.seq) play.legal = map;
  }

  function playMove(move) {
    play.sans.push(move.san);
    play.fen = move.fen;
    play.selected = null;
    board.clearHi();
    showPlayPosition();
    fetchPlayLegal();
  }

  board.clickHandler = (sq) => {
    if (boardMode === 'setup') {
      if (inStructure() && structure.click(sq, setupPieces, erasing)) {
        drawSetup();
        return;
      }
      const here = setupPieces[sq];
      if (erasing || (here && here.c === palette.c && here.role === palette.role)) delete setupPieces[sq];
      else setupPieces[sq] = { c: palette.c, role: palette.role };
      drawSetup();
      return;
    }
    if (play.selected) {
      const move = pickMove(play.legal[play.selected], sq);
      if (move) {
        playMove(move);
        return;
      }
    }
    board.clearHi();
    play.selected = null;
    const moves = play.legal[sq];
    if (!moves || !moves.length) return;
    play.selected = sq;
    board.squares[sq].classList.add('sel');
    for (const m of moves) board.squares[m.to].classList.add('target');
  };

  board.dropHandler = (from, to) => {
    if (boardMode === 'setup') {
      const piece = setupPieces[from];
      if (!piece) return;
      delete setupPieces[from];
      setupPieces[to] = piece;
      if (inStructure()) structure.dropped(to);
      drawSetup();
      return;
    }
    const move = pickMove(play.legal[from], to);
    if (move) playMove(move);
  };

  board.rightHandler = (sq) => {
    if (boardMode !== 'setup') return;
    if (inStructure()) structure.right(sq);
    delete setupPieces[sq];
    drawSetup();
  };

  $('erase').addEventListener('click', () => {
    erasing = true;
    if (inStructure()) structure.eraseChosen();
    markPalette();
  });
  $('clear').addEventListener('click', () => {
    setupPieces = {};
    if (inStructure()) structure.clear();
    drawSetup();
  });
  $('startBtn').addEventListener('click', () => {
    // In play mode the start position is only shown; the played line and
    // its legal moves stay.
    if (boardMode === 'play') {
      board.clearHi();
      play.selected = null;
      board.setFromFen(START_FEN);
      return;
    }
    setupPieces = {};
    const cells = parseBoardField(START_FEN);
    cells.forEach((p, i) => {
      if (p) setupPieces[squareName(i % 8, 8 - Math.floor(i / 8))] = p;
    });
    drawSetup();
  });

  function setBoardMode(mode) {
    boardMode = mode;
    board.clearHi();
    play.selected = null;
    $('modeSetup').classList.toggle('on', mode === 'setup');
    $('modePlay').classList.toggle('on', mode === 'play');
    paletteBox.classList.toggle('dim', mode === 'play');
    $('erase').hidden = mode === 'play';
    $('clear').hidden = mode === 'play';
    $('boardhint').textContent =
      mode === 'play'
        ? 'Klik een stuk en daarna een gemarkeerd veld om de zet te spelen; zoek dan in “Exacte stelling”.'
        : 'Klik een stuk in het palet en plaats het op het bord.';
    if (mode === 'play') {
      play.sans = [];
      play.fen = START_FEN;
      setQmode('exact');
      showPlayPosition();
      fetchPlayLegal();
    } else {
      drawSetup();
    }
  }

  $('modeSetup').addEventListener('click', () => setBoardMode('setup'));
  $('modePlay').addEventListener('click', () => setBoardMode('play'));

  // ---- query ----

  function qmode() {
    const checked = document.querySelector('input[name="qmode"]:checked');
    return checked ? checked.value : 'pattern';
  }

  function searchLabel() {
    if (dialogMode === 'structure') return 'Gebruik dit skelet';
    return dialogMode === 'pick' ? 'Gebruik deze stelling' : QMODES[qmode()].label;
  }

  function setQmode(mode) {
    for (const radio of document.querySelectorAll('input[name="qmode"]')) radio.checked = radio.value === mode;
    showQmode();
  }

  function showQmode() {
    const mode = qmode();
    $('fenrow').hidden = mode !== 'exact';
    $('matrow').hidden = mode !== 'material';
    $('qhint').textContent = QMODES[mode].hint;
    $('search').textContent = searchLabel();
  }

  for (const radio of document.querySelectorAll('input[name="qmode"]')) radio.addEventListener('change', showQmode);

  function playedPosition() {
    return boardMode === 'play' && play.sans.length > 0 ? play.fen : null;
  }

  // The dialog's position: the played one once a move was played in play
  // mode, else the set-up board's.
  function dialogFen() {
    return playedPosition() || setupFen(setupPieces);
  }

  $('tofen').addEventListener('click', () => {
    $('fen').value = boardMode === 'play' && play.fen !== START_FEN ? play.fen : setupFen(setupPieces);
  });

  function pieceList() {
    return Object.entries(setupPieces).map(([square, p]) => ({ role: ROLE_NAMES[p.role], color: p.c === 'w' ? 'white' : 'black', square }));
  }

  function buildQuery() {
    const mode = qmode();
    if (mode === 'exact') {
      let fen = $('fen').value.trim();
      if (!fen) {
        fen = dialogFen();
        $('fen').value = fen;
      }
      return { query: { kind: 'exact_position', fen }, fen };
    }
    const pieces = pieceList();
    if (!pieces.length) return null;
    if (mode === 'pattern') return { query: { kind: 'pattern', pieces }, fen: null };
    const counts = [];
    for (const color of ['white', 'black']) {
      for (const role of PALETTE_ORDER.map((r) => ROLE_NAMES[r])) {
        const count = pieces.filter((p) => p.color === color && p.role === role).length;
        if (count) counts.push({ role, color, count });
      }
    }
    return { query: { kind: 'material', counts, any_color: $('anyColor').checked }, fen: null };
  }

  function message(text, isError) {
    const msg = $('stellingMsg');
    msg.textContent = text;
    msg.classList.toggle('err', !!isError);
  }

  function sort() {
    return $('sortRating').checked ? 'rating' : 'relevance';
  }

  $('search').addEventListener('click', () => {
    if (inStructure()) {
      const hooks = structure;
      const pieces = setupPieces;
      close();
      hooks.confirm(pieces);
      return;
    }
    if (dialogMode === 'pick') {
      const fen = dialogFen();
      if (!hasBothKings(fen)) {
        message('Zet eerst beide koningen op het bord.', true);
        return;
      }
      const callback = pickCallback;
      const moves = boardMode === 'play' ? play.sans.slice() : [];
      pickCallback = null;
      close();
      if (callback) callback(fen, dutchMoveText(moves));
      return;
    }
    const built = buildQuery();
    if (!built) {
      message('Plaats minstens één stuk.', true);
      return;
    }
    close();
    if (dialogMode === 'puzzles') callView('puzzles', 'searchByFen', built.query.fen || dialogFen());
    else callView('home', 'applySearch', built.query, built.fen, sort());
  });

  $('stellingPlay').addEventListener('click', () => {
    const fen = dialogFen();
    if (!hasBothKings(fen)) {
      message('Zet eerst beide koningen op het bord om te spelen.', true);
      return;
    }
    close();
    callView('home', 'playFrom', fen);
  });

  // ---- opening and closing ----

  function close() {
    hideOverlay('stellingOverlay');
  }

  function cancel() {
    pickCallback = null;
    if (inStructure()) structure.cancel();
    close();
  }

  $('stellingClose').addEventListener('click', cancel);
  $('stellingOverlay').addEventListener('click', (e) => {
    if (e.target === $('stellingOverlay')) cancel();
  });

  function open(mode, title, hint) {
    if (structure && mode !== 'structure') {
      structure.cancel();
      structure.leave();
      structure = null;
    }
    dialogMode = mode;
    if (mode !== 'pick') pickCallback = null;
    play.sans = [];
    play.selected = null;
    board.clearHi();
    const rows = { games: [1, 1, 1, 1], puzzles: [0, 1, 0, 1], pick: [0, 0, 0, 1], structure: [0, 0, 0, 0] }[mode];
    $('qmodeRow').hidden = !rows[0];
    $('sortRow').hidden = !rows[1];
    $('stellingPlay').hidden = !rows[2];
    $('boardModeRow').hidden = !rows[3];
    $('startBtn').hidden = !rows[3];
    if (mode === 'puzzles' || mode === 'pick') setQmode('exact');
    else showQmode();
    // The skeleton is no query: no FEN, material, query hint or piece count
    // either.
    $('qhint').hidden = mode === 'structure';
    $('placed').hidden = mode === 'structure';
    if (mode === 'structure') $('fenrow').hidden = $('matrow').hidden = true;
    if (mode === 'structure') {
      $('stellingTitle').textContent = title;
      $('stellingMsg').classList.remove('err');
      $('stellingMsg').replaceChildren(...[hint].flat());
    } else if (mode === 'pick') {
      $('stellingTitle').textContent = title || 'Stelling opzoeken of spelen';
      message(hint || 'Zet de stelling op (of speel zetten) en klik daarna op “Gebruik deze stelling”.', false);
    } else {
      $('stellingTitle').textContent = 'Stelling opzoeken of spelen';
      message(
        mode === 'puzzles'
          ? 'Zoek toont puzzels die door deze stelling gaan (op de Puzzels-pagina).'
          : 'Zoek toont de partijen op Home (tab “partijen”). Play start een potje vanuit deze stelling.',
        false,
      );
    }
    if (mode === 'structure') {
      // The skeleton is set piece by piece, starting with a white pawn.
      palette = { c: 'w', role: 'p' };
      erasing = false;
      setBoardMode('setup');
      markPalette();
      $('search').textContent = searchLabel();
    } else if (boardMode === 'play') {
      play.fen = START_FEN;
      showPlayPosition();
      fetchPlayLegal();
    } else {
      drawSetup();
    }
    showOverlay('stellingOverlay');
  }

  // Structure mode: the board starts empty and the hooks fill it; `hint` is
  // text or text and elements.
  function openStructure(hooks, title, hint) {
    if (structure && structure !== hooks) {
      structure.cancel();
      structure.leave();
    }
    structure = hooks;
    dialogMode = 'structure';
    setupPieces = {};
    hooks.enter(setupPieces, {
      stopErasing() {
        erasing = false;
        markPalette();
      },
    });
    open('structure', title, hint);
  }

  markPalette();
  setBoardMode('setup');
  showQmode();
  $('btnStelling').addEventListener('click', () => open('games'));

  return {
    open,
    pick(title, hint, callback) {
      pickCallback = typeof callback === 'function' ? callback : null;
      open('pick', title, hint);
    },
    structure: openStructure,
    board,
    // A mode's own controls: strips above and below the set-up board, and
    // buttons at the end of the palette.
    addAroundBoard(above, below) {
      $('stBoard').before(above);
      $('stBoard').after(below);
    },
    addToPalette(...buttons) {
      paletteBox.append(...buttons);
    },
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  stellingDialog = buildStellingDialog();
}
