// The Books page: a shelf of annotated chess books and a reader. A book is a
// database of its own whose games are its chapters; the reader shows one
// chapter as running text with the moves inline (comments, variations and
// NAGs included) beside a board. The user steps through the main line and
// its variations, picks a continuation with the arrow keys, tries moves of
// their own (kept as analysis variations until removed), can switch on the
// live engine evaluation and the evaluation breakdown, and comes back later
// to the same place (local storage `mrl_book`).
//
// Everything that comes from a book (titles, comments, moves) reaches the
// page as text only.

import { apiGet, apiPost, errorText, invokeCommand, isDesktop } from './api.js';
import { $, askConfirm, makeElement, registerView, showCutNotice, START_FEN, storageGet, storageSet, viewCut } from './shell.js';
import { nagMark } from './nag.js';
import { attachMoveInput, createBoard, legalMoveMap } from './board.js';
import { createNavController } from './nav.js';
import { createLiveEval, hasValue, scoreText } from './live-eval.js';
import { engineSettings } from './engine-settings.js';
import { createEvalInspector } from './eval-inspector.js';
import { jobDialog } from './job-dialog.js';

function buildBooksPage() {
  const STATUS_MS = 6000;
  const PLACE_KEY = 'mrl_book';
  const LIGHT_KEY = 'mrl_book_lightbg';

  const main = document.querySelector('main');
  const shelf = $('bookShelf');
  const reader = $('bookReader');
  const grid = $('bookGrid');
  const prose = $('bookProse');
  const chapSelect = $('chapSelect');
  const choose = $('bookChoose');
  const evalPanel = $('bookEval');

  const st = {
    book: null, // { name, title }
    reading: false,
    shownOnce: false,
    chapters: [],
    chapIdx: 0,
    root: null,
    prelude: null,
    node: null,
    cand: 0,
    rendered: [],
    moveMap: {},
    // The move elements marked "on" and "cand", so that a step unmarks
    // just those instead of searching the text.
    onEl: null,
    candEl: null,
    // Scrolls waiting for the next frame: the current move to the top, the
    // candidate into view. Done there, after every change of the step, they
    // read the layout once instead of forcing it between the writes.
    scrollTop: null,
    scrollCand: null,
    scrollFrame: 0,
    // Counts book and chapter loads: an answer for an older one is dropped.
    loadGen: 0,
    shelfGen: 0,
  };

  // ---- helpers ----

  const enc = (name) => encodeURIComponent(String(name));

  function lastPart(path) {
    const text = String(path || '');
    return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
  }

  // The book name of a file: its last path part without one ".gz" and then
  // one ".pgn" (any letter case); "boek" when nothing is left.
  function bookTitleFromFile(fileName) {
    let s = lastPart(fileName);
    if (!s) return 'boek';
    if (/\.gz$/i.test(s)) s = s.slice(0, -3);
    if (/\.pgn$/i.test(s)) s = s.slice(0, -4);
    return s || 'boek';
  }

  // The program's cleaning of a database name, to recognise books that exist.
  function sanitizeBookName(name) {
    return String(name)
      .trim()
      .replace(/[^\p{L}\p{N}\-_ ]/gu, '_')
      .trim()
      .replace(/ /g, '_');
  }

  function routeError(answer) {
    return answer && typeof answer === 'object' && hasValue(answer.error) ? String(answer.error) : null;
  }

  function showMessage(text) {
    alert(text);
  }

  // A message in place of the chapter: no chapter is shown, nor its cut.
  function proseMessage(text, isError) {
    prose.replaceChildren(makeElement('div', isError ? 'book-msg err' : 'book-msg', text));
    showCutNotice($('bookCut'), null);
  }

  // ---- saved place ----

  function savePlace(fen) {
    if (!st.book) return;
    storageSet(PLACE_KEY, JSON.stringify({ name: st.book.name, title: st.book.title, chapIdx: st.chapIdx, fen }));
  }

  function readPlace() {
    let saved;
    try {
      saved = JSON.parse(storageGet(PLACE_KEY));
    } catch {
      return null;
    }
    if (!saved || typeof saved !== 'object' || typeof saved.name !== 'string' || saved.name === '') return null;
    return {
      name: saved.name,
      title: typeof saved.title === 'string' && saved.title !== '' ? saved.title : saved.name,
      chapIdx: Number.isInteger(saved.chapIdx) ? saved.chapIdx : 0,
      fen: typeof saved.fen === 'string' ? saved.fen : null,
    };
  }

  // ---- board, engine, inspector ----

  const board = createBoard($('bookBoard'), $('bookRanks'), $('bookBoardFiles'));
  board.setFromFen(START_FEN);
  const currentFen = () => (st.node ? st.node.fen : START_FEN);
  const moveInput = attachMoveInput(board, { getFen: currentFen, getMap: () => st.moveMap, tryMove });
  const inspector = createEvalInspector({ btnId: 'bEvalTermsBtn', panelId: 'bookEvalTerms' });

  const lineCount = () => engineSettings.lines();

  function drawEval(msg, fen) {
    const lines = msg && Array.isArray(msg.lines) ? msg.lines : [];
    if (!lines.length) {
      evalPanel.textContent = 'verbinden…';
      return;
    }
    const head = makeElement('div', 'engine-eval');
    let info = ' diepte ' + msg.depth;
    if (Number(msg.nps)) info += ' · ' + Math.round(Number(msg.nps) / 1000) + 'k nps';
    head.append(makeElement('b', 'score', scoreText(lines[0], fen)), info);
    const pv = makeElement('div', 'engine-pv');
    for (const line of lines) {
      const row = makeElement('div', 'pv-row');
      row.append(makeElement('span', 'score', scoreText(line, fen)), makeElement('span', 'pv', Array.isArray(line.pv) ? line.pv.join(' ') : ''));
      pv.appendChild(row);
    }
    evalPanel.replaceChildren(head, pv);
  }

  const live = createLiveEval({
    getFen: currentFen,
    getLines: lineCount,
    evalInspector: inspector,
    onUpdate: drawEval,
    onError() {
      evalPanel.textContent = 'Geen live-eval — stel eerst een engine in (⚙ op Home).';
    },
  });

  function setLive(flag) {
    $('bAnalyse').classList.toggle('on', !!flag);
    evalPanel.hidden = !flag;
    if (flag) evalPanel.textContent = 'verbinden…';
    else evalPanel.replaceChildren();
    live.setOn(!!flag);
  }

  $('bAnalyse').addEventListener('click', () => setLive(!live.isOn()));

  // ---- the chapter's tree ----

  function makeNode(entry, parent, analysis) {
    return {
      fen: String(entry.fen || ''),
      san: parent ? String(entry.san || '') : null,
      comment: typeof entry.comment === 'string' ? entry.comment : null,
      nags: Array.isArray(entry.nags) ? entry.nags.map(Number) : [],
      parent,
      children: [],
      analysis: !!analysis,
      el: null,
    };
  }

  // Every entry becomes a child of the current node, its variations are
  // walked from that same node (so they are its siblings), then the new node
  // becomes the current one. Variations are nested only as deep as the
  // program stores them, so the recursion stays shallow.
  function walk(parent, entries) {
    let current = parent;
    for (const entry of entries) {
      if (!entry || typeof entry !== 'object') continue;
      const node = makeNode(entry, current, false);
      current.children.push(node);
      if (Array.isArray(entry.variations)) {
        for (const line of entry.variations) if (Array.isArray(line)) walk(current, line);
      }
      current = node;
    }
  }

  function buildTree(answer) {
    const root = makeNode({ fen: START_FEN }, null, false);
    const tree = answer.tree && typeof answer.tree === 'object' ? answer.tree : null;
    let list;
    if (tree && Array.isArray(tree.root) && tree.root.length) list = tree.root;
    else list = Array.isArray(answer.plies) ? answer.plies.map((p) => ({ san: p && p.san, fen: p && p.fen })) : [];
    walk(root, list);
    st.root = root;
    st.prelude = tree && typeof tree.prelude === 'string' ? tree.prelude : null;
  }

  function hasAnalysis(root) {
    const stack = [root];
    while (stack.length) {
      const n = stack.pop();
      for (const c of n.children) {
        if (c.analysis) return true;
        stack.push(c);
      }
    }
    return false;
  }

  function removeAnalysis(root) {
    const stack = [root];
    while (stack.length) {
      const n = stack.pop();
      n.children = n.children.filter((c) => !c.analysis);
      stack.push(...n.children);
    }
  }

  // ---- the text ----

  const sanText = (n) => (n.san === '--' ? '⋯' : n.san);
  const nagText = (n) => n.nags.map(nagMark).join('');

  // The move number before a node: White's moves always carry theirs, Black's
  // and null moves only where the number is forced (after a comment or a
  // variation, and at the start of a variation).
  function moveNumber(n, forced) {
    let fields = n.fen.split(' ');
    // The program's FEN has its six fields apart by single spaces; anything
    // else is split at every run of white space.
    if (fields.length !== 6 || fields.includes('')) fields = n.fen.trim().split(/\s+/);
    const side = fields[1];
    const full = /^\d+$/.test(fields[5] || '') ? Number(fields[5]) : 1;
    if (n.san === '--') {
      if (!forced) return '';
      return side === 'b' ? full + '.' : full - 1 + '.';
    }
    if (side === 'b') return full + '.';
    return forced ? full - 1 + '…' : '';
  }

  // A comment as text: "---" separators and the white space around them go,
  // white space runs become one space, and U+0001 starts a new paragraph.
  // Returns the pieces as nodes (text and line breaks), none when empty.
  function commentNodes(text) {
    const clean = String(text)
      .replace(/\s*-{3,}\s*/g, ' ')
      .replace(/\s+/g, ' ')
      .trim();
    const out = [];
    clean.split('\u0001').forEach((part, i) => {
      if (i > 0) out.push(document.createElement('br'), document.createElement('br'));
      if (part) out.push(document.createTextNode(part));
    });
    return clean === '' ? [] : out;
  }

  // Renders the line from `n` on into `container`; alternatives of a node
  // follow it in parentheses. Each node gets its index in the rendered list.
  // The space after a number or a comment is the last character of its own
  // element: the same text with fewer nodes to lay out.
  function renderLine(container, n, forced) {
    while (n) {
      const num = moveNumber(n, forced);
      if (num) container.append(makeElement('span', 'movenum', num + ' '));
      const mv = makeElement('span', n.analysis ? 'mv ana' : 'mv', sanText(n) + nagText(n));
      mv.dataset.id = String(st.rendered.length);
      st.rendered.push(n);
      n.el = mv;
      container.append(mv, ' ');
      forced = false;
      if (n.comment !== null) {
        const parts = commentNodes(n.comment);
        if (parts.length) {
          const last = parts[parts.length - 1];
          if (last.nodeType === Node.TEXT_NODE) last.appendData(' ');
          else parts.push(document.createTextNode(' '));
          const c = makeElement('span', 'btxt');
          c.append(...parts);
          container.append(c);
          forced = true;
        }
      }
      const parent = n.parent;
      if (parent.children[0] === n && parent.children.length > 1) {
        for (const alt of parent.children.slice(1)) {
          const v = makeElement('span', 'var');
          v.append('( ');
          renderLine(v, alt, true);
          v.append(') ');
          container.append(v);
        }
        forced = true;
      }
      n = n.children[0] || null;
    }
  }

  function render() {
    st.rendered = [];
    st.onEl = null;
    st.candEl = null;
    const out = [];
    if (st.prelude !== null) {
      const parts = commentNodes(st.prelude);
      if (parts.length) {
        const p = makeElement('p', 'para');
        p.append(...parts);
        out.push(p);
      }
    }
    if (st.root && st.root.children.length) {
      const block = makeElement('div', 'book-moves');
      renderLine(block, st.root.children[0], true);
      out.push(block);
    }
    if (out.length) prose.replaceChildren(...out);
    else proseMessage('Geen inhoud.', false);
    clearBtn.hidden = !(st.root && hasAnalysis(st.root));
  }

  prose.addEventListener('click', (e) => {
    const mv = e.target instanceof Element ? e.target.closest('.mv') : null;
    if (!mv || !prose.contains(mv)) return;
    const node = st.rendered[Number(mv.dataset.id)];
    if (node) {
      nav.stopAuto();
      setCurrent(node);
    }
  });

  // ---- the current node ----

  // The legal moves of the shown position are asked for once the step has
  // been drawn (after the next frame), for the position shown then: stepping
  // quickly through a line asks nothing for the positions passed over.
  let movesFrame = 0;

  function requestMoves() {
    if (movesFrame) return;
    movesFrame = requestAnimationFrame(() =>
      setTimeout(() => {
        movesFrame = 0;
        if (!st.reading || !st.node) return;
        const fen = st.node.fen;
        legalMoveMap(fen).then((map) => {
          if (st.node && st.node.fen === fen) st.moveMap = map;
        });
      }, 0),
    );
  }

  function setCurrent(node) {
    st.node = node;
    st.cand = 0;
    st.moveMap = {};
    moveInput.clear();
    board.setFromFen(node.fen);
    live.restart();
    inspector.refresh(node.fen);
    requestMoves();
    if (st.onEl) st.onEl.classList.remove('on');
    st.onEl = null;
    st.scrollTop = null;
    if (node.el && node !== st.root) {
      node.el.classList.add('on');
      st.onEl = node.el;
      st.scrollTop = node.el;
      scrollSoon();
    }
    savePlace(node.fen);
    updateChoice();
  }

  function scrollSoon() {
    if (!st.scrollFrame) st.scrollFrame = requestAnimationFrame(scrollNow);
  }

  function scrollNow() {
    st.scrollFrame = 0;
    const top = st.scrollTop;
    const cand = st.scrollCand;
    st.scrollTop = null;
    st.scrollCand = null;
    if (top && top.isConnected) prose.scrollTo({ top: Math.max(0, top.offsetTop - 6), behavior: 'smooth' });
    if (cand && cand.isConnected) cand.scrollIntoView({ block: 'nearest' });
  }

  // Drops the scrolls not yet done (the text is put at its top instead).
  function dropScrolls() {
    st.scrollTop = null;
    st.scrollCand = null;
  }

  function updateChoice() {
    if (st.candEl) st.candEl.classList.remove('cand');
    st.candEl = null;
    st.scrollCand = null;
    const kids = st.node ? st.node.children : [];
    if (kids.length < 2) {
      choose.hidden = true;
      choose.replaceChildren();
      return;
    }
    const items = [makeElement('span', 'choose-label', 'verder met (▲▼ kiezen · ▶ spelen):')];
    kids.forEach((kid, i) => {
      const b = makeElement('button', i === st.cand ? 'choose-btn on' : 'choose-btn', sanText(kid) + nagText(kid) + (kid.analysis ? ' ·analyse' : ''));
      b.type = 'button';
      b.addEventListener('click', () => {
        nav.stopAuto();
        setCurrent(kid);
      });
      items.push(b);
    });
    choose.replaceChildren(...items);
    choose.hidden = false;
    const cand = kids[st.cand];
    if (cand && cand.el) {
      cand.el.classList.add('cand');
      st.candEl = cand.el;
      st.scrollCand = cand.el;
      scrollSoon();
    }
  }

  function moveCandidate(delta) {
    const kids = st.node ? st.node.children : [];
    if (kids.length < 2) return;
    st.cand = (st.cand + delta + kids.length) % kids.length;
    updateChoice();
  }

  function seek(fen) {
    if (!st.root || !fen) return;
    const stack = [st.root];
    while (stack.length) {
      const n = stack.pop();
      if (n.fen === fen) {
        setCurrent(n);
        return;
      }
      for (let i = n.children.length - 1; i >= 0; i--) stack.push(n.children[i]);
    }
  }

  // ---- navigation ----

  const reading = () => st.reading && !!st.node;

  const nav = createNavController({
    ids: { begin: 'bBegin', prev: 'bMovePrev', play: 'bPlay', next: 'bMoveNext', end: 'bEnd', flip: 'bFlip' },
    board,
    onBegin() {
      if (reading()) setCurrent(st.root);
    },
    onPrev() {
      if (reading() && st.node.parent) setCurrent(st.node.parent);
    },
    onNext() {
      if (!reading()) return;
      const kids = st.node.children;
      if (!kids.length) return;
      setCurrent(kids.length > 1 ? kids[st.cand] || kids[0] : kids[0]);
    },
    onEnd() {
      if (!st.reading || !st.root) return;
      let n = st.node || st.root;
      while (n.children.length) n = n.children[0];
      setCurrent(n);
    },
    onUp: () => moveCandidate(-1),
    onDown: () => moveCandidate(1),
    hasNext: () => reading() && st.node.children.length > 0,
    pageId: 'page-books',
  });

  // ---- moves on the board ----

  function tryMove(from, to) {
    const node = st.node;
    if (!st.reading || !node) return;
    const moves = (st.moveMap[from] || []).filter((m) => m.uci.startsWith(from + to));
    if (!moves.length) {
      board.setFromFen(node.fen);
      moveInput.clear();
      return;
    }
    const move = moves.find((m) => /q$/i.test(m.uci)) || moves[0];
    const known = node.children.find((c) => c.fen === move.fen);
    nav.stopAuto();
    if (known) {
      setCurrent(known);
      return;
    }
    const child = makeNode({ san: move.san, fen: move.fen }, node, true);
    node.children.push(child);
    render();
    setCurrent(child);
  }

  const clearBtn = makeElement('button', 'icon-btn clear-ana', '✕ analyse');
  clearBtn.type = 'button';
  clearBtn.id = 'bClearAna';
  clearBtn.title = 'verwijder je eigen probeersels (analyse-varianten)';
  clearBtn.hidden = true;
  $('bFlip').after(clearBtn);
  clearBtn.addEventListener('click', () => {
    if (!st.root) return;
    let n = st.node;
    while (n && n.analysis) n = n.parent;
    removeAnalysis(st.root);
    render();
    setCurrent(n || st.root);
  });

  // ---- books and chapters ----

  function showReader() {
    main.classList.add('reading');
    shelf.hidden = true;
    reader.hidden = false;
  }

  function showShelf() {
    main.classList.remove('reading');
    reader.hidden = true;
    shelf.hidden = false;
  }

  async function openBook(name, title, chapIdx = 0, seekFen = null) {
    const gen = ++st.loadGen;
    nav.stopAuto();
    st.book = { name, title };
    st.reading = true;
    st.chapters = [];
    st.root = null;
    st.node = null;
    showReader();
    $('bookTitle').textContent = title;
    chapSelect.replaceChildren(new Option('laden…', ''));
    choose.hidden = true;
    clearBtn.hidden = true;
    proseMessage('Laden…', false);
    let answer = null;
    try {
      answer = await apiGet('/api/books/' + enc(name) + '/chapters');
    } catch {
      answer = null;
    }
    if (gen !== st.loadGen) return;
    if (!answer || routeError(answer) !== null || !Array.isArray(answer.chapters)) {
      proseMessage('Kon hoofdstukken niet laden.', true);
      return;
    }
    st.chapters = answer.chapters.filter((c) => c && typeof c === 'object');
    chapSelect.replaceChildren(
      ...st.chapters.map((c, i) => new Option(typeof c.title === 'string' && c.title !== '' ? c.title : 'Hoofdstuk ' + (i + 1), String(i))),
    );
    if (!st.chapters.length) {
      proseMessage('Geen inhoud.', false);
      return;
    }
    const index = Number.isInteger(chapIdx) && chapIdx >= 0 && chapIdx < st.chapters.length ? chapIdx : 0;
    await openChapter(index, seekFen);
  }

  async function openChapter(i, seekFen = null) {
    if (!Number.isInteger(i) || i < 0 || i >= st.chapters.length) return;
    const gen = ++st.loadGen;
    nav.stopAuto();
    st.chapIdx = i;
    chapSelect.value = String(i);
    // A long chapter title does not fit the select: the tooltip holds it.
    chapSelect.title = chapSelect.selectedOptions.length ? chapSelect.selectedOptions[0].text : '';
    choose.hidden = true;
    choose.replaceChildren();
    savePlace(null);
    proseMessage('Laden…', false);
    let answer = null;
    try {
      answer = await apiGet('/api/books/' + enc(st.book.name) + '/chapter/' + enc(st.chapters[i].id));
    } catch {
      answer = null;
    }
    if (gen !== st.loadGen) return;
    if (!answer || typeof answer !== 'object' || routeError(answer) !== null) {
      proseMessage('Kon hoofdstuk niet laden.', true);
      return;
    }
    buildTree(answer);
    render();
    // A chapter too large to show at once comes in part, and says so.
    showCutNotice($('bookCut'), viewCut(answer));
    setCurrent(st.root);
    dropScrolls();
    prose.scrollTop = 0;
    if (seekFen) seek(seekFen);
  }

  chapSelect.addEventListener('change', () => {
    if (chapSelect.value !== '') openChapter(Number(chapSelect.value));
  });
  $('chapPrev').addEventListener('click', () => openChapter(st.chapIdx - 1));
  $('chapNext').addEventListener('click', () => openChapter(st.chapIdx + 1));
  $('bookBack').addEventListener('click', () => {
    setLive(false);
    nav.stopAuto();
    st.loadGen++;
    st.reading = false;
    showShelf();
    loadShelf();
  });

  // ---- the shelf ----

  async function loadShelf() {
    const gen = ++st.shelfGen;
    grid.replaceChildren(makeElement('div', 'book-grid-msg', 'Laden…'));
    let answer = null;
    let error = null;
    try {
      answer = await apiGet('/api/books');
    } catch (e) {
      error = errorText(e);
    }
    if (gen !== st.shelfGen) return;
    if (error === null && (!answer || !Array.isArray(answer.books))) error = routeError(answer) || 'onverwacht antwoord';
    if (error !== null) {
      console.warn('loadShelf fout:', error);
      grid.replaceChildren(makeElement('div', 'book-grid-msg err', 'Kon boeken niet laden: ' + error));
      return;
    }
    const books = answer.books.filter((b) => b && typeof b.name === 'string');
    if (!books.length) {
      grid.replaceChildren(makeElement('div', 'book-grid-msg', 'Nog geen boeken. Klik op "+ Boek toevoegen" om er een toe te voegen.'));
      return;
    }
    grid.replaceChildren(...books.map(bookCard));
  }

  function bookCard(book) {
    const title = typeof book.title === 'string' && book.title !== '' ? book.title : book.name;
    const card = makeElement('div', 'book-card');
    card.dataset.name = book.name;
    card.tabIndex = 0;
    const del = makeElement('button', 'book-del', '🗑');
    del.type = 'button';
    del.title = 'Boek verwijderen';
    card.append(makeElement('div', 'book-icon', '📖'), makeElement('div', 'book-card-title', title), del);
    card.addEventListener('click', () => openBook(book.name, title, 0, null));
    card.addEventListener('keydown', (e) => {
      if (e.target === card && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        openBook(book.name, title, 0, null);
      }
    });
    del.addEventListener('click', async (e) => {
      e.stopPropagation();
      if (!(await askConfirm('Boek "' + title + '" definitief verwijderen? Het bestand wordt gewist.'))) return;
      const r = await apiPost('/api/books/' + enc(book.name) + '/delete', {});
      if (!r.ok) {
        showMessage(routeError(r.data) || 'kon niet verwijderen');
        return;
      }
      // A saved place in the book that is gone would reopen nothing.
      const saved = readPlace();
      if (saved && saved.name === book.name) {
        try {
          localStorage.removeItem(PLACE_KEY);
        } catch {
          // without storage there is no saved place either
        }
      }
      loadShelf();
    });
    return card;
  }

  // ---- adding books ----

  let statusTimer = null;

  function showStatus(added, skipped, failed) {
    let text = added + ' boek(en) toegevoegd';
    if (skipped) text += ', ' + skipped + ' overgeslagen (bestond al)';
    if (failed) text += ', ' + failed + ' mislukt';
    const status = $('bookAddStatus');
    status.textContent = text + '.';
    status.hidden = false;
    if (statusTimer !== null) clearTimeout(statusTimer);
    statusTimer = setTimeout(() => {
      statusTimer = null;
      status.hidden = true;
    }, STATUS_MS);
  }

  async function existingBookNames() {
    try {
      const answer = await apiGet('/api/books');
      if (answer && Array.isArray(answer.books)) return new Set(answer.books.map((b) => b && b.name));
    } catch {
      // none known: nothing is skipped
    }
    return new Set();
  }

  // Imports `files` ({ path } in the desktop, { file } in a browser, each
  // with its `name`) one after another as books, following each job to its
  // end. With `skip`, files whose book exists already are passed over.
  async function importSeries(files, btn, skip) {
    btn.disabled = true;
    const existing = skip ? await existingBookNames() : new Set();
    let added = 0;
    let skipped = 0;
    let failed = 0;
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      const name = bookTitleFromFile(f.name);
      if (skip && existing.has(sanitizeBookName(name))) {
        skipped++;
        continue;
      }
      const options = { disableBtn: btn, onDone: () => loadShelf() };
      let started;
      // The book is named after the file (as the upload names it), so that a
      // ".pgn.gz" file gets the same name that the skip check looks for.
      if (isDesktop()) {
        started = jobDialog.importPgnFile(f.path, name, name, false, true, options);
      } else {
        started = jobDialog.uploadPgnFile(f.file, name, '?db=' + enc(name) + '&create=1&book=1', options);
        if (files.length > 1) jobDialog.setJobFile(jobDialog.importLine('Boek ' + (i + 1) + ' van ' + files.length + ': ' + f.name, name, 'uploaden'));
      }
      // Registered before the start can fail: a failure settles the wait.
      const result = await jobDialog.waitForJob();
      await started;
      btn.disabled = true;
      if (result === 'done') added++;
      else failed++;
    }
    btn.disabled = false;
    showStatus(added, skipped, failed);
  }

  function asPathList(chosen) {
    if (Array.isArray(chosen)) return chosen.filter((p) => typeof p === 'string' && p !== '');
    return typeof chosen === 'string' && chosen !== '' ? [chosen] : [];
  }

  async function openDialog(options) {
    try {
      return await window.__MAROLIN__.dialog.open(options);
    } catch {
      return null;
    }
  }

  $('bookAddFilesBtn').addEventListener('click', async () => {
    const btn = $('bookAddFilesBtn');
    if (!isDesktop()) {
      $('bookFiles').value = '';
      $('bookFiles').click();
      return;
    }
    const paths = asPathList(await openDialog({ multiple: true, filters: [{ name: 'PGN', extensions: ['pgn', 'gz'] }] }));
    if (!paths.length) return;
    await importSeries(paths.map((p) => ({ path: p, name: lastPart(p) })), btn, false);
  });

  $('bookAddDirBtn').addEventListener('click', async () => {
    const btn = $('bookAddDirBtn');
    if (!isDesktop()) {
      $('bookDirFiles').value = '';
      $('bookDirFiles').click();
      return;
    }
    const dir = asPathList(await openDialog({ directory: true }))[0];
    if (!dir) return;
    btn.disabled = true;
    let list;
    try {
      list = await invokeCommand('list_pgn_files', { path: dir });
    } catch (e) {
      btn.disabled = false;
      showMessage('Kon map niet lezen: ' + errorText(e));
      return;
    }
    btn.disabled = false;
    const paths = asPathList(list);
    if (!paths.length) {
      showMessage('Geen .pgn-bestanden gevonden in die map.');
      return;
    }
    await importSeries(paths.map((p) => ({ path: p, name: lastPart(p) })), btn, true);
  });

  $('bookFiles').addEventListener('change', () => {
    const files = Array.from($('bookFiles').files || []);
    if (!files.length) return;
    importSeries(files.map((f) => ({ file: f, name: f.name })), $('bookAddFilesBtn'), false);
  });

  $('bookDirFiles').addEventListener('change', () => {
    const files = Array.from($('bookDirFiles').files || []).filter((f) => /\.(pgn|gz)$/i.test(f.name));
    if (!files.length) {
      showMessage('Geen .pgn-bestanden gevonden in die map.');
      return;
    }
    importSeries(files.map((f) => ({ file: f, name: f.name })), $('bookAddDirBtn'), true);
  });

  // ---- reading background ----

  function setLight(flag) {
    prose.classList.toggle('light-bg', flag);
    $('bBgLight').classList.toggle('on', flag);
  }
  setLight(storageGet(LIGHT_KEY) === '1');
  $('bBgLight').addEventListener('click', () => {
    const flag = !prose.classList.contains('light-bg');
    setLight(flag);
    storageSet(LIGHT_KEY, flag ? '1' : '0');
  });

  // The book text's height, dragged vertically one pixel per pixel.
  function setupProseResizer() {
    const prose = $('bookProse');
    const handle = $('bookProseResize');
    if (!prose || !handle) return;
    const maxHeight = () => Math.max(160, innerHeight - 160);
    const stored = Number(storageGet('mrl_book_h'));
    if (Number.isFinite(stored) && stored >= 160) prose.style.maxHeight = Math.min(stored, maxHeight()) + 'px';
    handle.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      const startY = e.clientY;
      const startH = prose.getBoundingClientRect().height;
      let h = startH;
      const move = (ev) => {
        h = Math.max(160, Math.min(maxHeight(), startH + ev.clientY - startY));
        prose.style.maxHeight = h + 'px';
      };
      const up = () => {
        document.removeEventListener('pointermove', move);
        document.removeEventListener('pointerup', up);
        document.removeEventListener('pointercancel', up);
        storageSet('mrl_book_h', Math.round(h));
      };
      document.addEventListener('pointermove', move);
      document.addEventListener('pointerup', up);
      document.addEventListener('pointercancel', up);
    });
  }

  setupProseResizer();

  // ---- the view ----

  return {
    show() {
      setLive(false);
      if (st.reading) {
        showReader();
        return;
      }
      showShelf();
      if (!st.shownOnce) {
        st.shownOnce = true;
        const saved = readPlace();
        if (saved) {
          openBook(saved.name, saved.title, saved.chapIdx, saved.fen);
          return;
        }
      }
      loadShelf();
    },
    stopEngine() {
      setLive(false);
    },
    // The shelf's "add" (the phone menu offers it too).
    addFiles() {
      $('bookAddFilesBtn').click();
    },
    bookTitleFromFile,
    sanitizeBookName,
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  const booksPage = buildBooksPage();
  registerView('books', booksPage);
}
