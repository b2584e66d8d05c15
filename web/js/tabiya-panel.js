// The tabiya pane of Home: the named opening positions of the catalogue that
// the position on the board is, one card per tabiya with its kind, its
// moves, its explanation and its usual continuations. It draws the
// `tabiyas` half of a classification answer (the tutor pane draws the
// other half from the same answer); it keeps nothing between two answers.
//
// Tabiyas come from the built-in catalogue and from the user's own files:
// every text goes in as text, never as markup.
//
// Saving or deleting a user tabiya goes through `saveTabiya` and
// `deleteTabiya`, which announce the change with the document event
// `mrl:tabiyas-changed` (no data) for the views that cache the catalogue.
// The Home panes do not listen: the server reads the user's files again for
// every classification, so they show the change from their next request.

import { apiPost } from './api.js';
import { $, makeElement } from './shell.js';

// Kind badges: label and colour of border and label. An unknown kind shows
// its own text, a missing one "?", both in the surrounding text colour.
const TABIYA_TYPE_BADGES = {
  hoofdlijn: { label: 'hoofdlijn', colour: '' },
  splitsing: { label: 'splitsing', colour: '#5b9dd9' },
  theorie: { label: 'theorie', colour: '#c9a227' },
  dubieus: { label: 'dubieus', colour: '#d95b5b' },
};

const TABIYAS_CHANGED_EVENT = 'mrl:tabiyas-changed';

// A text of an answer: a missing value (or one of another kind) is empty.
export function tutorText(value) {
  return typeof value === 'string' ? value : '';
}

// A list of an answer: anything but an array is empty.
export function tutorList(value) {
  return Array.isArray(value) ? value : [];
}

// The badge of a tabiya kind: { label, colour } ('' for the text colour).
export function tabiyaBadge(type) {
  const t = tutorText(type);
  if (t === '') return { label: '?', colour: '' };
  return Object.prototype.hasOwnProperty.call(TABIYA_TYPE_BADGES, t) ? TABIYA_TYPE_BADGES[t] : { label: t, colour: '' };
}

export function createTabiyaPanel({ panelId }) {
  const el = () => $(panelId);

  function card(t) {
    const box = makeElement('div', 'tabiya-hit');
    const head = makeElement('div', 'tabiya-head');
    const title = tutorText(t.naam) || tutorText(t.id);
    if (title) head.append(makeElement('b', '', title));
    const badge = tabiyaBadge(t.type);
    const label = makeElement('span', 'tabiya-badge', badge.label);
    if (badge.colour) {
      label.style.color = badge.colour;
      label.style.borderColor = badge.colour;
    }
    head.append(label);
    const eco = tutorText(t.eco);
    if (eco) head.append(makeElement('span', 'hint', eco));
    const opening = tutorText(t.opening);
    if (opening) head.append(makeElement('span', 'hint', '· ' + opening));
    const structure = tutorText(t.structuur);
    if (structure) head.append(makeElement('span', 'hint', '→ ' + structure));
    box.append(head);

    const moves = tutorText(t.zetten);
    if (moves) box.append(makeElement('div', 'tabiya-moves', moves));
    const why = tutorText(t.uitleg).trim();
    if (why) box.append(makeElement('div', 'hint tabiya-uitleg', why));

    const next = tutorList(t.vervolgen).filter((v) => v && typeof v === 'object');
    if (next.length) {
      const group = makeElement('div', 'tabiya-next');
      for (const v of next) {
        const line = makeElement('div', 'hint');
        line.append('↳ ', makeElement('b', 'tabiya-zet', tutorText(v.zet)));
        const name = tutorText(v.naam);
        if (name) line.append(' — ' + name);
        const note = tutorText(v.uitleg);
        if (note) line.append(' · ' + note);
        group.append(line);
      }
      box.append(group);
    }
    return box;
  }

  return {
    render(answer) {
      const pane = el();
      if (!pane) return;
      const list = tutorList(answer && answer.tabiyas).filter((t) => t && typeof t === 'object');
      if (!list.length) {
        pane.replaceChildren(makeElement('div', 'hint', 'Deze stelling is geen bekende tabiya.'));
        return;
      }
      pane.replaceChildren(...list.map(card));
    },
    // A failure text instead of the answer.
    fail(text) {
      const pane = el();
      if (pane) pane.replaceChildren(makeElement('div', 'hint', text));
    },
  };
}

function announceTabiyasChanged() {
  document.dispatchEvent(new Event(TABIYAS_CHANGED_EVENT));
}

// Saves a user tabiya (its TOML text). Resolves with the route's answer
// ({ ok, data }); a successful save is announced.
export async function saveTabiya(toml) {
  const r = await apiPost('/api/tutor/tabiya_save', { toml: String(toml) });
  if (r.ok) announceTabiyasChanged();
  return r;
}

// Deletes the user tabiya `id`, as `saveTabiya` saves one.
export async function deleteTabiya(id) {
  const r = await apiPost('/api/tutor/tabiya_delete', { id: String(id) });
  if (r.ok) announceTabiyasChanged();
  return r;
}
