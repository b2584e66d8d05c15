// The evaluation inspector: a panel that explains one position with the
// built-in evaluator's terms instead of a bare score. It shows the
// breakdown raw, after a shallow search of the evaluator's own, or at the
// end of the engine's best line (the live analysis hands it that position).
//
// Every view that shows a board may create one beside it:
//   const insp = createEvalInspector({ btnId, panelId });
//   insp.refresh(fen)            the position to inspect
//   insp.noteEngineLeaf(fen)     the end of the engine's best line (or null)
//   insp.setOn(flag), insp.isOn()
// While off it asks nothing, but keeps what it is given. Answers can
// overtake each other: only the answer to the latest request is drawn.

import { apiPost } from './api.js';
import { $, makeElement } from './shell.js';

const INSPECTOR_DELAY_MS = 150;
const INSPECTOR_MIN_DEPTH = 1;
const INSPECTOR_MAX_DEPTH = 6;
const INSPECTOR_START_DEPTH = 4;

// The evaluator's terms in the order the table lists them.
const INSPECTOR_TERMS = [
  ['material', 'Materiaal'],
  ['pst', 'Stukplaatsing'],
  ['mobility', 'Mobiliteit'],
  ['pawn_structure', 'Pionstructuur'],
  ['king_safety', 'Koningsveiligheid'],
  ['rooks', 'Torens'],
  ['bishops', 'Lopers'],
  ['outposts', 'Outposts'],
  ['threats', 'Dreigingen'],
  ['space', 'Ruimte'],
  ['endgame', 'Eindspel'],
];

const INSPECTOR_MODES = [
  ['raw', 'Rauw'],
  ['search', 'Zoek'],
  ['engine', 'Engine'],
];

// Centipawns as pawns with two decimals, "+" from 0 up: +0.35, -1.20.
export function evalValueText(cp) {
  const pawns = Number(cp) / 100;
  return (pawns >= 0 ? '+' : '') + pawns.toFixed(2);
}

// One term of an answer as whole numbers; a missing term counts as zeros.
function evalTerm(answer, key) {
  const t = answer && typeof answer === 'object' ? answer[key] : null;
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  return t && typeof t === 'object' ? { mid: num(t.mid), end: num(t.end), blended: num(t.blended) } : { mid: 0, end: 0, blended: 0 };
}

export function createEvalInspector(opts) {
  const btn = opts.btnId ? $(opts.btnId) : null;
  const panel = $(opts.panelId);

  let on = false;
  let mode = 'search';
  let depth = INSPECTOR_START_DEPTH;
  let fen = null;
  let leaf = null;
  let latestKey = null;
  let drawn = false;
  let built = false;
  let timer = null;
  const el = {}; // the panel's parts, once built

  function build() {
    if (built) return;
    built = true;
    panel.replaceChildren();
    panel.classList.add('insp');
    const bar = makeElement('div', 'insp-bar');
    const modes = makeElement('div', 'insp-modes');
    el.modeButtons = {};
    for (const [key, label] of INSPECTOR_MODES) {
      const b = makeElement('button', 'insp-mode', label);
      b.type = 'button';
      b.dataset.mode = key;
      b.addEventListener('click', () => {
        if (mode === key) return;
        mode = key;
        showMode();
        schedule();
      });
      el.modeButtons[key] = b;
      modes.appendChild(b);
    }
    el.depthBox = makeElement('div', 'insp-depth');
    el.minus = makeElement('button', 'insp-step', '−');
    el.minus.type = 'button';
    el.minus.title = 'minder diep';
    el.depth = makeElement('span', 'insp-depth-value');
    el.plus = makeElement('button', 'insp-step', '+');
    el.plus.type = 'button';
    el.plus.title = 'dieper';
    el.minus.addEventListener('click', () => changeDepth(-1));
    el.plus.addEventListener('click', () => changeDepth(1));
    el.depthBox.append(makeElement('span', 'hint', 'diepte'), el.minus, el.depth, el.plus);
    bar.append(modes, el.depthBox);
    el.line = makeElement('div', 'insp-line hint');
    el.line.hidden = true;
    el.table = makeElement('div', 'insp-table');
    panel.append(bar, el.line, el.table);
    showMode();
  }

  function showMode() {
    if (!built) return;
    for (const [key, b] of Object.entries(el.modeButtons)) b.classList.toggle('on', key === mode);
    el.depthBox.hidden = mode !== 'search';
    el.depth.textContent = String(depth);
    el.minus.disabled = depth <= INSPECTOR_MIN_DEPTH;
    el.plus.disabled = depth >= INSPECTOR_MAX_DEPTH;
  }

  function changeDepth(delta) {
    const next = Math.min(INSPECTOR_MAX_DEPTH, Math.max(INSPECTOR_MIN_DEPTH, depth + delta));
    if (next === depth) return;
    depth = next;
    showMode();
    if (mode === 'search') schedule();
  }

  function schedule() {
    if (!on) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(update, INSPECTOR_DELAY_MS);
  }

  async function update() {
    timer = null;
    if (!on) return;
    const position = mode === 'engine' ? leaf || fen : fen;
    if (!position) return;
    const sent = mode === 'search' ? depth : 0;
    const key = position + '\n' + sent;
    latestKey = key;
    if (!drawn) el.table.textContent = 'laden…';
    const res = await apiPost('/api/eval/breakdown', { fen: position, depth: sent });
    if (key !== latestKey) return;
    if (!res.ok || !res.data || typeof res.data !== 'object') {
      const error = res.data && res.data.error ? String(res.data.error) : '?';
      el.table.replaceChildren(makeElement('div', 'insp-error', 'Fout: ' + error));
      return;
    }
    drawTable(res.data);
    drawLine(res.data);
  }

  function drawTable(answer) {
    const table = makeElement('table', 'insp-terms');
    for (const [key, label] of INSPECTOR_TERMS) {
      const t = evalTerm(answer, key);
      const row = makeElement('tr');
      const value = makeElement('td', 'insp-value', t.blended !== 0 ? evalValueText(t.blended) : '');
      const phases = makeElement('td', 'insp-phases hint');
      if (t.mid !== 0 || t.end !== 0) phases.textContent = '(' + evalValueText(t.mid) + ' / ' + evalValueText(t.end) + ')';
      row.append(makeElement('td', 'insp-label', label), value, phases);
      table.appendChild(row);
    }
    const total = makeElement('tr', 'insp-total');
    total.append(makeElement('td', 'insp-label', 'Totaal'), makeElement('td', 'insp-value', evalValueText(evalTerm(answer, 'total').blended)), makeElement('td'));
    table.appendChild(total);
    el.table.replaceChildren(table);
    drawn = true;
  }

  function drawLine(answer) {
    let text = '';
    if (mode === 'search' && Array.isArray(answer.line) && answer.line.length) text = 'na: ' + answer.line.map(String).join(' ');
    else if (mode === 'engine' && leaf) text = 'op engine-PV-eindstand';
    el.line.textContent = text;
    el.line.hidden = text === '';
  }

  function setOn(flag) {
    on = !!flag;
    if (btn) btn.classList.toggle('on', on);
    if (on) build();
    panel.hidden = !on;
    if (on) schedule();
    else if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  if (btn) btn.addEventListener('click', () => setOn(!on));
  panel.hidden = true;

  return {
    // A new position. The engine's leaf belongs to the position it was
    // found from: a different position forgets it in every mode, so that
    // switching to engine mode later never shows the end of an old line.
    refresh(newFen) {
      if (mode === 'engine' || newFen !== fen) leaf = null;
      fen = newFen || null;
      schedule();
    },
    noteEngineLeaf(leafFen) {
      leaf = leafFen || null;
      if (mode === 'engine') schedule();
    },
    setOn,
    isOn: () => on,
  };
}
