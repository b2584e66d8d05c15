// The tutor pane of Home and the side group around it.
//
// The tutor pane lists every catalogue structure that the position on the
// board has, with its teaching content: description, features, each side's
// plans (with the other side's reactions), defensive ideas, standard
// sacrifices and good and bad pieces, endgame notes, transitions and
// typical openings. A structure recognised with the colours reversed shows
// the entry's content for the other side, its squares and colour words
// mirrored, so that every text describes the board as it stands (Black's
// moves, marked "...", become White's moves, which carry no dots).
//
// `tutorGroup` keeps the tutor and tabiya panes, the mini explorer of the
// workspace and the positie pane in step with the board: one classification
// request, 150 ms after the last change, feeds both panes, and only the
// answer to the latest request is drawn.
//
// Catalogue entries may come from the user's own files: every text goes in
// as text, never as markup.

import { apiPost } from './api.js';
import { $, formatNumber, makeElement } from './shell.js';
import { homeBoardView } from './home-board.js';
import { homeGame } from './analysis.js';
import { sidePanel } from './side-panel.js';
import { positionPane } from './position-pane.js';
import { createTabiyaPanel, tutorList, tutorText } from './tabiya-panel.js';

const TUTOR_DELAY_MS = 150;
const TUTOR_MINI_ROWS = 8;

// ---- mirroring ----

// Every lower-case file letter followed by a rank digit, inside words too,
// gets the rank 9 - r: "Pc3-a4-c5" becomes "Pc6-a5-c4".
export function mirrorSquares(text) {
  return tutorText(text).replace(/[a-h][1-8]/g, (sq) => sq[0] + String(9 - Number(sq[1])));
}

const TUTOR_COLOUR_SWAP = { wit: 'zwart', zwart: 'wit', witte: 'zwarte', zwarte: 'witte' };

// Whole words "wit", "zwart", "witte", "zwarte" in any letter case, maybe
// going on with "veld…" (witveldige): the colour is swapped, the "veld…"
// part stays. Word characters are ASCII letters, digits and "_": a hyphen
// or an accented letter ends a word, and "wits" or "witter" are other words.
export function swapColourWords(text) {
  return tutorText(text).replace(/(?<![A-Za-z0-9_])(witte|zwarte|wit|zwart)(veld[A-Za-z]*)?(?![A-Za-z0-9_])/gi, (all, word, rest) => {
    const swapped = TUTOR_COLOUR_SWAP[word.toLowerCase()];
    const first = word[0] !== word[0].toLowerCase() ? swapped[0].toUpperCase() + swapped.slice(1) : swapped;
    return first + (rest || '');
  });
}

// The texts mark Black's moves with "..." ("...f5", "12...Lg4"). Mirrored,
// those moves are White's, which carry no dots: "...f4" becomes "f4" and a
// move number keeps one full stop ("12.Lg5"). Dots before anything that is
// not a move stay.
function dropBlackMoveDots(text) {
  return tutorText(text).replace(/(\d*)(?:\.\.\.|…)(?=[KDTLP]?[a-h]?[1-8]?x?[a-h][1-8]|O-O)/g, (all, number) => (number ? number + '.' : ''));
}

// A text as shown for a hit: squares, then colour words, then Black's move
// marks, when mirrored.
export function mirrorText(text, mirrored) {
  const t = tutorText(text);
  return mirrored ? dropBlackMoveDots(swapColourWords(mirrorSquares(t))) : t;
}

// ---- the tutor pane ----

export function createTutorPanel({ panelId }) {
  const el = () => $(panelId);

  // A part of the pane with a class, its items appended.
  const part = (className, ...items) => {
    const box = makeElement('div', className);
    box.append(...items);
    return box;
  };
  const hintLine = (text, className) => makeElement('div', 'hint' + (className ? ' ' + className : ''), text);

  function displayName(row, entry, mirrored) {
    const name = tutorText(row.naam);
    if (!mirrored) return name;
    if (tutorText(entry.spiegel_naam) !== '') return tutorText(entry.spiegel_naam);
    return entry.spiegel_reversed === true ? name + ' reversed' : name;
  }

  // A plan, a defensive idea or a sacrifice at depth d, its reactions
  // nested inside it so that the margins of the levels add up.
  function plan(p, m, depth) {
    const box = makeElement('div', 'tutor-plan');
    box.style.marginLeft = 16 * depth + 'px';
    box.style.marginTop = (depth === 0 ? 7 : 2) + 'px';
    const parts = [];
    const levers = tutorList(p.hefbomen).map((x) => mirrorText(x, m));
    if (levers.length) parts.push('hefbomen: ' + levers.join(', '));
    const routes = tutorList(p.stukroutes).map((x) => mirrorText(x, m));
    if (routes.length) parts.push(routes.join(', '));
    const squares = tutorList(p.velden).map((x) => mirrorText(x, m));
    if (squares.length) parts.push('velden: ' + squares.join(', '));
    const head = makeElement('div', 'tutor-plan-head');
    if (depth >= 1) head.append(makeElement('span', 'hint', '⟲ reactie: '));
    head.append(makeElement('b', '', mirrorText(p.naam, m)));
    if (parts.length) head.append(makeElement('span', 'hint', ' · ' + parts.join(' · ')));
    box.append(head);
    const why = tutorText(p.uitleg).trim();
    if (why) box.append(hintLine(mirrorText(why, m)));
    for (const r of tutorList(p.reacties)) if (r && typeof r === 'object') box.append(plan(r, m, depth + 1));
    return box;
  }

  function pieceLine(j, label, symbol, m) {
    const line = makeElement('div', 'tutor-piece');
    const squares = tutorList(j.velden).map((x) => mirrorText(x, m));
    line.append(symbol + ' ', makeElement('b', '', tutorText(j.stuk) + (squares.length ? ' ' + squares.join('/') : '')), ' ');
    const note = tutorText(j.uitleg);
    line.append(makeElement('span', 'hint', '(' + label + ')' + (note ? ' — ' + mirrorText(note, m) : '')));
    return line;
  }

  const objects = (list) => tutorList(list).filter((x) => x && typeof x === 'object');
  const sideOf = (zijden, key) => (zijden && typeof zijden === 'object' ? zijden[key] : undefined);

  // One side's section: White shows the entry's `wit` content, or its
  // `zwart` content for a mirrored hit. Nothing at all for a side without
  // content.
  function side(entry, heading, key, m) {
    const plans = objects(sideOf(entry.plannen, key));
    const defence = objects(sideOf(entry.verdediging, key));
    const offers = objects(sideOf(entry.offers, key));
    const pieces = sideOf(entry.stukken, key) || {};
    const strong = objects(pieces.sterk);
    const weak = objects(pieces.zwak);
    if (!plans.length && !defence.length && !offers.length && !strong.length && !weak.length) return null;
    const box = part('tutor-side', makeElement('div', 'tutor-heading', heading));
    for (const p of plans) box.append(plan(p, m, 0));
    if (defence.length) {
      box.append(hintLine('verdediging:', 'tutor-label'));
      for (const p of defence) box.append(plan(p, m, 0));
    }
    if (offers.length) {
      box.append(hintLine('standaardoffers:', 'tutor-label'));
      for (const p of offers) box.append(plan(p, m, 0));
    }
    for (const j of strong) box.append(pieceLine(j, 'sterk', '▲', m));
    for (const j of weak) box.append(pieceLine(j, 'zwak', '▽', m));
    return box;
  }

  function block(row) {
    const m = row.gespiegeld === true;
    const e = row.structuur && typeof row.structuur === 'object' ? row.structuur : {};
    const details = makeElement('details', 'tutor-struct');
    details.open = true;
    const summary = makeElement('summary', 'tutor-head');
    summary.append(makeElement('b', '', displayName(row, e, m)));
    const familie = tutorText(e.familie);
    if (familie) summary.append(makeElement('span', 'hint', ' · ' + familie));
    if (e.status === 'concept') summary.append(makeElement('span', 'hint', ' · ⚒ concept'));
    if (m) summary.append(makeElement('span', 'hint', ' · gespiegeld (kleuren omgedraaid, velden meegespiegeld)'));
    details.append(summary);

    const about = tutorText(e.beschrijving).trim();
    if (about) details.append(hintLine(mirrorText(about, m), 'tutor-desc'));
    const features = tutorList(e.kenmerken);
    if (features.length) details.append(part('tutor-features', ...features.map((f) => hintLine('• ' + mirrorText(f, m)))));

    const white = side(e, '♙ Wit', m ? 'zwart' : 'wit', m);
    if (white) details.append(white);
    const black = side(e, '♟ Zwart', m ? 'wit' : 'zwart', m);
    if (black) details.append(black);

    const endgame = e.eindspel && typeof e.eindspel === 'object' ? tutorList(e.eindspel.overwegingen) : [];
    if (endgame.length) {
      details.append(
        part('tutor-section', makeElement('div', 'tutor-heading', '⏳ Eindspel'), ...endgame.map((x) => hintLine('• ' + mirrorText(x, m)))),
      );
    }

    const transitions = objects(e.overgangen);
    if (transitions.length) {
      const box = part('tutor-section', makeElement('div', 'tutor-heading', '↷ Kan overgaan in'));
      for (const t of transitions) {
        const line = makeElement('div', 'hint');
        line.append('• ');
        const via = tutorText(t.via);
        if (via) line.append('via ', makeElement('b', '', mirrorText(via, m)), ' ');
        line.append('naar ' + tutorText(t.naar));
        const why = tutorText(t.uitleg).trim();
        if (why) line.append(' — ' + mirrorText(why, m));
        box.append(line);
      }
      details.append(box);
    }

    const openings = objects(e.openingen);
    if (openings.length) {
      const text = openings
        .map((o) => tutorText(o.eco) + (tutorText(o.naam) ? ' ' + tutorText(o.naam) : '') + (o.gespiegeld === true ? ' (gespiegeld)' : ''))
        .join(' · ');
      details.append(hintLine('openingen: ' + text, 'tutor-openings'));
    }
    return details;
  }

  return {
    render(answer) {
      const pane = el();
      if (!pane) return;
      const rows = tutorList(answer && answer.structuren).filter((r) => r && typeof r === 'object');
      if (!rows.length) {
        pane.replaceChildren(hintLine('Geen bekende structuur in deze stelling.'));
        return;
      }
      pane.replaceChildren(...rows.map(block));
    },
    // A failure text instead of the answer.
    fail(text) {
      const pane = el();
      if (pane) pane.replaceChildren(hintLine(text));
    },
  };
}

// ---- the mini explorer ----

// The small explorer of the workspace: the first moves of the position in
// the active database; a row plays its move on Home's board. Only the
// latest call draws.
let tutorMiniSeq = 0;

async function drawMiniExplorer(box, fen) {
  if (!box) return;
  const mine = ++tutorMiniSeq;
  box.replaceChildren(makeElement('div', 'hint', 'Laden…'));
  const r = await apiPost('/api/explore', { fen });
  if (mine !== tutorMiniSeq) return;
  if (!r.ok && !(r.data && typeof r.data.error === 'string' && r.data.error)) {
    box.replaceChildren(makeElement('div', 'hint', 'Fout bij laden.'));
    return;
  }
  const moves = r.ok && r.data && Array.isArray(r.data.moves) ? r.data.moves.filter((m) => m && typeof m === 'object') : [];
  if (!moves.length) {
    box.replaceChildren(makeElement('div', 'hint', 'Niet in database.'));
    return;
  }
  const rows = [makeElement('div', 'hint', 'Verkenner — ' + formatNumber(Number(r.data.total) || 0) + ' partij(en)')];
  for (const m of moves.slice(0, TUTOR_MINI_ROWS)) {
    const row = makeElement('div', 'tutor-mini-row');
    const bar = makeElement('span', 'wdb');
    for (const [cls, pct] of [['w', m.white], ['d', m.draw], ['b', m.black]]) {
      const piece = makeElement('span', cls);
      piece.style.width = (Number(pct) || 0) + '%';
      bar.append(piece);
    }
    row.append(makeElement('b', '', tutorText(m.san)), bar, makeElement('span', 'hint', formatNumber(Number(m.count) || 0)));
    row.addEventListener('click', () => {
      if (homeGame.current().fen === fen) homeGame.addMove({ san: m.san, fen: m.fen }, 'explorer');
    });
    rows.push(row);
  }
  box.replaceChildren(...rows);
}

// ---- the side group on Home ----

export let tutorGroup;

function buildTutorGroup() {
  const tutorPanel = createTutorPanel({ panelId: 'paneTutor' });
  const tabiyaPanel = createTabiyaPanel({ panelId: 'paneTabiya' });
  let timer = null;
  let seq = 0;
  let positieShown = false;

  const panesShown = () => sidePanel.isVisible('tutor') || sidePanel.isVisible('tabiya');

  // Asks for the classification of `fen` 150 ms after the last call and
  // draws the answer into both panes, unless a later request was sent.
  function requestClassification(fen) {
    if (!panesShown()) return;
    clearTimeout(timer);
    timer = setTimeout(async () => {
      timer = null;
      const mine = ++seq;
      const r = await apiPost('/api/tutor/classify', { fen });
      if (mine !== seq) return;
      if (!r.ok) {
        const error = r.data && typeof r.data.error === 'string' && r.data.error ? r.data.error : '?';
        tutorPanel.fail('Fout: ' + error);
        tabiyaPanel.fail('Fout: ' + error);
        return;
      }
      tutorPanel.render(r.data);
      tabiyaPanel.render(r.data);
    }, TUTOR_DELAY_MS);
  }

  const fen = () => homeGame.current().fen;

  sidePanel.addSidePart('mini', (shown) => {
    $('tutorMini').hidden = !shown;
  });

  sidePanel.onSelect(() => {
    const positie = sidePanel.isVisible('positie');
    if (positie) positionPane.opened();
    else if (positieShown && homeBoardView.isAnalysisOn()) homeBoardView.restartAnalysis();
    positieShown = positie;
    requestClassification(fen());
    if (sidePanel.workspace()) drawMiniExplorer($('tutorMini'), fen());
  });

  // The positie pane notes the wait itself on every change of the node.
  homeGame.on('node', (node) => {
    requestClassification(node.fen);
    if (sidePanel.workspace()) drawMiniExplorer($('tutorMini'), node.fen);
  });

  return {
    tutorPanel,
    tabiyaPanel,
    requestClassification,
    // Whether a classification waits for its delay.
    pending: () => timer !== null,
  };
}

export let requestClassification;

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  tutorGroup = buildTutorGroup();
  requestClassification = tutorGroup.requestClassification;
}
