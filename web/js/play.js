// Play against the engine on Home: the new-game dialog, the engine's moves,
// the clocks, the end of a game, and the engine settings dialog (engine
// choice, playing level, analysis lines) with the settings the page keeps.
//
// The game's moves go into Home's game tree like any other (homeGame); this
// view follows it through its 'move' and 'leave' events and closes the
// board to the user while the engine is to move.
//
// Every start, stop and end of a game opens a new generation. An engine
// answer or a clock tick belongs to the generation it was started in and is
// dropped once that has passed, so nothing from an earlier game or a game
// that ended (a fallen flag) can play or draw into the one shown.

import { apiGet, apiPost, errorText } from './api.js';
import { $, hideOverlay, showOverlay, START_FEN, storageGet, storageSet } from './shell.js';
import { sideToMove } from './board.js';
import { engineSelection } from './live-eval.js';
import { engineSettings } from './engine-settings.js';
import { homeBoardView } from './home-board.js';
import { homeGame, homeOps } from './analysis.js';

const PLAY_TIME_CONTROLS = ['', '1+0', '3+2', '5+0', '10+0', '15+10'];
const PLAY_LEVELS = ['1', '2', '3', '4', '5', '6', '7', '8'];
const ENGINE_LINES = ['1', '3', '5'];
const CLOCK_TICK_MS = 200;
const CLOCK_LOW_MS = 10000;
const ENGINE_THINKING = 'engine denkt…';
const STOP_ICON = '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="4" y="4" width="8" height="8" rx="1"/></svg>';

// "m:ss" with the seconds rounded up: 9.1 s shows 0:10, 0 shows 0:00.
function clockFaceText(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  return Math.floor(total / 60) + ':' + String(total % 60).padStart(2, '0');
}

// A time control "m+s" as milliseconds per side and increment; null for no
// clock or a text that is not one.
function parseTimeControl(text) {
  const m = /^(\d+)(?:\+(\d+))?$/.exec(String(text || '').trim());
  if (!m) return null;
  return { ms: Number(m[1]) * 60000, incMs: Number(m[2] || 0) * 1000 };
}

// The position part of a FEN (placement, side, castling, en passant).
function positionKey(fen) {
  return String(fen || '').trim().split(/\s+/).slice(0, 4).join(' ');
}

export function resultText(result) {
  if (result === '1-0') return 'wit wint';
  if (result === '0-1') return 'zwart wint';
  if (result === '1/2-1/2') return 'remise';
  return 'voorbij';
}

export let homePlay;

function buildHomePlay() {
  const board = homeBoardView.board;

  const game = {
    playing: false,
    over: false,
    player: 'w',
    engine: 'b',
    head: null, // the node of the game's latest move (the clock's side to move)
    thinking: false,
    level: '8', // the level the game is played at
  };
  let generation = 0;
  let answered = 0; // engine answers read, kept ones and dropped ones alike
  let fromPosition = false; // the new-game dialog's choice

  const clock = { on: false, w: 0, b: 0, incMs: 0, base: 0, timer: null };

  // ---- settings ----

  // The engine name as stored; kept until the engine list has been loaded,
  // so that a setting changed before that does not forget it.
  let storedEngine = '';
  let enginesLoaded = false;

  function readSettings() {
    const pick = (key, allowed, fallback) => {
      const v = storageGet(key);
      return v !== null && allowed.includes(v) ? v : fallback;
    };
    $('playLevel').value = pick('mrl_level', PLAY_LEVELS, '8');
    engineSettings.setLines(pick('mrl_lines', ENGINE_LINES, '3'));
    $('playTC').value = pick('mrl_tc', PLAY_TIME_CONTROLS, '');
    game.player = pick('mrl_color', ['w', 'b'], 'w');
    storedEngine = storageGet('mrl_engine') || '';
    showColourChoice();
  }

  function storeSettings() {
    const engine = enginesLoaded ? engineSettings.engine() : storedEngine;
    storedEngine = engine;
    storageSet('mrl_engine', engine);
    storageSet('mrl_level', $('playLevel').value);
    storageSet('mrl_lines', engineSettings.lines());
    storageSet('mrl_tc', $('playTC').value);
    storageSet('mrl_color', game.player);
  }

  // ---- engine list ----

  let engineSeq = 0;

  function chooseEngine(names, active) {
    const stored = storageGet('mrl_engine');
    if (stored && names.includes(stored)) return stored;
    const leela = names.find((n) => /lc0|leela/i.test(n));
    if (leela) return leela;
    if (active && names.includes(active)) return active;
    return names[0];
  }

  // Fills the engine selector from the program's list. An empty list with a
  // detected engine gets that engine added once. Failures leave the
  // selector as it was.
  async function loadEngines() {
    const seq = ++engineSeq;
    let answer;
    try {
      answer = await apiGet('/api/engines');
      if (seq !== engineSeq) return;
      const listed = answer && Array.isArray(answer.engines) ? answer.engines : [];
      const detected = answer && Array.isArray(answer.detected) ? answer.detected : [];
      if (!listed.length && detected.length) {
        await apiPost('/api/engines/add', detected[0]);
        if (seq !== engineSeq) return;
        answer = await apiGet('/api/engines');
        if (seq !== engineSeq) return;
      }
    } catch {
      return;
    }
    const names = (answer && Array.isArray(answer.engines) ? answer.engines : [])
      .map((e) => (e && typeof e.name === 'string' ? e.name : null))
      .filter((n) => n !== null);
    enginesLoaded = true;
    if (!names.length) {
      engineSettings.fill([], '');
      return;
    }
    const chosen = chooseEngine(names, answer.active);
    engineSettings.fill(names, chosen);
    if (chosen !== answer.active) engineSelection.select(chosen);
  }

  engineSettings.onEngineChange(async (name) => {
    storeSettings();
    const chosen = await engineSelection.select(name);
    if (name === engineSettings.engine()) homeBoardView.engineChosen(chosen);
  });
  $('playLevel').addEventListener('change', storeSettings);
  $('playTC').addEventListener('change', storeSettings);
  engineSettings.onLinesChange(() => {
    storeSettings();
    if (homeBoardView.isAnalysisOn()) homeBoardView.restartAnalysis();
  });

  // ---- dialogs ----

  function closeOnBackground(id) {
    $(id).addEventListener('click', (e) => {
      if (e.target === $(id)) hideOverlay(id);
    });
  }

  $('btnEngine').addEventListener('click', () => showOverlay('engineOverlay'));
  $('engineDone').addEventListener('click', () => hideOverlay('engineOverlay'));
  $('engineClose').addEventListener('click', () => hideOverlay('engineOverlay'));
  closeOnBackground('engineOverlay');

  function showColourChoice() {
    $('playWhite').classList.toggle('on', game.player === 'w');
    $('playBlack').classList.toggle('on', game.player === 'b');
  }

  function showFromChoice() {
    $('playFromBegin').classList.toggle('on', !fromPosition);
    $('playFromPos').classList.toggle('on', fromPosition);
  }

  $('playFromBegin').addEventListener('click', () => {
    fromPosition = false;
    showFromChoice();
  });
  $('playFromPos').addEventListener('click', () => {
    fromPosition = true;
    showFromChoice();
  });
  for (const [id, colour] of [['playWhite', 'w'], ['playBlack', 'b']]) {
    $(id).addEventListener('click', () => {
      game.player = colour;
      showColourChoice();
      storeSettings();
    });
  }
  $('playNew').addEventListener('click', () => {
    hideOverlay('playOverlay');
    storeSettings();
    start(fromPosition ? homeGame.current().fen : START_FEN);
  });
  $('playClose').addEventListener('click', () => hideOverlay('playOverlay'));
  closeOnBackground('playOverlay');

  const running = () => game.playing && !game.over;

  $('btnPlay').addEventListener('click', () => {
    if (running()) {
      stop();
      setStatus('');
      return;
    }
    fromPosition = positionKey(homeGame.current().fen) !== positionKey(START_FEN);
    showFromChoice();
    showColourChoice();
    showOverlay('playOverlay');
  });

  // ---- display ----

  function setStatus(text, done) {
    const el = $('playStatus');
    el.textContent = text;
    el.classList.toggle('done', !!done);
  }

  function showButtons() {
    const on = running();
    const btn = $('btnPlay');
    if (on) {
      btn.innerHTML = STOP_ICON;
      btn.title = 'potje stoppen';
    } else {
      btn.textContent = '▶';
      btn.title = 'potje tegen de engine';
    }
    btn.classList.toggle('on', on);
    for (const id of ['btnStelling', 'btnSave', 'btnEngine', 'hReset']) {
      const el = $(id);
      if (el) el.hidden = on;
    }
  }

  function drawClocks() {
    const toMove = game.head ? sideToMove(game.head.fen) : null;
    for (const [id, side] of [['clockTop', 'w'], ['clockBot', 'b']]) {
      const el = $(id);
      el.hidden = !clock.on;
      if (!clock.on) continue;
      el.textContent = clockFaceText(clock[side]);
      el.classList.toggle('active', toMove === side && !game.over);
      el.classList.toggle('low', clock[side] <= CLOCK_LOW_MS);
    }
  }

  // ---- clock ----

  function stopTicking() {
    if (clock.timer !== null) clearInterval(clock.timer);
    clock.timer = null;
  }

  function startClock() {
    stopTicking();
    const tc = parseTimeControl($('playTC').value);
    if (!tc) {
      clock.on = false;
      drawClocks();
      return;
    }
    clock.w = tc.ms;
    clock.b = tc.ms;
    clock.incMs = tc.incMs;
    clock.on = true;
    clock.base = Date.now();
    const gen = generation;
    clock.timer = setInterval(() => tick(gen), CLOCK_TICK_MS);
    drawClocks();
  }

  function tick(gen) {
    if (gen !== generation) return; // a timer of a game that has gone
    const now = Date.now();
    const spent = now - clock.base;
    clock.base = now;
    if (running() && clock.on && game.head) {
      const side = sideToMove(game.head.fen);
      clock[side] -= spent;
      if (clock[side] <= 0) {
        clock[side] = 0;
        end(side === 'w' ? '0-1' : '1-0', 'op tijd');
        return;
      }
    }
    drawClocks();
  }

  // ---- the game ----

  function unmarkListRows() {
    for (const row of document.querySelectorAll('.glist-row.on')) row.classList.remove('on');
  }

  // Home's header for the game: while it runs, and once it has ended or
  // was stopped (the tree stays on the board, nobody plays any more).
  const HEADER_START = { running: 'Potje tegen engine — jij speelt ', over: 'Potje tegen engine — jij speelde ', stopped: 'Potje tegen engine gestopt — jij speelde ' };

  function showHeader(stage) {
    const colour = document.createElement('b');
    colour.textContent = game.player === 'w' ? 'wit' : 'zwart';
    homeGame.showHeader(HEADER_START[stage], colour, ' (niveau ' + game.level + ').');
  }

  // Starts a game from `fen` (the start position when none) with the
  // player's colour as it stands.
  function start(fen) {
    const root = fen || START_FEN;
    homeGame.emit('leave', 'play');
    generation++;
    game.engine = game.player === 'w' ? 'b' : 'w';
    game.over = false;
    game.thinking = false;
    homeGame.newGame(root);
    game.head = homeGame.root();
    const engineName = engineSettings.engine() || 'Engine';
    if (game.player === 'w') homeGame.setSaveFields('Ik', engineName, 'Potje tegen engine');
    else homeGame.setSaveFields(engineName, 'Ik', 'Potje tegen engine');
    game.level = $('playLevel').value;
    showHeader('running');
    homeOps.clearBack();
    setStatus('');
    board.setFlipped(game.player === 'b');
    unmarkListRows();
    game.playing = true;
    showButtons();
    startClock();
    if (sideToMove(root) === game.engine) engineMove(game.head);
  }

  // Ends the running game with result R; the tree stays.
  function end(result, reason) {
    generation++;
    game.over = true;
    game.thinking = false;
    stopTicking();
    showButtons();
    drawClocks();
    showHeader('over');
    setStatus('Partij voorbij — ' + resultText(result) + (reason ? ' (' + reason + ')' : '') + '.', true);
  }

  // Stops the game: no clock, nothing more from the engine.
  function stop() {
    if (!game.playing) return;
    generation++;
    if (game.thinking) setStatus('');
    // What replaces the game (another game, free play) writes its own
    // header after this; until then, and after ■, the header is true.
    if (!game.over) showHeader('stopped');
    game.playing = false;
    game.thinking = false;
    homeBoardView.nav.stopAuto();
    stopTicking();
    clock.on = false;
    drawClocks();
    showButtons();
  }

  // Whether `node` still hangs in the shown tree.
  function inTree(node) {
    let n = node;
    while (n.parent) {
      if (!n.parent.children.includes(n)) return false;
      n = n.parent;
    }
    return n === homeGame.root();
  }

  // Asks the engine for its move in `node`'s position. The answer belongs
  // after that node, also when the user has stepped elsewhere meanwhile.
  async function engineMove(node) {
    const gen = generation;
    game.thinking = true;
    setStatus(ENGINE_THINKING);
    // The one engine plays now: a live analysis that started meanwhile
    // would cut its thinking short. It resumes with the next position.
    homeBoardView.live.stop();
    let r = null;
    let thrown = null;
    try {
      r = await apiPost('/api/engine_move', { fen: node.fen, level: Number($('playLevel').value) || 8 });
    } catch (e) {
      thrown = e;
    }
    answered++;
    if (gen !== generation || !running()) return; // a game that has ended or gone
    game.thinking = false;
    // A game whose engine cannot answer stops: left running it would wait
    // for a reply that never comes.
    if (thrown) {
      stop();
      setStatus('engine: ' + errorText(thrown));
      homeBoardView.restartAnalysis();
      return;
    }
    if (!r.ok || !r.data || typeof r.data.fen !== 'string') {
      const error = r.data && r.data.error ? r.data.error : 'fout';
      stop();
      setStatus(r.unreachable ? 'engine: geen verbinding met het programma (' + error + ') — potje gestopt.' : 'engine: ' + error);
      homeBoardView.restartAnalysis();
      return;
    }
    setStatus('');
    if (!inTree(node)) {
      // The position was deleted from the tree: the game goes on from what
      // is shown, when the engine is to move there.
      const here = homeGame.current();
      game.head = here;
      if (sideToMove(here.fen) === game.engine) engineMove(here);
      return;
    }
    if (homeGame.current() !== node) homeGame.setCurrent(node);
    homeGame.addMove({ san: r.data.san, fen: r.data.fen, over: r.data.over, result: r.data.result }, 'engine');
  }

  homeGame.on('move', ({ node, over, result }) => {
    if (!running()) return;
    game.head = node;
    if (clock.on) {
      const mover = sideToMove(node.fen) === 'w' ? 'b' : 'w';
      clock[mover] += clock.incMs;
      clock.base = Date.now();
      drawClocks();
    }
    if (over) {
      end(result);
      return;
    }
    if (sideToMove(node.fen) === game.engine) engineMove(node);
  });

  homeGame.on('leave', stop);

  // The user moves only while the player's colour is to move and the
  // engine is not thinking.
  homeGame.setMoveGate(() => !running() || (!game.thinking && sideToMove(homeGame.current().fen) === game.player));

  homeGame.on('ensure', () => {
    readSettings();
    loadEngines();
  });

  showButtons();

  return {
    start,
    stop,
    // A game from a position, the player taking the side to move there
    // (not stored as the player's colour).
    playFrom(fen) {
      hideOverlay('playOverlay');
      game.player = sideToMove(fen) === 'b' ? 'b' : 'w';
      showColourChoice();
      start(fen);
    },
    loadEngines,
    state: () => ({ playing: game.playing, over: game.over, player: game.player, engine: game.engine, thinking: game.thinking, answered }),
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  homePlay = buildHomePlay();
}
