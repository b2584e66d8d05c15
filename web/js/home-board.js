// The Home page's board and the engine box under it: the board widget, the
// navigation buttons, keys and swipes, the live analysis behind the ⚡
// button, and the coloured target dots of a selected piece. The game itself
// (its tree, the current node, move entry) belongs to the Home module, which
// plugs in through `homeBoardView.setHooks` and tells this view about every
// change of the shown position and every selection.

import { errorText } from './api.js';
import { $, START_FEN } from './shell.js';
import { createBoard } from './board.js';
import { createNavController, createSwipeDetector } from './nav.js';
import { analysisFailureText, createLiveEval, dotColor, engineSelection, lineValue, quickProbe, scoreText } from './live-eval.js';
import { engineSettings } from './engine-settings.js';

const NO_ENGINE_TEXT = 'Geen engine — stel in via ⚙ Engine';

const HOME_PROBES = [
  { limitMs: 80, minDepth: 1 },
  { limitMs: 350, minDepth: 12 },
];

export let homeBoardView;

function buildHomeBoardView() {
  const board = createBoard($('homeBoard'), $('homeRanks'), $('homeFiles'));
  board.setFromFen(START_FEN);

  // What the Home module provides; until it does, the board shows the start
  // position with nothing to step through.
  const hooks = {
    getFen: () => START_FEN,
    onBegin() {},
    onPrev() {},
    onNext() {},
    onEnd() {},
    hasNext: () => false,
    hasSelection: () => false,
    isPositieVisible: () => false,
    onAnalysis() {}, // (message, fen): every live update, after the box is drawn
    onAnalysisError() {},
  };

  const nav = createNavController({
    ids: { begin: 'hBegin', prev: 'hPrev', next: 'hNext', end: 'hEnd', play: 'hPlay', flip: 'hFlip' },
    board,
    onBegin: () => hooks.onBegin(),
    onPrev: () => hooks.onPrev(),
    onNext: () => hooks.onNext(),
    onEnd: () => hooks.onEnd(),
    hasNext: () => hooks.hasNext(),
    pageId: 'page-home',
  });

  // ---- swipes ----

  const swipes = createSwipeDetector((dir, double) => {
    nav.stopAuto();
    if (dir === 'left') double ? nav.begin() : nav.prev();
    else if (dir === 'right') double ? nav.end() : nav.next();
    else if (dir === 'down' && double) nav.flip();
  });
  let swiping = false;
  const startSwipe = (e) => {
    swiping = true;
    swipes.begin(e.clientX, e.clientY);
  };
  $('homeBoard').addEventListener(
    'pointerdown',
    (e) => {
      const sq = e.target instanceof Element ? e.target.closest('.sq') : null;
      if (sq && !board.pieces[sq.dataset.sq]) startSwipe(e);
    },
    { passive: true },
  );
  // Another part of Home that swipes step through the game too (the side
  // panel), away from its controls.
  function addSwipeArea(area) {
    area.addEventListener(
      'pointerdown',
      (e) => {
        if (e.target instanceof Element && e.target.closest('button, a, input, select, textarea')) return;
        startSwipe(e);
      },
      { passive: true },
    );
  }
  window.addEventListener(
    'pointerup',
    (e) => {
      if (!swiping) return;
      swiping = false;
      swipes.end(e.clientX, e.clientY);
    },
    { passive: true },
  );

  // ---- live analysis ----

  // Counts selections, position changes and switches of the analysis: a
  // colouring that sees it change has been overtaken and stops.
  let generation = 0;
  let latest = null;
  // Other Home views that follow every live update and failure, after the
  // box is drawn: { update(message, fen), error(reason) }, the reason the
  // program's text of an engine that failed, or null when none is set.
  const followers = [];
  const tellFollowers = (what, ...args) => {
    for (const f of followers) {
      try {
        if (f[what]) f[what](...args);
      } catch (e) {
        console.warn('analysis ' + what + ': ' + errorText(e));
      }
    }
  };

  function lineCount() {
    if (hooks.isPositieVisible()) return '8';
    if (hooks.hasSelection()) return '1';
    return engineSettings.lines();
  }

  function drawUpdate(msg, fen) {
    latest = msg;
    const lines = msg && Array.isArray(msg.lines) ? msg.lines : [];
    const evalEl = $('engineEval');
    const pvEl = $('enginePv');
    evalEl.replaceChildren();
    pvEl.replaceChildren();
    if (lines.length) {
      const score = document.createElement('b');
      score.className = 'score';
      score.textContent = scoreText(lines[0], fen);
      let info = ' diepte ' + msg.depth;
      if (Number(msg.nps)) info += ' · ' + Math.round(Number(msg.nps) / 1000) + 'k nps';
      evalEl.append(score, info);
    }
    for (const line of lines) {
      const row = document.createElement('div');
      row.className = 'pv-row';
      const score = document.createElement('span');
      score.className = 'score';
      score.textContent = scoreText(line, fen);
      const moves = document.createElement('span');
      moves.className = 'pv';
      moves.textContent = Array.isArray(line.pv) ? line.pv.join(' ') : '';
      row.append(score, moves);
      // A long line ends in an ellipsis; the tooltip holds all of it.
      row.title = score.textContent + ' ' + moves.textContent;
      pvEl.appendChild(row);
    }
    hooks.onAnalysis(msg, fen);
    tellFollowers('update', msg, fen);
  }

  const live = createLiveEval({
    getFen: () => hooks.getFen(),
    getLines: lineCount,
    onUpdate: drawUpdate,
    // Without an engine the box says where to choose one; an engine that
    // failed (it stopped, or could not be started again) says why, in place
    // of the lines of a position it no longer analyses.
    onError(text) {
      const shown = analysisFailureText(text, NO_ENGINE_TEXT, engineSettings.engine());
      if (shown !== NO_ENGINE_TEXT) $('enginePv').textContent = '';
      $('engineEval').textContent = shown;
      hooks.onAnalysisError();
      tellFollowers('error', shown === NO_ENGINE_TEXT ? null : shown);
    },
  });

  function clearDotColours() {
    for (const sq of Object.values(board.squares)) sq.style.removeProperty('--dot-color');
  }

  // The analysis button's state. The stream starts only once the chosen
  // engine runs: switching on waits for its start (a start already under
  // way included) and shows the program's text when the engine cannot be
  // started. `switches` counts the switches, so a start that answers after
  // the user switched again changes nothing.
  let analysisOn = false;
  let switches = 0;

  // The chosen engine could not be started: the box says why, and the views
  // that follow the analysis hear that none comes.
  function showEngineFailure(text) {
    live.setOn(false);
    $('enginePv').textContent = '';
    $('engineEval').textContent = text;
    hooks.onAnalysisError();
    tellFollowers('error', text);
  }

  async function setAnalysis(flag) {
    generation++;
    const seq = ++switches;
    analysisOn = !!flag;
    const btn = $('btnAnalyse');
    if (flag) {
      btn.classList.add('on');
      $('evalBar').hidden = false;
      $('enginePv').textContent = '';
      $('engineEval').textContent = 'verbinden…';
      const engine = engineSettings.engine();
      if (engine) {
        const chosen = await engineSelection.select(engine);
        if (seq !== switches) return;
        if (!chosen.ok) {
          showEngineFailure(chosen.error);
          return;
        }
      }
      live.setOn(true);
    } else {
      btn.classList.remove('on');
      $('evalBar').hidden = true;
      $('engineEval').textContent = '';
      $('enginePv').textContent = '';
      clearDotColours();
      live.setOn(false);
    }
  }

  $('btnAnalyse').addEventListener('click', () => setAnalysis(!analysisOn));

  // Colours the target dots of a selected piece by a quick engine verdict on
  // each target: first a fast pass, then a deeper one, then the live
  // analysis resumes (with one line while the piece stays selected).
  async function colourCandidates(moves, moverIsBlack) {
    const gen = generation;
    live.stop();
    const targets = [];
    const seen = new Set();
    for (const m of moves) {
      if (seen.has(m.to)) continue; // the four promotions share one target
      seen.add(m.to);
      targets.push(m);
    }
    for (const probe of HOME_PROBES) {
      for (const m of targets) {
        if (gen !== generation) return;
        const msg = await quickProbe(m.fen, probe.limitMs, probe.minDepth);
        if (gen !== generation) return;
        const first = msg && Array.isArray(msg.lines) ? msg.lines[0] : null;
        const value = lineValue(first, m.fen);
        if (value !== null) board.squares[m.to].style.setProperty('--dot-color', dotColor(value, moverIsBlack));
      }
    }
    live.restart();
  }

  return {
    board,
    nav,
    live,
    setHooks(h) {
      Object.assign(hooks, h);
    },
    addSwipeArea,
    // The shown position changed: dot colours go, the analysis follows it.
    positionChanged() {
      generation++;
      clearDotColours();
      live.restart();
    },
    // A selection on the board (`moves`: the selected piece's legal moves,
    // empty when nothing is selected).
    selectionChanged(moves, moverIsBlack) {
      generation++;
      clearDotColours();
      if (live.isOn() && moves && moves.length) colourCandidates(moves, moverIsBlack);
      else live.restart();
    },
    setAnalysis,
    // The engine choice has answered (`result` of engineSelection.select):
    // a running analysis moves to the new engine, or shows why it cannot.
    engineChosen(result) {
      if (!analysisOn) return;
      ++switches; // a switch-on that has not seen its answer yet leaves the rest to this
      if (!result.ok) {
        showEngineFailure(result.error);
        return;
      }
      if (live.isOn()) {
        live.restart();
        return;
      }
      $('engineEval').textContent = 'verbinden…';
      live.setOn(true);
    },
    followAnalysis(follower) {
      followers.push(follower);
    },
    // The button's state: on also while the chosen engine is being started.
    isAnalysisOn: () => analysisOn,
    restartAnalysis: () => live.restart(),
    latestAnalysis: () => latest,
  };
}

// Sets the view up: main.js calls it once at start-up, after the modules
// this one imports have been set up.
export function mount() {
  homeBoardView = buildHomeBoardView();
}
