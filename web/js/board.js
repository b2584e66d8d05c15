// The board widget: draws a position from a FEN with the piece images and
// turns pointer actions into square clicks, drags and right clicks. It knows
// no chess: pages decide what a click or a drop means. Also the static mini
// board of lists and previews, and the legal-move map through which a page
// learns which moves start on which square.

import { apiPost } from './api.js';
import { elem, FILES, PIECE_LETTER, pieceImage, pieceUrl } from './shell.js';

const DRAG_THRESHOLD_PX = 5;

// The board field of a FEN as 64 entries (index 0 = a8, 63 = h1), each null
// or { c, role }; null when the field does not have exactly eight ranks.
export function parseBoardField(fen) {
  const field = String(fen || '').trim().split(/\s+/)[0] || '';
  const ranks = field.split('/');
  if (ranks.length !== 8) return null;
  const cells = new Array(64).fill(null);
  ranks.forEach((rank, row) => {
    let file = 0;
    for (const ch of rank) {
      if (file >= 8) break;
      if (ch >= '0' && ch <= '9') {
        file += Number(ch);
        continue;
      }
      const role = ch.toLowerCase();
      if (PIECE_LETTER[role]) cells[row * 8 + file] = { c: ch === role ? 'b' : 'w', role };
      file += 1;
    }
  });
  return cells;
}

export function squareName(file, rank) {
  return FILES[file] + rank;
}

// a1 is dark and h1 light: light when file index (a = 0) + rank is even.
function isLightSquare(file, rank) {
  return (file + rank) % 2 === 0;
}

export function sideToMove(fen) {
  return String(fen || '').trim().split(/\s+/)[1] === 'b' ? 'b' : 'w';
}

export function createBoard(boardEl, ranksEl, filesEl) {
  const board = {
    squares: {},
    pieces: {},
    flipped: false,
    clickHandler: null,
    rightHandler: null,
    dropHandler: null,
    setFromFen,
    setFlipped,
    clearHi,
  };

  for (let rank = 1; rank <= 8; rank++) {
    for (let file = 0; file < 8; file++) {
      const name = squareName(file, rank);
      const sq = document.createElement('div');
      sq.className = 'sq ' + (isLightSquare(file, rank) ? 'light' : 'dark');
      sq.dataset.sq = name;
      sq.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        if (board.rightHandler) board.rightHandler(name);
      });
      board.squares[name] = sq;
    }
  }
  layout();

  function displayOrder() {
    const names = [];
    for (let row = 0; row < 8; row++) {
      for (let col = 0; col < 8; col++) {
        const file = board.flipped ? 7 - col : col;
        const rank = board.flipped ? row + 1 : 8 - row;
        names.push(squareName(file, rank));
      }
    }
    return names;
  }

  function layout() {
    for (const name of displayOrder()) boardEl.appendChild(board.squares[name]);
    if (ranksEl) {
      ranksEl.replaceChildren();
      for (let i = 0; i < 8; i++) {
        const label = document.createElement('span');
        label.textContent = String(board.flipped ? i + 1 : 8 - i);
        ranksEl.appendChild(label);
      }
    }
    if (filesEl) {
      filesEl.replaceChildren();
      for (let i = 0; i < 8; i++) {
        const label = document.createElement('span');
        label.textContent = FILES[board.flipped ? 7 - i : i];
        filesEl.appendChild(label);
      }
    }
  }

  // Only the squares whose piece changed are drawn again: a step along a
  // game touches two to four squares, not all 64. A square is left alone
  // only when it holds exactly the image of the piece it keeps.
  function setFromFen(fen) {
    const cells = parseBoardField(fen);
    const before = board.pieces;
    board.pieces = {};
    for (let i = 0; i < 64; i++) {
      const name = squareName(i % 8, 8 - Math.floor(i / 8));
      const sq = board.squares[name];
      if (sq.classList.contains('last')) sq.classList.remove('last');
      const piece = cells ? cells[i] : null;
      const old = before[name];
      if (piece) {
        board.pieces[name] = piece;
        const kept = old && old.c === piece.c && old.role === piece.role && sq.childNodes.length === 1 && sq.firstChild.nodeName === 'IMG';
        if (!kept) sq.replaceChildren(pieceImage(piece.c, piece.role));
      } else if (sq.firstChild) {
        sq.replaceChildren();
      }
    }
  }

  function setFlipped(flag) {
    board.flipped = !!flag;
    layout();
  }

  // Touches only the squares that carry a mark: a class list written over
  // on all 64 squares costs more than the step it clears.
  function clearHi() {
    for (const sq of Object.values(board.squares)) {
      if (sq.classList.contains('sel') || sq.classList.contains('target')) sq.classList.remove('sel', 'target');
    }
  }

  // The square under a client point: the hit test first, then the board's
  // geometry, so a point beside the board counts as the nearest edge square.
  function squareAt(x, y) {
    const hit = document.elementFromPoint(x, y);
    const sq = hit && hit.closest ? hit.closest('.sq') : null;
    if (sq && boardEl.contains(sq) && sq.dataset.sq) return sq.dataset.sq;
    const rect = boardEl.getBoundingClientRect();
    const innerW = boardEl.clientWidth || rect.width;
    const innerH = boardEl.clientHeight || rect.height;
    const clamp = (v) => Math.max(0, Math.min(7, v));
    let col = clamp(Math.floor((x - rect.left - boardEl.clientLeft) / (innerW / 8)));
    let row = clamp(Math.floor((y - rect.top - boardEl.clientTop) / (innerH / 8)));
    if (board.flipped) {
      col = 7 - col;
      row = 7 - row;
    }
    return squareName(col, 8 - row);
  }

  let press = null; // { sq, x, y, hasPiece, dragging, ghost }

  function endPress() {
    if (!press) return;
    if (press.ghost) press.ghost.remove();
    board.squares[press.sq].style.opacity = '';
    press = null;
  }

  function moveGhost(e) {
    press.ghost.style.left = e.clientX - press.ghostSize / 2 + 'px';
    press.ghost.style.top = e.clientY - press.ghostSize / 2 + 'px';
  }

  boardEl.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    e.preventDefault();
    endPress();
    const sq = squareAt(e.clientX, e.clientY);
    press = { sq, x: e.clientX, y: e.clientY, hasPiece: !!board.pieces[sq], dragging: false, ghost: null };
    try {
      boardEl.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; its release
      // still ends the press.
    }
  });

  boardEl.addEventListener('pointermove', (e) => {
    if (!press) return;
    if (!press.dragging) {
      if (!press.hasPiece) return;
      if (Math.hypot(e.clientX - press.x, e.clientY - press.y) < DRAG_THRESHOLD_PX) return;
      const piece = board.pieces[press.sq];
      if (!piece) return;
      press.dragging = true;
      const source = board.squares[press.sq];
      source.style.opacity = '0.25';
      const size = Math.round((source.getBoundingClientRect().width || 56) * 0.93);
      const ghost = document.createElement('img');
      ghost.className = 'drag-ghost';
      ghost.alt = '';
      ghost.src = pieceUrl(piece.c + PIECE_LETTER[piece.role]);
      ghost.style.width = size + 'px';
      ghost.style.height = size + 'px';
      press.ghost = ghost;
      press.ghostSize = size;
      document.body.appendChild(ghost);
    }
    moveGhost(e);
  });

  boardEl.addEventListener('pointerup', (e) => {
    if (!press) return;
    const { sq: from, dragging } = press;
    endPress();
    if (dragging) {
      const to = squareAt(e.clientX, e.clientY);
      if (to !== from && board.dropHandler) board.dropHandler(from, to);
    } else if (board.clickHandler) {
      board.clickHandler(from);
    }
  });

  boardEl.addEventListener('pointercancel', endPress);

  return board;
}

// A static board, rank 8 at the top and the a-file at the left.
export function miniBoard(fen, size) {
  const px = Number(size) > 0 ? Number(size) : 22;
  const cells = parseBoardField(fen) || new Array(64).fill(null);
  return elem(
    'div',
    { class: 'board mini-board', style: { '--sq': px + 'px' } },
    cells.map((piece, i) =>
      elem('div', { class: 'sq ' + (isLightSquare(i % 8, 8 - Math.floor(i / 8)) ? 'light' : 'dark') }, piece ? pieceImage(piece.c, piece.role) : null),
    ),
  );
}

// The legal moves of a position grouped by from-square, in the order the
// program gave them: { e2: [{ to, uci, san, fen }, ...], ... }. Any failure
// gives an empty map, which lets no piece be selected.
export async function legalMoveMap(fen) {
  const map = {};
  try {
    const r = await apiPost('/api/legal', { fen });
    if (!r.ok || !r.data || !Array.isArray(r.data.moves)) return map;
    for (const m of r.data.moves) {
      if (!m || typeof m.uci !== 'string' || m.uci.length < 4) continue;
      const from = m.uci.slice(0, 2);
      (map[from] || (map[from] = [])).push({ to: m.uci.slice(2, 4), uci: m.uci, san: m.san, fen: m.fen });
    }
  } catch {
    return {};
  }
  return map;
}

// Of the moves to `to`, the queen promotion when there is one, else the first.
export function pickMove(moves, to) {
  const candidates = (moves || []).filter((m) => m.to === to);
  return candidates.find((m) => m.uci.length === 5 && m.uci.endsWith('q')) || candidates[0] || null;
}

// Click-click and drag move entry, as the pages that take moves use it.
// `opts.getFen()` gives the shown position, `opts.getMap()` its legal-move
// map, and `opts.tryMove(from, to)` tries a move. Returns { selected, clear }.
export function attachMoveInput(board, opts) {
  let selected = null;
  const clear = () => {
    board.clearHi();
    selected = null;
  };
  board.clickHandler = (sq) => {
    if (selected && sq !== selected) {
      const from = selected;
      clear();
      opts.tryMove(from, sq);
      return;
    }
    clear();
    const piece = board.pieces[sq];
    const moves = (opts.getMap() || {})[sq];
    if (!piece || piece.c !== sideToMove(opts.getFen()) || !moves || !moves.length) return;
    selected = sq;
    board.squares[sq].classList.add('sel');
    for (const m of moves) board.squares[m.to].classList.add('target');
  };
  board.dropHandler = (from, to) => {
    clear();
    opts.tryMove(from, to);
  };
  return { selected: () => selected, clear };
}
