// The Settings page's Offers tab: the workbench of the sacrifice finder.
// Its upper part starts the material scan and the engine evaluation as jobs
// of the job dialog; its lower part lists the stored candidates page by page
// under the filter fields, lets the user override a candidate's verdict and
// edit its tags, groups the filtered candidates by offered piece and square,
// and opens a candidate's game on Home at the offered move.
//
// Everything that comes from the database (names, openings, moves, tags)
// reaches the page as text nodes, never as markup.

import { apiGet, apiPost, errorText } from './api.js';
import { $, formatNumber, makeElement } from './shell.js';
import { hasValue } from './live-eval.js';
import { jobDialog } from './job-dialog.js';
import { homeOps } from './analysis.js';
import { settingsTabHooks, showSettingsTab } from './settings.js';
import { showPage } from './frame.js';

export let offersPage;

function buildOffersPage() {
  const PAGE_SIZE = 200;

  // Query key -> filter field, in the order the query lists them.
  const offerFilterFields = [
    ['verdict', 'sacVerdictSel'],
    ['kind', 'sacKindSel'],
    ['piece', 'sacPieceSel'],
    ['square', 'sacSquare'],
    ['min_rating', 'sacMinRating'],
    ['opening', 'sacOpening'],
    ['tag', 'sacTagFilter'],
    ['trade', 'sacTradeFilter'],
    ['eval_before_min', 'sacEbMin'],
    ['eval_before_max', 'sacEbMax'],
    ['swing_min', 'sacSwingMin'],
    ['swing_max', 'sacSwingMax'],
    ['material_min', 'sacMatMin'],
    ['material_max', 'sacMatMax'],
  ];

  const offerPieceNames = { P: 'pion', N: 'paard', B: 'loper', R: 'toren', Q: 'dame', K: 'koning' };

  const offerKindLabels = {
    pion: 'pionoffer',
    kwaliteit: 'kwaliteitsoffer',
    licht: 'licht stukoffer',
    toren: 'toren-offer',
    dame: 'dame-offer',
  };

  const verdictLabels = [
    ['sacrifice', 'offer'],
    ['blunder', 'blunder'],
    ['unclear', 'onduidelijk'],
    ['pending', 'niet geëvalueerd'],
  ];

  const verdictColours = { sacrifice: '#4caf50', blunder: '#f44336', unclear: '#ff9800', pending: 'var(--line)' };

  let offerPage = 0;
  let offerGrouping = false;
  let openingsLoaded = false;
  // Every list or histogram request takes a number; only the latest one
  // may write its answer into the result area.
  let listSeq = 0;

  const count = (v) => formatNumber(Number(v) || 0);
  const present = (v) => v !== null && v !== undefined;
  const verdictColour = (v) => (Object.hasOwn(verdictColours, v) ? verdictColours[v] : 'var(--line)');
  const pieceName = (p) => (Object.hasOwn(offerPieceNames, p) ? offerPieceNames[p] : String(p));

  // A GET whose failure, in either transport, arrives as a thrown error.
  async function getJson(url) {
    const answer = await apiGet(url);
    if (answer && typeof answer === 'object' && hasValue(answer.error)) throw new Error(String(answer.error));
    return answer;
  }

  // ---- the scan and the evaluation ----

  const fieldText = (id, fallback) => {
    const text = $(id).value.trim();
    return text === '' ? String(fallback) : text;
  };

  function showScanThresholds() {
    const perPiece = $('sacMode').value === 'per_piece';
    $('sacPerPieceWrap').hidden = !perPiece;
    $('sacGeneralWrap').hidden = perPiece;
  }

  function scanSettings() {
    const mode = $('sacMode').value;
    const s = {
      mode,
      already_down_cp: fieldText('sacAlreadyDown', -150),
      sustain_plies: fieldText('sacSustain', 4),
      append: $('sacAppend').checked ? 1 : 0,
    };
    const piece = $('sacScanPiece').value;
    if (piece !== '') s.piece = piece;
    const trade = $('sacScanTrade').value.trim();
    if (trade !== '') {
      s.trade = trade;
      s.trade_auto_floor = $('sacTradeAuto').checked ? 1 : 0;
    }
    if (mode === 'per_piece') {
      s.pawn_cp = fieldText('sacPawnCp', 80);
      s.rook_cp = fieldText('sacRookCp', 120);
      s.minor_cp = fieldText('sacMinorCp', 250);
      s.queen_cp = fieldText('sacQueenCp', 300);
    } else {
      s.min_loss_cp = fieldText('sacMinLoss', 300);
    }
    return s;
  }

  function evalSettings() {
    return { depth: fieldText('sacDepth', 14), already_lost_cp: fieldText('sacAlreadyLost', -250) };
  }

  // ---- the list ----

  function offerQuery() {
    const q = new URLSearchParams();
    for (const [key, id] of offerFilterFields) {
      const value = $(id).value.trim();
      if (value !== '') q.set(key, value);
    }
    if ($('sacTaggedOnly').checked) q.set('tagged_only', '1');
    q.set('offset', String(offerPage * PAGE_SIZE));
    q.set('limit', String(PAGE_SIZE));
    return '?' + q.toString();
  }

  // The kind of an offer from its piece and net material; none for a piece
  // without one (the king, or no piece at all).
  function offerKindOf(piece, delta) {
    const p = String(piece || '').toUpperCase();
    if (p === 'P') return 'pion';
    if (p === 'N' || p === 'B') return 'licht';
    if (p === 'R') return (Number(delta) || 0) > -450 ? 'kwaliteit' : 'toren';
    if (p === 'Q') return 'dame';
    return null;
  }

  function showMessage(text, isError) {
    const list = $('sacList');
    list.replaceChildren(isError ? makeElement('span', 'err', text) : makeElement('div', 'hint', text));
  }

  function evalText(h) {
    if (!present(h.eval_before_cp) || !present(h.eval_after_cp)) return '–';
    let text = h.eval_before_cp + ' → ' + h.eval_after_cp;
    if (present(h.swing_cp)) text += ' (Δ' + h.swing_cp + ')';
    return text;
  }

  function offerDescription(h) {
    if (!present(h.piece) || h.piece === '') return null;
    const label = offerKindLabels[offerKindOf(h.piece, h.material_delta_cp)];
    let text = label ? label + ' — ' : '';
    text += pieceName(h.piece);
    if (present(h.square) && h.square !== '') text += ' op ' + h.square;
    return 'offer: ' + text;
  }

  function hitRow(h) {
    const row = makeElement('div', 'dbrow sac-hit');
    const head = makeElement('div', 'sac-open');
    head.dataset.gameId = String(h.game_id);
    head.dataset.ply = String(h.ply);
    head.append('partij ', makeElement('b', '', String(h.game_id)), ' zet ' + h.ply + ' ', makeElement('b', '', String(h.san ?? '')), ' ');
    head.append(makeElement('span', 'hint', 'Δmateriaal ' + h.material_delta_cp + 'cp · eval ' + evalText(h)));
    row.append(head);

    const parts = [];
    const offer = offerDescription(h);
    if (offer) parts.push(offer);
    const white = String(h.white ?? '');
    const black = String(h.black ?? '');
    if (white !== '' || black !== '') parts.push((white || '?') + '–' + (black || '?'));
    if ((Number(h.min_elo) || 0) !== 0) parts.push('rating ' + h.min_elo + '+');
    const opening = [h.eco, h.opening].map((x) => String(x ?? '')).filter((x) => x !== '').join(' ');
    if (opening !== '') parts.push(opening);
    if (parts.length) row.append(makeElement('div', 'hint sac-info', parts.join(' · ')));

    const controls = makeElement('div', 'sac-line');
    const verdict = makeElement('select', 'sac-verdict');
    verdict.title = 'verdict handmatig aanpassen';
    for (const [value, label] of verdictLabels) {
      const option = makeElement('option', '', label);
      option.value = value;
      verdict.append(option);
    }
    verdict.value = String(h.verdict ?? '');
    verdict.dataset.saved = verdict.value;
    const tags = makeElement('div', 'sac-tags');
    for (const el of [verdict, tags]) {
      el.dataset.gameId = String(h.game_id);
      el.dataset.ply = String(h.ply);
    }
    controls.append(verdict, tags);
    row.append(controls);
    return { row, head, verdict, tags, hit: h };
  }

  async function loadOfferList(reset = true) {
    if (reset) offerPage = 0;
    $('sacPager').hidden = true;
    if (offerGrouping) return loadOfferHistogram();
    const seq = ++listSeq;
    showMessage('laden…', false);
    $('sacCount').textContent = '';
    let answer;
    try {
      answer = await getJson('/api/sacrifices' + offerQuery());
    } catch (e) {
      if (seq === listSeq) showMessage('kon offers niet laden: ' + errorText(e), true);
      return;
    }
    if (seq !== listSeq) return;
    const hits = answer && Array.isArray(answer.hits) ? answer.hits : [];
    if (hits.length === 0) {
      if (offerPage > 0) {
        // The candidates of this page are gone since the total was shown.
        offerPage = 0;
        return loadOfferList(false);
      }
      showMessage('Geen resultaten — pas de filters aan, of scan/evalueer hierboven.', false);
      return;
    }
    const rows = hits.map(hitRow);
    $('sacList').replaceChildren(...rows.map((r) => r.row));
    $('sacCount').textContent = count(answer.total) + ' offer(s)';
    updateOfferPager(Number(answer.total) || 0, rows.length);
    for (const r of rows) {
      renderOfferTags(r.tags, Array.isArray(r.hit.tags) ? r.hit.tags : []);
      r.verdict.style.borderColor = verdictColour(r.verdict.value);
      r.verdict.addEventListener('change', () => saveVerdict(r.verdict));
      r.head.addEventListener('click', () => openOffer(Number(r.hit.game_id), Number(r.hit.ply)));
    }
    loadOfferTagList();
  }

  function updateOfferPager(total, shown) {
    const pager = $('sacPager');
    if (total <= PAGE_SIZE) {
      pager.hidden = true;
      return;
    }
    const first = offerPage * PAGE_SIZE + 1;
    const last = offerPage * PAGE_SIZE + shown;
    $('sacPageInfo').textContent = count(first) + '–' + count(last) + ' van ' + count(total);
    $('sacPrev').disabled = offerPage === 0;
    $('sacNext').disabled = last >= total;
    pager.hidden = false;
  }

  // ---- verdicts and tags ----

  // The colour follows the choice at once. A row's saves go one after
  // another, each once the one before has its answer: sent side by side,
  // the program could store an earlier choice after a later one. A refused
  // save puts the stored verdict back, so that the choice never shows a
  // verdict that was not kept (unless the user has chosen again meanwhile).
  const verdictSaves = new WeakMap(); // select -> its last save
  function saveVerdict(select) {
    const chosen = select.value;
    select.style.borderColor = verdictColour(chosen);
    const before = verdictSaves.get(select) || Promise.resolve();
    const save = before.catch(() => {}).then(() => sendVerdict(select, chosen));
    verdictSaves.set(select, save);
    return save;
  }

  async function sendVerdict(select, chosen) {
    const body = { game_id: Number(select.dataset.gameId), ply: Number(select.dataset.ply), verdict: chosen };
    const r = await apiPost('/api/sacrifices/verdict', body);
    if (r && r.ok && r.data && !hasValue(r.data.error)) {
      select.dataset.saved = chosen;
    } else if (select.value === chosen) {
      select.value = select.dataset.saved;
      select.style.borderColor = verdictColour(select.value);
    }
  }

  function renderOfferTags(el, tags) {
    const list = Array.isArray(tags) ? tags.map(String) : [];
    el.dataset.tags = JSON.stringify(list);
    const children = list.map((t) => makeElement('span', 'sac-tag', t));
    const edit = makeElement('button', 'ghost sac-tag-edit', '🏷');
    edit.type = 'button';
    edit.title = 'tags bewerken';
    edit.addEventListener('click', (e) => {
      e.stopPropagation();
      editOfferTags(el);
    });
    el.replaceChildren(...children, edit);
  }

  function rememberedTags(el) {
    try {
      const list = JSON.parse(el.dataset.tags || '[]');
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  function editOfferTags(el) {
    const old = rememberedTags(el);
    const input = makeElement('input', 'sac-tag-input');
    input.type = 'text';
    input.placeholder = 'tags, komma-gescheiden';
    input.setAttribute('list', 'sacTagList');
    input.value = old.join(', ');
    let settled = false;
    const finish = (save) => {
      if (settled) return;
      settled = true;
      if (save) saveOfferTags(el, input.value);
      else renderOfferTags(el, old);
    };
    for (const type of ['keydown', 'keyup', 'keypress']) input.addEventListener(type, (e) => e.stopPropagation());
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        finish(false);
      }
    });
    input.addEventListener('blur', () => finish(true));
    el.replaceChildren(input);
    input.focus();
  }

  // Shows what is stored afterwards: the list the program kept, or after a
  // refused save the tags as they were, never a typed list that was not kept.
  async function saveOfferTags(el, text) {
    const before = rememberedTags(el);
    const typed = String(text)
      .split(',')
      .map((t) => t.trim())
      .filter((t) => t !== '');
    const body = { game_id: Number(el.dataset.gameId), ply: Number(el.dataset.ply), tags: typed };
    try {
      const r = await apiPost('/api/sacrifices/tags', body);
      const ok = r && r.ok && r.data && !hasValue(r.data.error);
      renderOfferTags(el, ok ? (Array.isArray(r.data.tags) ? r.data.tags : []) : before);
      loadOfferTagList();
    } catch {
      renderOfferTags(el, before);
    }
  }

  async function loadOfferTagList() {
    let answer;
    try {
      answer = await getJson('/api/sacrifices/tags');
    } catch {
      return;
    }
    if (!answer || !Array.isArray(answer.tags)) return;
    const options = answer.tags.map((t) => {
      const o = document.createElement('option');
      o.value = String(t.tag ?? '');
      o.label = count(t.count) + '×';
      return o;
    });
    $('sacTagList').replaceChildren(...options);
  }

  async function loadOfferOpenings() {
    if (openingsLoaded) return;
    let answer;
    try {
      answer = await getJson('/api/openings');
    } catch {
      return;
    }
    if (!answer || !Array.isArray(answer.openings)) return;
    const options = answer.openings.map((entry) => {
      const o = document.createElement('option');
      o.value = String(entry.name ?? '');
      o.label = String(entry.eco ?? '');
      return o;
    });
    $('sacOpeningList').replaceChildren(...options);
    openingsLoaded = true;
  }

  // ---- the grouped view ----

  function setOfferGrouping(on) {
    offerGrouping = !!on;
    $('sacGroupBtn').classList.toggle('on', offerGrouping);
  }

  function comboRow(c, largest) {
    const row = makeElement('div', 'dbrow sac-combo');
    row.append(makeElement('b', '', pieceName(c.piece) + ' op ' + c.square));
    const side = makeElement('span', 'sac-combo-side');
    const bar = makeElement('span', 'sac-bar');
    bar.style.width = Math.max(4, Math.round(((Number(c.count) || 0) / largest) * 120)) + 'px';
    side.append(bar, makeElement('b', '', count(c.count)));
    row.append(side);
    row.addEventListener('click', () => {
      $('sacPieceSel').value = String(c.piece ?? '');
      $('sacSquare').value = String(c.square ?? '');
      setOfferGrouping(false);
      loadOfferList();
    });
    return row;
  }

  async function loadOfferHistogram() {
    const seq = ++listSeq;
    showMessage('laden…', false);
    $('sacCount').textContent = '';
    let answer;
    try {
      answer = await getJson('/api/sacrifices/histogram' + offerQuery());
    } catch (e) {
      if (seq === listSeq) showMessage('kon histogram niet laden: ' + errorText(e), true);
      return;
    }
    if (seq !== listSeq) return;
    const combos = answer && Array.isArray(answer.combos) ? answer.combos : [];
    if (combos.length === 0) {
      showMessage('Geen offers om te groeperen — pas de filters aan (bv. kies een opening).', false);
      return;
    }
    const largest = Number(combos[0].count) || 1;
    $('sacList').replaceChildren(...combos.map((c) => comboRow(c, largest)));
    $('sacCount').textContent = count(combos.length) + ' combinaties';
  }

  // ---- opening a game ----

  async function openOffer(gameId, ply) {
    showPage('home');
    await homeOps.openFromSearch(gameId, ply - 1, backToOffers, '←', 'terug naar offers');
  }

  function backToOffers() {
    showPage('settings');
    setOfferGrouping(false);
    showSettingsTab('sac', true);
  }

  // ---- wiring ----

  showScanThresholds();
  $('sacMode').addEventListener('change', showScanThresholds);
  $('sacScanBtn').addEventListener('click', () => {
    const button = $('sacScanBtn');
    jobDialog.startSacrificeScan(scanSettings(), { disableBtn: button, onDone: () => loadOfferList() });
  });
  $('sacEvalBtn').addEventListener('click', () => {
    const button = $('sacEvalBtn');
    jobDialog.startSacrificeEval(evalSettings(), { disableBtn: button, onDone: () => loadOfferList() });
  });

  $('sacFilterBtn').addEventListener('click', () => loadOfferList());
  for (const id of ['sacVerdictSel', 'sacKindSel', 'sacPieceSel', 'sacTaggedOnly']) {
    $(id).addEventListener('change', () => loadOfferList());
  }
  for (const field of document.querySelectorAll('.sac-filters input, .sac-filters select')) {
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') loadOfferList();
    });
  }
  $('sacSquare').addEventListener('input', () => {
    const el = $('sacSquare');
    const lower = el.value.toLowerCase();
    if (lower === el.value) return;
    const start = el.selectionStart;
    const end = el.selectionEnd;
    el.value = lower;
    el.setSelectionRange(start, end);
  });
  $('sacFilterReset').addEventListener('click', () => {
    for (const [, id] of offerFilterFields) $(id).value = '';
    $('sacTaggedOnly').checked = false;
    loadOfferList();
  });
  $('sacGroupBtn').addEventListener('click', () => {
    setOfferGrouping(!offerGrouping);
    loadOfferList();
  });
  $('sacPrev').addEventListener('click', () => {
    if (offerPage > 0) offerPage -= 1;
    loadOfferList(false);
  });
  $('sacNext').addEventListener('click', () => {
    offerPage += 1;
    loadOfferList(false);
  });

  settingsTabHooks.sac = (keepSacrificeList) => {
    loadOfferOpenings();
    if (!keepSacrificeList) loadOfferList();
  };

  return {
    loadOfferList,
    loadOfferHistogram,
    offerQuery,
    offerKindOf,
    renderOfferTags,
    editOfferTags,
    saveOfferTags,
    loadOfferTagList,
    loadOfferOpenings,
    updateOfferPager,
    setOfferGrouping,
    page: () => offerPage,
    grouping: () => offerGrouping,
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  offersPage = buildOffersPage();
}
