// The admin page's coverage report and ECO table.
//
// The coverage report is a JSON file written by a command-line tool outside
// the program: how many sampled games the structure catalogue covers, per
// main ECO group, per structure and per ECO code, and the pawn skeletons it
// did not recognise. The page keeps the last report read under
// `mrl_covrapport` and draws it again at every start. The file comes from
// outside: each of its values goes in as text, a count that is not a number
// is 0, and a skeleton's pawn search is built only from a well-formed
// placement.
//
// The ECO table compares the ECO codes in the games' tags with the names the
// opening catalogue gives their positions (POST /api/tutor/eco_crosstab).

import { apiPost, errorText } from './api.js';
import { $, callView, FILES, formatNumber, makeElement, storageGet, storageSet } from './shell.js';
import { miniBoard } from './board.js';
import { showPage } from './frame.js';

function buildAdminReport() {
  const STORAGE_KEY = 'mrl_covrapport';
  const MAX_GAPS = 60;
  const MAX_SKELETONS = 40;

  const text = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  const record = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const count = (v) => formatNumber(num(v));

  // A percentage with one decimal, coloured: below 30 as an error, below 60
  // plain, else as a success.
  function percent(v) {
    const p = num(v);
    return makeElement('span', p < 30 ? 'err' : p < 60 ? '' : 'cov-good', p.toFixed(1) + '%');
  }

  function cell(tag, content, className) {
    const c = makeElement(tag, className || '');
    if (content instanceof Node) c.append(content);
    else c.textContent = content;
    return c;
  }

  function row(...cells) {
    const tr = makeElement('tr');
    tr.append(...cells);
    return tr;
  }

  function table(head, rows, className) {
    const t = makeElement('table', 'cov-table ' + (className || ''));
    if (head) t.append(row(...head.map((h) => cell('th', h))));
    t.append(...rows);
    return t;
  }

  // ---- searching on Home ----

  // The pawns of a FEN's placement as a pattern, rank 8 to rank 1 and file a
  // to h; a placement that is not eight ranks of eight squares gives none.
  function pawnPattern(fen) {
    const placement = String(fen || '').trim().split(/\s+/)[0] || '';
    const ranks = placement.split('/');
    if (ranks.length !== 8) return [];
    const pieces = [];
    for (let r = 0; r < 8; r++) {
      let file = 0;
      for (const ch of ranks[r]) {
        if (ch >= '1' && ch <= '8') file += Number(ch);
        else if ('pnbrqkPNBRQK'.includes(ch)) {
          if (file < 8 && (ch === 'P' || ch === 'p')) {
            pieces.push({ role: 'pawn', color: ch === 'P' ? 'white' : 'black', square: FILES[file] + (8 - r) });
          }
          file += 1;
        } else return [];
        if (file > 8) return [];
      }
      if (file !== 8) return [];
    }
    return pieces;
  }

  function searchHome(query, fen) {
    showPage('home');
    callView('home', 'applySearch', query, fen, '');
  }

  // ---- the report ----

  function summary(report) {
    const total = record(report.totaal);
    const params = record(report.parameters);
    $('covSummary').classList.remove('err');
    $('covSummary').replaceChildren(
      makeElement('b', '', count(total.partijen)),
      ' partijen bemonsterd (ply ' + count(params.van_ply) + '–' + count(params.tot_ply) + ', stap ' + count(params.stap) + ') — ',
      makeElement('b', '', count(total.gedekt)),
      ' gedekt (',
      percent(total.pct),
      ')',
    );
  }

  function block(title, content) {
    const b = makeElement('div', 'cov-block');
    b.append(makeElement('div', 'cov-head', title), content);
    return b;
  }

  function groupsTable(report) {
    return table(
      null,
      list(report.hoofdgroepen).map((g) => row(cell('td', makeElement('b', '', text(g.groep))), cell('td', count(g.partijen), 'num'), cell('td', percent(g.pct), 'num'))),
      'cov-groups',
    );
  }

  function structuresGrid(report) {
    const grid = makeElement('div', 'cov-structs');
    for (const s of list(report.structuren)) {
      const item = makeElement('div', 'cov-struct');
      item.append(makeElement('span', '', text(s.id)), ' ', makeElement('span', 'hint', count(s.partijen)));
      grid.append(item);
    }
    return grid;
  }

  function section(title, content) {
    const d = makeElement('details', 'cov-section');
    d.open = true;
    d.append(makeElement('summary', '', title), content);
    return d;
  }

  function gapsTable(items) {
    const rows = items
      .map((e) => ({ e, open: num(e.partijen) - num(e.gedekt) }))
      .sort((a, b) => b.open - a.open)
      .slice(0, MAX_GAPS)
      .map(({ e, open }) => {
        const top = list(e.structuren)
          .slice(0, 3)
          .map((s) => text(s.id) + '(' + count(s.partijen) + ')')
          .join(' ');
        return row(cell('td', makeElement('b', '', text(e.eco))), cell('td', count(e.partijen), 'num'), cell('td', formatNumber(open), 'num'), cell('td', percent(e.pct), 'num'), cell('td', top, 'hint'));
      });
    return table(['eco', 'partijen', 'ongedekt', 'dekking', 'top-structuren'], rows, 'cov-gaps');
  }

  function button(label, title, action) {
    const b = makeElement('button', 'cov-btn', label);
    b.type = 'button';
    b.title = title;
    b.addEventListener('click', action);
    return b;
  }

  function skeleton(s) {
    const fen = text(s.voorbeeld_fen);
    const box = makeElement('div', 'cov-skel');
    const board = makeElement('div', 'cov-skel-board');
    board.append(miniBoard(fen, 26));
    const body = makeElement('div', 'cov-skel-body');
    const head = makeElement('div');
    head.append(makeElement('b', '', count(s.partijen) + '×'), ' ', makeElement('span', 'hint', '· bv. ' + (text(s.voorbeeld_eco) || '?')));
    const cores = makeElement('div', 'hint', 'wit: ' + (text(s.wit_kern) || '–') + ' · zwart: ' + (text(s.zwart_kern) || '–'));
    const acts = makeElement('div', 'cov-skel-acts');
    acts.append(
      button('🔍 exacte stelling', 'alle partijen door exact deze stelling', () => searchHome({ kind: 'exact_position', fen }, fen)),
      button('♟ zelfde pionnen', 'patroon-zoektocht op alléén de pionnen van deze stelling', () => searchHome({ kind: 'pattern', pieces: pawnPattern(fen) }, null)),
    );
    body.append(head, cores, makeElement('code', 'cov-fen', fen), acts);
    box.append(board, body);
    return box;
  }

  function draw(value) {
    const report = record(value);
    summary(report);
    const top = makeElement('div', 'cov-top');
    top.append(block('Per hoofdgroep', groupsTable(report)), block('Herkende structuren', structuresGrid(report)));
    const perEco = list(report.per_eco);
    const skeletons = list(report.onherkende_skeletten);
    const skelList = makeElement('div', 'cov-skels');
    skelList.append(...skeletons.slice(0, MAX_SKELETONS).map(skeleton));
    $('covBody').replaceChildren(
      top,
      section('Per ECO — grootste gaten eerst (' + perEco.length + ' codes)', gapsTable(perEco)),
      section('Niet-herkende skeletten (' + skeletons.length + ' in rapport)', skelList),
    );
  }

  // A report file's text: drawn and kept when it parses; otherwise the
  // summary says why and the kept report stays.
  function read(raw) {
    let value;
    try {
      value = JSON.parse(raw);
    } catch (e) {
      const s = $('covSummary');
      s.textContent = 'geen geldige JSON: ' + errorText(e);
      s.classList.add('err');
      return false;
    }
    storageSet(STORAGE_KEY, raw);
    draw(value);
    return true;
  }

  $('covFileBtn').addEventListener('click', () => $('covFile').click());
  $('covFile').addEventListener('change', async () => {
    const input = $('covFile');
    const file = input.files && input.files[0];
    if (!file) return;
    let raw;
    try {
      raw = await file.text();
    } catch (e) {
      $('covSummary').textContent = 'geen geldige JSON: ' + errorText(e);
      $('covSummary').classList.add('err');
      return;
    } finally {
      input.value = ''; // the same file can be chosen again
    }
    read(raw);
  });

  // The kept report, at start; a kept text that does not parse is ignored.
  (() => {
    const raw = storageGet(STORAGE_KEY);
    if (raw === null) return;
    let value;
    try {
      value = JSON.parse(raw);
    } catch {
      return;
    }
    draw(value);
  })();

  // ---- the ECO table ----

  function ecoMessage(message, className) {
    $('ctResult').replaceChildren(makeElement('div', className, message));
  }

  async function analyse() {
    const eco = $('ctEco').value.trim().toUpperCase();
    ecoMessage('analyseren… (steekproef, kan even duren)', 'hint');
    const r = await apiPost('/api/tutor/eco_crosstab', { eco });
    if (!r.ok || !r.data || typeof r.data !== 'object') {
      ecoMessage((r.data && typeof r.data.error === 'string' && r.data.error) || 'fout', 'err');
      return;
    }
    const rows = list(r.data.rows);
    const scanned = count(r.data.scanned);
    if (!rows.length) {
      ecoMessage('Geen partijen met code ' + (eco || '(alle)') + ' (steekproef ' + scanned + ').', '');
      return;
    }
    const out = [makeElement('div', 'hint', 'Steekproef ' + scanned + ' partijen. Per code de lichess-naamverdeling:')];
    for (const c of rows) {
      const box = makeElement('div', 'ct-code');
      const head = makeElement('div');
      head.append(makeElement('b', '', text(c.code)), makeElement('span', 'hint', ' · ' + count(c.totaal) + ' partijen'));
      box.append(head);
      for (const n of list(c.namen)) {
        const line = makeElement('div', 'ct-name');
        line.append(makeElement('b', '', count(n.count) + '×'), ' ' + text(n.naam));
        box.append(line);
      }
      out.push(box);
    }
    $('ctResult').replaceChildren(...out);
  }

  $('ctBtn').addEventListener('click', () => analyse());
  $('ctEco').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') analyse();
  });

  return { read, draw, pawnPattern };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  buildAdminReport();
}
