// The Positie pane: the engine's lines of the current position compared
// aspect by aspect. For each line the built-in evaluator breaks down the
// position at its end (settled by quiescence), and the pane shows which line
// wins on material, activity, king safety and the other aspects, as a
// matrix, as a list of aspect winners, or as one card per line.
//
// `createPositionPane(panelId)` draws into its panel: `render(items, sign)`
// and `note(text)`. An item is one engine line:
//   { move, evalCp, mate, forcing, aspects }
// with `forcing` null, { kind: 'mate', n, side: 'w' | 'b' } or
// { kind: 'rep' }, and `aspects` the blended values (centipawns, White's
// point of view) under the short keys below. `sign` is -1 when Black is to
// move: value × sign is the value for the side to move.
//
// On Home the pane follows the live analysis while it is shown (with eight
// lines), through `positionPane`.

import { apiPost } from './api.js';
import { $, makeElement } from './shell.js';
import { sideToMove } from './board.js';
import { evalValueText } from './eval-inspector.js';
import { homeBoardView } from './home-board.js';
import { homeGame } from './analysis.js';

const POSITIE_ASPECTS = [
  ['mat', 'material', 'materiaal'],
  ['mob', 'mobility', 'activiteit'],
  ['king', 'king_safety', 'koning'],
  ['pst', 'pst', 'stukken'],
  ['pawns', 'pawn_structure', 'pionnen'],
  ['rooks', 'rooks', 'torens'],
  ['bishops', 'bishops', 'lopers'],
  ['outposts', 'outposts', 'outposts'],
  ['thr', 'threats', 'dreiging'],
  ['eg', 'endgame', 'eindspel'],
];

const POSITIE_VIEWS = [
  ['matrix', 'Matrix'],
  ['winners', 'Aspect-winnaars'],
  ['cards', 'Kaarten'],
];

const POSITIE_WAITING = 'Engine rekent varianten…';
const POSITIE_FAILED = 'Fout bij evalueren.';
const POSITIE_NO_ENGINE = 'Geen engine — stel in via ⚙ Engine.';

function positieAspect(item, key) {
  const v = item && item.aspects ? Number(item.aspects[key]) : 0;
  return Number.isFinite(v) ? v : 0;
}

function positieForcingText(forcing) {
  if (!forcing) return '';
  if (forcing.kind === 'mate') return 'mat in ' + forcing.n + (forcing.side === 'b' ? ' (zwart)' : ' (wit)');
  if (forcing.kind === 'rep') return 'remise door herhaling';
  return '';
}

function positieScoreText(item) {
  if (item.mate !== null && item.mate !== undefined && Number(item.mate) !== 0) return '#' + Number(item.mate);
  if (item.evalCp !== null && item.evalCp !== undefined && Number.isFinite(Number(item.evalCp))) return evalValueText(item.evalCp);
  return '';
}

// The aspects worth showing (some line differs from 0 on it, to the
// centipawn) and, per aspect, the index of its winner: the line without a
// forcing continuation that is best for the side to move (the first on
// ties), or -1; `good` when the winner is actually better than level.
function positieWinners(items, sign) {
  const shown = [];
  const winners = {};
  for (const [key] of POSITIE_ASPECTS) {
    if (!items.some((it) => Math.round(positieAspect(it, key)) !== 0)) continue;
    shown.push(key);
    let best = -1;
    let bestValue = -Infinity;
    items.forEach((it, i) => {
      if (it.forcing) return;
      const v = positieAspect(it, key) * sign;
      if (v > bestValue) {
        best = i;
        bestValue = v;
      }
    });
    winners[key] = { index: best, good: best >= 0 && Math.round(bestValue) > 0 };
  }
  return { shown, winners };
}

export function createPositionPane(panelId) {
  const panel = $(panelId);
  let built = false;
  let view = 'matrix';
  let items = [];
  let sign = 1;
  let noteText = null;
  let body = null;
  const viewButtons = {};

  function build() {
    if (built) return;
    built = true;
    panel.replaceChildren();
    const bar = makeElement('div', 'pos-views');
    for (const [key, label] of POSITIE_VIEWS) {
      const b = makeElement('button', 'pos-view', label);
      b.type = 'button';
      b.dataset.view = key;
      b.classList.toggle('on', key === view);
      b.addEventListener('click', () => {
        view = key;
        for (const [k, other] of Object.entries(viewButtons)) other.classList.toggle('on', k === view);
        draw();
      });
      viewButtons[key] = b;
      bar.appendChild(b);
    }
    body = makeElement('div', 'pos-body');
    panel.append(bar, body);
  }

  function hintLine(text) {
    return makeElement('div', 'hint pos-note', text);
  }

  function draw() {
    build();
    if (noteText !== null) {
      body.replaceChildren(hintLine(noteText));
      return;
    }
    if (!items.length) {
      body.replaceChildren(hintLine(POSITIE_WAITING));
      return;
    }
    const parts = [];
    const first = items[0];
    if (first.forcing) {
      const warn = makeElement('div', 'pos-warning', '⚠ Beste zet forceert: ');
      warn.append(makeElement('b', '', first.move), ' — ' + positieForcingText(first.forcing));
      parts.push(warn);
    }
    const { shown, winners } = positieWinners(items, sign);
    if (view === 'matrix') parts.push(matrix(shown, winners));
    else if (view === 'winners') parts.push(winnerList(shown, winners));
    else parts.push(cards());
    body.replaceChildren(...parts);
  }

  function label(key) {
    return POSITIE_ASPECTS.find(([k]) => k === key)[2];
  }

  function matrix(shown, winners) {
    const table = makeElement('table', 'pos-matrix');
    const head = makeElement('tr');
    head.append(makeElement('th', '', 'zet'), makeElement('th', '', 'eval'));
    for (const key of shown) head.append(makeElement('th', '', label(key)));
    table.appendChild(head);
    items.forEach((it, i) => {
      const row = makeElement('tr', it.forcing ? 'forcing' : '');
      const move = makeElement('td', 'pos-move');
      move.append(makeElement('b', '', it.move));
      if (it.forcing) move.append(' ', makeElement('span', 'pos-forcing', positieForcingText(it.forcing)));
      row.append(move, makeElement('td', 'pos-score', positieScoreText(it)));
      for (const key of shown) {
        const v = positieAspect(it, key);
        const cell = makeElement('td', 'pos-cell', Math.round(v) !== 0 ? evalValueText(v) : '');
        if (winners[key].good && winners[key].index === i) cell.classList.add('win');
        row.append(cell);
      }
      table.appendChild(row);
    });
    return table;
  }

  function winnerList(shown, winners) {
    const list = makeElement('div', 'pos-winners');
    if (!shown.length) {
      list.append(hintLine('Nog geen onderscheidende aspecten.'));
      return list;
    }
    for (const key of shown) {
      const line = makeElement('div', 'pos-winner');
      line.append(makeElement('span', 'pos-label', label(key)));
      const w = winners[key];
      if (w.good) {
        const it = items[w.index];
        line.append(' → ', makeElement('b', '', it.move), ' ' + evalValueText(positieAspect(it, key)));
      } else {
        line.append(' — ', makeElement('span', 'hint', 'geen zet verbetert dit'));
      }
      list.append(line);
    }
    return list;
  }

  function cards() {
    const box = makeElement('div', 'pos-cards');
    for (const it of items) {
      const card = makeElement('div', 'pos-card' + (it.forcing ? ' forcing' : ''));
      const head = makeElement('div', 'pos-card-head');
      head.append(makeElement('b', '', it.move), ' engine ' + positieScoreText(it));
      if (it.forcing) head.append(' · ', makeElement('span', 'pos-forcing', positieForcingText(it.forcing)));
      const aspects = POSITIE_ASPECTS.map(([key, , text]) => ({ text, v: positieAspect(it, key) }))
        .filter((a) => Math.round(a.v) !== 0)
        .sort((a, b) => b.v * sign - a.v * sign);
      const line = makeElement('div', 'pos-card-aspects', aspects.length ? aspects.map((a) => a.text + ' ' + evalValueText(a.v)).join(' · ') : '—');
      card.append(head, line);
      box.append(card);
    }
    return box;
  }

  return {
    render(newItems, newSign) {
      items = Array.isArray(newItems) ? newItems : [];
      sign = newSign === -1 ? -1 : 1;
      noteText = null;
      draw();
    },
    note(text) {
      noteText = String(text);
      items = [];
      draw();
    },
  };
}

// The pane's items from one analysis message and the batch's answer: one
// item per engine line, in the engine's order; a line whose end position has
// no usable breakdown counts as 0 on every aspect.
export function positieItems(lines, answer) {
  const byFen = new Map();
  const list = answer && Array.isArray(answer.items) ? answer.items : [];
  for (const it of list) {
    if (it && typeof it.fen === 'string' && !('error' in it) && !byFen.has(it.fen)) byFen.set(it.fen, it);
  }
  return lines.map((line) => {
    const mate = line.mate === null || line.mate === undefined ? null : Number(line.mate);
    let forcing = null;
    if (mate !== null && mate !== 0) forcing = { kind: 'mate', n: Math.abs(mate), side: mate > 0 ? 'w' : 'b' };
    else if (line.draw_rep) forcing = { kind: 'rep' };
    const breakdown = line.end_fen ? byFen.get(line.end_fen) : null;
    const aspects = {};
    for (const [key, term] of POSITIE_ASPECTS) {
      const t = breakdown && breakdown[term];
      aspects[key] = t && Number.isFinite(Number(t.blended)) ? Number(t.blended) : 0;
    }
    return {
      move: Array.isArray(line.pv) && line.pv.length ? String(line.pv[0]) : '?',
      evalCp: line.cp === null || line.cp === undefined ? null : Number(line.cp),
      mate,
      forcing,
      aspects,
    };
  });
}

// ---- the pane on Home ----

// Shown while its tab is the current one (or in the tutor workspace):
// opening it switches the live analysis on, or restarts it with eight
// lines; every update is broken down line by line. Answers are numbered,
// and a change of the current node counts too, so neither an older update
// nor an older position ever draws over the newer one.
export let positionPane;

function buildPositionPane() {
  const pane = createPositionPane('panePositie');
  let seq = 0;

  function visible() {
    const el = $('panePositie');
    return !!el && !el.hidden && el.getClientRects().length > 0;
  }

  async function update(msg) {
    if (!visible()) return;
    const lines = msg && Array.isArray(msg.lines) ? msg.lines.filter((l) => l && typeof l === 'object') : [];
    const fens = lines.map((l) => l.end_fen).filter((f) => typeof f === 'string' && f !== '');
    const mine = ++seq;
    if (!fens.length) {
      pane.note(POSITIE_WAITING);
      return;
    }
    const sign = sideToMove(homeGame.current().fen) === 'b' ? -1 : 1;
    const res = await apiPost('/api/eval/breakdown/batch', { fens });
    if (mine !== seq || !visible()) return;
    if (!res.ok) {
      pane.note(POSITIE_FAILED);
      return;
    }
    pane.render(positieItems(lines, res.data), sign);
  }

  homeBoardView.setHooks({ isPositieVisible: visible });
  homeBoardView.followAnalysis({
    update,
    // An engine that is set but failed says why; none set, where to set one.
    error(reason) {
      if (!visible()) return;
      seq++;
      pane.note(reason || POSITIE_NO_ENGINE);
    },
  });

  homeGame.on('node', () => {
    if (!visible()) return;
    seq++;
    pane.note(POSITIE_WAITING);
  });

  // The side group calls this for every selection that leaves the pane
  // shown: it waits for the next update, and the analysis starts, or
  // restarts with eight lines. Leaving the pane is the group's (it restarts
  // the analysis once, back to the line count of the other views).
  function opened() {
    seq++;
    pane.note(POSITIE_WAITING);
    if (homeBoardView.isAnalysisOn()) homeBoardView.restartAnalysis();
    else homeBoardView.setAnalysis(true);
  }

  return { pane, isVisible: visible, opened };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  positionPane = buildPositionPane();
}
