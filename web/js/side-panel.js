// Home's side panel beside the board: its tabs, its wide layouts and the
// refresh of the explorer and the game list when the position or the filter
// changes.
//
// Tabs: "zetten" (notation, `paneTree`), "partijen" (games, `panePartijen`)
// and "tree" (explorer, `paneZetten`) share the pane row; the side group
// ("tutor", "tabiya", "positie") hides the pane row and shows `paneSide`
// instead. On a wide window any tab of the group opens the tutor workspace:
// the tutor pane, the tabiya pane, the mini explorer and the positie pane at
// once, the side panel taking the free width beside the board; 🎓
// (`homeTutorBtn`) opens it there and brings back the tab from before.
// Layouts: 0 one pane; 1 the explorer beside the second explorer; 2 every
// pane side by side (wide windows only).
//
// The explorer and the game list plug in their loaders with `setLoader`;
// other views follow tab changes with `onTab(fn)` (fn(tab, previous)), and
// every selection, a repeated one included, with `onSelect(fn)`.
// A part of the side group that another view owns (the tutor's mini
// explorer) is shown and hidden through that view's `addSidePart` function.

import { errorText } from './api.js';
import { $ } from './shell.js';
import { homeBoardView } from './home-board.js';
import { homeGame } from './analysis.js';
import { NARROW_PX } from './frame.js';

const SIDE_WIDE_PX = 1400;
const SIDE_REFRESH_MS = 130;

// ---- the panel's height ----

// The panel fills the window's height under the navigation.
function fitSidePanel() {
  const panel = $('sidePanel');
  if (!panel) return;
  const nav = document.querySelector('nav');
  const main = document.querySelector('main');
  let padTop = 22;
  let padBottom = 22;
  if (main) {
    const style = getComputedStyle(main);
    padTop = parseFloat(style.paddingTop) || 0;
    padBottom = parseFloat(style.paddingBottom) || 0;
  }
  const h = innerHeight - (nav ? nav.offsetHeight : 0) - padTop - padBottom;
  if (h > 0) panel.style.height = h + 'px';
}

export function installFitSidePanel() {
  window.addEventListener('resize', fitSidePanel);
  requestAnimationFrame(fitSidePanel);
  setTimeout(fitSidePanel, 0);
  setTimeout(fitSidePanel, 200);
  window.addEventListener('load', fitSidePanel, { once: true });
}

export let sidePanel;

function buildSidePanel() {
  const PANE_TABS = { zetten: 'paneTree', partijen: 'panePartijen', tree: 'paneZetten' };
  const SIDE_TABS = { tutor: 'paneTutor', tabiya: 'paneTabiya', positie: 'panePositie' };
  const TAB_BUTTONS = {
    zetten: 'tabZetten',
    partijen: 'tabPartijen',
    tree: 'tabTree',
    tutor: 'tabTutor',
    tabiya: 'tabTabiya',
    positie: 'tabPositie',
  };

  const panel = $('sidePanel');
  homeBoardView.addSwipeArea(panel);
  let tab = 'tree';
  let layout = 0;
  let splitOn = false;
  let v2On = false;
  let returnTab = null; // the tab to come back to when both wide modes are off
  let beforeSide = null; // the pane tab shown before a side tab
  let timer = null;
  const loaders = { tree: null, partijen: null, databases: null };
  const tabListeners = [];
  const sideParts = []; // [part, fn(shown)]: parts of the side group other views own
  const selectListeners = [];

  const wide = () => innerWidth >= SIDE_WIDE_PX;
  const isSideTab = (t) => t in SIDE_TABS;

  // The width is taken afresh at every use: the workspace follows the
  // window across 1400 px.
  const workspace = () => isSideTab(tab) && wide();

  // Whether a part of the side group shows: 'tutor', 'tabiya', 'positie',
  // or 'mini' (the mini explorer, in the workspace only).
  function groupShows(part) {
    if (!isSideTab(tab)) return false;
    return workspace() || part === tab;
  }

  function drawSide() {
    const ws = workspace();
    $('paneSide').hidden = !isSideTab(tab);
    $('paneSide').classList.toggle('workspace', ws);
    panel.classList.toggle('workspace', ws);
    for (const [t, id] of Object.entries(SIDE_TABS)) $(id).hidden = !groupShows(t);
    for (const [part, fn] of sideParts) fn(groupShows(part));
    $('tutorRightCol').hidden = !(ws || groupShows('tabiya') || groupShows('positie'));
    $('homeTutorBtn').classList.toggle('on', ws);
  }

  function drawPanes() {
    const side = isSideTab(tab);
    $('paneRow').hidden = side;
    drawSide();
    const shown = (t) => {
      if (layout === 2) return true;
      if (layout === 1 && splitOn && !wide()) return t === 'tree';
      return t === tab;
    };
    for (const [t, id] of Object.entries(PANE_TABS)) $(id).hidden = side || !shown(t);
    $('splitVerkenner').hidden = side || layout === 0 || !v2On;
    for (const [t, id] of Object.entries(TAB_BUTTONS)) $(id).classList.toggle('on', t === tab);
    $('tabTutor').classList.toggle('on', tab === 'tutor' || workspace());
  }

  function drawTabButtons() {
    // In the side group the pane tabs stay: they lead out of it.
    const hidePaneTabs = layout === 2 && !isSideTab(tab);
    for (const t of Object.keys(PANE_TABS)) $(TAB_BUTTONS[t]).hidden = hidePaneTabs;
    // A wide window reaches the group through "tutor" and 🎓, which show all
    // of it; a narrow one has a tab per pane.
    const w = wide();
    $('tabTabiya').hidden = w;
    $('tabPositie').hidden = w;
    $('homeTutorBtn').hidden = !w;
    const small = innerWidth < NARROW_PX || (innerWidth > innerHeight && innerHeight <= 500);
    $('splitBtn').hidden = small;
    $('splitBtn').classList.toggle('on', splitOn);
    $('v2Btn').classList.toggle('on', v2On);
  }

  const tell = (listeners, next, previous) => {
    for (const fn of listeners) {
      try {
        fn(next, previous);
      } catch (e) {
        console.warn('side tab: ' + errorText(e));
      }
    }
  };

  // Selects a tab. `opts.refresh` false: the pane row's lists are not
  // loaded; `opts.select` false: a repeated selection of the same tab does
  // not reach the selection listeners (a layout redrawn around it).
  function show(next, opts = {}) {
    const previous = tab;
    if (isSideTab(next) && !isSideTab(previous)) beforeSide = previous;
    tab = next;
    drawPanes();
    drawTabButtons();
    if (previous !== next) tell(tabListeners, next, previous);
    if (previous !== next || opts.select !== false) tell(selectListeners, next, previous);
    if (!isSideTab(next) && opts.refresh !== false) refreshNow();
  }

  function applyLayout() {
    panel.classList.remove('split', 'alles');
    if (!splitOn && !v2On) {
      layout = 0;
      const back = returnTab || 'tree';
      returnTab = null;
      drawTabButtons();
      show(isSideTab(tab) ? tab : back, { refresh: false, select: false });
    } else if (!splitOn) {
      layout = 1;
      panel.classList.add('split');
      drawTabButtons();
      show(tab, { refresh: false, select: false });
    } else if (wide()) {
      layout = 2;
      panel.classList.add('alles');
      drawTabButtons();
      show(tab, { refresh: false, select: false });
    } else if (v2On) {
      layout = 1;
      panel.classList.add('split');
      drawTabButtons();
      show(isSideTab(tab) ? tab : 'tree', { refresh: false, select: false });
    } else {
      layout = 0;
      drawTabButtons();
      show(tab, { refresh: false, select: false });
    }
    homeGame.setWideLayout(layout !== 0);
  }

  function setModes(split, v2) {
    if (!splitOn && !v2On && (split || v2)) returnTab = isSideTab(tab) ? beforeSide : tab;
    splitOn = split;
    v2On = v2;
    applyLayout();
    if (splitOn || v2On) {
      if (loaders.databases) loaders.databases();
    }
    refreshNow();
  }

  // Loads what the layout shows: in layout 2 the games and the explorer; in
  // layout 1 the explorer, and the games when their tab is shown; in layout
  // 0 the pane of the tab shown, nothing for the notation or a side tab.
  // Resolves once what was loaded is drawn.
  function refreshNow() {
    clearTimeout(timer);
    timer = null;
    const running = [];
    const run = (name) => {
      if (loaders[name]) running.push(loaders[name]());
    };
    if (layout === 2) {
      run('partijen');
      run('tree');
    } else if (layout === 1) {
      run('tree');
      if (tab === 'partijen') run('partijen');
    } else if (tab === 'partijen' || tab === 'tree') {
      run(tab);
    }
    return Promise.all(running);
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refreshNow, SIDE_REFRESH_MS);
  }

  for (const [t, id] of Object.entries(TAB_BUTTONS)) $(id).addEventListener('click', () => show(t));
  $('homeTutorBtn').addEventListener('click', () => show(isSideTab(tab) ? beforeSide || 'tree' : 'tutor'));
  $('splitBtn').addEventListener('click', () => setModes(!splitOn, v2On));
  $('v2Btn').addEventListener('click', () => setModes(splitOn, !v2On));

  window.addEventListener('resize', () => {
    drawTabButtons();
    if (splitOn) applyLayout();
    // Then the side group again: crossing 1400 px turns the workspace into
    // the current tab's pane and back.
    if (isSideTab(tab)) show(tab);
  });

  homeGame.on('node', schedule);
  homeGame.on('ensure', () => {
    drawTabButtons();
    if (wide()) setModes(true, true);
    else {
      drawPanes();
      refreshNow();
    }
  });

  // The tab buttons wait for Home's set-up: the narrow-window width is
  // declared by the frame, after this module.
  drawPanes();

  return {
    show,
    tab: () => tab,
    layout: () => layout,
    beforeSide: () => beforeSide,
    isVisible: (t) => (isSideTab(t) || t === 'mini' ? groupShows(t) : !$(PANE_TABS[t]).hidden && !$('paneRow').hidden),
    workspace,
    wide,
    // A part of the side group that another view owns: fn(shown) now and on
    // every drawing of the group.
    addSidePart(part, fn) {
      sideParts.push([part, fn]);
      fn(groupShows(part));
    },
    onTab(fn) {
      tabListeners.push(fn);
    },
    onSelect(fn) {
      selectListeners.push(fn);
    },
    setLoader(name, fn) {
      loaders[name] = fn;
    },
    schedule,
    refreshNow,
    // Whether a refresh is waiting for its delay.
    pending: () => timer !== null,
  };
}

// ---- the filter of the games tab ----

// The four fields of the games tab, read trimmed, and the position mode of
// that tab (0: the games through the position, crossed with the filter; 2:
// every game through the position, the filter ignored). The explorer sends
// the same fields as the game list.
export let homeFilter;

function buildHomeFilter() {
  let positionMode = 0;
  // The games tab (game-list.js) owns the fields and plugs in their reader.
  let reader = () => ({ white: '', black: '', opening: '', minElo: '' });

  const read = () => reader();

  function isActive(f = read()) {
    return f.white !== '' || (f.black !== '' && f.black !== '-') || f.opening !== '' || f.minElo !== '';
  }

  // Exactly one selector, the first that applies: a White name alone is a
  // player of either colour; with "-" for Black it is White only; a Black
  // name alone, or both names; else the opening; else the minimum rating.
  function selector(f = read()) {
    if (!isActive(f)) return { kind: 'none', fields: {} };
    if (f.white && !f.black) return { kind: 'player', fields: { player: f.white } };
    if (f.white && f.black === '-') return { kind: 'white', fields: { white: f.white } };
    if (!f.white && f.black && f.black !== '-') return { kind: 'black', fields: { black: f.black } };
    if (f.white && f.black) return { kind: 'both', fields: { white: f.white, black: f.black } };
    if (f.opening) return { kind: 'opening', fields: { opening: f.opening } };
    const elo = Number(f.minElo);
    return { kind: 'min_elo', fields: Number.isFinite(elo) ? { min_elo: elo } : {} };
  }

  return {
    read,
    setReader(fn) {
      reader = fn;
    },
    isActive,
    selector,
    // The request fields: none in position mode 2.
    fields: () => (positionMode === 2 ? {} : selector().fields),
    mode: () => positionMode,
    setMode(m) {
      positionMode = m;
    },
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  sidePanel = buildSidePanel();
  homeFilter = buildHomeFilter();
}
