// The admin page: the workbench on which the tutor's catalogue is kept. Its
// list view holds the header, the coverage report, the structure list, the
// tabiya list and the ECO-name table; its editor view is the structure
// editor (structure-editor.js). This module draws the header and the
// structure list, switches to the editor, and runs the floating position
// preview that any element with `data-hover-fen` shows on the page.
//
// adminPage.centralMode()        the last structure list's central-mode flag
// adminPage.reloadStructures()   fetches and draws the list (a promise)
// adminPage.openStructure(id)    opens an entry in the editor
// adminPage.newStructure()       starts a new entry in the editor
//
// The tabiya list and its dialog belong to `adminTabiyas`. The list's texts
// (names, families, the read errors that quote the user's files, the folder)
// go in as text.

import { apiGet, errorText } from './api.js';
import { $, makeElement, registerView } from './shell.js';
import { miniBoard } from './board.js';
import { structureEditor } from './structure-editor.js';
import { adminTabiyas } from './admin-tabiyas.js';

export let adminPage;

function buildAdminPage() {
  const text = (v) => (typeof v === 'string' ? v : '');
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  let central = false;
  let listGen = 0;

  // Markup from parts: a string is text, [tag, text] an element holding text.
  function rich(parent, parts) {
    for (const p of parts) parent.append(typeof p === 'string' ? p : makeElement(p[0], '', p[1]));
    return parent;
  }

  const head = $('adminHead');
  head.replaceChildren(
    makeElement('h2', 'admin-title', '⚒ Admin'),
    makeElement(
      'div',
      'hint',
      'Tijdelijke dev-werkbank voor de tutor-opbouwfase — gaat er t.z.t. weer uit. Hier: de structuur-catalogus beheren en het dekkingsrapport inspecteren.',
    ),
  );

  const panel = $('adminTutPanel');
  const bar = makeElement('div', 'admin-bar');
  const newBtn = makeElement('button', 'action', '+ Nieuwe structuur');
  newBtn.type = 'button';
  newBtn.id = 'tutNewBtn';
  bar.append(makeElement('h3', 'admin-h', 'Tutor-structuren'), newBtn);
  const intro = rich(makeElement('div', 'hint admin-intro'), [
    'Stellingstypen (pionstructuren) met plannen, verdediging, sterke/zwakke stukken, standaardoffers en eindspel-afwegingen — de kennisbank van de schaaktutor. ',
    ['b', 'Centrale'],
    ' structuren worden met de app meegeleverd; ',
    ['b', 'eigen'],
    ' structuren bewaar je lokaal en overschrijven een centrale met dezelfde id. Een eigen ',
    ['code', '.toml'],
    ' is meteen een voorstel voor de centrale catalogus.',
  ]);
  const listEl = makeElement('div', 'tut-list', 'laden…');
  listEl.id = 'tutList';
  const dirHint = makeElement('div', 'hint tut-dir');
  dirHint.id = 'tutDirHint';
  panel.replaceChildren(bar, intro, listEl, dirHint);

  function drawDirHint(map) {
    dirHint.replaceChildren();
    if (central) {
      rich(dirHint, [
        ['b', 'Centrale-modus'],
        ' (MAROLIN_STRUCTURES_DIR): Opslaan schrijft ',
        ['b', 'rechtstreeks'],
        ' in de centrale catalogus ',
        ['code', map],
        ' (in git) — geen eigen kopie.',
      ]);
    } else {
      rich(dirHint, [
        'Opslaan maakt een ',
        ['b', 'eigen'],
        ' ',
        ['code', '.toml'],
        ' in ',
        ['code', map],
        ' die de centrale (meegeleverde) versie met dezelfde id ',
        ['b', 'overschrijft'],
        '. Deel zo\'n bestand, of draai ',
        ['code', 'make tutor-dev'],
        ' om direct centraal te schrijven.',
      ]);
    }
  }

  function row(s) {
    const id = text(s.id);
    const btn = makeElement('button', 'tut-row');
    btn.type = 'button';
    btn.title = 'Openen / bewerken';
    btn.dataset.id = id;
    const name = makeElement('span', 'tut-row-name');
    name.append(makeElement('b', '', text(s.naam) || id), ' ', makeElement('span', 'hint', '(' + id + ')'));
    let source = s.bron === 'eigen' ? 'eigen' + (s.overschrijft_centraal === true ? ' · overschrijft centraal' : '') : 'centraal' + (s.overschreven === true ? ' · overschreven door eigen versie' : '');
    if (s.status === 'concept') source += ' · ⚒ concept';
    const src = makeElement('span', 'hint tut-row-src', source);
    if (s.fout !== undefined && s.fout !== null && s.fout !== false) {
      const fout = makeElement('span', 'err tut-row-fout', '⚠ leesfout');
      fout.title = String(s.fout);
      src.append(' ', fout);
    }
    btn.append(name, src);
    return btn;
  }

  // Rows grouped by family ("overig" for none), groups in the order of their
  // first row, rows in the answer's order.
  function drawList(rows) {
    if (!rows.length) {
      listEl.replaceChildren(makeElement('div', 'hint', 'Nog geen structuren.'));
      return;
    }
    const groups = new Map();
    for (const s of rows) {
      const family = text(s.familie).trim() || 'overig';
      if (!groups.has(family)) groups.set(family, []);
      groups.get(family).push(s);
    }
    const out = document.createDocumentFragment();
    for (const [family, members] of groups) {
      const group = makeElement('div', 'tut-group');
      group.append(makeElement('div', 'tut-group-name', family));
      const grid = makeElement('div', 'tut-grid');
      for (const s of members) grid.append(row(s));
      group.append(grid);
      out.append(group);
    }
    listEl.replaceChildren(out);
  }

  async function reloadStructures() {
    const gen = ++listGen;
    let answer;
    let error = null;
    try {
      answer = await apiGet('/api/tutor/structures');
      if (isObject(answer) && answer.error !== undefined && answer.error !== null) error = String(answer.error);
      else if (!isObject(answer)) error = 'onverwacht antwoord';
    } catch (e) {
      error = errorText(e);
    }
    if (gen !== listGen) return;
    if (error !== null) {
      listEl.replaceChildren(makeElement('div', 'err', 'kon structuren niet laden: ' + error));
      return;
    }
    central = answer.centraal_modus === true;
    drawDirHint(text(answer.map));
    structureEditor.relabel();
    drawList((Array.isArray(answer.structuren) ? answer.structuren : []).filter(isObject));
  }

  listEl.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('button.tut-row') : null;
    if (btn) structureEditor.open(btn.dataset.id);
  });
  newBtn.addEventListener('click', () => structureEditor.startNew());

  registerView('admin', {
    show() {
      const loaded = reloadStructures();
      adminTabiyas.load();
      return loaded;
    },
  });

  return {
    centralMode: () => central,
    reloadStructures,
    openStructure: (id) => structureEditor.open(id),
    newStructure: () => structureEditor.startNew(),
  };
}

// The position preview: while the pointer rests on an element inside one
// with `data-hover-fen`, a floating box shows a small board of that FEN with
// `data-hover-eco` in bold, " — " and `data-hover-naam`, " · zet " and
// `data-hover-zet`. It sits 12 px right of the element, or left of it when
// it would pass the window's right edge, and stays inside the window.
function setUpHoverPreview() {
  const MARGIN = 6;
  const GAP = 12;
  let box = null;
  let shownFor = null;

  function ensureBox() {
    if (!box) {
      box = makeElement('div', 'hover-preview');
      box.id = 'hoverPreview';
      box.hidden = true;
      document.body.append(box);
    }
    return box;
  }

  function show(target) {
    const b = ensureBox();
    const d = target.dataset;
    b.replaceChildren(miniBoard(d.hoverFen, 30));
    const line = makeElement('div', 'hint');
    line.append(makeElement('b', '', d.hoverEco || ''));
    if (d.hoverNaam) line.append(' — ' + d.hoverNaam);
    if (d.hoverZet) line.append(' · zet ' + d.hoverZet);
    b.append(line);
    b.hidden = false;
    const r = target.getBoundingClientRect();
    const w = b.offsetWidth;
    const h = b.offsetHeight;
    let left = r.right + GAP;
    if (left + w > window.innerWidth - MARGIN) left = Math.max(MARGIN, r.left - GAP - w);
    const top = Math.max(MARGIN, Math.min(r.top, window.innerHeight - MARGIN - h));
    b.style.left = left + 'px';
    b.style.top = top + 'px';
    shownFor = target;
  }

  function hide() {
    if (box) box.hidden = true;
    shownFor = null;
  }

  document.addEventListener('mouseover', (e) => {
    const target = e.target instanceof Element ? e.target.closest('[data-hover-fen]') : null;
    if (target === shownFor) return;
    if (target) show(target);
    else hide();
  });
  document.addEventListener('mouseout', (e) => {
    if (!shownFor) return;
    const to = e.relatedTarget instanceof Element ? e.relatedTarget : null;
    if (!to || !shownFor.contains(to)) hide();
  });
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  adminPage = buildAdminPage();
  structureEditor.connectList(adminPage);
  setUpHoverPreview();
}
