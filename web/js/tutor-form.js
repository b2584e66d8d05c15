// The structure form: one catalogue entry of the pawn-structure tutor as a
// model with exactly the entry's 19 keys, shown as a form of sections and
// inputs, its pawn skeleton drawn as a picture and set on the position
// dialog's board, and written as the TOML text that the program checks and
// stores unchanged. The page is the only writer of catalogue entries, so the
// writer's text must read back as the same entry.
//
// structureForm.mount(element, hook) -> { load, model, pionnen, setPionnen,
//                                         addExampleFen, toml, redraw }
// structureToml(model)                the model as TOML text
// structureForm.modelOf(json)        the model of an entry's JSON form
//                                     (nothing gives the empty model)
// skeletonBoard(pionnen, size)        the skeleton picture
// openSkeletonDialog({ title, hint, pionnen, onPick })
//                                     the position dialog's structure mode;
//                                     onPick({ wit, zwart }) with each side's
//                                     { squares, lijnen, verboden }
// mergeSkeleton(pionnen, answer)      the dialog's answer as a new skeleton

import { askConfirm, elem, FILES, makeElement, pieceImage, svgElem } from './shell.js';
import { miniBoard } from './board.js';
import { stellingDialog } from './position-dialog.js';

const tutorFormParts = (() => {
  const SIDES = ['wit', 'zwart'];
  const SIDE_COLOUR = { wit: 'w', zwart: 'b' };
  const isSquare = (s) => /^[a-h][1-8]$/.test(s);

  // ---- the model ----

  const asObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const asText = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
  const asFlag = (v) => !(v === false || v === 0 || v === null || v === '' || v === undefined);
  const asTexts = (v) => (Array.isArray(v) ? v.map(asText) : []);
  const asList = (v, f) => (Array.isArray(v) ? v.map(f) : []);
  const bySide = (v, f) => {
    const o = asObject(v);
    return { wit: f(o.wit), zwart: f(o.zwart) };
  };

  function planOf(v) {
    const p = asObject(v);
    return {
      naam: asText(p.naam),
      uitleg: asText(p.uitleg),
      hefbomen: asTexts(p.hefbomen),
      stukroutes: asTexts(p.stukroutes),
      velden: asTexts(p.velden),
      reacties: asList(p.reacties, planOf),
    };
  }

  function stukOf(v) {
    const s = asObject(v);
    return { stuk: asText(s.stuk), velden: asTexts(s.velden), uitleg: asText(s.uitleg) };
  }

  function openingOf(v) {
    const o = asObject(v);
    return { eco: asText(o.eco), naam: asText(o.naam), gespiegeld: asFlag(o.gespiegeld) };
  }

  function partijOf(v) {
    const p = asObject(v);
    return {
      spelers: asText(p.spelers),
      jaar: typeof p.jaar === 'number' && Number.isFinite(p.jaar) ? p.jaar : null,
      opmerking: asText(p.opmerking),
    };
  }

  function overgangOf(v) {
    const o = asObject(v);
    return { naar: asText(o.naar), via: asText(o.via), uitleg: asText(o.uitleg) };
  }

  function pionEisenOf(v) {
    const p = asObject(v);
    return {
      aanwezig: asTexts(p.aanwezig),
      afwezig_lijnen: asTexts(p.afwezig_lijnen),
      afwezig_velden: asTexts(p.afwezig_velden),
    };
  }

  const plansOf = (v) => asList(v, planOf);

  // The model of an entry's JSON form (nothing gives the empty model): every
  // key filled, keys the entry does not have dropped, in the entry's field
  // order.
  function loadStructure(json) {
    const s = asObject(json);
    const voorbeelden = asObject(s.voorbeelden);
    return {
      id: asText(s.id),
      naam: asText(s.naam),
      beschrijving: asText(s.beschrijving),
      spiegel: asFlag(s.spiegel),
      spiegel_naam: asText(s.spiegel_naam),
      spiegel_reversed: asFlag(s.spiegel_reversed),
      familie: asText(s.familie),
      status: asText(s.status),
      pionnen: bySide(s.pionnen, pionEisenOf),
      kenmerken: asTexts(s.kenmerken),
      plannen: bySide(s.plannen, plansOf),
      verdediging: bySide(s.verdediging, plansOf),
      stukken: bySide(s.stukken, (v) => {
        const k = asObject(v);
        return { sterk: asList(k.sterk, stukOf), zwak: asList(k.zwak, stukOf) };
      }),
      offers: bySide(s.offers, plansOf),
      eindspel: { overwegingen: asTexts(asObject(s.eindspel).overwegingen) },
      openingen: asList(s.openingen, openingOf),
      overgangen: asList(s.overgangen, overgangOf),
      voorbeelden: {
        fens: asTexts(voorbeelden.fens),
        gespiegelde_fens: asTexts(voorbeelden.gespiegelde_fens),
        tegen_fens: asTexts(voorbeelden.tegen_fens),
      },
      voorbeeldpartijen: asList(s.voorbeeldpartijen, partijOf),
    };
  }

  // The new record that an add button appends, by its kind.
  const TEMPLATES = {
    plan: () => planOf({}),
    stuk: () => stukOf({}),
    opening: () => openingOf({}),
    partij: () => partijOf({}),
    overgang: () => overgangOf({}),
  };

  // ---- input kinds ----

  // A year: the decimal integer at the start of the text. Blank, no number,
  // 0 and a negative number give null: the reader takes only 0 to 65535 and
  // writes 0 as no year, so a negative one would make the entry unsaveable.
  function yearOf(text) {
    const m = /^[+-]?\d+/.exec(String(text).trim());
    if (!m) return null;
    const n = parseInt(m[0], 10);
    return n > 0 ? n : null;
  }

  const INPUT_VALUE = {
    string: (el) => el.value,
    'list-comma': (el) =>
      el.value
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean),
    'list-lines': (el) =>
      el.value
        .split(/\r\n|\r|\n/)
        .map((s) => s.trim())
        .filter(Boolean),
    bool: (el) => el.checked,
    number: (el) => yearOf(el.value),
  };

  function pathParts(path) {
    return String(path)
      .split('.')
      .map((k) => (/^\d+$/.test(k) ? Number(k) : k));
  }

  function getPath(root, path) {
    let at = root;
    if (path === '') return at;
    for (const k of pathParts(path)) {
      if (at === null || typeof at !== 'object') return undefined;
      at = at[k];
    }
    return at;
  }

  function setPath(root, path, value) {
    const parts = pathParts(path);
    const last = parts.pop();
    const parent = getPath(root, parts.join('.'));
    if (parent && typeof parent === 'object' && last in parent) parent[last] = value;
  }

  // ---- the TOML writer ----

  const hex4 = (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0');

  // A basic string, as JSON writes one; U+007F too is escaped, which TOML
  // does not allow raw.
  function basicString(text) {
    return JSON.stringify(asText(text)).replace(/\u007f/g, hex4);
  }

  // A multi-line basic string. Line feeds and tabs stay as they are; the
  // other control characters and U+007F are escaped, and so is a line feed
  // right after the opening quotes, which TOML would drop.
  function longString(text) {
    const body = asText(text)
      .replace(/\\/g, '\\\\')
      .replace(/"/g, '\\"')
      .replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, hex4)
      .replace(/^\n/, '\\n');
    return '"""' + body + '"""';
  }

  const stringList = (items) => '[' + asTexts(items).map(basicString).join(', ') + ']';
  const isSet = (v) => v === true || (typeof v === 'string' && v !== '');

  function structureToml(model) {
    const m = loadStructure(model);
    const lines = [];
    const line = (key, value) => lines.push(key + ' = ' + value);
    // At most one empty line between blocks. Runs are collapsed here, line by
    // line, so that empty lines inside a long text are never touched.
    const gap = () => {
      if (lines.length && lines[lines.length - 1] !== '') lines.push('');
    };

    const plan = (header, p) => {
      lines.push('[[' + header + ']]');
      line('naam', basicString(p.naam));
      if (isSet(p.uitleg)) line('uitleg', longString(p.uitleg));
      for (const key of ['hefbomen', 'stukroutes', 'velden']) if (p[key].length) line(key, stringList(p[key]));
      gap();
      for (const r of p.reacties) plan(header + '.reacties', r);
    };
    const pieces = (list) =>
      '[' +
      list
        .map((s) => '{ stuk = ' + basicString(s.stuk) + ', velden = ' + stringList(s.velden) + ', uitleg = ' + basicString(s.uitleg) + ' }')
        .join(', ') +
      ']';

    line('id', basicString(m.id));
    line('naam', basicString(m.naam));
    if (isSet(m.status)) line('status', basicString(m.status));
    if (m.spiegel === true) line('spiegel', 'true');
    if (m.spiegel_reversed === true) line('spiegel_reversed', 'true');
    if (isSet(m.spiegel_naam)) line('spiegel_naam', basicString(m.spiegel_naam));
    if (isSet(m.familie)) line('familie', basicString(m.familie));
    if (isSet(m.beschrijving)) line('beschrijving', longString(m.beschrijving));
    if (m.kenmerken.length) line('kenmerken', stringList(m.kenmerken));
    gap();
    for (const side of SIDES) {
      const p = m.pionnen[side];
      lines.push('[pionnen.' + side + ']');
      line('aanwezig', stringList(p.aanwezig));
      line('afwezig_lijnen', stringList(p.afwezig_lijnen));
      if (p.afwezig_velden.length) line('afwezig_velden', stringList(p.afwezig_velden));
      gap();
    }
    for (const key of ['plannen', 'verdediging']) {
      for (const side of SIDES) for (const p of m[key][side]) plan(key + '.' + side, p);
    }
    for (const side of SIDES) {
      const k = m.stukken[side];
      if (!k.sterk.length && !k.zwak.length) continue;
      lines.push('[stukken.' + side + ']');
      line('sterk', pieces(k.sterk));
      line('zwak', pieces(k.zwak));
      gap();
    }
    for (const side of SIDES) for (const p of m.offers[side]) plan('offers.' + side, p);
    if (m.eindspel.overwegingen.length) {
      lines.push('[eindspel]');
      line('overwegingen', stringList(m.eindspel.overwegingen));
      gap();
    }
    for (const o of m.openingen) {
      lines.push('[[openingen]]');
      line('eco', basicString(o.eco));
      if (isSet(o.naam)) line('naam', basicString(o.naam));
      if (o.gespiegeld === true) line('gespiegeld', 'true');
      gap();
    }
    for (const o of m.overgangen) {
      lines.push('[[overgangen]]');
      line('naar', basicString(o.naar));
      if (isSet(o.via)) line('via', basicString(o.via));
      if (isSet(o.uitleg)) line('uitleg', longString(o.uitleg));
      gap();
    }
    lines.push('[voorbeelden]');
    for (const key of ['fens', 'gespiegelde_fens', 'tegen_fens']) line(key, stringList(m.voorbeelden[key]));
    gap();
    for (const g of m.voorbeeldpartijen) {
      lines.push('[[voorbeeldpartijen]]');
      line('spelers', basicString(g.spelers));
      if (g.jaar !== null) line('jaar', String(g.jaar));
      if (isSet(g.opmerking)) line('opmerking', basicString(g.opmerking));
      gap();
    }
    while (lines.length && lines[lines.length - 1] === '') lines.pop();
    return lines.join('\n') + '\n';
  }

  // ---- the skeleton ----

  const firstPart = (entry) => asText(entry).split('|')[0].trim();

  // Files of one side from its afwezig_lijnen: single files and groups of
  // alternatives (parts that are not a file letter are dropped).
  function filesOf(entries) {
    const single = new Set();
    const groups = [];
    for (const entry of asTexts(entries)) {
      const files = entry
        .split('|')
        .map((s) => s.trim().toLowerCase())
        .filter((s) => /^[a-h]$/.test(s));
      if (files.length === 1) single.add(files[0]);
      else if (files.length > 1) groups.push(new Set(files));
    }
    return { single, groups };
  }

  // The answer of the skeleton dialog merged into a skeleton: a placed square
  // that opened an old entry ("e2" of "e2|e3") takes that entry back.
  function mergeSkeleton(pionnen, answer) {
    const old = bySide(pionnen, pionEisenOf);
    const out = {};
    for (const side of SIDES) {
      const a = asObject(asObject(answer)[side]);
      out[side] = {
        aanwezig: asTexts(a.squares).map((sq) => old[side].aanwezig.find((e) => firstPart(e) === sq) || sq),
        afwezig_lijnen: asTexts(a.lijnen),
        afwezig_velden: asTexts(a.verboden),
      };
    }
    return out;
  }

  const ARROW = {
    w: { cls: 'wa', colour: '#e6b422', from: 7.55, to: 2.4, marker: 'sah-w' },
    b: { cls: 'ba', colour: '#6ea8fe', from: 0.45, to: 5.6, marker: 'sah-b' },
  };

  function marker(id, colour, orient) {
    return svgElem(
      'marker',
      { id, markerUnits: 'userSpaceOnUse', markerWidth: '0.5', markerHeight: '0.5', refX: '0.32', refY: '0.22', orient },
      svgElem('path', { d: 'M0,0 L0.36,0.22 L0,0.44 Z', fill: colour }),
    );
  }

  // The skeleton picture: pawns (alternatives faded), forbidden squares with
  // a faint pawn and a red cross, and arrows down the files that must lack a
  // pawn, on a layer whose units are squares (x = file + 0.5, rank 8 at 0).
  function skeletonBoard(pionnen, size) {
    const px = Number(size) > 0 ? Number(size) : 40;
    const p = bySide(pionnen, pionEisenOf);
    const pawns = {};
    const forbidden = {};
    for (const side of SIDES) {
      for (const entry of p[side].aanwezig) {
        const parts = entry
          .split('|')
          .map((s) => s.trim())
          .filter(Boolean);
        for (const sq of parts.filter(isSquare)) pawns[sq] = { c: SIDE_COLOUR[side], alt: parts.length > 1 };
      }
    }
    for (const side of SIDES) {
      for (const entry of p[side].afwezig_velden) {
        const sq = entry.trim().toLowerCase();
        if (isSquare(sq)) forbidden[sq] = SIDE_COLOUR[side];
      }
    }
    const files = { w: filesOf(p.wit.afwezig_lijnen), b: filesOf(p.zwart.afwezig_lijnen) };

    const squares = [];
    for (let rank = 8; rank >= 1; rank--) {
      for (let f = 0; f < 8; f++) {
        const sq = FILES[f] + rank;
        let pawn = null;
        if (pawns[sq]) pawn = elem('span', { class: 'skel-pawn' + (pawns[sq].alt ? ' altpawn' : '') }, pieceImage(pawns[sq].c, 'p'));
        else if (forbidden[sq]) pawn = elem('span', { class: 'skel-pawn forbidpawn' }, pieceImage(forbidden[sq], 'p'));
        squares.push(elem('div', { class: 'sq ' + ((f + rank) % 2 === 0 ? 'light' : 'dark'), dataset: { sq } }, pawn));
      }
    }
    const lines = [];
    const arrow = (c, file, dashed) => {
      const a = ARROW[c];
      const x = FILES.indexOf(file) + 0.5;
      return svgElem('line', {
        class: 'struct-arr ' + a.cls + (dashed ? ' alt' : ''), 'data-file': file, x1: x, y1: a.from, x2: x, y2: a.to,
        stroke: a.colour, 'stroke-width': '0.14', 'stroke-dasharray': dashed ? '0.28 0.2' : null, 'marker-end': 'url(#' + a.marker + ')',
      });
    };
    for (const file of FILES) {
      const w = files.w.single.has(file);
      const b = files.b.single.has(file);
      if (w && b) {
        const x = FILES.indexOf(file) + 0.5;
        lines.push(svgElem('line', {
          class: 'struct-arr open', 'data-file': file, x1: x, y1: '0.4', x2: x, y2: '7.6', stroke: '#5cc98a', 'stroke-width': '0.14',
          'marker-start': 'url(#sah-open)', 'marker-end': 'url(#sah-open)',
        }));
      } else if (w) lines.push(arrow('w', file, false));
      else if (b) lines.push(arrow('b', file, false));
    }
    for (const c of ['w', 'b']) for (const group of files[c].groups) for (const file of [...group].sort()) lines.push(arrow(c, file, true));
    for (const [sq, c] of Object.entries(forbidden)) {
      const x = FILES.indexOf(sq[0]) + 0.5;
      const y = 8 - Number(sq[1]) + 0.5;
      const d = 0.24;
      for (const [y1, y2] of [[y - d, y + d], [y + d, y - d]]) {
        lines.push(svgElem('line', {
          class: 'struct-forbid', 'data-sq': sq, 'data-side': c, x1: x - d, y1, x2: x + d, y2, stroke: '#e06c75', 'stroke-width': '0.09',
        }));
      }
    }
    return elem(
      'div',
      { class: 'skel-board', style: { '--sq': px + 'px' } },
      elem('div', { class: 'board skel-grid' }, squares),
      svgElem(
        'svg',
        { class: 'skel-layer', viewBox: '0 0 8 8', preserveAspectRatio: 'none', 'aria-hidden': 'true' },
        svgElem('defs', null, marker('sah-w', '#e6b422', 'auto'), marker('sah-b', '#6ea8fe', 'auto'), marker('sah-open', '#5cc98a', 'auto-start-reverse')),
        lines,
      ),
    );
  }

  const skeletonLegend = () =>
    elem(
      'div',
      { class: 'skel-legend' },
      elem('div', null, 'Pionskelet — alleen de velden waarop wordt gefilterd.'),
      elem('div', null, '♟ vaste pion · ', elem('span', { class: 'skel-faint' }, '♟'), ' alternatief (bv. e2|e3)'),
      elem('div', null, '↑ halfopen (wit) — tot 6e rij'),
      elem('div', null, '↓ halfopen (zwart)'),
      elem('div', null, '↕ open lijn (beide kleuren)'),
      elem('div', null, '┆ gestreept = alternatieve halfopen lijn (één van deze, bv. b|c)'),
      elem('div', null, '✕ verboden veld — hier géén pion van die kleur'),
      elem('div', { class: 'hint' }, 'Klik het bord om te bewerken.'),
    );

  // ---- the skeleton dialog (the position dialog's structure mode) ----

  // The dialog's hint: a function, since elements are inserted only once.
  const skeletonHint = () => [
    'Plaats de pionnen waarop de structuur filtert (wit én zwart via het palet). De ✕-stempels rechts in het palet markeren een ',
    elem('b', null, 'verboden veld'),
    ' (hier mag géén pion van die kleur — bv. Grünfeld-fianchetto: g7 leeg). Vink open/halfopen lijnen aan in de stroken boven (zwart) en onder (wit) het bord: een lijn aan bij één kleur = halfopen, bij beide = open lijn. Met "of…" leg je een ',
    elem('b', null, 'alternatieve'),
    ' halfopen lijn vast: klik "of…", selecteer 2+ lijnen, klik weer "of…" (b|c = halfopen b óf c).',
  ];

  const skeletonEditor = (() => {
    const other = { w: 'b', b: 'w' };
    const emptyFiles = () => ({ single: new Set(), groups: [], picking: false, picked: new Set() });
    let forbid = { w: new Set(), b: new Set() };
    let files = { w: emptyFiles(), b: emptyFiles() };
    let stamp = null;
    let onPick = null;
    let tools = null;
    let board = null;
    let ui = null;

    function buildUi() {
      const strip = (c) => {
        const el = makeElement('div', 'skel-strip');
        el.dataset.side = c;
        el.hidden = true;
        el.appendChild(
          makeElement(
            'div',
            'skel-strip-label hint',
            c === 'b' ? 'zwart — open/halfopen lijnen (zwart mist hier een pion)' : 'wit — open/halfopen lijnen (wit mist hier een pion)',
          ),
        );
        const row = makeElement('div', 'skel-strip-files');
        for (const file of FILES) {
          const btn = makeElement('button', 'skel-file', file);
          btn.type = 'button';
          btn.dataset.file = file;
          btn.addEventListener('click', () => fileClicked(c, file));
          row.appendChild(btn);
        }
        const alt = makeElement('button', 'skel-or', 'of…');
        alt.type = 'button';
        alt.title = 'Alternatieve halfopen lijn: klik, selecteer 2+ lijnen, klik weer om vast te leggen (b|c).';
        alt.addEventListener('click', () => orClicked(c));
        row.appendChild(alt);
        el.appendChild(row);
        return el;
      };
      const stampButton = (c) => {
        const btn = makeElement('button', 'pal-btn skel-stamp');
        btn.type = 'button';
        btn.dataset.stamp = c;
        btn.hidden = true;
        btn.title = c === 'w' ? 'stempel: hier géén WITTE pion' : 'stempel: hier géén ZWARTE pion';
        btn.append(pieceImage(c, 'p'), makeElement('span', 'skel-x', '✕'));
        btn.addEventListener('click', () => {
          stamp = stamp === c ? null : c;
          tools.stopErasing();
          markStamps();
        });
        return btn;
      };
      const strips = { b: strip('b'), w: strip('w') };
      stellingDialog.addAroundBoard(strips.b, strips.w);
      const stamps = { w: stampButton('w'), b: stampButton('b') };
      stellingDialog.addToPalette(stamps.w, stamps.b);
      return { strips, stamps };
    }

    function markStamps() {
      for (const c of ['w', 'b']) ui.stamps[c].classList.toggle('sel', stamp === c);
    }

    function groupOf(c, file) {
      return files[c].groups.find((g) => g.has(file)) || null;
    }

    // Groups left with fewer than two files dissolve: a last file becomes a
    // single file.
    function dissolve(c) {
      const kept = [];
      for (const g of files[c].groups) {
        if (g.size >= 2) kept.push(g);
        else for (const f of g) files[c].single.add(f);
      }
      files[c].groups = kept;
    }

    function fileClicked(c, file) {
      const s = files[c];
      if (s.picking) {
        if (s.picked.has(file)) s.picked.delete(file);
        else s.picked.add(file);
      } else {
        const group = groupOf(c, file);
        if (group) {
          group.delete(file);
          dissolve(c);
        } else if (s.single.has(file)) s.single.delete(file);
        else s.single.add(file);
      }
      drawStrips();
    }

    function orClicked(c) {
      const s = files[c];
      if (!s.picking) {
        s.picking = true;
        s.picked = new Set();
      } else {
        if (s.picked.size >= 2) {
          for (const f of s.picked) {
            s.single.delete(f);
            for (const g of s.groups) g.delete(f);
          }
          dissolve(c);
          s.groups.push(new Set(s.picked));
        }
        s.picked = new Set();
        s.picking = false;
      }
      drawStrips();
    }

    function drawStrips() {
      for (const c of ['w', 'b']) {
        const s = files[c];
        for (const btn of ui.strips[c].querySelectorAll('.skel-file')) {
          const f = btn.dataset.file;
          const single = s.single.has(f);
          btn.classList.toggle('pending', s.picking && s.picked.has(f));
          btn.classList.toggle('alt', !!groupOf(c, f));
          btn.classList.toggle('open', single && files[other[c]].single.has(f));
          btn.classList.toggle('on', single && !files[other[c]].single.has(f));
        }
        ui.strips[c].querySelector('.skel-or').classList.toggle('on', s.picking);
      }
    }

    function unmark(sq) {
      forbid.w.delete(sq);
      forbid.b.delete(sq);
    }

    function load(pieces, pionnen) {
      const p = bySide(pionnen, pionEisenOf);
      for (const side of SIDES) {
        for (const entry of p[side].aanwezig) {
          const sq = firstPart(entry);
          if (isSquare(sq)) pieces[sq] = { c: SIDE_COLOUR[side], role: 'p' };
        }
      }
      stamp = null;
      forbid = { w: new Set(), b: new Set() };
      files = { w: emptyFiles(), b: emptyFiles() };
      for (const side of SIDES) {
        const c = SIDE_COLOUR[side];
        for (const entry of p[side].afwezig_velden) {
          const sq = entry.trim().toLowerCase();
          if (isSquare(sq)) forbid[c].add(sq);
        }
        const f = filesOf(p[side].afwezig_lijnen);
        files[c].single = f.single;
        files[c].groups = f.groups;
      }
    }

    function answer(pieces) {
      const out = {};
      for (const side of SIDES) {
        const c = SIDE_COLOUR[side];
        const squares = Object.keys(pieces)
          .filter((sq) => pieces[sq].c === c && pieces[sq].role === 'p')
          .sort();
        const lijnen = [...files[c].single].sort().concat(files[c].groups.map((g) => [...g].sort().join('|')));
        out[side] = { squares, lijnen, verboden: [...forbid[c]].sort() };
      }
      return out;
    }

    function show(on) {
      for (const c of ['w', 'b']) {
        ui.strips[c].hidden = !on;
        ui.stamps[c].hidden = !on;
      }
    }

    let pending = null; // the pionnen to load when the dialog fills its board

    const hooks = {
      enter(pieces, dialogTools) {
        tools = dialogTools;
        load(pieces, pending);
        show(true);
        markStamps();
        drawStrips();
      },
      leave() {
        show(false);
        stamp = null;
        if (board) for (const el of Object.values(board.squares)) el.classList.remove('skel-forbidden');
      },
      click(sq, pieces, erasing) {
        if (erasing) {
          unmark(sq);
          return false;
        }
        if (stamp) {
          if (forbid[stamp].has(sq)) forbid[stamp].delete(sq);
          else {
            forbid[stamp].add(sq);
            forbid[other[stamp]].delete(sq);
            delete pieces[sq];
          }
          return true;
        }
        unmark(sq);
        return false;
      },
      dropped: unmark,
      right: unmark,
      clear() {
        forbid = { w: new Set(), b: new Set() };
        files = { w: emptyFiles(), b: emptyFiles() };
        drawStrips();
      },
      pieceChosen() {
        stamp = null;
        markStamps();
      },
      // The eraser and a stamp exclude each other: the eraser wins a click.
      eraseChosen() {
        stamp = null;
        markStamps();
      },
      stamping: () => stamp !== null,
      decorate(dialogBoard, pieces) {
        board = dialogBoard;
        for (const [sq, el] of Object.entries(board.squares)) {
          const c = forbid.b.has(sq) ? 'b' : forbid.w.has(sq) ? 'w' : null;
          el.classList.toggle('skel-forbidden', c !== null);
          if (c === null) delete el.dataset.forbid;
          else el.dataset.forbid = c;
          if (c === null || pieces[sq]) continue;
          const mark = makeElement('span', 'skel-mark');
          mark.append(pieceImage(c, 'p'), makeElement('span', 'skel-x', '✕'));
          el.appendChild(mark);
        }
      },
      confirm(pieces) {
        const record = answer(pieces);
        const callback = onPick;
        onPick = null;
        if (callback) callback(record);
      },
      cancel() {
        onPick = null;
      },
    };

    return {
      open(options) {
        const o = asObject(options);
        if (!ui) ui = buildUi();
        pending = o.pionnen;
        onPick = typeof o.onPick === 'function' ? o.onPick : null;
        stellingDialog.structure(hooks, o.title || 'Pionskelet bewerken', o.hint || skeletonHint());
        pending = null;
      },
    };
  })();

  return { loadStructure, TEMPLATES, INPUT_VALUE, getPath, setPath, structureToml, skeletonBoard, mergeSkeleton, skeletonEditor, skeletonLegend, SIDES };
})();

export const structureToml = tutorFormParts.structureToml;
const skeletonBoard = tutorFormParts.skeletonBoard;
const mergeSkeleton = tutorFormParts.mergeSkeleton;

export function openSkeletonDialog(options) {
  tutorFormParts.skeletonEditor.open(options);
}

// ---- the form ----

export const structureForm = (() => {
  const { TEMPLATES, INPUT_VALUE, getPath, setPath, SIDES, skeletonLegend, loadStructure } = tutorFormParts;
  const SIDE_HEAD = { wit: '♙ Wit', zwart: '♟ Zwart' };

  // ---- controls ----

  function label(text, help) {
    return elem('span', { class: 'tf-lab', title: help || null }, text);
  }

  function field(text, help, control, extra) {
    return elem('label', { class: 'tf-field' + (extra ? ' ' + extra : '') }, label(text, help), control);
  }

  const bind = (path, kind) => ({ dataset: { path, kind } });
  const TYPED = { autocomplete: 'off', spellcheck: 'false' };

  function textInput(m, path, placeholder, cls) {
    return elem('input', { type: 'text', class: cls || null, ...bind(path, 'string'), value: getPath(m, path), placeholder: placeholder || null, ...TYPED });
  }

  function commaInput(m, path) {
    return elem('input', { type: 'text', ...bind(path, 'list-comma'), value: (getPath(m, path) || []).join(', '), ...TYPED });
  }

  function textArea(m, path, rows) {
    return elem('textarea', { class: 'tut-grow', rows, ...bind(path, 'string') }, getPath(m, path));
  }

  function linesArea(m, path, rows) {
    return elem('textarea', { class: 'tut-grow', rows, ...bind(path, 'list-lines') }, (getPath(m, path) || []).join('\n'));
  }

  function checkBox(m, path, text, help) {
    return elem('label', { class: 'tf-check' }, elem('input', { type: 'checkbox', ...bind(path, 'bool'), checked: !!getPath(m, path) }), label(text, help));
  }

  // A choice list; a value that is none of the options (typed in the raw
  // text) is kept as an extra option so that drawing never changes it.
  function choice(m, path, options) {
    const value = getPath(m, path);
    const all = options.some(([v]) => v === value) ? options : options.concat([[value, value]]);
    return elem('select', bind(path, 'string'), all.map(([v, text]) => elem('option', { value: v ?? '', selected: v === value }, text)));
  }

  function numberInput(m, path) {
    const v = getPath(m, path);
    return elem('input', { type: 'text', inputmode: 'numeric', ...bind(path, 'number'), value: v === null || v === undefined ? '' : String(v), autocomplete: 'off' });
  }

  function addButton(path, kind, text) {
    return elem('button', { type: 'button', class: 'ghost tf-add', dataset: { action: 'add-block', kind, path } }, text);
  }

  function removeButton(path, text, title) {
    return elem('button', { type: 'button', class: 'ghost tf-remove', dataset: { action: 'remove-block', path }, title: title || null }, text);
  }

  function section(title, hint, body, cls) {
    return elem(
      'section',
      { class: 'panel tf-section' + (cls ? ' ' + cls : '') },
      elem('h3', { class: 'tf-head' }, title),
      hint ? elem('div', { class: 'hint tf-hint' }, hint) : null,
      body,
    );
  }

  const sideColumns = (fn) => elem('div', { class: 'tf-sides' }, SIDES.map((side) => elem('div', { class: 'tf-side' }, elem('h4', null, SIDE_HEAD[side]), fn(side))));

  // ---- blocks ----

  function planBlock(m, path, title) {
    return elem(
      'div',
      { class: 'tf-block tf-plan', dataset: { block: path } },
      elem('div', { class: 'tf-block-head' }, label(title, 'Korte naam (bv. Minderheidsaanval).'), textInput(m, path + '.naam'), removeButton(path, '✕', 'Verwijderen')),
      field('Uitleg', 'Wat wil deze kant bereiken en hoe — eigen woorden, geen boektekst.', textArea(m, path + '.uitleg', 2)),
      field('Hefbomen', 'Typische pionzetten, komma-gescheiden (bv. b4, b5).', commaInput(m, path + '.hefbomen')),
      field('Stukroutes', 'NL-stukletters K D T L P, komma-gescheiden (bv. Pf3-e5).', commaInput(m, path + '.stukroutes')),
      field('Kernvelden', 'Voor bord-markering, komma-gescheiden (bv. c6, b5).', commaInput(m, path + '.velden')),
    );
  }

  function planGroups(m, side) {
    const path = 'plannen.' + side;
    const groups = getPath(m, path).map((plan, i) => {
      const p = path + '.' + i;
      const answers = plan.reacties.length
        ? plan.reacties.map((_, j) => planBlock(m, p + '.reacties.' + j, 'Reactie'))
        : elem('div', { class: 'hint tf-none' }, 'nog geen reactie.');
      return elem(
        'div',
        { class: 'tf-plan-group' },
        elem('div', { class: 'tf-plan-left' }, planBlock(m, p, 'Plan')),
        elem('div', { class: 'tf-plan-right' }, answers, addButton(p + '.reacties', 'plan', '+ reactie toevoegen')),
      );
    });
    return [...groups, addButton(path, 'plan', '+ plan (' + side + ') toevoegen')];
  }

  function planList(m, path, title, addText) {
    return [...getPath(m, path).map((_, i) => planBlock(m, path + '.' + i, title)), addButton(path, 'plan', addText)];
  }

  const PIECE_OPTIONS = [['', '(kies)'], ['K', 'K'], ['D', 'D'], ['T', 'T'], ['L', 'L'], ['P', 'P'], ['pion', 'pion']];

  function pieceBlock(m, path) {
    return elem(
      'div',
      { class: 'tf-block tf-piece', dataset: { block: path } },
      elem('div', { class: 'tf-block-head' }, field('Stuk', '', choice(m, path + '.stuk', PIECE_OPTIONS)), removeButton(path, '✕ verwijderen')),
      field('Velden', 'Waar het stuk staat, komma-gescheiden (bv. d3).', commaInput(m, path + '.velden')),
      field('Uitleg', 'Waarom is dit stuk hier sterk of zwak?', textArea(m, path + '.uitleg', 2)),
    );
  }

  function pieceLists(m, side) {
    return [['sterk', 'Sterk', '+ sterk stuk toevoegen'], ['zwak', 'Zwak', '+ zwak stuk toevoegen']].map(([key, head, addText]) => {
      const path = 'stukken.' + side + '.' + key;
      return elem('div', { class: 'tf-sub' }, elem('h5', null, head), getPath(m, path).map((_, i) => pieceBlock(m, path + '.' + i)), addButton(path, 'stuk', addText));
    });
  }

  function simpleBlocks(m, path, kind, addText, body) {
    const blocks = getPath(m, path).map((_, i) => {
      const p = path + '.' + i;
      return elem('div', { class: 'tf-block tf-' + kind, dataset: { block: p } }, elem('div', { class: 'tf-block-head' }, removeButton(p, '✕ verwijderen')), body(p));
    });
    return [...blocks, addButton(path, kind, addText)];
  }

  function fenList(m, path, title, note) {
    const fens = getPath(m, path);
    const rows = fens.length
      ? fens.map((fen, i) =>
          elem(
            'div',
            { class: 'tf-fen' },
            miniBoard(fen, 28),
            elem('code', null, fen),
            elem('button', { type: 'button', class: 'ghost tf-remove', dataset: { action: 'remove-fen', path: path + '.' + i }, title: 'Verwijderen' }, '✕'),
          ),
        )
      : elem('div', { class: 'hint tf-none' }, 'nog geen voorbeelden.');
    return elem(
      'div',
      { class: 'tf-fens', dataset: { list: path } },
      elem('h4', null, title),
      elem('div', { class: 'hint' }, note),
      rows,
      elem(
        'div',
        { class: 'tf-fen-add' },
        elem('button', { type: 'button', class: 'ghost', dataset: { action: 'pick-fen', path } }, '♟ stelling kiezen (bord)'),
        elem('input', { type: 'text', class: 'tf-fen-input', placeholder: 'of plak hier een FEN…', ...TYPED }),
        elem('button', { type: 'button', class: 'ghost', dataset: { action: 'add-fen', path } }, '+ toevoegen'),
      ),
    );
  }

  // ---- the whole form ----

  function formParts(m) {
    return [
      elem('div', { class: 'tf-title' }, elem('span', { class: 'tf-lab' }, 'Structuur'), textInput(m, 'naam', 'Naam van de structuur…', 'tf-naam')),
      section(
        'Pionskelet',
        'Verplicht — bepaalt wanneer de structuur herkend wordt. Niet-genoemde velden zijn vrij; hoe strakker het skelet, hoe minder valse treffers. Tip: klik het bord om het visueel te zetten.',
        elem(
          'div',
          { class: 'tf-skel-row' },
          elem('div', { id: 'tutStruct', class: 'tf-struct' }),
          sideColumns((side) => [
            field('Aanwezig', 'Pion op elk veld; alternatieven met | (bv. e2|e3).', commaInput(m, 'pionnen.' + side + '.aanwezig')),
            field('Afwezig (lijnen)', 'Lijnen a-h zonder eigen pion (open/halfopen lijn). Alternatief met | (b|c = halfopen b óf c).', commaInput(m, 'pionnen.' + side + '.afwezig_lijnen')),
            field('Afwezig (velden)', 'Losse velden zonder eigen pion — fijnmaziger dan een hele lijn (bv. g7 leeg maar g6 bezet).', commaInput(m, 'pionnen.' + side + '.afwezig_velden')),
          ]),
        ),
      ),
      elem('div', { id: 'tutRelated', class: 'tf-related' }),
      section(
        'Basis',
        '',
        elem(
          'div',
          { class: 'tf-grid' },
          field('Id', 'Uniek, a-z 0-9 - _ ; wordt de bestandsnaam.', textInput(m, 'id')),
          field('Familie', 'Groepering: d5-blokkades, ketens, siciliaans, centrum-afwikkelingen, onbalansen, flank — vrije tekst, nieuwe families mogen.', textInput(m, 'familie')),
          field('Status', 'Concept = skelet staat, inhoud moet nog; leeg = af.', choice(m, 'status', [['', 'af'], ['concept', 'concept']])),
        ),
      ),
      section(
        'Verwisselde kleuren (spiegel)',
        'Sommige structuren ontstaan ook met de kleuren omgedraaid — dan speelt zwart de "wit"-kant (bv. de Caro-Kann-afruil geeft een Carlsbad waarin zwart de wit-kant heeft). Zet je dit aan, dan herkent de tutor die gespiegelde vorm ook, met de inhoud (velden, kleur-woorden) automatisch omgeklapt.',
        [
          checkBox(m, 'spiegel', 'Ook met verwisselde kleuren herkennen', 'Zwart speelt dan de wit-kant van de structuur; velden en kleur-woorden worden in de teksten meegespiegeld.'),
          checkBox(m, 'spiegel_reversed', 'Toon "…reversed" achter de naam', 'Bij een gespiegelde treffer wordt "{naam} reversed" getoond (bv. Grünfeld → Grünfeld reversed). Voor Carlsbad laat je dit uit.'),
          field('Gespiegelde naam (override)', 'Optioneel: volledig eigen naam bij gespiegeld — wint van het reversed-vinkje. Leeg = die logica gebruiken.', textInput(m, 'spiegel_naam')),
        ],
      ),
      section(
        'Beschrijving',
        'Het algemene karakter van het type — hoe moeilijk/theoretisch of juist strategisch/tactisch, voor wie prettig, wat het in essentie is. De losse concrete feitjes horen in Kenmerken hieronder.',
        textArea(m, 'beschrijving', 2),
      ),
      section(
        'Kenmerken',
        'Concrete, losse punten die deze structuur typeren — één korte regel per punt (het "harde", tegenover de algemene Beschrijving hierboven).',
        linesArea(m, 'kenmerken', 4),
      ),
      section('Plannen — ♙ Wit', 'Aanvalsplannen van wit. Rechts van elk plan de reactie van zwart erop.', planGroups(m, 'wit')),
      section('Plannen — ♟ Zwart', 'Aanvalsplannen van zwart. Rechts van elk plan de reactie van wit erop.', planGroups(m, 'zwart')),
      section(
        'Algemene verdediging',
        'Verdedigingsrichtlijnen die niet aan één specifiek plan hangen (plan-specifieke verdediging hoort als reactie bij het plan hierboven).',
        sideColumns((side) => planList(m, 'verdediging.' + side, 'Richtlijn', '+ richtlijn toevoegen')),
      ),
      section('Sterke en zwakke stukken', 'Welk stuk(type) is in deze structuur goed of slecht, en waarom.', sideColumns((side) => pieceLists(m, side))),
      section('Standaardoffers', 'Typische materiaaloffers in deze structuur.', sideColumns((side) => planList(m, 'offers.' + side, 'Offer', '+ offer toevoegen'))),
      section('Eindspel', 'Wat verandert er richting het eindspel — één overweging per regel.', linesArea(m, 'eindspel.overwegingen', 3)),
      section(
        'Openingen',
        'Koppeling aan ECO-openingen die deze structuur opleveren.',
        simpleBlocks(m, 'openingen', 'opening', '+ opening toevoegen', (p) => [
          field('ECO', 'ECO-code, bv. D35.', textInput(m, p + '.eco')),
          field('Naam', 'Openingsnaam.', textInput(m, p + '.naam')),
          checkBox(m, p + '.gespiegeld', 'Gespiegeld', 'Zwart krijgt hier de wit-kant van de structuur.'),
        ]),
      ),
      section(
        'Overgangen',
        'Waar deze structuur in kan overlopen (dxe5, ...c5, e4…). "Naar" is de id van de doelstructuur en mag vooruitwijzen naar een nog te schrijven entry.',
        simpleBlocks(m, 'overgangen', 'overgang', '+ overgang toevoegen', (p) => [
          field('Naar (id)', 'Id van de doelstructuur (bv. hangende-pionnen).', textInput(m, p + '.naar')),
          field('Via', 'De hefboom/afwikkeling die de overgang triggert (bv. ...c5).', textInput(m, p + '.via')),
          field('Uitleg', 'Wat er structureel verandert.', textArea(m, p + '.uitleg', 2)),
        ]),
      ),
      section(
        'Voorbeelden (= tests)',
        'Voorbeeld-stellingen: "moet matchen" en "mag juist niet matchen" (grensgeval). Zet de stelling op via het bord of plak een FEN.',
        [
          fenList(m, 'voorbeelden.fens', "Voorbeeld-FEN's", 'Moeten matchen in de normale oriëntatie.'),
          m.spiegel ? fenList(m, 'voorbeelden.gespiegelde_fens', "Gespiegelde voorbeeld-FEN's", 'Moeten als gespiegeld herkend worden.') : null,
          fenList(m, 'voorbeelden.tegen_fens', 'Tegen-voorbeelden', 'Mogen juist níét matchen — neem de verwante structuur op waarmee verwarring dreigt.'),
        ],
      ),
      section(
        'Voorbeeldpartijen',
        'Verwijzingen naar openbare modelpartijen — alleen spelers, jaar en een eigen toelichting, geen boektekst.',
        simpleBlocks(m, 'voorbeeldpartijen', 'partij', '+ partij toevoegen', (p) => [
          field('Spelers', 'Bv. Wit – Zwart.', textInput(m, p + '.spelers')),
          field('Jaar', 'Jaartal, bv. 2000.', numberInput(m, p + '.jaar')),
          field('Opmerking', 'Korte toelichting waarom dit een modelpartij is.', textInput(m, p + '.opmerking')),
        ]),
      ),
    ];
  }

  // Text areas grow with their content: all heights are reset first and
  // measured after, so a redraw lays the page out once, not once per area.
  function grow(areas) {
    for (const el of areas) el.style.height = 'auto';
    const heights = areas.map((el) => el.scrollHeight);
    areas.forEach((el, i) => {
      el.style.height = heights[i] + 2 + 'px';
    });
  }

  function mount(root, hook) {
    let model = loadStructure(null);

    function drawSkeleton() {
      const host = root.querySelector('#tutStruct');
      if (!host) return;
      host.replaceChildren(
        elem(
          'button',
          { type: 'button', id: 'tutStructEdit', class: 'tf-struct-edit', title: 'Klik om het pionskelet te bewerken' },
          skeletonBoard(model.pionnen, 40),
          elem('span', { class: 'tf-struct-cap' }, '✎ skelet bewerken'),
        ),
        skeletonLegend(),
      );
    }

    function redraw() {
      root.replaceChildren(...formParts(model));
      drawSkeleton();
      grow([...root.querySelectorAll('textarea.tut-grow')]);
      if (typeof hook === 'function') hook(form);
    }

    function listAt(path) {
      const list = getPath(model, path);
      return Array.isArray(list) ? list : null;
    }

    // Removes the list element at `path` ("plannen.wit.2").
    function removeAt(path) {
      const parts = String(path).split('.');
      const index = Number(parts.pop());
      const list = listAt(parts.join('.'));
      if (list && Number.isInteger(index) && index >= 0 && index < list.length) list.splice(index, 1);
    }

    function onEdit(e) {
      const el = e.target;
      if (!(el instanceof Element) || !el.dataset.path || !INPUT_VALUE[el.dataset.kind]) return;
      setPath(model, el.dataset.path, INPUT_VALUE[el.dataset.kind](el));
      if (el.matches('textarea.tut-grow')) grow([el]);
    }
    root.addEventListener('input', onEdit);
    root.addEventListener('change', onEdit);

    root.addEventListener('click', async (e) => {
      const target = e.target instanceof Element ? e.target : null;
      if (!target || !root.contains(target)) return;
      if (target.closest('#tutStructEdit')) {
        openSkeletonDialog({
          pionnen: model.pionnen,
          onPick: (answer) => form.setPionnen(mergeSkeleton(model.pionnen, answer)),
        });
        return;
      }
      const btn = target.closest('button[data-action]');
      if (!btn) return;
      const path = btn.dataset.path;
      switch (btn.dataset.action) {
        case 'add-block': {
          const list = listAt(path);
          const make = TEMPLATES[btn.dataset.kind];
          if (list && make) {
            list.push(make());
            redraw();
          }
          break;
        }
        case 'remove-block':
          if (await askConfirm('Dit blok en alles erin verwijderen?')) {
            removeAt(path);
            redraw();
          }
          break;
        case 'remove-fen':
          if (await askConfirm('Deze voorbeeld-FEN verwijderen?')) {
            removeAt(path);
            redraw();
          }
          break;
        case 'add-fen': {
          const input = btn.closest('.tf-fen-add').querySelector('.tf-fen-input');
          const fen = input.value.trim();
          const list = listAt(path);
          if (fen && list) {
            list.push(fen);
            redraw();
          }
          break;
        }
        case 'pick-fen':
          stellingDialog.pick(
            'Voorbeeldstelling kiezen',
            'Zet de stelling op (of speel zetten vanaf de beginstelling) en klik op “Gebruik deze stelling” — die FEN wordt toegevoegd aan de lijst.',
            (fen) => {
              const list = listAt(path);
              if (!list) return;
              list.push(fen);
              redraw();
            },
          );
          break;
        default:
          break;
      }
    });

    const form = {
      load(structure) {
        model = loadStructure(structure);
        redraw();
      },
      model: () => model,
      pionnen: () => model.pionnen,
      setPionnen(p) {
        model.pionnen = loadStructure({ pionnen: p }).pionnen;
        redraw();
      },
      addExampleFen(fen) {
        const text = asFenText(fen);
        if (!text) return;
        if (!model.voorbeelden.fens.includes(text)) model.voorbeelden.fens.push(text);
        redraw();
      },
      toml: () => structureToml(model),
      redraw,
    };
    redraw();
    return form;
  }

  const asFenText = (fen) => (typeof fen === 'string' ? fen.trim() : '');

  return { mount, modelOf: loadStructure };
})();
