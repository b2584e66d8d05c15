// The admin page's tabiyas: the whole catalogue (the built-in files and the
// user's own tabiyas) with a search, edit and delete button per tabiya, and
// the tabiya dialog in which the user writes one from its moves, sees its
// position and saves or deletes it as a file of the user's tabiya folder.
//
//   adminTabiyas.load(force = false)   fills the list; only the first time
//                                      unless `force`
//   adminTabiyas.openDialog(values)    the dialog filled from a tabiya's
//                                      values (any of them may be missing)
//
// Every save and delete is announced with the document event
// `mrl:tabiyas-changed` (through `saveTabiya`/`deleteTabiya`) and reloads the
// list. Every text of a tabiya comes from a file, built in or the user's:
// it goes in as text, never as markup.

import { apiGet, apiPost, errorText } from './api.js';
import { $, askConfirm, callView, hideOverlay, makeElement, showOverlay } from './shell.js';
import { miniBoard } from './board.js';
import { stellingDialog } from './position-dialog.js';
import { deleteTabiya, saveTabiya, tabiyaBadge } from './tabiya-panel.js';
import { showPage } from './frame.js';

export let adminTabiyas;

function buildAdminTabiyas() {
  const TYPES = ['hoofdlijn', 'splitsing', 'theorie', 'dubieus'];
  const OWN = 'eigen';
  const BUILT_IN = 'centraal';

  let loaded = false;
  let loading = null;
  let byId = new Map(); // id -> the entry last listed, with its `bron`
  let currentId = null; // the dialog's tabiya; none for a new one
  let fenSeq = 0;

  const text = (v) => (typeof v === 'string' ? v : '');
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

  // ---- questions and messages ----

  function routeError(r) {
    const e = r && r.data && r.data.error;
    return typeof e === 'string' && e !== '' ? e : null;
  }

  // ---- searching a position on Home ----

  function searchExact(fen) {
    showPage('home');
    callView('home', 'applySearch', { kind: 'exact_position', fen }, fen, '');
  }

  // ---- the list ----

  // A card's board is drawn once the card comes near the window: most of
  // the catalogue sits in folded groups or below the fold.
  const boardWatch = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        boardWatch.unobserve(entry.target);
        const board = entry.target.querySelector('.tb-card-board[data-fen]');
        if (!board) continue;
        board.replaceChildren(miniBoard(board.dataset.fen, 24));
        delete board.dataset.fen;
      }
    },
    { rootMargin: '300px' },
  );

  function badge(type) {
    const b = tabiyaBadge(type);
    const el = makeElement('span', 'tabiya-badge', b.label);
    if (b.colour) {
      el.style.color = b.colour;
      el.style.borderColor = b.colour;
    } else {
      el.classList.add('hint');
    }
    return el;
  }

  function iconButton(label, title, action) {
    const b = makeElement('button', 'icon-btn tb-act', label);
    b.type = 'button';
    b.title = title;
    b.addEventListener('click', action);
    return b;
  }

  function card(t) {
    const own = t.bron === OWN;
    const box = makeElement('div', 'tb-card');
    box.dataset.id = text(t.id);
    // Drawn when the card first comes near the window (see boardWatch).
    const board = makeElement('div', 'tb-card-board');
    board.dataset.fen = text(t.fen);
    boardWatch.observe(box);
    const body = makeElement('div', 'tb-card-body');
    const head = makeElement('div', 'tb-card-head');
    head.append(makeElement('b', '', text(t.naam) || text(t.id)), badge(t.type));
    const eco = text(t.eco);
    if (eco) head.append(makeElement('span', 'hint', eco));
    const structure = text(t.structuur);
    if (structure) head.append(makeElement('span', 'hint', '→ ' + structure));
    body.append(head, makeElement('code', 'tb-moves', text(t.zetten)));
    const why = text(t.uitleg).trim();
    if (why) body.append(makeElement('div', 'hint tb-uitleg', why));
    for (const v of list(t.vervolgen)) {
      const line = makeElement('div', 'hint tb-next');
      line.append('↳ ', makeElement('b', '', text(v.zet)), ' — ' + text(v.naam));
      if (text(v.uitleg)) line.append(' · ' + text(v.uitleg));
      body.append(line);
    }
    const acts = makeElement('div', 'tb-card-acts');
    acts.append(
      iconButton('🔍', 'alle partijen door exact deze stelling', () => searchExact(text(t.fen))),
      iconButton('✎', 'bewerken (centraal → eigen kopie)', () => openDialog(byId.get(text(t.id)) || t)),
    );
    if (own) acts.append(iconButton('🗑', 'eigen tabiya verwijderen', () => removeTabiya(text(t.id))));
    box.append(board, body, acts);
    return box;
  }

  function fileGroup(file) {
    const tabiyas = list(file.tabiyas);
    const group = makeElement('details', 'tb-file');
    group.open = file.bron === OWN;
    const summary = makeElement('summary');
    summary.append(
      makeElement('b', '', text(file.opening) || text(file.bestand)),
      makeElement('span', 'hint', (text(file.eco) ? ' · ' + text(file.eco) : '') + ' · ' + tabiyas.length + " tabiya's"),
    );
    group.append(summary, ...tabiyas.map(card));
    return group;
  }

  function draw(files) {
    const ids = new Map();
    let count = 0;
    for (const file of files) {
      const own = file.bron === OWN;
      file.tabiyas = list(file.tabiyas).map((t) => ({ ...t, bron: own ? OWN : BUILT_IN }));
      for (const t of file.tabiyas) {
        ids.set(text(t.id), t);
        count++;
      }
    }
    byId = ids;
    boardWatch.disconnect(); // the cards drawn before are going
    $('tabiyaCount').textContent = count + " tabiya's";
    $('tabiyaList').replaceChildren(...files.map(fileGroup));
  }

  async function fetchList() {
    const box = $('tabiyaList');
    let files;
    try {
      files = await apiGet('/api/tabiyas');
    } catch (e) {
      files = { error: errorText(e) };
    }
    if (!Array.isArray(files)) {
      const why = files && typeof files.error === 'string' ? files.error : 'geen lijst';
      box.replaceChildren(makeElement('div', 'err', 'Kon /api/tabiyas niet laden: ' + why));
      return;
    }
    loaded = true;
    draw(files.filter((f) => f && typeof f === 'object'));
  }

  // A load already under way is shared; a forced one waits for it and then
  // loads afresh, so that it shows what a save has just written.
  function load(force = false) {
    if (loaded && !force) return Promise.resolve();
    const before = loading || Promise.resolve();
    if (loading && !force) return loading;
    const mine = before.then(fetchList).finally(() => {
      if (loading === mine) loading = null;
    });
    loading = mine;
    return mine;
  }

  // Asks, then deletes the user tabiya `id`; answers whether it went.
  async function removeTabiya(id) {
    if (!id) return false;
    if (!(await askConfirm('Eigen tabiya "' + id + '" verwijderen?'))) return false;
    const r = await deleteTabiya(id);
    if (!r.ok) {
      alert(routeError(r) || 'verwijderen mislukt');
      return false;
    }
    await load(true);
    return true;
  }

  // ---- the dialog ----

  function setStatus(message, isError) {
    const s = $('tbFenStatus');
    s.textContent = message;
    s.classList.toggle('err', !!isError);
  }

  function clearPosition() {
    $('tbFen').textContent = '';
    $('tbBoard').replaceChildren();
    const o = $('tbOpening');
    o.replaceChildren();
    o.hidden = true;
  }

  function showBoard(fen) {
    $('tbBoard').replaceChildren(...(fen ? [miniBoard(fen, 30)] : []));
  }

  function setResult(message, kind) {
    const r = $('tabiyaResult');
    r.textContent = message;
    r.classList.toggle('err', kind === 'err');
    r.classList.toggle('done', kind === 'done');
  }

  // The position of the dialog's moves. Only the answer to the latest
  // request is shown; resolves once this request's answer is in.
  async function computeFen() {
    const seq = ++fenSeq;
    const moves = $('tbZetten').value.trim();
    if (!moves) {
      setStatus('geen zetten', false);
      clearPosition();
      return;
    }
    setStatus('berekenen…', false);
    const r = await apiPost('/api/tutor/tabiya_fen', { zetten: moves });
    if (seq !== fenSeq) return;
    const fen = r.ok && r.data ? text(r.data.fen) : '';
    if (!fen) {
      setStatus(routeError(r) || 'fout', true);
      clearPosition();
      return;
    }
    $('tbFen').textContent = fen;
    showBoard(fen);
    setStatus(String(Number(r.data.plies) || 0) + ' plies', false);
    const opening = r.data.opening;
    const o = $('tbOpening');
    if (opening && typeof opening === 'object' && text(opening.eco)) {
      o.replaceChildren('opening: ', makeElement('b', '', text(opening.eco)), ' ', makeElement('span', 'hint', text(opening.name)));
      o.hidden = false;
    } else {
      o.replaceChildren();
      o.hidden = true;
    }
  }

  // A continuation as one line of the text field.
  function continuationLine(v) {
    return [text(v.zet), text(v.naam), text(v.uitleg)].join(' | ');
  }

  function sourceLine(values) {
    if (values.bron === OWN) return 'eigen bestand: ' + (text(values.bestand) || text(values.id) + '.toml');
    if (values.bron === BUILT_IN) return 'centrale tabiya — Opslaan maakt een eigen kopie die de centrale overschrijft';
    return '';
  }

  function openDialog(values = {}) {
    const v = values && typeof values === 'object' ? values : {};
    currentId = text(v.id) || null;
    $('tbId').value = text(v.id);
    $('tbType').value = TYPES.includes(text(v.type)) ? text(v.type) : 'hoofdlijn';
    $('tbNaam').value = text(v.naam);
    $('tbEco').value = text(v.eco);
    $('tbStructuur').value = text(v.structuur);
    $('tbZetten').value = text(v.zetten);
    $('tbUitleg').value = text(v.uitleg);
    $('tbVervolgen').value = list(v.vervolgen).map(continuationLine).join('\n');
    fenSeq++; // an answer still on its way belonged to the last opening
    clearPosition();
    const fen = text(v.fen);
    $('tbFen').textContent = fen;
    showBoard(fen);
    setStatus('', false);
    setResult('', null);
    $('tabiyaEditTitle').textContent = currentId ? 'Tabiya bewerken' : 'Nieuwe tabiya';
    $('tabiyaBron').textContent = sourceLine(v);
    $('tabiyaDeleteBtn').hidden = v.bron !== OWN;
    showOverlay('tabiyaOverlay');
    if (text(v.zetten).trim() && !fen) computeFen();
  }

  function closeDialog() {
    hideOverlay('tabiyaOverlay');
  }

  // A basic string of TOML: the text written as JSON writes it.
  function basic(value) {
    return JSON.stringify(String(value)).replace(/\u007f/g, '\\u007f');
  }

  // The continuations of the text field: a line per continuation, its parts
  // split at "|": the move, the name, and the rest, joined again as typed,
  // the explanation (so a "|" inside it stays). A line without a move is
  // dropped.
  function continuations(raw) {
    const out = [];
    for (const line of String(raw).split(/\r?\n/)) {
      const trimmed = line.trim();
      if (!trimmed) continue;
      const parts = trimmed.split('|');
      const zet = parts[0].trim();
      if (!zet) continue;
      out.push({ zet, naam: (parts[1] || '').trim(), uitleg: parts.slice(2).join('|').trim() });
    }
    return out;
  }

  // The dialog's content as the TOML text of a user tabiya file.
  function tabiyaToml() {
    const field = (id) => $(id).value.trim();
    const lines = [];
    const line = (key, value) => lines.push(key + ' = ' + basic(value));
    line('id', field('tbId'));
    line('naam', field('tbNaam'));
    line('type', field('tbType'));
    if (field('tbEco')) line('eco', field('tbEco'));
    if (field('tbStructuur')) line('structuur', field('tbStructuur'));
    line('zetten', field('tbZetten'));
    line('fen', $('tbFen').textContent.trim());
    if (field('tbUitleg')) line('uitleg', field('tbUitleg'));
    for (const c of continuations($('tbVervolgen').value)) {
      lines.push('', '[[vervolgen]]');
      line('zet', c.zet);
      if (c.naam) line('naam', c.naam);
      if (c.uitleg) line('uitleg', c.uitleg);
    }
    return lines.join('\n') + '\n';
  }

  async function save() {
    const button = $('tabiyaSaveBtn');
    button.disabled = true;
    try {
      await computeFen();
      if (!$('tbFen').textContent.trim()) {
        setResult('Geen geldige FEN — controleer de zetten.', 'err');
        return;
      }
      const r = await saveTabiya(tabiyaToml());
      if (!r.ok || !r.data) {
        setResult(routeError(r) || 'opslaan mislukt', 'err');
        return;
      }
      currentId = text(r.data.id) || currentId;
      $('tabiyaDeleteBtn').hidden = false;
      setResult('✔ Opgeslagen (' + text(r.data.opgeslagen) + ') — wordt nu op het bord herkend.', 'done');
      await load(true);
    } finally {
      button.disabled = false;
    }
  }

  $('tabiyaNewBtn').addEventListener('click', () => openDialog({}));
  $('tbCalcBtn').addEventListener('click', () => computeFen());
  $('tbZetten').addEventListener('input', () => computeFen());
  $('tbPlayBtn').addEventListener('click', () => {
    stellingDialog.pick(
      'Zetten spelen voor de tabiya',
      'Klik "Zetten spelen", speel de zetten vanaf de beginstelling, en klik dan "Gebruik deze stelling" — de zetten worden overgenomen.',
      (fen, moves) => {
        if (!text(moves).trim()) return;
        $('tbZetten').value = moves;
        computeFen();
      },
    );
  });
  $('tabiyaSaveBtn').addEventListener('click', () => save());
  $('tabiyaDeleteBtn').addEventListener('click', async () => {
    if (await removeTabiya(currentId)) closeDialog();
  });
  $('tabiyaClose').addEventListener('click', closeDialog);
  $('tabiyaCancelBtn').addEventListener('click', closeDialog);
  $('tabiyaOverlay').addEventListener('click', (e) => {
    if (e.target === $('tabiyaOverlay')) closeDialog();
  });

  return { load, openDialog, tabiyaToml, continuations };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  adminTabiyas = buildAdminTabiyas();
}
