// Stepping through a line of moves: the navigation controller (buttons, keys
// and autoplay) and the swipe detector of touch screens. Both are shared by
// every board page; each page gives its own steps.

import { $, ICONS } from './shell.js';

const AUTOPLAY_MS = 750;

// opts: ids { begin, prev, next, end, play, flip } (each optional), board,
// onBegin, onPrev, onNext, onEnd, onUp and onDown (optional), hasNext, and
// pageId, the page section whose keys the controller takes (none: no keys).
export function createNavController(opts) {
  const ids = opts.ids || {};
  const playBtn = ids.play ? $(ids.play) : null;
  let timer = null;

  // Every step stops autoplay; the button is drawn again only when autoplay
  // was running.
  function stopAuto() {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
    if (playBtn) {
      playBtn.innerHTML = ICONS.play;
      playBtn.classList.remove('on');
    }
  }

  function step(fn) {
    stopAuto();
    if (fn) fn();
  }

  const ops = {
    stopAuto,
    begin: () => step(opts.onBegin),
    prev: () => step(opts.onPrev),
    next: () => step(opts.onNext),
    end: () => step(opts.onEnd),
    flip: () => opts.board.setFlipped(!opts.board.flipped),
    togglePlay() {
      if (timer !== null) {
        stopAuto();
        return;
      }
      if (!opts.hasNext()) return;
      if (playBtn) {
        playBtn.innerHTML = ICONS.pause;
        playBtn.classList.add('on');
      }
      timer = setInterval(() => {
        if (!opts.hasNext()) stopAuto();
        else opts.onNext();
      }, AUTOPLAY_MS);
    },
  };

  const buttons = { begin: ops.begin, prev: ops.prev, next: ops.next, end: ops.end, play: ops.togglePlay, flip: ops.flip };
  for (const [key, fn] of Object.entries(buttons)) {
    const btn = ids[key] ? $(ids[key]) : null;
    if (!btn) continue;
    if (key === 'play') btn.innerHTML = ICONS.play;
    // A mouse press must not focus the button: a focused button would also
    // take the space bar, which belongs to autoplay.
    btn.addEventListener('mousedown', (e) => e.preventDefault());
    btn.addEventListener('click', () => fn());
  }

  if (opts.pageId) {
    document.addEventListener('keydown', (e) => {
      const page = $(opts.pageId);
      if (!page || !page.classList.contains('on')) return;
      const tag = e.target && e.target.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
      let action = null;
      switch (e.key) {
        case 'ArrowLeft': action = ops.prev; break;
        case 'ArrowRight': action = ops.next; break;
        case 'ArrowUp': if (opts.onUp) action = () => step(opts.onUp); break;
        case 'ArrowDown': if (opts.onDown) action = () => step(opts.onDown); break;
        case 'Home': action = ops.begin; break;
        case 'End': action = ops.end; break;
        case ' ': action = ops.togglePlay; break;
      }
      if (!action) return;
      e.preventDefault();
      action();
    });
  }
  return ops;
}

const SWIPE_MIN_PX = 30;
const SWIPE_RATIO = 1.5;
const SWIPE_DOUBLE_MS = 450;

// The direction of a displacement: 'left', 'right', 'up', 'down' or null.
export function swipeDirection(dx, dy) {
  if (Math.abs(dx) >= SWIPE_MIN_PX && Math.abs(dx) > SWIPE_RATIO * Math.abs(dy)) return dx < 0 ? 'left' : 'right';
  if (Math.abs(dy) >= SWIPE_MIN_PX && Math.abs(dy) > SWIPE_RATIO * Math.abs(dx)) return dy > 0 ? 'down' : 'up';
  return null;
}

// Recognises swipes from press and release points; `onSwipe(direction,
// double)` gets every recognised one. A swipe is double when the recognised
// swipe before it went the same way less than 450 ms earlier.
export function createSwipeDetector(onSwipe) {
  let start = null;
  let last = null; // { dir, at }
  return {
    begin(x, y) {
      start = { x, y };
    },
    end(x, y, at) {
      if (!start) return;
      const dir = swipeDirection(x - start.x, y - start.y);
      start = null;
      if (!dir) return;
      const now = at === undefined ? performance.now() : at;
      const double = !!last && last.dir === dir && now - last.at < SWIPE_DOUBLE_MS;
      last = { dir, at: now };
      onSwipe(dir, double);
    },
  };
}
