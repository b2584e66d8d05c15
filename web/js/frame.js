// The page's frame: switching between the six pages, the statistics in the
// navigation bar, the database selector with its new-database dialog, the
// load screen that covers the page until the database is open, the drag
// handles that size the boards, and the height of Home's side panel.

const NEW_DB_VALUE = '__new__';
const LOAD_POLL_MS = 200;
const SQ_MIN = 38;
const SQ_MAX = 104;
const SQ_DEFAULT = 56;
const NARROW_PX = 640;

// ---- pages ----

function switchPage(name) {
  callView('home', 'clearBack');
  for (const tab of document.querySelectorAll('nav .tab')) tab.classList.toggle('on', tab.dataset.page === name);
  for (const page of document.querySelectorAll('main > .page')) page.classList.toggle('on', page.id === 'page-' + name);
  const main = document.querySelector('main');
  main.scrollTop = 0;
  window.scrollTo(0, 0);
  if (name !== 'books') main.classList.remove('reading');
  main.classList.toggle('at-home', name === 'home');
  if (name === 'home') {
    callView('home', 'ensure');
    callView('home', 'refreshSaveTargets');
  }
  callView('books', name === 'books' ? 'show' : 'stopEngine');
  callView('training', name === 'training' ? 'show' : 'stopEngine');
  callView('puzzles', name === 'puzzles' ? 'show' : 'stopEngine');
  if (name === 'settings') callView('training', 'loadDbs');
  if (name === 'admin') callView('admin', 'show');
}

function showPage(name) {
  for (const tab of document.querySelectorAll('nav .tab')) {
    if (tab.dataset.page === name) {
      tab.click();
      return;
    }
  }
}

for (const tab of document.querySelectorAll('nav .tab')) tab.addEventListener('click', () => switchPage(tab.dataset.page));

$('mobileMenuBtn').addEventListener('click', () => $('mobileMenu').classList.toggle('open'));
for (const tab of document.querySelectorAll('#mobileMenu .mob-tab')) {
  tab.addEventListener('click', () => {
    showPage(tab.dataset.page);
    for (const other of document.querySelectorAll('#mobileMenu .mob-tab')) other.classList.toggle('on', other === tab);
    $('mobileMenu').classList.remove('open');
  });
}
$('mobAddBook').addEventListener('click', () => {
  $('mobileMenu').classList.remove('open');
  showPage('books');
  setTimeout(() => {
    const btn = $('bookAddFilesBtn');
    if (btn) btn.click();
  }, 50);
});
$('backToSearch').addEventListener('click', () => callView('home', 'goBack'));

// ---- statistics ----

const FACTOR_FORMAT = new Intl.NumberFormat('nl-NL', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

async function refreshStats() {
  let s;
  try {
    s = await apiGet('/api/stats');
  } catch {
    return;
  }
  // In a plain browser a failed route still answers JSON (its error record).
  if (!s || typeof s !== 'object' || !Number.isFinite(Number(s.games))) return;
  $('navstat').innerHTML =
    '<b>' + escapeHtml(formatNumber(Number(s.games))) + '</b> partijen · <b>' +
    escapeHtml(formatNumber(Number(s.unique_positions))) + '</b> posities';
  const panel = $('stats3');
  if (!panel) return;
  const cells = [
    [formatNumber(Number(s.games)), 'partijen'],
    [formatNumber(Number(s.unique_positions)), 'unieke posities'],
    [formatNumber(Number(s.occurrences)), 'voorkomens'],
    [FACTOR_FORMAT.format(Number(s.dedup_factor)) + '×', 'dedup-factor'],
  ];
  panel.innerHTML = cells
    .map(([figure, caption]) => '<div class="stat"><b>' + escapeHtml(figure) + '</b><span>' + escapeHtml(caption) + '</span></div>')
    .join('');
}

// ---- database selector ----

async function refreshDbSelect() {
  let answer;
  try {
    answer = await apiGet('/api/databases');
  } catch {
    return;
  }
  if (!answer || !Array.isArray(answer.databases) || typeof answer.active !== 'string') return;
  const { databases, active } = answer;
  const wanted = storageGet('mrl_db');
  if (wanted && wanted !== active && databases.includes(wanted)) {
    const r = await apiPost('/api/databases/select', { name: wanted });
    if (r.ok) {
      location.reload();
      return;
    }
  }
  storageSet('mrl_db', active);
  const select = $('dbSelect');
  select.replaceChildren();
  for (const name of databases) {
    if (typeof name !== 'string') continue;
    const option = new Option(name, name, false, name === active);
    select.appendChild(option);
  }
  select.appendChild(new Option('+ nieuwe database…', NEW_DB_VALUE));
  select.value = active;
}

$('dbSelect').addEventListener('change', async () => {
  const name = $('dbSelect').value;
  if (name === NEW_DB_VALUE) {
    await refreshDbSelect();
    promptName(async (newName) => {
      const r = await apiPost('/api/databases/create', { name: newName });
      if (!r.ok) return (r.data && r.data.error) || 'kon database niet aanmaken';
      storageSet('mrl_db', newName);
      location.reload();
      return null;
    });
    return;
  }
  const r = await apiPost('/api/databases/select', { name });
  if (!r.ok) {
    refreshDbSelect();
    return;
  }
  storageSet('mrl_db', name);
  location.reload();
});

document.addEventListener('mrl:game-saved', () => {
  refreshDbSelect();
  callView('imports', 'refreshImportTargets');
});
document.addEventListener('mrl:game-deleted', () => refreshStats());

// ---- load screen ----

async function readDbStatus() {
  try {
    let s;
    if (isDesktop()) {
      s = await invokeCommand('db_status', {});
    } else {
      // A failed request is a status not read yet, not an open that failed:
      // only the status itself can report that.
      const res = await httpFetch('/api/db-status', { headers: { accept: 'application/json' } });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      s = await res.json();
    }
    return {
      ready: !!(s && s.ready === true),
      progress: s && typeof s.progress === 'number' ? s.progress : null,
      error: s && hasValue(s.error) ? String(s.error) : null,
    };
  } catch {
    return { ready: false, progress: null, error: null };
  }
}

function showDbProgress(progress) {
  const msg = $('dbLoadMsg');
  const fill = $('dbLoadBarFill');
  $('dbLoadBar').hidden = false;
  if (progress !== null && progress > 0) {
    const n = Math.round(progress * 100);
    msg.textContent =
      'database wordt gerepareerd na onverwacht afsluiten… ' + n + '% — kan enkele minuten duren, niet geforceerd afsluiten';
    fill.classList.remove('indet');
    fill.style.width = n + '%';
  } else {
    msg.textContent =
      progress === 0
        ? 'database wordt gecontroleerd na onverwacht afsluiten… kan enkele minuten duren, niet geforceerd afsluiten'
        : 'database openen…';
    fill.classList.add('indet');
    fill.style.width = '';
  }
}

async function waitForDatabase() {
  for (;;) {
    const status = await readDbStatus();
    if (status.error !== null) {
      $('dbLoadMsg').textContent = 'database openen mislukt: ' + status.error;
      $('dbLoadScreen').classList.add('failed');
      return;
    }
    if (status.ready) break;
    showDbProgress(status.progress);
    await new Promise((resolve) => setTimeout(resolve, LOAD_POLL_MS));
  }
  $('dbLoadScreen').hidden = true;
  // The start-up benchmark reads when the page became usable.
  performance.mark('marolin:db-ready');
  refreshStats();
  refreshDbSelect();
  callView('imports', 'refreshImportTargets');
  callView('home', 'ensure');
}

// ---- board sizes ----

function clampSquare(size) {
  const heightCap = innerHeight > 210 ? Math.min(SQ_MAX, Math.floor((innerHeight - 210) / 8)) : SQ_MAX;
  const widthCap = Math.floor((innerWidth - 60) / 8);
  return Math.max(SQ_MIN, Math.min(size, heightCap, widthCap));
}

// A drag handle along a board's right edge that sets the board's square size
// (`--sq` on `target`), remembered under `key`.
function setupBoardResizer(wrap, handle, target, key) {
  const apply = (size) => target.style.setProperty('--sq', size + 'px');
  if (innerWidth >= NARROW_PX) {
    const stored = storageGet(key);
    const n = stored !== null && /^\d+$/.test(stored.trim()) ? Number(stored) : NaN;
    apply(clampSquare(n >= SQ_MIN && n <= SQ_MAX ? n : SQ_DEFAULT));
  }
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    const startX = e.clientX;
    const startSize = parseFloat(getComputedStyle(wrap).getPropertyValue('--sq')) || SQ_DEFAULT;
    const limit = clampSquare(SQ_MAX);
    let size = startSize;
    handle.classList.add('active');
    const move = (ev) => {
      size = Math.max(SQ_MIN, Math.min(limit, Math.round(startSize + (ev.clientX - startX) / 8)));
      apply(size);
    };
    const up = () => {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', up);
      document.removeEventListener('pointercancel', up);
      handle.classList.remove('active');
      storageSet(key, Math.round(size));
    };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', up);
    document.addEventListener('pointercancel', up);
  });
}

const BOARD_RESIZERS = [
  { wrap: 'homeBoardWrap', handle: 'boardResize', target: null, key: 'mrl_sq' },
  { wrap: 'trBoardWrap', handle: 'trBoardResize', target: 'trBoardCol', key: 'mrl_tr_sq' },
  { wrap: 'bookBoardWrap', handle: 'bookBoardResize', target: 'bookBoardCol', key: 'mrl_book_sq' },
  { wrap: 'pzBoardWrap', handle: 'pzBoardResize', target: 'pzBoardCol', key: 'mrl_pz_sq' },
];

function setupResizers() {
  for (const r of BOARD_RESIZERS) {
    const wrap = $(r.wrap);
    const handle = $(r.handle);
    if (!wrap || !handle) continue; // that page is not there
    const target = r.target ? $(r.target) || wrap : wrap.parentElement.closest('.col') || wrap;
    setupBoardResizer(wrap, handle, target, r.key);
  }
  setupProseResizer();
}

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

// ---- Home's side panel ----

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

function installFitSidePanel() {
  window.addEventListener('resize', fitSidePanel);
  requestAnimationFrame(fitSidePanel);
  setTimeout(fitSidePanel, 0);
  setTimeout(fitSidePanel, 200);
  window.addEventListener('load', fitSidePanel, { once: true });
}
