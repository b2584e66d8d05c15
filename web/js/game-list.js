// The games tab of Home's side panel. It shows, in this order of precedence:
// the games of a PGN file viewed without storing it (the loose view), the
// hits of a position search, the game list of the database (at the start
// position, filtered, 25 a page), or the games that pass through the current
// position. Also the opening autocomplete of the filter's opening field.

import { apiGet, apiPost, errorText } from './api.js';
import { $, formatNumber, MOVES_LEFT_OUT, START_FEN, withoutMoves } from './shell.js';
import { homeGame, homeOps } from './analysis.js';
import { homeFilter, sidePanel } from './side-panel.js';

const GAMES_PAGE = 25;
const POSITION_LIMIT = 50;
const SEARCH_LIMIT = 50;

export let gameListView;

function buildGameListView() {
  let page = 0;
  let search = null; // { query, sort, hits, total, loading, failure }
  let loose = null; // { games, name, total, truncated, withMoves, importAction }
  let activeHit = null; // "game id:ply" of the hit row last opened
  let posBtnUsed = false;
  let listSeq = 0;
  let searchSeq = 0;

  const list = () => $('gamesList');
  const num = (x) => Number(x) || 0;
  const text = (x) => (typeof x === 'string' ? x : x === null || x === undefined ? '' : String(x));

  function message(content, retry) {
    const el = document.createElement('div');
    el.className = 'glist-empty';
    el.textContent = content;
    if (retry) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'retry-btn';
      btn.textContent = 'opnieuw';
      btn.addEventListener('click', retry);
      el.append(' ', btn);
    }
    list().replaceChildren(el);
  }

  function isStartPosition(fen) {
    const [board, side] = String(fen).split(' ');
    const [startBoard] = START_FEN.split(' ');
    return board === startBoard && side === 'w';
  }

  // ---- rows ----

  function player(name, elo) {
    const frag = document.createDocumentFragment();
    const b = document.createElement('b');
    b.textContent = text(name) || '?';
    frag.appendChild(b);
    if (num(elo) > 0) frag.append(' ' + num(elo));
    return frag;
  }

  // A game-list row: the players with their ratings, below them the event,
  // ECO code and opening; on the right the date (or move) and the result.
  function gameRow(g, extra, rightTop, onOpen) {
    const el = document.createElement('div');
    el.className = 'glist-row';
    const main = document.createElement('div');
    main.className = 'glist-main';
    const names = document.createElement('div');
    names.append(player(g.white, g.welo ?? g.white_elo), ' – ', player(g.black, g.belo ?? g.black_elo));
    const small = document.createElement('div');
    small.className = 'hint';
    small.textContent = [g.event, ...extra].map(text).filter((x) => x.trim() !== '').join(' · ');
    main.append(names, small);
    // A narrow column cuts both lines off with an ellipsis: the tooltip
    // holds them in full.
    el.title = names.textContent + '\n' + small.textContent;
    const side = document.createElement('div');
    side.className = 'glist-side';
    side.append(rightTop, document.createElement('br'), text(g.result));
    el.append(main, side);
    el.addEventListener('click', () => onOpen(el));
    return el;
  }

  function markOn(el) {
    for (const row of list().querySelectorAll('.glist-row')) row.classList.toggle('on', row === el);
  }

  // A list row that came from a position query opens its game at the hit.
  async function openHit(id, ply, el) {
    activeHit = id + ':' + ply;
    if (await homeOps.openFromSearch(id, ply)) {
      for (const row of list().querySelectorAll('.glist-row')) row.classList.toggle('on', row.dataset.hit === activeHit);
    }
    if (el.isConnected) markOn(el);
  }

  function hitRow(hit, extra, right) {
    const m = hit.meta || {};
    const g = { white: m.white, black: m.black, welo: m.white_elo, belo: m.black_elo, event: m.event, result: m.result };
    const el = gameRow(g, extra(m), right, (row) => openHit(hit.game_id, num(hit.ply), row));
    el.dataset.hit = hit.game_id + ':' + num(hit.ply);
    if (el.dataset.hit === activeHit) el.classList.add('on');
    return el;
  }

  // ---- the game list ----

  function subForSelector(sel) {
    const f = sel.fields;
    switch (sel.kind) {
      case 'player': return '(speler: ' + f.player + ')';
      case 'white': return '(wit: ' + f.white + ')';
      case 'black': return '(zwart: ' + f.black + ')';
      case 'both': return '(wit: ' + f.white + ', zwart: ' + f.black + ')';
      case 'opening': return '(opening: ' + f.opening + ')';
      case 'min_elo': return '(rating ≥ ' + homeFilter.read().minElo + ')';
      default: return '(nieuwste eerst)';
    }
  }

  async function loadGameList() {
    const seq = ++listSeq;
    $('gamesPager').hidden = false;
    const sel = homeFilter.selector();
    $('gamesSub').textContent = subForSelector(sel);
    const params = new URLSearchParams({ offset: String(page * GAMES_PAGE), limit: String(GAMES_PAGE) });
    for (const [k, v] of Object.entries(sel.fields)) params.set(k, String(v));
    if (sel.kind === 'min_elo') params.set('sort', 'rating');
    message('Laden…');
    let answer = null;
    try {
      answer = await apiGet('/api/games?' + params.toString());
    } catch (e) {
      console.warn('games: ' + errorText(e));
    }
    if (seq !== listSeq) return;
    // A failure shows in both settings, with a retry: the list must never
    // keep its loading text.
    if (!answer || !Array.isArray(answer.games)) {
      message('Kon partijen niet laden.', () => refresh());
      return;
    }
    if (!answer.games.length) {
      message(homeFilter.isActive() ? 'Geen partijen voor dit filter.' : 'Geen partijen. Importeer eerst een PGN via Instellingen → Database.');
      return;
    }
    const open = homeGame.stored();
    list().replaceChildren(
      ...answer.games.map((g) => {
        const el = gameRow(g, [g.eco, g.opening], text(g.date), () => homeGame.openStored(g.id, { fromList: true }));
        el.dataset.id = String(g.id);
        if (open && open.id === Number(g.id)) el.classList.add('on');
        return el;
      }),
    );
  }

  // ---- the games through the current position ----

  async function loadPositionGames() {
    const seq = ++listSeq;
    $('gamesPager').hidden = true;
    const fields = homeFilter.fields();
    const filtered = Object.keys(fields).length > 0;
    $('gamesSub').textContent = filtered ? '(positie · filter)' : homeFilter.mode() === 2 ? '(alleen positie)' : '(door deze stelling)';
    const fen = homeGame.current().fen;
    message('Laden…');
    let r;
    try {
      r = await apiPost('/api/query', { query: { kind: 'exact_position', fen }, ...fields, offset: 0, limit: POSITION_LIMIT });
    } catch (e) {
      if (seq === listSeq) message('Kon niet laden.', () => refresh());
      return;
    }
    if (seq !== listSeq) return;
    if (!r.ok || !r.data || !Array.isArray(r.data.hits)) {
      message('Zoekfout.', () => refresh());
      return;
    }
    const seen = new Set();
    const hits = r.data.hits.filter((h) => h && !seen.has(h.game_id) && seen.add(h.game_id));
    if (!hits.length) {
      message(filtered ? 'Geen partijen door deze stelling met dit filter.' : 'Geen partijen door deze stelling.');
      return;
    }
    list().replaceChildren(...hits.map((h) => hitRow(h, (m) => [m.eco, m.opening], text((h.meta || {}).date))));
  }

  // ---- position search results ----

  function drawSearch() {
    listSeq++; // a list still on its way no longer belongs here
    $('gamesPager').hidden = true;
    const sub = $('gamesSub');
    const clear = document.createElement('a');
    clear.className = 'search-clear';
    clear.textContent = '✕ wissen';
    clear.addEventListener('click', clearSearch);
    sub.replaceChildren('zoekresultaten · ', clear);
    if (search.failure) return message(search.failure);
    if (!search.hits.length) return message(search.loading ? 'Laden…' : 'Geen treffers.');
    const rows = search.hits.map((h) => hitRow(h, (m) => [m.eco], 'zet ' + (Math.floor(num(h.ply) / 2) + 1)));
    const missing = search.total - search.hits.length;
    if (missing > 0) {
      const more = document.createElement('button');
      more.type = 'button';
      more.className = 'more-btn';
      more.textContent = 'meer laden (' + formatNumber(missing) + ')';
      more.disabled = search.loading;
      more.addEventListener('click', () => loadSearchPage());
      rows.push(more);
    }
    list().replaceChildren(...rows);
  }

  async function loadSearchPage() {
    const mine = search;
    if (!mine || mine.loading) return;
    mine.loading = true;
    const seq = ++searchSeq;
    if (sidePanel.isVisible('partijen')) drawSearch();
    const body = { query: mine.query, offset: mine.hits.length, limit: SEARCH_LIMIT, sort: mine.sort === 'rating' ? 'rating' : '' };
    try {
      const r = await apiPost('/api/query', body);
      if (search !== mine || seq !== searchSeq) return;
      if (!r.ok || !r.data || !Array.isArray(r.data.hits)) mine.failure = 'Zoekfout.';
      else {
        mine.hits.push(...r.data.hits.filter((h) => h && typeof h === 'object'));
        mine.total = num(r.data.total);
      }
    } catch {
      if (search !== mine) return;
      mine.failure = 'Kon niet zoeken.';
    }
    mine.loading = false;
    if (sidePanel.isVisible('partijen')) drawSearch();
  }

  function clearSearch() {
    search = null;
    activeHit = null;
    if (sidePanel.isVisible('partijen')) refresh();
  }

  function applySearch(query, fen, sort) {
    homeOps.ensure();
    loose = null;
    $('looseImportBar').hidden = true;
    search = { query, sort, hits: [], total: 0, loading: false, failure: null };
    activeHit = null;
    if (fen) homeGame.showSearched(fen);
    sidePanel.show('partijen', { refresh: false });
    loadSearchPage();
  }

  // ---- the loose PGN view ----

  function drawLoose() {
    listSeq++; // a list still on its way no longer belongs here
    $('gamesPager').hidden = true;
    const shown = loose.games.length;
    let sub = '(PGN: ' + loose.name;
    if (loose.truncated) sub += ' · eerste ' + formatNumber(shown) + ' van ' + formatNumber(loose.total);
    $('gamesSub').textContent = sub + ')';
    const bar = $('looseImportBar');
    bar.hidden = !(loose.importAction && shown > 0);
    $('looseImportText').textContent =
      formatNumber(loose.total) + (loose.total === 1 ? ' partij' : ' partijen') + ' uit ' + loose.name;
    if (!shown) return message('Geen partijen in dit bestand.');
    list().replaceChildren(
      ...loose.games.map((game, i) => {
        const m = (game && game.meta) || {};
        const extra = i < loose.withMoves ? [m.eco, m.opening] : [m.eco, m.opening, MOVES_LEFT_OUT];
        const el = gameRow(m, extra, text(m.date), (row) => {
          openLoose(i);
          markOn(row);
        });
        el.dataset.loose = String(i);
        if (i === loose.shown) el.classList.add('on');
        return el;
      }),
    );
  }

  function openLoose(i) {
    const game = loose && loose.games[i];
    if (!game) return;
    homeOps.clearBack();
    loose.shown = i;
    // A game against the engine and autoplay stop; the loose view stays.
    homeGame.emit('leave', 'loose');
    homeGame.showLoose(i < loose.withMoves ? game : withoutMoves(game));
  }

  function showLoosePgn(record, name, importAction) {
    homeOps.ensure();
    const games = record && Array.isArray(record.games) ? record.games : [];
    const total = record && Number.isFinite(Number(record.total)) && record.total !== null ? Number(record.total) : games.length;
    // The first games carry their moves; the rest are listed by header.
    const withMoves =
      record && Number.isFinite(Number(record.with_moves)) && record.with_moves !== null ? Number(record.with_moves) : games.length;
    search = null;
    activeHit = null;
    loose = {
      games,
      name: text(name) || 'PGN',
      total,
      truncated: !!(record && record.truncated),
      withMoves,
      importAction: typeof importAction === 'function' ? importAction : null,
      shown: -1,
    };
    sidePanel.show('partijen', { refresh: false });
    if (games.length) openLoose(0);
    drawLoose();
  }

  function endLoose() {
    if (!loose) return;
    loose = null;
    $('looseImportBar').hidden = true;
  }

  $('looseImportBtn').addEventListener('click', () => {
    if (loose && loose.importAction) loose.importAction();
  });

  // ---- refresh ----

  function refresh() {
    if (loose) return drawLoose();
    $('looseImportBar').hidden = true;
    if (search) return drawSearch();
    if (homeFilter.mode() === 0 && isStartPosition(homeGame.current().fen)) return loadGameList();
    return loadPositionGames();
  }

  function reloadGames() {
    page = 0;
    if (sidePanel.isVisible('partijen')) refresh();
  }

  // After an import into the active database: the list from its first page
  // and the explorer, as far as they are shown. Resolves once both are drawn.
  function reloadDatabase() {
    page = 0;
    return sidePanel.refreshNow();
  }

  // ---- filter, position button and pager ----

  function filterEdited() {
    endLoose();
    page = 0;
    sidePanel.schedule();
  }

  for (const id of ['fPlayerW', 'fPlayerB', 'fOpening', 'fMinElo']) $(id).addEventListener('input', filterEdited);
  homeFilter.setReader(() => ({
    white: $('fPlayerW').value.trim(),
    black: $('fPlayerB').value.trim(),
    opening: $('fOpening').value.trim(),
    minElo: $('fMinElo').value.trim(),
  }));

  $('fClear').addEventListener('click', () => {
    endLoose();
    for (const id of ['fPlayerW', 'fPlayerB', 'fOpening', 'fMinElo']) $(id).value = '';
    homeFilter.setMode(0);
    drawPosBtn();
    page = 0;
    sidePanel.schedule();
  });

  function drawPosBtn() {
    const btn = $('posBtn');
    btn.classList.toggle('on', homeFilter.mode() === 2);
    if (!posBtnUsed) return;
    btn.title =
      homeFilter.mode() === 2
        ? 'Alle partijen door deze stelling — je filter wordt nu genegeerd. Klik om je filter weer toe te passen.'
        : 'Partijen door deze stelling, gekruist met je filter. Klik om het filter te negeren en álle partijen door de stelling te tonen.';
  }

  $('posBtn').addEventListener('click', () => {
    posBtnUsed = true;
    homeFilter.setMode(homeFilter.mode() === 2 ? 0 : 2);
    drawPosBtn();
    endLoose();
    page = 0;
    sidePanel.refreshNow();
  });

  $('gamesPrev').addEventListener('click', () => {
    if (page === 0) return;
    page--;
    refresh();
  });
  $('gamesNext').addEventListener('click', () => {
    page++;
    refresh();
  });

  // A stored game or free play ends the loose view; free play and a new game
  // against the engine also end the search results.
  homeGame.on('leave', (why) => {
    if (why === 'stored' || why === 'free') endLoose();
    if (why === 'free' || why === 'play') {
      search = null;
      activeHit = null;
    }
  });

  sidePanel.setLoader('partijen', refresh);

  return { refresh, reloadGames, reloadDatabase, showLoosePgn, applySearch, page: () => page };
}

// ---- opening autocomplete ----

function buildOpeningAutocomplete() {
  const MAX_ITEMS = 12;
  const field = $('fOpening');
  const drop = document.createElement('div');
  drop.className = 'op-drop';
  drop.hidden = true;
  document.body.appendChild(drop);
  let catalogue = null;
  let loading = null;
  let items = [];
  let highlight = -1;
  let hideTimer = null;

  function load() {
    if (catalogue || loading) return loading;
    loading = (async () => {
      try {
        const answer = await apiGet('/api/openings');
        if (answer && Array.isArray(answer.openings)) {
          catalogue = answer.openings.filter((o) => o && typeof o.name === 'string' && o.name !== '');
        }
      } catch {
        // Left empty for a later try.
      }
      loading = null;
    })();
    return loading;
  }

  // Entries whose name contains the text, ignoring case; an occurrence after
  // the name's colon (a variation's name) ranks after every other.
  function matches(typed) {
    const needle = typed.toLowerCase();
    const found = [];
    for (const o of catalogue || []) {
      const name = o.name.toLowerCase();
      const at = name.indexOf(needle);
      if (at < 0) continue;
      const colon = name.indexOf(':');
      found.push({ o, score: at + (colon >= 0 && at > colon ? 1000 : 0) });
    }
    found.sort((a, b) => a.score - b.score || a.o.name.length - b.o.name.length);
    return found.slice(0, MAX_ITEMS).map((x) => x.o);
  }

  function hide() {
    drop.hidden = true;
    items = [];
    highlight = -1;
  }

  function place() {
    const r = field.getBoundingClientRect();
    drop.style.left = r.left + 'px';
    drop.style.top = r.bottom + 2 + 'px';
    drop.style.width = r.width + 'px';
  }

  function drawHighlight() {
    drop.querySelectorAll('.op-item').forEach((el, i) => el.classList.toggle('on', i === highlight));
    const on = drop.querySelector('.op-item.on');
    if (on) on.scrollIntoView({ block: 'nearest' });
  }

  function update() {
    const typed = field.value.trim();
    items = typed.length < 2 ? [] : matches(typed);
    highlight = -1;
    if (!items.length) return hide();
    drop.replaceChildren(
      ...items.map((o) => {
        const el = document.createElement('div');
        el.className = 'op-item';
        const name = document.createElement('span');
        name.textContent = o.name;
        const eco = document.createElement('small');
        eco.textContent = typeof o.eco === 'string' ? o.eco : '';
        el.append(name, eco);
        el.addEventListener('mousedown', (e) => {
          e.preventDefault();
          take(o);
        });
        return el;
      }),
    );
    place();
    drop.hidden = false;
  }

  let taking = false;

  function take(o) {
    field.value = o.eco ? o.eco + ' ' + o.name : o.name;
    hide();
    taking = true;
    try {
      field.dispatchEvent(new Event('input', { bubbles: true }));
    } finally {
      taking = false;
    }
  }

  field.addEventListener('input', () => {
    if (!taking) update();
  });
  field.addEventListener('focus', async () => {
    clearTimeout(hideTimer);
    await load();
    if (document.activeElement === field) update();
  });
  field.addEventListener('blur', () => {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(hide, 150);
  });
  field.addEventListener('keydown', (e) => {
    if (drop.hidden) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      highlight = Math.min(items.length - 1, highlight + 1);
      drawHighlight();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      highlight = Math.max(0, highlight - 1);
      drawHighlight();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (highlight >= 0) take(items[highlight]);
    } else if (e.key === 'Escape') {
      hide();
    }
  });
  window.addEventListener('resize', hide);

  homeGame.on('ensure', load);

  return { load, matches };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  gameListView = buildGameListView();
  buildOpeningAutocomplete();
}
