// Home's notation: the game tree written out as moves in its box
// (`homeMoves`), and kept in step with the tree by changing only what a
// change touches. A step moves the highlight from one move to the other; an
// added move or variation writes that move or line; a comment, NAG or
// evaluation rewrites its move; a deleted or promoted line rewrites the rest
// of the line it stood in. A tree of tens of thousands of variations (a
// repertoire, the largest view the program shows) is written once, when it
// is shown: after that a step costs the same whatever the tree holds.
//
// Two forms, as the tree asks. The compact rows of a bare main line: move
// number, White's move, Black's move. The annotated text: numbers, moves
// with their NAG glyphs and stored evaluations, the clock time a move used
// (with the clock setting on), comments, and variations in brackets, nested.
// What is drawn is the same whichever way it came about: written whole or
// changed step by step. Elements carry text only; one listener on the box
// takes a click on any move.
//
// A browser lays out a paragraph as a whole: in one of tens of thousands of
// moves a comment typed on one of them costs a second. The annotated text of
// a large tree is therefore written as paragraphs of about PART_MOVES moves
// each, cut only before a variation of the main line, which then starts on a
// line of its own; a smaller tree stays one paragraph. The cuts are chosen
// when a tree is first shown and kept while it is edited, so the text does
// not flow anew at each edit. A change lays out its own paragraph, and the
// browser skips the style and layout of the paragraphs out of view
// (app.css).
//
// Writing every element of the largest views takes a second or more: the
// first FIRST_MOVES moves of the main line's text are written before the
// page shows, the rest after that in slices of SLICE_MS that leave the page
// free between them. Meanwhile the box says it is busy (aria-busy), a step
// moves the highlight as ever (a move not written yet is written
// highlighted, and scrolled to once all is written), and an edit first
// writes the rest at once. The box sends "notationcomplete" when all is
// written.

import { makeElement, storageGet } from './shell.js';
import { nagGlyph } from './nag.js';
import { sideToMove } from './board.js';
import { scoreText } from './live-eval.js';

const NO_MOVES = 'Nog geen zetten.';
const PART_MOVES = 300;
const FIRST_MOVES = 4000;
const SLICE_MS = 12;
// The paragraphs laid out before and after the one a move is scrolled to in.
const NEAR_PARTS = 1;

// Glyphs that the window's fonts may lack: the stylesheet draws them over
// the character, which stays the element's text.
const DRAWN_GLYPHS = { '⩲': 'glyph glyph-wb', '⩱': 'glyph glyph-bb' };
const DRAWN_GLYPH_RE = /[⩲⩱]/u;

export function appendGlyphText(el, text) {
  const s = String(text);
  if (!DRAWN_GLYPH_RE.test(s)) {
    if (s) el.append(s);
    return;
  }
  for (const part of s.split(/([⩲⩱])/u)) {
    if (!part) continue;
    if (DRAWN_GLYPHS[part]) el.append(makeElement('span', DRAWN_GLYPHS[part], part));
    else el.append(part);
  }
}

// A move is White's when Black is to move after it: a game set up with Black
// to move starts with Black's move, numbered 1 all the same. The program
// writes a FEN's fields with one blank between them: read where it stands,
// the side to move costs no split of the text, which counts in a tree of
// tens of thousands of moves.
export function isWhiteMove(node) {
  const fen = node.fen;
  const blank = fen.indexOf(' ');
  const side = blank > 0 ? fen[blank + 1] : '';
  if ((side === 'w' || side === 'b') && fen[blank + 2] === ' ') return side === 'b';
  return sideToMove(fen) === 'b';
}

export function moveNumber(node) {
  const offset = (node.ply % 2 === 1) === isWhiteMove(node) ? 0 : 1;
  return Math.ceil((node.ply + offset) / 2);
}

// A stored evaluation's text. A mate of 0 says the side to move is mated:
// its sign comes from the node's position, whatever the source wrote.
function storedScoreText(node) {
  const ev = node.eval;
  if (ev.mate !== null && ev.mate !== undefined && Number(ev.mate) === 0) return scoreText({ mate: 0 }, node.fen);
  return String(ev.score);
}

function scoreClass(text) {
  if (text.startsWith('#-')) return 'ev-bad';
  if (text.startsWith('#')) return 'ev-good';
  const v = Number(text);
  if (v > 0.3) return 'ev-good';
  if (v < -0.3) return 'ev-bad';
  return 'ev-flat';
}

// Seconds as "m:ss", from an hour on "h:mm:ss".
function clockUsedText(seconds) {
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
}

// The time the mover used for this move: its previous clock (two plies up)
// minus this one; none when either is unknown or the difference is negative.
function clockUsed(node) {
  const before = node.parent && node.parent.parent;
  if (!before || before.clk === null || node.clk === null) return null;
  const used = before.clk - node.clk;
  return used >= 0 ? used : null;
}

// Whether a node's siblings are written as variations after it: it is its
// parent's first child and not the only one.
function leadsVariations(node) {
  const p = node.parent;
  return p.children.length > 1 && p.children[0] === node;
}

function gap() {
  return document.createTextNode(' ');
}

// Removes the sibling DOM nodes from `first` up to `last`, both included
// (up to the last of them when `last` is null).
// (`last` may stand higher in the tree than `first`: the parents between them
// keep what stands before `first`).
function removeRun(first, last) {
  const range = document.createRange();
  range.setStartBefore(first);
  if (last) range.setEndAfter(last);
  else range.setEndAfter(first.parentNode.lastChild);
  range.deleteContents();
}

// The notation in `box`; `onPick(node)` is called with the node of a move
// the user clicks.
export function createNotation(box, onPick) {
  let root = null;
  let current = null;
  let match = null;
  let form = null; // 'empty', 'compact' or 'annotated'
  let clockOn = false;
  let annotatedEl = null; // the annotated form's block, the main line's container
  // The variations of the main line that start a paragraph; while the main
  // line is written, its paragraph being written, whether new cuts are
  // chosen (a tree shown first), and the number of moves written before that
  // paragraph and in all.
  let cuts = new WeakSet();
  let part = null;
  let choosing = false;
  let partFrom = 0;
  let heads = 0;
  // The main line's pieces still to write (a generator), while a large tree
  // is written in slices; whether the current move is to be scrolled to
  // once they are.
  let writing = null;
  let lateScroll = false;
  // What is drawn of each node of the tree shown: `mv`, its move element;
  // in the annotated form also `first` and `last`, the first and last DOM
  // node of its head (number, move, clock time, comment, each followed by a
  // blank), `numbered` (whether the head shows the move number), and `box`,
  // the bracketed element of the variation that starts with it, kept in step
  // with the tree since it was written (null for a node inside a line).
  let drawn = new WeakMap();
  let nodeOf = new WeakMap(); // move element -> node
  let boxOf = new WeakMap(); // bracketed element -> the node it starts with

  box.addEventListener('click', (e) => {
    const mv = e.target instanceof Element ? e.target.closest('.mv') : null;
    const node = mv ? nodeOf.get(mv) : undefined;
    if (node) onPick(node);
  });

  function clockOf(node) {
    return clockOn ? clockUsed(node) : null;
  }

  function hasMarks(node) {
    return !!node.comment || node.nags.length > 0 || !!node.eval || clockOf(node) !== null;
  }

  // The annotated form is used when a move carries anything beside its SAN
  // or a position has more than one move.
  function isAnnotated() {
    const walk = (n) => n.children.length > 1 || (n.parent && hasMarks(n)) || n.children.some(walk);
    // Iterative over the main line, recursive only into variations.
    for (let n = root; n; n = n.children[0]) {
      if (n.children.length > 1) return true;
      if (n.parent && hasMarks(n)) return true;
      if (n.children.slice(1).some(walk)) return true;
    }
    return false;
  }

  // Whether the move after `node` in its line shows its number also when it
  // is Black's: after a comment, a clock time or variations.
  function numbersNext(node) {
    return !!node.comment || clockOf(node) !== null || leadsVariations(node);
  }

  function numbered(node, white = isWhiteMove(node)) {
    const p = node.parent;
    return white || node.ply === 1 || p.children[0] !== node || numbersNext(p);
  }

  function moveClass(node) {
    return 'mv' + (node === current ? ' on' : '') + (node === match ? ' match' : '');
  }

  function moveElement(node, annotated) {
    const el = document.createElement('span');
    el.className = moveClass(node);
    appendGlyphText(el, node.nags.length ? node.san + node.nags.map(nagGlyph).join('') : node.san);
    if (annotated && node.eval) {
      const text = storedScoreText(node);
      const sup = document.createElement('sup');
      sup.className = 'ev ' + scoreClass(text);
      sup.textContent = text;
      sup.title = (node.eval.engine ? node.eval.engine + ' ' : '') + 'diepte ' + (Number(node.eval.depth) || 0);
      el.appendChild(sup);
    }
    nodeOf.set(el, node);
    return el;
  }

  // ---- the annotated form ----

  // Appends `node`'s head to `out` and records it.
  function writeHead(node, out) {
    const white = isWhiteMove(node);
    const withNumber = numbered(node, white);
    let first = null;
    if (withNumber) {
      first = makeElement('span', 'num', moveNumber(node) + (white ? '.' : '…'));
      out.appendChild(first);
      out.appendChild(gap());
    }
    const mv = moveElement(node, true);
    out.appendChild(mv);
    let last = out.appendChild(gap());
    const used = clockOf(node);
    if (used !== null) {
      const clk = makeElement('span', 'mvclk', '⏱' + clockUsedText(used));
      clk.title = 'tijd gebruikt voor deze zet';
      out.appendChild(clk);
      last = out.appendChild(gap());
    }
    if (node.comment) {
      out.appendChild(makeElement('span', 'cmt', node.comment));
      last = out.appendChild(gap());
    }
    drawn.set(node, { mv, first: first || mv, last, numbered: withNumber, box: null });
    heads++;
  }

  // Where the line written to `out` goes on: out itself, but for the main
  // line (written to annotatedEl), whose paragraphs are made here. A new one
  // starts with the variation `variation` where a cut stands, or once the
  // one before is full while cuts are chosen.
  function into(out, variation) {
    if (out !== annotatedEl) return out;
    if (!part || (variation && (cuts.has(variation) || (choosing && heads - partFrom >= PART_MOVES)))) {
      if (part && variation) cuts.add(variation);
      part = annotatedEl.appendChild(document.createElement('div'));
      part.className = 'notation-part';
      partFrom = heads;
    }
    return part;
  }

  // Appends the line from `start` on to `out`: each move's head, then the
  // variations its siblings start.
  function writeLine(start, out) {
    const pieces = linePieces(start, out);
    while (!pieces.next().done);
  }

  // The same, one piece (a head, a variation) at each step.
  function* linePieces(start, out) {
    for (let n = start; n; n = n.children[0]) {
      writeHead(n, into(out, null));
      yield;
      if (!leadsVariations(n)) continue;
      const siblings = n.parent.children;
      for (let i = 1; i < siblings.length; i++) {
        const at = into(out, siblings[i]);
        at.appendChild(variationBox(siblings[i]));
        at.appendChild(gap());
        yield;
      }
    }
  }

  // Writes on the main line's pieces still to write while `more()` holds.
  function writeOn(more) {
    while (more()) {
      if (!writing.next().done) continue;
      writing = null;
      choosing = false;
      part = null;
      box.removeAttribute('aria-busy');
      if (lateScroll) scrollToCurrent(true);
      box.dispatchEvent(new Event('notationcomplete'));
      return;
    }
  }

  // Writes the rest in slices, from the task after the next frame on.
  function writeLater() {
    const mine = writing;
    box.setAttribute('aria-busy', 'true');
    const slice = () => {
      if (writing !== mine) return; // drawn anew meanwhile
      const end = performance.now() + SLICE_MS;
      writeOn(() => performance.now() < end);
      if (writing === mine) setTimeout(slice, 0);
    };
    requestAnimationFrame(() => setTimeout(slice, 0));
  }

  // Writes at once what is still to write: an edit changes the notation
  // whole.
  function complete() {
    if (writing) writeOn(() => true);
  }

  // The bracketed element of the variation that starts with `node`: the one
  // drawn already when there is one (it is moved, not written again).
  function variationBox(node) {
    const held = drawn.get(node);
    if (held && held.box) return held.box;
    const el = document.createElement('span');
    el.className = 'var';
    el.appendChild(document.createTextNode('( '));
    writeLine(node, el);
    el.appendChild(document.createTextNode(')'));
    drawn.get(node).box = el;
    boxOf.set(el, node);
    return el;
  }

  // Writes `node`'s head again where it stands.
  function rewriteHead(node) {
    const old = drawn.get(node);
    const part = document.createDocumentFragment();
    writeHead(node, part);
    drawn.get(node).box = old.box;
    old.first.parentNode.insertBefore(part, old.first);
    removeRun(old.first, old.last);
  }

  // A move's number depends on the move before it: written again when that
  // one gained or lost what makes the next move show its number.
  function renumber(node) {
    const held = node && drawn.get(node);
    if (held && held.numbered !== numbered(node)) rewriteHead(node);
  }

  // The last DOM node of what `node` shows in its line: its head, then the
  // variations of its siblings when it leads them.
  function pieceEnd(node) {
    if (!leadsVariations(node)) return drawn.get(node).last;
    return drawn.get(node.parent.children.at(-1)).box.nextSibling;
  }

  // Writes the line from `start` (none: nothing) where the line stood from
  // `from`'s head to its end. Variations still in the tree keep their
  // elements. The main line's new tail stays in the paragraph where the old
  // one began; the paragraphs after it go.
  function rewriteTail(from, start) {
    const head = drawn.get(from).first;
    const line = head.parentNode;
    const main = line.parentNode === annotatedEl;
    const end = main ? null : line.lastChild; // the closing bracket
    if (main) {
      removeRun(head, annotatedEl.lastChild);
      if (start) {
        part = line;
        writeLine(start, annotatedEl);
        part = null;
      }
      return;
    }
    const tail = document.createDocumentFragment();
    if (start) writeLine(start, tail);
    removeRun(head, end.previousSibling);
    line.insertBefore(tail, end);
  }

  // Removes the bracketed element `held` of a variation, with its blank.
  // One that starts a paragraph hands the cut on to the variation after it,
  // or, with none, its paragraph's rest to the paragraph before.
  function removeVariation(held) {
    const line = held.parentNode;
    const leads = line.parentNode === annotatedEl && line.firstChild === held && line !== annotatedEl.firstChild;
    removeRun(held, held.nextSibling);
    if (!leads) return;
    const next = line.firstChild && boxOf.get(line.firstChild);
    if (next) {
      cuts.add(next);
      return;
    }
    line.previousSibling.append(...line.childNodes);
    line.remove();
  }

  // ---- the compact form ----

  function appendRow(out, node) {
    const row = document.createElement('div');
    row.className = 'moverow';
    row.appendChild(makeElement('span', 'movenum', moveNumber(node) + '.'));
    if (!isWhiteMove(node)) row.appendChild(makeElement('span', 'mv-skip', '…'));
    out.appendChild(row);
    return row;
  }

  function appendCompact(out, node, row) {
    const at = isWhiteMove(node) || !row ? appendRow(out, node) : row;
    const mv = moveElement(node, false);
    at.appendChild(mv);
    drawn.set(node, { mv });
    return at;
  }

  // ---- the whole notation ----

  // A paragraph out of view is only as high as app.css guesses until it
  // comes into view, a frame later: a move scrolled to far away would then
  // be pushed off the view by the paragraphs above it taking their real
  // height. The paragraphs around the one scrolled to are therefore laid
  // out (a style sheet of its own names them by place, so the list's
  // elements do not change) before the scroll that follows a late writing.
  // Not at every step: WebKitGTK styles the whole page again when the
  // sheet changes, a second in the largest views.
  const near = new CSSStyleSheet();
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, near];
  let nearAt = -1;

  function layOutNear(mv) {
    const at = mv.closest('.notation-part');
    const i = at && at.parentNode === annotatedEl ? Array.prototype.indexOf.call(annotatedEl.children, at) + 1 : -1;
    if (i === nearAt) return;
    nearAt = i;
    near.replaceSync(i < 0 ? '' : `.notation > .notation-part:nth-child(n+${Math.max(1, i - NEAR_PARTS)}):nth-child(-n+${i + NEAR_PARTS}) { content-visibility: visible; }`);
  }

  function scrollToCurrent(late = false) {
    const held = current && drawn.get(current);
    lateScroll = !held && !!current && !!writing;
    if (!held || !held.mv.isConnected) return;
    if (late) layOutNear(held.mv);
    held.mv.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function restyle(node) {
    const held = node && drawn.get(node);
    if (held) held.mv.className = moveClass(node);
  }

  // Draws the whole tree; `fresh`: a tree shown first, whose paragraphs are
  // chosen now.
  function draw(fresh = false) {
    drawn = new WeakMap();
    nodeOf = new WeakMap();
    boxOf = new WeakMap();
    if (fresh) cuts = new WeakSet();
    annotatedEl = null;
    writing = null;
    box.removeAttribute('aria-busy');
    clockOn = storageGet('mrl_show_clk') === '1';
    if (!root.children.length) {
      form = 'empty';
      box.textContent = NO_MOVES;
      return;
    }
    if (isAnnotated()) {
      form = 'annotated';
      annotatedEl = document.createElement('div');
      annotatedEl.className = 'notation';
      part = null;
      partFrom = heads = 0;
      choosing = fresh;
      writing = linePieces(root.children[0], annotatedEl);
      writeOn(() => heads < FIRST_MOVES);
      box.replaceChildren(annotatedEl);
      if (writing) writeLater();
    } else {
      form = 'compact';
      const rows = document.createDocumentFragment();
      let row = null;
      for (let n = root.children[0]; n; n = n.children[0]) row = appendCompact(rows, n, row);
      box.replaceChildren(rows);
    }
    scrollToCurrent();
  }

  // Whether `node` is drawn in the notation shown now.
  function shown(node) {
    const held = drawn.get(node);
    return !!held && held.mv.isConnected;
  }

  return {
    // Draws the whole tree from `newRoot`, with `newCurrent` highlighted and
    // `newMatch` marked (a searched game's hit).
    draw(newRoot, newCurrent, newMatch) {
      root = newRoot;
      current = newCurrent;
      match = newMatch;
      draw(true);
    },
    // Draws again what is shown, whole (the clock setting changed).
    redraw() {
      if (root) draw();
    },
    // Moves the highlight to `node` and scrolls it into view.
    showCurrent(node) {
      const before = current;
      current = node;
      restyle(before);
      restyle(node);
      scrollToCurrent();
    },
    showMatch(node) {
      const before = match;
      match = node;
      restyle(before);
      restyle(node);
    },
    // The comment, NAGs or evaluation of each of `nodes` changed. The list
    // is laid out once, when the current move is scrolled into view after
    // all of them.
    changed(...nodes) {
      complete();
      const mine = nodes.filter(shown);
      if (!mine.length) return;
      if (form !== 'annotated') {
        if (mine.some(hasMarks)) draw();
        return;
      }
      if (!isAnnotated()) {
        draw();
        return;
      }
      for (const node of mine) {
        rewriteHead(node);
        renumber(node.children[0]);
      }
      scrollToCurrent();
    },
    // `node` was added as its parent's last child.
    added(node) {
      complete();
      const p = node.parent;
      const at = p.children.length - 1;
      if (form === 'empty' || (form === 'compact' && at > 0) || (p !== root && !shown(p))) {
        draw();
        return;
      }
      if (form === 'compact') {
        appendCompact(box, node, box.lastChild);
        return;
      }
      const part = document.createDocumentFragment();
      let after;
      if (at === 0) {
        writeLine(node, part);
        after = pieceEnd(p);
      } else {
        part.append(variationBox(node), gap());
        after = at === 1 ? drawn.get(p.children[0]).last : drawn.get(p.children[at - 1]).box.nextSibling;
      }
      after.parentNode.insertBefore(part, after.nextSibling);
      if (at === 1) renumber(p.children[0].children[0]);
    },
    // `node`, shown until now, left `parent`'s children at index `at`, with
    // everything after it.
    removed(parent, at, node) {
      complete();
      if (!root.children.length || !shown(node)) {
        draw();
        return;
      }
      if (form === 'compact') {
        // A main-line move: its row goes from it on, and every later row.
        const mv = drawn.get(node).mv;
        const row = mv.parentNode;
        while (row.nextSibling) row.nextSibling.remove();
        if (row.querySelector('.mv') === mv) row.remove();
        else mv.remove();
        return;
      }
      if (at > 0) {
        removeVariation(drawn.get(node).box);
        if (parent.children.length === 1) renumber(parent.children[0].children[0]);
      } else {
        rewriteTail(node, parent.children[0] || null);
      }
      if (!isAnnotated()) draw();
    },
    // `node` moved to the front of its parent's children.
    promoted(node) {
      complete();
      const before = node.parent.children[1];
      if (form !== 'annotated' || !before || !shown(before)) {
        draw();
        return;
      }
      rewriteTail(before, node);
    },
  };
}
