// The structure editor: the admin page's full-page view in which one entry of
// the pawn-structure catalogue (built in or the user's own) is opened, or a
// new one started, edited in the structure form (tutor-form.js), checked by
// the program and saved as the user's own file. Under the form's skeleton it
// draws the tools panel: the tabiyas linked to the entry, the tabiyas whose
// moves reach its skeleton, and a sample of the stored games that fall in the
// structure per ECO code.
//
// structureEditor.open(id)     opens an entry (the structure list's rows)
// structureEditor.startNew()   starts an empty entry ("+ Nieuwe structuur")
// structureEditor.relabel()    the save button follows the central mode
//
// structureEditor.connectList(list)  the structure list that owns the
//                                     central-mode flag and is reloaded after
//                                     a save or a delete
//
// The admin page (admin.js) sits above this view and connects its structure
// list at start; the tabiya dialog belongs to `adminTabiyas`. Every text from
// an entry, a tabiya, the program or the stored games goes in as text.

import { apiGet, apiPost, errorText } from './api.js';
import { $, askConfirm, makeElement } from './shell.js';
import { miniBoard } from './board.js';
import { structureForm } from './tutor-form.js';
import { adminTabiyas } from './admin-tabiyas.js';

export let structureEditor;

function buildStructureEditor() {
  const text = (v) => (typeof v === 'string' ? v : '');
  const list = (v) => (Array.isArray(v) ? v : []);
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  // Until the admin page connects its list: not central, nothing to reload.
  let structureList = { centralMode: () => false, reloadStructures: async () => {} };
  const central = () => structureList.centralMode() === true;

  const INVALID_TOML =
    'Dit bestand is niet geldig TOML — het formulier kan niet gevuld worden; pas de ruwe tekst hieronder aan en klik "Vul formulier vanuit deze TOML".';

  // ---- the view's markup ----

  const view = $('tutEditView');
  view.innerHTML =
    '<div id="tutEditor" class="tut-editor">' +
    '<div class="tut-ed-head panel">' +
    '<button type="button" id="tutBackBtn" class="ghost" title="Terug naar de lijst">←</button>' +
    '<div class="tut-ed-titles"><h2 id="tutEditorTitle">Structuur bewerken</h2><div id="tutEditorBron" class="hint"></div></div>' +
    '</div>' +
    '<div id="tutFormRoot" class="tut-form-root"></div>' +
    '<details id="tutRaw" class="panel tut-raw"><summary>⚙ Ruwe TOML (geavanceerd — het uiteindelijke opslagformaat)</summary>' +
    '<textarea id="tutToml" rows="16" spellcheck="false" autocomplete="off"></textarea>' +
    '<div class="tut-raw-actions"><button type="button" id="tutToTomlBtn">↓ Genereer TOML uit formulier</button>' +
    '<button type="button" id="tutFromTomlBtn">↑ Vul formulier vanuit deze TOML</button></div>' +
    '</details>' +
    '<div class="tut-ed-foot panel">' +
    '<div id="tutResult" class="tut-result"></div>' +
    '<div class="tut-ed-actions">' +
    '<button type="button" id="tutValidateBtn">Valideer</button>' +
    '<button type="button" id="tutSaveBtn" class="action">Opslaan als eigen structuur</button>' +
    '<button type="button" id="tutCloseBtn">Sluiten</button>' +
    '<button type="button" id="tutDeleteBtn" class="danger-btn" hidden></button>' +
    '</div></div>' +
    '</div>';

  // ---- editor state ----

  let currentId = null; // the entry opened or last saved; none for a new one
  let analysePly = 30;
  let covEco = 'A';
  let covLimit = 20000;
  let analysis = null; // the last tabiya analysis answer
  let coverage = null; // the last reverse-coverage answer
  let analyseStatus = { text: '', err: false };
  let covStatus = { text: '', err: false };
  let tabiyas = null; // every tabiya, each with its file's opening; none until fetched
  let tabiyaGen = 0;
  let tabiyaLoading = false;

  // The form is mounted at the first open or new entry, so that its element
  // ids exist only once the editor is in use. It calls its hook at the end
  // of every drawing, the first one inside mount() itself, with the form as
  // argument.
  let form = null;
  function ensureForm() {
    if (!form) {
      structureForm.mount($('tutFormRoot'), (f) => {
        form = f;
        drawTools();
      });
    }
    return form;
  }

  // ---- small helpers ----

  const errorOf = (r, fallback) => (r && r.data && typeof r.data.error === 'string' && r.data.error !== '' ? r.data.error : fallback);

  // A GET as { ok, data } or { ok: false, error }; never rejects.
  async function getJson(url) {
    try {
      const data = await apiGet(url);
      if (isObject(data) && data.error !== undefined && data.error !== null) return { ok: false, error: String(data.error) };
      return { ok: true, data };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    }
  }

  async function post(path, body) {
    try {
      return await apiPost(path, body);
    } catch (e) {
      return { ok: false, data: { error: errorText(e) } };
    }
  }

  function el(tag, cls, content) {
    const e = makeElement(tag, cls);
    if (content !== undefined) e.append(content);
    return e;
  }

  function setResult(message, kind) {
    const box = $('tutResult');
    box.replaceChildren();
    if (message) box.append(el('div', kind || '', message));
  }

  // ---- views ----

  function showEditor() {
    $('tutListView').hidden = true;
    view.hidden = false;
    window.scrollTo(0, 0);
  }

  function close() {
    view.hidden = true;
    setResult('');
    $('tutListView').hidden = false;
    window.scrollTo(0, 0);
  }

  // A label whose leading symbol the window's fonts may lack: the symbol is
  // drawn through a mask and stays the element's text.
  function glyphLabel(element, glyphClass, symbol, rest) {
    const g = makeElement('span', 'glyph ' + glyphClass, symbol);
    element.replaceChildren(g, ' ' + rest);
    return element;
  }

  function relabel() {
    glyphLabel($('tutSaveBtn'), 'glyph-save', '💾', central() ? 'Opslaan (centrale catalogus)' : 'Opslaan als eigen structuur');
  }

  function showDelete(on) {
    const btn = $('tutDeleteBtn');
    btn.hidden = !on;
    glyphLabel(btn, 'glyph-bin', '🗑', central() ? 'Uit centrale catalogus verwijderen' : 'Eigen versie verwijderen');
  }

  // The text to check or save: the raw text while the raw section is open,
  // else the form's TOML, which then also goes into the raw text area.
  function textToSend() {
    if ($('tutRaw').open) return $('tutToml').value;
    const toml = ensureForm().toml();
    $('tutToml').value = toml;
    return toml;
  }

  // ---- open, new, validate, save, delete ----

  async function open(id) {
    setResult('');
    const r = await getJson('/api/tutor/structures/' + encodeURIComponent(String(id)));
    if (!r.ok || !isObject(r.data)) {
      alert('kon structuur niet openen: ' + (r.ok ? 'onverwacht antwoord' : r.error));
      return;
    }
    const a = r.data;
    currentId = text(a.id) || String(id);
    $('tutToml').value = text(a.toml);
    $('tutEditorTitle').textContent = 'Structuur: ' + currentId;
    const own = a.bron === 'eigen';
    let bron;
    if (!own) bron = central() ? 'centrale versie — opslaan schrijft direct in de centrale catalogus' : 'centrale versie — opslaan maakt een eigen kopie die de centrale overschrijft';
    else bron = (central() ? 'centraal bestand: ' : 'eigen bestand: ') + text(a.bestand);
    $('tutEditorBron').textContent = bron;
    showDelete(own);
    showEditor();
    ensureForm();
    if (isObject(a.structuur)) {
      form.load(a.structuur);
      $('tutRaw').open = false;
    } else {
      form.load(null);
      $('tutRaw').open = true;
      setResult(INVALID_TOML, 'err');
    }
    $('tutFormRoot').scrollTop = 0;
  }

  function startNew() {
    currentId = null;
    ensureForm().load(null);
    $('tutToml').value = form.toml();
    $('tutEditorTitle').textContent = 'Nieuwe structuur';
    $('tutEditorBron').textContent = '';
    showDelete(false);
    setResult('');
    showEditor();
    $('tutRaw').open = false;
  }

  const SOORT = { fen: 'voorbeeld', gespiegeld: 'gespiegeld voorbeeld', tegen: 'tegen-voorbeeld' };

  // A validation or save report: the heading, the errors, the warnings and
  // the self-test examples, one line each.
  function showReport(heading, headingKind, report) {
    const fouten = list(report.fouten).map(String);
    const waarschuwingen = list(report.waarschuwingen).map(String);
    const voorbeelden = list(report.voorbeelden).filter(isObject);
    const lines = [];
    if (heading) lines.push(el('div', 'tut-head ' + headingKind, heading));
    for (const f of fouten) lines.push(el('div', 'err', '✖ ' + f));
    for (const w of waarschuwingen) lines.push(el('div', 'tut-warn', '⚠ ' + w));
    for (const v of voorbeelden) {
      const ok = v.ok === true;
      const fen = text(v.fen);
      const code = el('code', '', fen.split(/\s+/)[0]);
      code.title = fen;
      const soort = text(v.soort);
      const row = el('div', ok ? '' : 'err');
      row.append((ok ? '✔' : '✖') + ' ' + (SOORT[soort] || soort) + ': ', code, ' — ' + text(v.detail));
      lines.push(row);
    }
    const box = $('tutResult');
    box.replaceChildren();
    if (!lines.length) {
      box.append(el('div', 'tut-ok', '✔ Alles in orde.'));
      return;
    }
    if (report.ok === true && !fouten.length && !waarschuwingen.length && voorbeelden.every((v) => v.ok === true)) {
      box.append(el('div', 'tut-ok', '✔ Valide.'));
    }
    box.append(...lines);
  }

  async function validate() {
    const r = await post('/api/tutor/validate', { toml: textToSend() });
    if (!r.ok || !isObject(r.data)) {
      setResult(errorOf(r, 'validatie mislukt'), 'err');
      return;
    }
    if (r.data.ok === true) showReport('Geldig — opslaan kan.', 'tut-ok', r.data);
    else showReport('Nog niet opslaanbaar:', 'err', r.data);
  }

  async function save() {
    const btn = $('tutSaveBtn');
    btn.disabled = true;
    let r;
    try {
      r = await post('/api/tutor/save', { toml: textToSend(), vorige_id: currentId || '' });
    } finally {
      btn.disabled = false;
    }
    if (!r.ok || !isObject(r.data)) {
      setResult(errorOf(r, 'opslaan mislukt'), 'err');
      return;
    }
    if (r.data.ok !== true) {
      showReport('Niet opgeslagen — los eerst de fouten op:', 'err', r.data);
      return;
    }
    currentId = text(r.data.id);
    $('tutEditorTitle').textContent = 'Structuur: ' + currentId;
    $('tutEditorBron').textContent = (central() ? 'centraal bestand: ' : 'eigen bestand: ') + currentId + '.toml';
    showDelete(true);
    const saved = text(r.data.opgeslagen);
    showReport(
      central() ? '✔ Opgeslagen in de centrale catalogus (' + saved + ')' : '✔ Opgeslagen als eigen structuur (' + saved + ')',
      'tut-ok',
      r.data,
    );
    await structureList.reloadStructures();
  }

  async function remove() {
    if (!currentId) return;
    const id = currentId;
    if (!(await askConfirm('Eigen versie van "' + id + '" verwijderen?'))) return;
    const r = await post('/api/tutor/delete', { id });
    if (!r.ok) {
      const message = errorOf(r, 'verwijderen mislukt');
      setResult(message, 'err');
      alert(message);
      return;
    }
    close();
    await structureList.reloadStructures();
  }

  async function fillFromToml() {
    const r = await post('/api/tutor/validate', { toml: $('tutToml').value });
    if (!r.ok || !isObject(r.data) || !isObject(r.data.structuur)) {
      const first = r.ok && isObject(r.data) ? list(r.data.fouten)[0] : undefined;
      const why = !r.ok ? errorOf(r, '') : '';
      setResult('Kon formulier niet vullen: ' + (why || (first !== undefined ? String(first) : '') || 'ongeldige TOML'), 'err');
      return;
    }
    ensureForm().load(r.data.structuur);
    setResult('✔ Formulier gevuld vanuit de ruwe TOML.', 'tut-ok');
  }

  // ---- the tools panel under the skeleton ----

  function loadTabiyas() {
    if (tabiyaLoading) return;
    tabiyaLoading = true;
    const gen = tabiyaGen;
    getJson('/api/tabiyas').then((r) => {
      if (gen !== tabiyaGen) return;
      tabiyaLoading = false;
      const files = r.ok ? list(r.data).filter(isObject) : [];
      tabiyas = [];
      for (const f of files) for (const t of list(f.tabiyas).filter(isObject)) tabiyas.push({ ...t, opening: text(f.opening) });
      drawTools();
    });
  }

  document.addEventListener('mrl:tabiyas-changed', () => {
    tabiyaGen++;
    tabiyaLoading = false;
    tabiyas = null;
    drawTools();
  });

  function exampleButton(fen, label, doneLabel, title) {
    const known = form.model().voorbeelden.fens.includes(fen);
    const btn = el('button', 'ghost tut-add-ex', known ? doneLabel : label);
    btn.type = 'button';
    btn.disabled = known;
    btn.title = title;
    btn.dataset.tool = 'example';
    btn.dataset.fen = fen;
    return btn;
  }

  function linkedTabiyas(id) {
    const mine = tabiyas.filter((t) => t.structuur === id);
    if (!mine.length) return null;
    const box = el('div', 'tut-linked');
    box.append(el('div', 'hint tut-linked-head', el('b', '', "Tabiya's in deze structuur")));
    const cards = el('div', 'tut-cards');
    for (const t of mine) {
      const card = el('div', 'tut-card');
      card.append(el('div', 'tut-card-title', text(t.naam) || text(t.id)));
      const fen = text(t.fen);
      if (fen) card.append(miniBoard(fen, 20));
      card.append(el('div', 'hint', text(t.type) + (text(t.eco) ? ' · ' + text(t.eco) : '')));
      if (fen) {
        card.append(
          exampleButton(fen, '+ als voorbeeld', '✓ voorbeeld', "Voeg deze stelling toe aan de Voorbeelden (de test-FEN's) van deze structuur"),
        );
      }
      cards.append(card);
    }
    box.append(cards);
    return box;
  }

  function statusLine(id, status) {
    return Object.assign(el('span', 'hint tut-status' + (status.err ? ' err' : ''), status.text), { id });
  }

  function analysisPart() {
    const box = el('div', 'tut-tool');
    const bar = el('div', 'tut-tool-bar');
    const btn = Object.assign(glyphLabel(makeElement('button'), 'glyph-search', '🔍', "Analyseer passende tabiya's"), {
      type: 'button',
      id: 'tutAnalyseBtn',
      title: 'Doorzoek de tabiya-catalogus op stellingen die binnen N plies op dit pion-skelet matchen',
    });
    btn.dataset.tool = 'analyse';
    const ply = Object.assign(makeElement('input'), { type: 'number', id: 'tutAnalysePly', min: '1', max: '80', value: String(analysePly) });
    const label = el('label', 'hint tut-inline', 'eerste ');
    label.append(ply, ' plies');
    bar.append(btn, label, statusLine('tutAnalyseStatus', analyseStatus));
    box.append(bar);
    const result = Object.assign(el('div', 'tut-tool-result'), { id: 'tutAnalyseResult' });
    if (analysis) {
      const hits = list(analysis.tabiyas).filter(isObject);
      const maxPly = analysis.max_ply;
      if (!hits.length) result.append(el('div', 'hint', 'Geen tabiya\'s matchen binnen ' + maxPly + ' plies.'));
      else {
        result.append(el('div', 'hint', hits.length + " tabiya('s) matchen binnen " + maxPly + ' plies (op ply van eerste treffer):'));
        for (const h of hits) {
          const row = el('div', 'tut-hit');
          row.append(
            exampleButton(text(h.fen), '+ voorbeeld', '✓', 'Voeg de matchende stelling (ply ' + h.ply + ') toe aan de Voorbeelden van deze structuur'),
            el('b', '', text(h.naam) || text(h.id)),
          );
          let info = text(h.eco);
          if (text(h.opening)) info += ' · ' + text(h.opening);
          info += ' · ply ' + h.ply;
          if (h.gespiegeld === true) info += ' · gespiegeld';
          if (h.al_gekoppeld === true) info += ' · ✓ al gekoppeld';
          row.append(el('span', 'hint', info));
          result.append(row);
        }
      }
    }
    box.append(result);
    return box;
  }

  // A count of the answer; anything but a number shows as 0.
  const countText = (v) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '0');

  function coverageRow(row, id) {
    const eco = text(row.eco);
    const line = el('div', 'tut-cov-row');
    const code = el('b', 'tut-cov-code', eco);
    const fen = text(row.voorbeeld_fen);
    const zet = row.voorbeeld_zet === undefined || row.voorbeeld_zet === null ? '' : String(row.voorbeeld_zet);
    if (fen) {
      code.dataset.hoverFen = fen;
      code.dataset.hoverEco = eco;
      const name = text(row.voorbeeld_naam) || text(row.eco_naam);
      if (name) code.dataset.hoverNaam = name;
      if (zet) code.dataset.hoverZet = zet;
    }
    const matched = countText(row.matched);
    const totaal = countText(row.totaal);
    const frac = el('span', 'hint', matched + ' / ' + totaal);
    frac.title = matched + ' van ' + totaal + ' bemonsterde ' + eco + '-partijen vallen binnen de structuur';
    line.append(code, el('span', 'hint tut-cov-name', text(row.eco_naam) || text(row.voorbeeld_naam)), frac);
    if (zet) line.append(el('span', 'hint', ' · zet ' + zet));
    const met = Number(row.met_tabiya) || 0;
    const hits = Number(row.matched) || 0;
    if (met === 0) {
      line.classList.add('gap');
      line.append(el('span', 'err', '· ⚠ geen tabiya'));
      const add = Object.assign(el('button', 'ghost tut-add-tabiya', '+ tabiya'), {
        type: 'button',
        title: 'Nieuwe tabiya voor deze ECO — voor-ingevuld met ECO + deze structuur',
      });
      add.dataset.tool = 'tabiya';
      add.dataset.eco = eco;
      add.dataset.structuur = id;
      line.append(add);
    } else {
      let mark = '· ✓ tabiya';
      if (text(row.tabiya_naam)) mark += ': ' + text(row.tabiya_naam);
      if (met < hits) mark += ' (' + met + '/' + hits + ')';
      line.append(el('span', 'tut-ok', mark));
    }
    return line;
  }

  function coveragePart(id) {
    const box = el('div', 'tut-tool');
    const bar = el('div', 'tut-tool-bar');
    const btn = Object.assign(glyphLabel(makeElement('button'), 'glyph-chart', '📊', 'Reverse-dekking (steekproef)'), {
      type: 'button',
      id: 'tutCovBtn',
      title: 'Bemonster games in een ECO-groep en tel per ECO hoeveel er binnen deze structuur vallen — vindt openingen zonder tabiya die er wél in passen (kandidaat-gaten)',
    });
    btn.dataset.tool = 'coverage';
    const eco = Object.assign(makeElement('input'), { type: 'text', id: 'tutCovEco', maxLength: 3, placeholder: 'leeg = alle', value: covEco });
    eco.autocomplete = 'off';
    const limit = Object.assign(makeElement('input'), { type: 'number', id: 'tutCovLimit', min: '100', step: '1000', value: String(covLimit) });
    const ecoLabel = el('label', 'hint tut-inline', 'ECO ');
    ecoLabel.append(eco);
    const limitLabel = el('label', 'hint tut-inline', 'steekproef ');
    limitLabel.append(limit);
    bar.append(btn, ecoLabel, limitLabel, statusLine('tutCovStatus', covStatus));
    box.append(bar);
    const result = Object.assign(el('div', 'tut-tool-result'), { id: 'tutCovResult' });
    if (coverage) {
      const rows = list(coverage.per_eco).filter(isObject);
      const group = text(coverage.eco) ? 'groep ' + text(coverage.eco) : 'alle ECO';
      const scanned = countText(coverage.scanned);
      if (!rows.length) result.append(el('div', 'hint', 'Geen ' + group + '-games in de structuur (steekproef ' + scanned + ').'));
      else {
        const head = el('div', 'hint');
        head.append(
          'Steekproef ' + scanned + ' games (' + group + ', ply ' + countText(coverage.van) + '–' + countText(coverage.tot) + '). Per ECO: ',
          el('b', '', 'in structuur'),
          ' / bemonsterd. Hover de code voor de stelling. ',
          el('span', 'err', '⚠'),
          ' = wél in structuur, géén tabiya:',
        );
        result.append(head);
        for (const row of rows) result.append(coverageRow(row, id));
      }
    }
    box.append(result);
    return box;
  }

  // Drawn after every drawing of the form, after every analysis or coverage
  // answer and when the tabiyas change; empty while the entry has no id.
  function drawTools() {
    const host = $('tutRelated');
    if (!host) return;
    host.replaceChildren();
    const id = form ? text(form.model().id).trim() : '';
    if (!id) return;
    if (tabiyas === null) loadTabiyas();
    else {
      const linked = linkedTabiyas(id);
      if (linked) host.append(linked);
    }
    host.append(analysisPart(), coveragePart(id));
  }

  function setStatus(which, status) {
    if (which === 'analyse') analyseStatus = status;
    else covStatus = status;
    const line = $(which === 'analyse' ? 'tutAnalyseStatus' : 'tutCovStatus');
    if (line) {
      line.textContent = status.text;
      line.classList.toggle('err', !!status.err);
    }
  }

  async function runAnalysis() {
    setStatus('analyse', { text: 'analyseren…', err: false });
    const r = await post('/api/tutor/tabiyas_for_structure', { toml: form.toml(), max_ply: analysePly });
    if (!r.ok || !isObject(r.data)) {
      setStatus('analyse', { text: errorOf(r, 'analyse mislukt'), err: true });
      return;
    }
    analysis = r.data;
    analyseStatus = { text: '', err: false };
    drawTools();
  }

  async function runCoverage() {
    setStatus('coverage', { text: 'scannen… (steekproef, kan even duren)', err: false });
    const r = await post('/api/tutor/structure_coverage', { toml: form.toml(), eco: covEco, limit: covLimit });
    if (!r.ok || !isObject(r.data)) {
      setStatus('coverage', { text: errorOf(r, 'scan mislukt'), err: true });
      return;
    }
    coverage = r.data;
    covStatus = { text: '', err: false };
    drawTools();
  }

  // Inputs: an empty field, 0 or no number gives the default.
  const whole = (value) => {
    const n = parseInt(String(value), 10);
    return Number.isFinite(n) && n !== 0 ? n : null;
  };

  view.addEventListener('input', (e) => {
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (t.id === 'tutAnalysePly') {
      const n = whole(t.value);
      analysePly = n === null ? 30 : Math.min(80, Math.max(1, n));
    } else if (t.id === 'tutCovEco') covEco = t.value.trim().toUpperCase();
    else if (t.id === 'tutCovLimit') {
      const n = whole(t.value);
      covLimit = n === null ? 20000 : Math.max(100, n);
    }
  });

  view.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('button[data-tool]') : null;
    if (!btn || btn.disabled) return;
    switch (btn.dataset.tool) {
      case 'example':
        form.addExampleFen(btn.dataset.fen);
        break;
      case 'analyse':
        runAnalysis();
        break;
      case 'coverage':
        runCoverage();
        break;
      case 'tabiya':
        adminTabiyas.openDialog({ eco: btn.dataset.eco, structuur: btn.dataset.structuur });
        break;
      default:
        break;
    }
  });

  $('tutBackBtn').addEventListener('click', close);
  $('tutCloseBtn').addEventListener('click', close);
  $('tutValidateBtn').addEventListener('click', validate);
  $('tutSaveBtn').addEventListener('click', save);
  $('tutDeleteBtn').addEventListener('click', remove);
  $('tutToTomlBtn').addEventListener('click', () => {
    $('tutToml').value = ensureForm().toml();
  });
  $('tutFromTomlBtn').addEventListener('click', fillFromToml);

  function connectList(list) {
    structureList = list;
  }

  return { open, startNew, relabel, close, form: ensureForm, connectList };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  structureEditor = buildStructureEditor();
}
