// The Training page: the user's own opening repertoire, as played in a
// database of their own games, set against the reference database chosen
// in the navigation bar. For one colour it shows two levels of the tree
// below the focused position (the user's moves and the opponents' replies,
// or the other way round), each move with its games and result split, and
// marks the user's moves by their rank among the reference's moves. A board
// with navigation, live evaluation and the evaluation breakdown goes with it.
//
// The same module serves the Settings panel "Mijn partijen downloaden": the
// user's games from Lichess (its game export, through the address import)
// or from Chess.com (through the program's own route), with the import's
// progress followed in that panel.
//
// Trees are kept in local storage per database and user name, so that a
// walk through a known repertoire asks the program nothing. A kept tree is
// used only under the reference it was ranked against, and an import into
// a database forgets that database's trees: they no longer count its games.

import { apiGet, apiPost, listDatabases } from './api.js';
import { $, formatNumber, makeElement, registerView, START_FEN, storageGet, storageSet } from './shell.js';
import { attachMoveInput, createBoard, legalMoveMap } from './board.js';
import { createNavController } from './nav.js';
import { analysisFailureText, createLiveEval, hasValue, scoreText } from './live-eval.js';
import { engineSettings } from './engine-settings.js';
import { shownDatabase } from './frame.js';
import { createEvalInspector } from './eval-inspector.js';

function buildTrainingPage() {
  const LICHESS_ORIGIN = 'https://lichess.org';
  const LICHESS_PERF_TYPES = 'rapid,blitz,classical,bullet';
  const POLL_MS = 700;
  const POLL_RETRY_MS = 1500;
  const CACHE_PREFIX = 'mrl_tr_cache_';

  const st = {
    colour: 'white',
    path: [], // [{ san, uci, fen }] from the start position to the focus
    boardFen: START_FEN,
    focusFen: START_FEN,
    level1: [],
    level2: [],
    selected: null, // the selected level-1 entry
    refFlag: false,
    legal: {},
    focusSeq: 0, // the latest focus; older answers are dropped
    treeUser: null, // the user name the tree was last started for
  };

  let board = null;
  let moveInput = null;
  let nav = null;
  let live = null;
  let inspector = null;
  let pollTimer = null;
  let pollSeq = 0;
  let dlTarget = null; // the database an import was started into

  // ---- helpers ----

  function colourWord(colour) {
    return colour === 'white' ? 'wit' : 'zwart';
  }

  function userName() {
    return $('trUsername').value.trim();
  }

  function setMessage(el, text, isError) {
    el.textContent = text;
    el.classList.toggle('err', !!isError);
  }

  function errorOf(r) {
    return (r && r.data && typeof r.data.error === 'string' && r.data.error) || 'fout';
  }

  function step(entry) {
    return { san: String(entry.san), uci: String(entry.uci), fen: String(entry.fen) };
  }

  // ---- the tree cache ----

  function cacheKey(db, user) {
    return CACHE_PREFIX + db + '_' + user;
  }

  // The trees of one key as last read or written, with the stored text they
  // stand for. A walk keeps one key, whose text grows with every position:
  // while the stored text is still that text it is not parsed again. Any
  // other change of the storage (another window, a cleared key) shows as
  // another text and is read afresh.
  const kept = { key: null, raw: null, all: null };

  function cacheRead(key) {
    const raw = storageGet(key);
    if (kept.key === key && kept.raw === raw) return kept.all;
    let all = {};
    try {
      const parsed = JSON.parse(raw || '{}');
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) all = parsed;
    } catch {
      // unreadable: as if nothing were kept
    }
    kept.key = key;
    kept.raw = raw;
    kept.all = all;
    return all;
  }

  // A kept tree carries the reference it was ranked against: under another
  // reference its marks would be wrong, so it is not used there.
  function cacheLookup(db, user, fen, ref) {
    const hit = cacheRead(cacheKey(db, user))[fen];
    if (!hit || typeof hit !== 'object') return null;
    if ((hit.ref || null) !== ref) return null;
    const white = Array.isArray(hit.white) ? hit.white : [];
    const black = Array.isArray(hit.black) ? hit.black : [];
    return white.length || black.length ? { white, black } : null;
  }

  // A position new to the key is added to the end of the stored text, which
  // is what writing the whole object out again would give, without
  // writing out every tree kept before it.
  function cacheStore(db, user, fen, ref, lists) {
    const key = cacheKey(db, user);
    const all = cacheRead(key);
    const entry = { white: lists.white, black: lists.black, ts: Date.now(), ref };
    const raw = kept.raw;
    const end = raw ? raw.lastIndexOf('}') : -1;
    let text;
    if (end > 0 && !Object.prototype.hasOwnProperty.call(all, fen) && Object.keys(all).length > 0) {
      text = raw.slice(0, end) + ',' + JSON.stringify(fen) + ':' + JSON.stringify(entry) + '}';
      all[fen] = entry;
    } else {
      all[fen] = entry;
      text = JSON.stringify(all);
    }
    try {
      localStorage.setItem(key, text);
      kept.raw = text;
    } catch {
      // A full or missing storage only means asking the program again.
      kept.key = null;
    }
  }

  // The trees of `db` count its games as they were: after an import into
  // it they are stale.
  function cacheForget(db) {
    if (!db) return;
    kept.key = null;
    const prefix = cacheKey(db, '');
    try {
      const stale = [];
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key && key.startsWith(prefix)) stale.push(key);
      }
      for (const key of stale) localStorage.removeItem(key);
    } catch {
      // nothing to forget without storage
    }
  }

  // ---- database lists ----

  function fillSelect(select, names, wanted) {
    const previous = select.value;
    select.replaceChildren();
    for (const name of names) select.appendChild(new Option(name, name));
    const pick = [previous, ...wanted].find((n) => n && names.includes(n));
    if (pick) select.value = pick;
    else if (names.length) select.value = names[0];
  }

  async function loadDbs() {
    const answer = await listDatabases();
    if (!answer) return;
    const names = answer.databases;
    const myDb = $('trMyDb');
    const previous = myDb.value;
    myDb.replaceChildren();
    for (const name of names) myDb.appendChild(new Option(name, name));
    const stored = storageGet('mrl_tr_mydb');
    const pick = [previous, stored].find((n) => n && names.includes(n));
    if (pick) myDb.value = pick;
    else if (names.length) myDb.value = names[0];
    fillSelect($('trLichessDb'), names, []);
    fillSelect($('trChesscomDb'), names, []);
  }

  // ---- user name ----

  const NAME_FIELDS = ['trUsername', 'trLichessUser', 'trChesscomUser'];

  function restoreUserName() {
    const stored = storageGet('mrl_tr_username');
    if (!stored) return;
    for (const id of NAME_FIELDS) $(id).value = stored;
  }

  // ---- the board ----

  function showPosition(fen, uci) {
    for (const sq of Object.values(board.squares)) {
      if (sq.classList.contains('sel') || sq.classList.contains('target') || sq.classList.contains('last')) sq.classList.remove('sel', 'target', 'last');
    }
    if (moveInput) moveInput.clear();
    board.setFromFen(fen);
    if (uci && uci.length >= 4) {
      const from = board.squares[uci.slice(0, 2)];
      const to = board.squares[uci.slice(2, 4)];
      if (from) from.classList.add('last');
      if (to) to.classList.add('last');
    }
    st.legal = {};
    legalMoveMap(fen).then((map) => {
      if (st.boardFen === fen) st.legal = map;
    });
    live.restart();
    inspector.refresh(fen);
  }

  function lastUci() {
    return st.path.length ? st.path[st.path.length - 1].uci : null;
  }

  // ---- the tree ----

  async function fetchTree(fen) {
    const db = $('trMyDb').value;
    const user = userName();
    if (!db || !user) return null;
    const ref = shownDatabase() || null;
    const cached = cacheLookup(db, user, fen, ref);
    if (cached) return cached;
    const msg = $('trMsg');
    setMessage(msg, 'Laden…', false);
    const body = { db, username: user, fen, depth: 2, min_count: 1 };
    if (ref) body.ref_db = ref;
    const r = await apiPost('/api/training/tree', body);
    if (!r.ok || !r.data || typeof r.data !== 'object') {
      setMessage(msg, errorOf(r), true);
      return null;
    }
    setMessage(msg, '', false);
    const childrenOf = (side) => (side && Array.isArray(side.children) ? side.children : []);
    const lists = { white: childrenOf(r.data.white), black: childrenOf(r.data.black) };
    if (lists.white.length || lists.black.length) cacheStore(db, user, fen, ref, lists);
    return lists;
  }

  function countOf(entry) {
    const n = Number(entry.count);
    return Number.isFinite(n) ? n : 0;
  }

  function sumCounts(entries) {
    return entries.reduce((sum, e) => sum + countOf(e), 0);
  }

  function rankClass(entry) {
    const rank = entry.ref_rank;
    if (!st.refFlag || rank === null || rank === undefined) return 'c-blue';
    if (Number(rank) === 1) return 'c-green';
    if (Number(rank) <= 3) return 'c-orange';
    return 'c-red';
  }

  function percent(part, whole) {
    return ((part / whole) * 100).toFixed(1) + '%';
  }

  function makeChip(entry, onClick) {
    const chip = makeElement('button', 'tr-chip');
    chip.type = 'button';
    chip.dataset.uci = String(entry.uci);
    if (entry.is_user) chip.classList.add(rankClass(entry));
    else chip.classList.add('opp');
    const count = countOf(entry);
    const white = Number(entry.white);
    if (count > 0 && entry.white !== null && entry.white !== undefined && Number.isFinite(white)) {
      const draw = Number(entry.draw) || 0;
      const w = percent(white, count);
      const d = percent(white + draw, count);
      chip.style.background =
        'linear-gradient(90deg, var(--tr-win) 0 ' + w + ', var(--tr-draw) ' + w + ' ' + d + ', var(--tr-loss) ' + d + ' 100%)';
      chip.title = 'wit ' + white + ' · remise ' + draw + ' · zwart ' + (Number(entry.black) || 0);
    }
    chip.append(makeElement('span', 'tr-san', String(entry.san)), makeElement('span', 'tr-count', formatNumber(count)));
    chip.addEventListener('click', () => onClick(chip));
    return chip;
  }

  function markChip(container, chip) {
    for (const c of container.querySelectorAll('.tr-chip')) c.classList.toggle('on', c === chip);
  }

  async function focus(fen) {
    const seq = ++st.focusSeq;
    st.refFlag = !!shownDatabase();
    st.focusFen = fen;
    st.selected = null;
    st.level1 = [];
    st.level2 = [];
    showPosition(st.boardFen, st.boardFen === fen ? lastUci() : null);
    $('trLevel1').replaceChildren();
    $('trL2Wrap').hidden = true;
    $('trL1Label').textContent = '';
    const lists = await fetchTree(fen);
    if (seq !== st.focusSeq || !lists) return;
    const mine = st.colour === 'white' ? lists.white : lists.black;
    const other = st.colour === 'white' ? lists.black : lists.white;
    if (!mine.length && !st.path.length && other.length) {
      setColour(st.colour === 'white' ? 'black' : 'white');
      return;
    }
    st.level1 = mine;
    const level1 = $('trLevel1');
    if (mine.length) {
      $('trL1Label').textContent =
        mine.length + ' zetten · ' + formatNumber(sumCounts(mine)) + ' partijen als ' + colourWord(st.colour);
      for (const entry of mine) level1.appendChild(makeChip(entry, (chip) => selectLevel1(entry, chip)));
    } else if (!st.path.length) {
      $('trL1Label').textContent = 'Geen partijen gevonden voor "' + userName() + '" als ' + colourWord(st.colour) + '.';
      level1.appendChild(makeElement('div', 'hint', 'Klopt de gebruikersnaam? Downloaden kan via Instellingen.'));
    } else {
      $('trL1Label').textContent = 'Geen verdere partijen in de database vanaf deze positie.';
      level1.appendChild(makeElement('div', 'hint', 'Gebruik de broodkruimel hierboven om terug te gaan.'));
    }
    $('trFocusWrap').hidden = false;
    $('trEmptyState').hidden = true;
  }

  function selectLevel1(entry, chip) {
    markChip($('trLevel1'), chip);
    st.selected = entry;
    st.boardFen = String(entry.fen);
    showPosition(st.boardFen, String(entry.uci));
    showReplies(entry);
  }

  function showReplies(entry) {
    const replies = Array.isArray(entry.children) ? entry.children : [];
    st.level2 = replies;
    $('trL2Label').textContent =
      'Na ' + entry.san + ': ' + replies.length + ' antwoorden (' + formatNumber(sumCounts(replies)) + ' partijen)';
    const level2 = $('trLevel2');
    level2.replaceChildren();
    if (!replies.length) level2.appendChild(makeElement('div', 'hint', 'Geen verdere zetten in de database.'));
    for (const reply of replies) level2.appendChild(makeChip(reply, () => takeReply(entry, reply)));
    $('trL2Wrap').hidden = false;
  }

  function takeReply(entry, reply) {
    st.path.push(step(entry), step(reply));
    st.boardFen = String(reply.fen);
    drawBreadcrumb();
    focus(st.boardFen);
  }

  function deselect() {
    st.selected = null;
    st.level2 = [];
    markChip($('trLevel1'), null);
    $('trL2Wrap').hidden = true;
    st.boardFen = st.focusFen;
    showPosition(st.boardFen, lastUci());
  }

  // ---- breadcrumb and restarting ----

  function drawBreadcrumb() {
    const crumb = $('trBreadcrumb');
    crumb.replaceChildren();
    const add = (label, index) => {
      const last = index === st.path.length - 1;
      const b = makeElement('button', 'tr-crumb' + (last ? ' last' : ''), label);
      b.type = 'button';
      if (last) b.disabled = true;
      else b.addEventListener('click', () => goTo(index));
      crumb.appendChild(b);
    };
    add('Start', -1);
    st.path.forEach((s, i) => {
      crumb.appendChild(makeElement('span', 'tr-sep', '›'));
      add(s.san, i);
    });
  }

  // Keeps the path up to and including step `index` (-1: the start).
  function goTo(index) {
    st.path = st.path.slice(0, index + 1);
    st.boardFen = index < 0 ? START_FEN : st.path[index].fen;
    drawBreadcrumb();
    focus(st.boardFen);
  }

  function focusOrEmpty() {
    if ($('trMyDb').value && userName()) {
      focus(st.boardFen);
      return;
    }
    st.focusSeq++;
    $('trFocusWrap').hidden = true;
    $('trEmptyState').hidden = false;
    showPosition(st.boardFen, lastUci());
  }

  function restart() {
    st.treeUser = userName();
    st.path = [];
    st.boardFen = START_FEN;
    drawBreadcrumb();
    focusOrEmpty();
  }

  function setColour(colour) {
    st.colour = colour;
    $('trBtnWit').classList.toggle('on', colour === 'white');
    $('trBtnZwart').classList.toggle('on', colour === 'black');
    board.setFlipped(colour === 'black');
    restart();
  }

  // ---- moves on the board ----

  async function tryMove(from, to) {
    const uci = from + to;
    const candidates = st.selected ? st.level2 : st.level1;
    const entry = candidates.find((e) => e.uci === uci) || candidates.find((e) => String(e.uci).startsWith(uci));
    if (entry) {
      const list = $(st.selected ? 'trLevel2' : 'trLevel1');
      const chip = [...list.querySelectorAll('.tr-chip')].find((c) => c.dataset.uci === String(entry.uci));
      if (chip) {
        chip.click();
        return;
      }
    }
    const fen = st.boardFen;
    const r = await apiPost('/api/play', { fen, uci });
    if (fen !== st.boardFen) return;
    if (!r.ok || !r.data || typeof r.data.fen !== 'string') {
      showPosition(st.boardFen, null);
      return;
    }
    const played = { san: String(r.data.san || ''), uci, fen: r.data.fen };
    // The move was played from the selected move's position: that move
    // belongs to the path too, or the path would skip it.
    if (st.selected) st.path.push(step(st.selected));
    st.path.push(played);
    st.boardFen = played.fen;
    drawBreadcrumb();
    focus(st.boardFen);
  }

  // ---- navigation ----

  function firstChip(id) {
    return $(id).querySelector('.tr-chip');
  }

  function canStep() {
    return st.selected ? !!firstChip('trLevel2') : !!firstChip('trLevel1');
  }

  function stepForward() {
    if (!st.selected) {
      const chip = firstChip('trLevel1');
      if (chip) chip.click();
      return;
    }
    const reply = firstChip('trLevel2');
    if (reply) reply.click();
  }

  function stepBack() {
    if (st.selected) {
      deselect();
      return;
    }
    if (!st.path.length) return;
    goTo(st.path.length - 2);
  }

  // ---- live evaluation ----

  const engineLineCount = () => engineSettings.lines();

  function drawEval(msg, fen) {
    const box = $('trEval');
    const lines = msg && Array.isArray(msg.lines) ? msg.lines : [];
    if (!lines.length) {
      box.textContent = 'verbinden…';
      return;
    }
    const head = makeElement('div', 'engine-eval');
    head.appendChild(makeElement('span', 'score', scoreText(lines[0], fen)));
    let info = ' d' + (msg.depth ?? '');
    if (hasValue(msg.nps)) info += ' · ' + Math.round(Number(msg.nps) / 1000) + 'k';
    head.appendChild(document.createTextNode(info));
    const pvs = makeElement('div', 'engine-pv');
    for (const line of lines.slice(0, 2)) {
      const row = makeElement('div', 'pv-row');
      const pv = Array.isArray(line.pv) ? line.pv.map(String).join(' ') : '';
      row.append(makeElement('span', 'score', scoreText(line, fen)), makeElement('span', 'pv', pv));
      pvs.appendChild(row);
    }
    box.replaceChildren(head, pvs);
  }

  function toggleAnalysis() {
    const on = !live.isOn();
    $('trAnalyse').classList.toggle('on', on);
    const box = $('trEval');
    box.hidden = !on;
    if (on) box.textContent = 'verbinden…';
    live.setOn(on);
  }

  // ---- right-hand tabs ----

  function showTab(termen) {
    $('trTabTraining').classList.toggle('on', !termen);
    $('trTabTermen').classList.toggle('on', termen);
    $('trTrainingPane').hidden = termen;
    $('trTermenPane').hidden = !termen;
    $('trEvalTermsBtn').classList.toggle('on', termen);
    inspector.setOn(termen);
    if (termen) inspector.refresh(st.boardFen);
  }

  // ---- downloads ----

  function dlMessage(text, isError) {
    setMessage($('trDlMsg'), text, isError);
  }

  function wholeNumber(value) {
    const n = parseInt(value, 10);
    return Number.isFinite(n) ? n : 0;
  }

  function lichessUrl(user, max) {
    let url =
      LICHESS_ORIGIN + '/api/games/user/' + encodeURIComponent(user) + '?perfType=' + LICHESS_PERF_TYPES + '&pgnInJson=false';
    if (max > 0) url += '&max=' + max;
    return url;
  }

  async function startDownload(route, body, db) {
    if (db) body.db = db;
    dlMessage('Import gestart…', false);
    const r = await apiPost(route, body);
    if (!r.ok) {
      dlMessage(errorOf(r), true);
      return;
    }
    dlMessage('', false);
    dlTarget = (r.data && typeof r.data.target === 'string' && r.data.target) || db || null;
    followImport();
  }

  function downloadLichess() {
    const user = $('trLichessUser').value.trim();
    if (!user) {
      dlMessage('gebruikersnaam invullen', true);
      return;
    }
    const url = lichessUrl(user, wholeNumber($('trLichessMax').value));
    startDownload('/api/import/url', { url }, $('trLichessDb').value);
  }

  function downloadChesscom() {
    const user = $('trChesscomUser').value.trim();
    if (!user) {
      dlMessage('gebruikersnaam invullen', true);
      return;
    }
    const months = wholeNumber($('trMonths').value);
    startDownload('/api/training/chesscom', { username: user, months }, $('trChesscomDb').value);
  }

  function stopPolling() {
    pollSeq++;
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  function setProgress(text, pct, opts = {}) {
    const label = $('trProgLabel');
    label.textContent = text;
    label.classList.toggle('err', !!opts.error);
    label.classList.toggle('done', !!opts.done);
    const bar = $('trProgBar');
    bar.classList.toggle('indet', !!opts.indet);
    if (pct !== null) bar.style.width = pct + '%';
    else if (opts.indet) bar.style.width = '';
  }

  function followImport() {
    stopPolling();
    $('trImportProgress').hidden = false;
    dlMessage('', false);
    setProgress('Downloaden…', 0);
    const seq = pollSeq;
    const schedule = (ms) => {
      if (seq === pollSeq) pollTimer = setTimeout(poll, ms);
    };
    const poll = async () => {
      pollTimer = null;
      let p;
      try {
        p = await apiGet('/api/import/progress');
      } catch {
        schedule(POLL_RETRY_MS);
        return;
      }
      if (seq !== pollSeq) return;
      if (!p || typeof p !== 'object') {
        schedule(POLL_RETRY_MS);
        return;
      }
      if (hasValue(p.error) && p.error !== '') {
        setProgress(String(p.error), 0, { error: true });
        stopPolling();
        return;
      }
      if (p.done || hasValue(p.result)) {
        const games = p.result && hasValue(p.result.games) ? p.result.games : p.parsed;
        setProgress('Klaar: ' + formatNumber(Number(games) || 0) + ' partijen geïmporteerd', 100, { done: true });
        stopPolling();
        cacheForget(dlTarget);
        loadDbs();
        return;
      }
      if (p.phase === 'downloading') {
        const mb = ((Number(p.downloaded) || 0) / 1e6).toFixed(1);
        const total = Number(p.dl_total) || 0;
        if (total > 0) {
          const pct = Math.round(((Number(p.downloaded) || 0) / total) * 100);
          setProgress('Downloaden… ' + pct + '% (' + mb + ' MB)', pct);
        } else {
          setProgress('Downloaden… ' + mb + ' MB', null, { indet: true });
        }
      } else if (p.phase === 'importing') {
        const parsed = Number(p.parsed) || 0;
        const total = Number(p.total) || 0;
        setProgress(
          'Importeren… ' + formatNumber(parsed) + '/' + formatNumber(total) + ' partijen',
          total > 0 ? (parsed / total) * 100 : 0,
        );
      }
      schedule(POLL_MS);
    };
    poll();
  }

  async function cancelImport() {
    stopPolling();
    $('trImportProgress').hidden = true;
    dlMessage('Geannuleerd.', false);
    await apiPost('/api/import/cancel', {});
  }

  // ---- wiring ----

  function setup() {
    board = createBoard($('trBoard'), $('trRanks'), $('trFiles'));
    moveInput = attachMoveInput(board, { getFen: () => st.boardFen, getMap: () => st.legal, tryMove });
    inspector = createEvalInspector({ panelId: 'trEvalTerms' });
    live = createLiveEval({
      getFen: () => st.boardFen,
      getLines: engineLineCount,
      evalInspector: inspector,
      onUpdate: drawEval,
      // An engine that is set but failed says why; none set, where to set one.
      onError: (text) => {
        $('trEval').textContent = analysisFailureText(text, 'Geen engine — stel in op Home.', engineSettings.engine());
      },
    });
    nav = createNavController({
      ids: { begin: 'trBegin', prev: 'trPrev', play: 'trPlay', next: 'trNext', end: 'trEnd', flip: 'trFlip' },
      board,
      onBegin: () => goTo(-1),
      onPrev: stepBack,
      onNext: stepForward,
      onEnd: () => {
        stepForward();
        stepForward();
      },
      hasNext: canStep,
      pageId: 'page-training',
    });

    for (const id of NAME_FIELDS) {
      $(id).addEventListener('change', () => {
        const v = $(id).value.trim();
        if (v) storageSet('mrl_tr_username', v);
      });
    }
    // Enter restarts and then, on leaving the field, a change follows for
    // the same name: that one must not throw the walk away again.
    $('trUsername').addEventListener('change', () => {
      if (userName() !== st.treeUser) restart();
    });
    $('trUsername').addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const v = userName();
      if (v) storageSet('mrl_tr_username', v);
      restart();
    });
    $('trMyDb').addEventListener('change', () => {
      storageSet('mrl_tr_mydb', $('trMyDb').value);
      restart();
    });
    $('trStart').addEventListener('click', restart);
    $('trBtnWit').addEventListener('click', () => setColour('white'));
    $('trBtnZwart').addEventListener('click', () => setColour('black'));
    $('trAnalyse').addEventListener('click', toggleAnalysis);
    $('trTabTraining').addEventListener('click', () => showTab(false));
    $('trTabTermen').addEventListener('click', () => showTab(true));
    $('trEvalTermsBtn').addEventListener('click', () => showTab(!inspector.isOn()));
    $('trLichessBtn').addEventListener('click', downloadLichess);
    $('trChesscomBtn').addEventListener('click', downloadChesscom);
    $('trCancelBtn').addEventListener('click', cancelImport);

    board.setFromFen(st.boardFen);
    drawBreadcrumb();
  }

  async function show() {
    await loadDbs();
    restoreUserName();
    // A move chosen but not yet followed is not on the path: the page comes
    // back to the focused position, or the path would skip that move.
    if (st.selected) st.boardFen = st.focusFen;
    drawBreadcrumb();
    board.setFlipped(st.colour === 'black');
    focusOrEmpty();
  }

  function stopEngine() {
    if (nav) nav.stopAuto();
    if (live) live.stop();
  }

  if ($('page-training') && $('trBoard')) {
    setup();
    registerView('training', { show, loadDbs, stopEngine });
  }
  return { show, loadDbs, stopEngine };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  buildTrainingPage();
}
