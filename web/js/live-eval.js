// Engine analysis as the page shows it: the score text, the analysis stream
// (the desktop's eval_channel, or the /api/eval event stream in a plain
// browser), the live-evaluation widget that keeps one analysis running on
// whatever position a page shows, the short probe behind the coloured
// target dots, and the choice of the engine that analyses.
//
// Scores arrive from White's point of view. A mate of 0 says that the side
// to move in the analysed position is mated, and the sign that would tell
// who won is lost in it; it is read from that position's side to move.

import { apiPost, createChannel, errorText, invokeCommand, isDesktop, withToken } from './api.js';
import { sideToMove } from './board.js';

const LIVE_EVAL_DELAY_MS = 150;
const MATE_VALUE = 100000;

// The program's answer to an analysis when no engine has been chosen at all.
const NO_ACTIVE_ENGINE = 'geen engine actief';

// What a view shows for an analysis that failed (`text` as onError gives
// it): the program's reason when an engine is set but failed (it stopped,
// or could not be started again), so that a broken engine is not taken for
// a missing one. When no engine runs, the last failed start of the chosen
// engine `chosen` (its name, or '') tells why; with none,
// `noEngineText` says where to set one up.
export function analysisFailureText(text, noEngineText, chosen) {
  if (text && text !== NO_ACTIVE_ENGINE) return text;
  return (chosen && engineSelection.failure(chosen)) || noEngineText;
}

export function hasValue(v) {
  return v !== null && v !== undefined;
}

// The score of an engine line as text: "#3" (White mates), "#-3" (Black
// mates), "+0.35", "-1.20", or "–" for a line without a score. `fen` is the
// analysed position, needed only for a mate of 0.
export function scoreText(line, fen) {
  if (!line) return '–';
  if (hasValue(line.mate)) {
    const mate = Number(line.mate);
    if (mate === 0) return sideToMove(fen) === 'b' ? '#0' : '#-0';
    return mate > 0 ? '#' + mate : '#-' + Math.abs(mate);
  }
  if (!hasValue(line.cp)) return '–';
  const pawns = Number(line.cp) / 100;
  return (pawns >= 0 ? '+' : '') + pawns.toFixed(2);
}

// The line's value for White in centipawns, a mate counting as ±100000; null
// when the line has neither.
export function lineValue(line, fen) {
  if (!line) return null;
  if (hasValue(line.mate)) {
    const mate = Number(line.mate);
    if (mate === 0) return sideToMove(fen) === 'b' ? MATE_VALUE : -MATE_VALUE;
    return mate > 0 ? MATE_VALUE : -MATE_VALUE;
  }
  return hasValue(line.cp) ? Number(line.cp) : null;
}

// The colour of a target dot from the value after the move, seen from the
// mover: red at -2.50 and worse, green at +2.50 and better.
export function dotColor(value, moverIsBlack) {
  const v = moverIsBlack ? -value : value;
  const hue = Math.round(((Math.max(-1, Math.min(1, v / 250)) + 1) / 2) * 120);
  return 'hsl(' + hue + ',80%,50%)';
}

// The program's text for an analysis that failed, or null when it gave
// none: the command's failure on the desktop, the data of the event
// stream's own "error" event in a browser (a lost connection has none).
function failureText(e) {
  if (e && typeof e.data === 'string') {
    try {
      const parsed = JSON.parse(e.data);
      return parsed && hasValue(parsed.error) ? String(parsed.error) : null;
    } catch {
      return null;
    }
  }
  if (!hasValue(e) || (typeof Event !== 'undefined' && e instanceof Event)) return null;
  return errorText(e);
}

// Opens one analysis stream of `fen` with `linesText` lines. Messages go to
// `onMessage` until the stream is closed; a failure to start or a broken
// stream calls `onError` once, with the program's text when it gave one
// (null otherwise). Returns { close }; closing twice is harmless.
function openAnalysisStream(fen, linesText, onMessage, onError) {
  let closed = false;
  let release = () => {};
  // A stream that failed has ended on the program's side already: it is
  // only let go, without stopping the engine another stream may be using.
  const fail = (e) => {
    if (closed) return;
    closed = true;
    release();
    if (onError) onError(failureText(e));
  };
  let close;
  if (isDesktop()) {
    const parsed = parseInt(linesText, 10);
    const lines = Number.isFinite(parsed) ? parsed : 1;
    const channel = createChannel((msg) => {
      if (closed) return;
      try {
        onMessage(msg);
      } catch {
        // A view's failure to draw one update must not end the stream.
      }
    });
    close = () => {
      if (closed) return;
      closed = true;
      invokeCommand('stop_eval', {}).catch(() => {});
    };
    invokeCommand('eval_channel', { fen, lines, channel }).catch(fail);
  } else {
    const source = new EventSource(withToken('/api/eval?fen=' + encodeURIComponent(fen) + '&lines=' + encodeURIComponent(linesText)));
    source.onmessage = (e) => {
      if (closed) return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;
      }
      try {
        onMessage(msg);
      } catch {
        // as above
      }
    };
    // An event stream would reconnect by itself; a broken analysis is
    // reported once and stays closed instead.
    source.onerror = fail;
    release = () => source.close();
    close = () => {
      if (closed) return;
      closed = true;
      source.close();
    };
  }
  return { close: () => close() };
}

// opts: getFen, getLines (optional, the line count as text), evalInspector
// (optional), onUpdate(message, fen), onError(text) (optional; the
// program's text of the failure, or null).
export function createLiveEval(opts) {
  let on = false;
  let timer = null;
  let stream = null;

  function start() {
    timer = null;
    const fen = opts.getFen();
    if (!fen) return;
    const linesText = opts.getLines ? String(opts.getLines()) : '1';
    stream = openAnalysisStream(
      fen,
      linesText,
      (msg) => {
        const first = msg && Array.isArray(msg.lines) ? msg.lines[0] : null;
        if (opts.evalInspector) opts.evalInspector.noteEngineLeaf((first && first.end_fen) || fen);
        if (opts.onUpdate) opts.onUpdate(msg, fen);
      },
      (text) => {
        if (opts.onError) opts.onError(text);
      },
    );
  }

  function stop() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (stream) stream.close();
    stream = null;
  }

  function restart() {
    stop();
    if (on) timer = setTimeout(start, LIVE_EVAL_DELAY_MS);
  }

  return {
    setOn(flag) {
      on = !!flag;
      restart();
    },
    restart,
    stop,
    isOn: () => on,
  };
}

// A short analysis of its own on `fen` with one line. Resolves with the
// latest message once one reaches `minDepth`, at `limitMs`, or at an error,
// whichever comes first; null when no message came.
export function quickProbe(fen, limitMs, minDepth) {
  return new Promise((resolve) => {
    let latest = null;
    let done = false;
    let stream = null;
    let timer = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (stream) stream.close();
      resolve(latest);
    };
    stream = openAnalysisStream(
      fen,
      '1',
      (msg) => {
        latest = msg;
        if (msg && Number(msg.depth) >= minDepth) finish();
      },
      finish,
    );
    timer = setTimeout(finish, limitMs);
    if (done) stream.close();
  });
}

// The program's engine choice, one start at a time. Starting an engine can
// take as long as the program's limit for an engine that does not answer;
// a second select sent meanwhile would only queue behind the first. So a
// select asked for while one is under way waits for it, and one for the
// engine that is being started takes that start's answer instead of
// sending another. `select(name)` never rejects: it resolves to { ok, error }
// with the program's text. `onResult(fn)` hears every answer as fn(name,
// result); `failure(name)` is the text of that engine's last failed start.
export const engineSelection = (() => {
  let current = null; // { name, done }
  const failures = new Map();
  const listeners = [];

  function settle(name, answer) {
    const error = answer && answer.data && hasValue(answer.data.error) ? String(answer.data.error) : null;
    const result = answer && answer.ok && error === null ? { ok: true, error: null } : { ok: false, error: error || 'fout' };
    if (result.ok) failures.delete(name);
    else failures.set(name, result.error);
    for (const fn of listeners) {
      try {
        fn(name, result);
      } catch (e) {
        console.warn('engine choice: ' + errorText(e));
      }
    }
    return result;
  }

  async function select(name) {
    while (current) {
      const under = current;
      if (under.name === name) return under.done;
      await under.done;
    }
    const done = apiPost('/api/engines/select', { name }).then((answer) => settle(name, answer));
    current = { name, done };
    try {
      return await done;
    } finally {
      if (current && current.done === done) current = null;
    }
  }

  return {
    select,
    busy: () => current !== null,
    failure: (name) => failures.get(name) || null,
    onResult(fn) {
      listeners.push(fn);
    },
  };
})();
