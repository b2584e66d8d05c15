// The screenshot walk: every page, tab and dialog of the page as a user
// opens them, judged from the engine's own pictures. The same walk runs in
// Chromium (Playwright) and in the real desktop window (WebKitGTK under
// WebDriver); each gives it a driver with
//   run(body, arg)   runs `body` in the page as the body of an async
//                    function that sees `arg`, and resolves to its JSON
//                    value (the walk's bodies see the probe below as `W`);
//   shot(name)       resolves to the PNG of the page as shown (and keeps it
//                    as an artifact when `name` is given);
//   engine           a short name for messages and file names.
//
// In every view it checks two things:
//  - legibility: for every visible control (button, select, input of every
//    type, textarea) the contrast between its text and its background,
//    measured in the picture: the view is taken as it is and once with the
//    controls' text made transparent; the pixels that differ are the text,
//    the second picture holds the background behind them. The
//    best-covered text pixel against its background must reach 4.5 : 1
//    (WCAG AA). Empty fields are measured a second time with a sample text
//    in them (a third picture, against the same background). Check boxes and radio buttons, which have no text, must stand
//    out from what surrounds them by 3 : 1 (the non-text contrast). Disabled
//    controls are exempt, as WCAG exempts them.
//    A shadow around text is no background: text that casts one is
//    measured in a picture without it, against what lies behind it.
//    A control that shows only a picture (a piece) is measured the same way
//    as text, with its picture made invisible, but by the picture's main
//    colour (a piece's body) against its background, which must reach
//    4.5 : 1: a dark piece on a dark button fails though its thin light
//    lines stand out.
//  - nothing clipped unseen: no text that its box cuts off without a way to
//    see it (a scroll bar, or an ellipsis with a tooltip), no text outside
//    the window, no placeholder or chosen option cut off by its field.
// Views taller than the window are walked a screen at a time.
//
// Nothing here depends on Playwright: the desktop tests require this file.

const assert = require('node:assert/strict');
const { decodePng } = require('./png');
const { HANG_MS } = require('./hang');

const TEXT_MIN = 4.5;
const MARK_MIN = 3;

// ---- colour arithmetic ----

function channel(v) {
  const s = v / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

function luminance(r, g, b) {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a, b) {
  const la = luminance(a[0], a[1], a[2]);
  const lb = luminance(b[0], b[1], b[2]);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

const rgb = (c) => 'rgb(' + c[0] + ',' + c[1] + ',' + c[2] + ')';

// ---- measuring in the pictures ----

function pixel(img, x, y) {
  const i = (y * img.width + x) * 4;
  return [img.data[i], img.data[i + 1], img.data[i + 2]];
}

function differs(a, b) {
  return Math.abs(a[0] - b[0]) > 2 || Math.abs(a[1] - b[1]) > 2 || Math.abs(a[2] - b[2]) > 2;
}

function clampBox(img, box) {
  const x0 = Math.max(0, Math.ceil(box.x));
  const y0 = Math.max(0, Math.ceil(box.y));
  const x1 = Math.min(img.width, Math.floor(box.x + box.w));
  const y1 = Math.min(img.height, Math.floor(box.y + box.h));
  return { x0, y0, x1, y1 };
}

// The text of a control: the pixels that differ between the picture with
// text (`shown`) and the one without (`bare`). Answers the best contrast of
// a text pixel against the background behind it, with both colours.
function textContrast(shown, bare, box) {
  const { x0, y0, x1, y1 } = clampBox(shown, box);
  let best = null;
  let count = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const fg = pixel(shown, x, y);
      const bg = pixel(bare, x, y);
      if (!differs(fg, bg)) continue;
      count++;
      const c = contrast(fg, bg);
      if (!best || c > best.contrast) best = { contrast: c, fg, bg };
    }
  }
  return best ? { ...best, pixels: count } : null;
}

// The most frequent colour in a ring a few pixels outside `box`.
function surroundColour(img, box) {
  const counts = new Map();
  const { x0, y0, x1, y1 } = clampBox(img, { x: box.x - 4, y: box.y - 4, w: box.w + 8, h: box.h + 8 });
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const inside = x >= box.x - 1 && x < box.x + box.w + 1 && y >= box.y - 1 && y < box.y + box.h + 1;
      if (inside) continue;
      const key = pixel(img, x, y).join(',');
      counts.set(key, (counts.get(key) || 0) + 1);
    }
  }
  let best = null;
  for (const [key, n] of counts) if (!best || n > best[1]) best = [key, n];
  return best ? best[0].split(',').map(Number) : null;
}

// A control that shows a picture: the contrast of the picture's main
// colour (its most frequent one among the pixels that differ between
// `shown` and `bare`: a piece's body, which its edges only shade) against
// what lies behind it.
function imageContrast(shown, bare, box) {
  const { x0, y0, x1, y1 } = clampBox(shown, box);
  const counts = new Map();
  let pixels = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const fg = pixel(shown, x, y);
      const bg = pixel(bare, x, y);
      if (!differs(fg, bg)) continue;
      pixels++;
      const key = fg.join(',');
      const seen = counts.get(key);
      if (seen) seen.n++;
      else counts.set(key, { n: 1, fg, bg });
    }
  }
  let main = null;
  for (const c of counts.values()) if (!main || c.n > main.n) main = c;
  return main ? { contrast: contrast(main.fg, main.bg), fg: main.fg, bg: main.bg, pixels } : null;
}

// A control without text (check box, radio button): how far its own
// pixels stand out from what surrounds it.
function markContrast(img, box) {
  const around = surroundColour(img, box);
  if (!around) return null;
  const { x0, y0, x1, y1 } = clampBox(img, box);
  let best = null;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const p = pixel(img, x, y);
      const c = contrast(p, around);
      if (!best || c > best.contrast) best = { contrast: c, fg: p, bg: around };
    }
  }
  return best;
}

// ---- the probe, run inside the page ----

// Installs `window.__walk`. Runs in the page: it may use only what both
// engines offer, and nothing from this file's scope (`hangMs` is HANG_MS,
// handed over).
function probe(hangMs) {
  if (window.__walk) return;
  const HIDE_ID = '__walkHideText';
  const SHADOW_ID = '__walkNoShadow';
  const IMAGE_MARK = 'data-walk-image';
  const SAMPLE = { number: '1234', text: 'Ag Wit – Zwart 1234' };
  let filled = [];

  // Waits for `fn` to hold however long a busy machine takes; only a wait
  // of `ms` (the hang bound unless a caller gives less) fails, naming `what`.
  const until = async (fn, what, ms = hangMs) => {
    const deadline = Date.now() + ms;
    for (;;) {
      let v;
      try {
        v = await fn();
      } catch {
        v = undefined;
      }
      if (v) return v;
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  const q = (sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error('no element ' + sel);
    return el;
  };
  const click = (sel) => q(sel).click();
  const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const overlayOpen = (id) => q('#' + id).classList.contains('show');

  function describe(el) {
    let name = el.tagName.toLowerCase();
    if (el.id) name += '#' + el.id;
    else if (el.classList.length) name += '.' + [...el.classList].join('.');
    if (el.type && el.tagName === 'INPUT') name += '[' + el.type + ']';
    const label = (el.tagName === 'SELECT' ? (el.selectedOptions[0] || {}).text : el.value || el.placeholder || el.textContent || el.title || '') || '';
    const text = label.replace(/\s+/g, ' ').trim();
    return text ? name + ' "' + (text.length > 40 ? text.slice(0, 39) + '…' : text) + '"' : name;
  }

  // The part of the element's box that the user can see: inside the window
  // and inside every ancestor that clips its content.
  function visibleBox(el) {
    const r = el.getBoundingClientRect();
    let x0 = r.left;
    let y0 = r.top;
    let x1 = r.right;
    let y1 = r.bottom;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const ar = a.getBoundingClientRect();
      const left = ar.left + a.clientLeft;
      const top = ar.top + a.clientTop;
      if (cs.overflowX !== 'visible') {
        x0 = Math.max(x0, left);
        x1 = Math.min(x1, left + a.clientWidth);
      }
      if (cs.overflowY !== 'visible') {
        y0 = Math.max(y0, top);
        y1 = Math.min(y1, top + a.clientHeight);
      }
    }
    x0 = Math.max(x0, 0);
    y0 = Math.max(y0, 0);
    x1 = Math.min(x1, innerWidth);
    y1 = Math.min(y1, innerHeight);
    return x1 - x0 >= 4 && y1 - y0 >= 4 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
  }

  // Whether the user sees the element's middle, not a dialog or a sticky
  // bar over it (it is measured on the screen that shows it).
  function onTop(el, box) {
    const hit = document.elementFromPoint(box.x + box.w / 2, box.y + box.h / 2);
    return !!hit && (hit === el || el.contains(hit));
  }

  // Whether any of the element's own text shows (a caption that appears
  // only on hover does not).
  function showsText(el) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let any = false;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      any = true;
      let visible = shown(node.parentElement);
      for (let a = node.parentElement; visible && a && a !== el.parentElement; a = a.parentElement) {
        if (Number(getComputedStyle(a).opacity) === 0) visible = false;
      }
      if (visible) return true;
    }
    // An icon drawn in the text colour.
    return !any && !!el.querySelector('svg, .glyph');
  }

  // Whether the element shows a picture (an image of its own) and no text.
  function showsOnlyImage(el) {
    return [...el.querySelectorAll('img')].some((img) => shown(img) && img.complete && img.naturalWidth > 0);
  }

  // Whether any of the element's text casts a shadow.
  function castsShadow(el) {
    for (const e of [el, ...el.querySelectorAll('*')]) {
      const cs = getComputedStyle(e);
      if (cs.textShadow && cs.textShadow !== 'none') return true;
    }
    return false;
  }

  const TEXT_TYPES = new Set(['text', 'search', 'number', 'password', 'email', 'url', 'tel', '']);
  const isField = (el) =>
    el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && TEXT_TYPES.has((el.getAttribute('type') || '').toLowerCase()));

  // Every control the user sees now: { key, desc, kind ('text' or 'mark'), box }.
  function controls() {
    const out = [];
    let n = 0;
    for (const el of document.querySelectorAll('button, select, input, textarea')) {
      n++;
      if (el.disabled || el.type === 'hidden' || !shown(el)) continue;
      // A control only partly in view is measured on the screen that shows
      // it whole; one that no screen shows whole is a clipping problem.
      const box = visibleBox(el);
      const full = el.getBoundingClientRect();
      if (!box || box.w < full.width * 0.9 || box.h < full.height * 0.9 || !onTop(el, box)) continue;
      const type = el.tagName === 'INPUT' ? (el.type || 'text') : el.tagName.toLowerCase();
      let kind = type === 'checkbox' || type === 'radio' ? 'mark' : 'text';
      let hasText =
        kind === 'text' &&
        (el.tagName === 'SELECT'
          ? !!(el.selectedOptions[0] && el.selectedOptions[0].text.trim())
          : isField(el)
            ? !!(el.value || el.placeholder)
            : type === 'file' || showsText(el));
      el.removeAttribute(IMAGE_MARK);
      if (kind === 'text' && !hasText && el.tagName === 'BUTTON' && showsOnlyImage(el)) {
        kind = 'image';
        hasText = true;
        el.setAttribute(IMAGE_MARK, '');
      }
      const shadow = kind === 'text' && hasText && castsShadow(el);
      out.push({ key: n, desc: describe(el), kind, box, hasText, shadow, filled: filled.includes(el) });
    }
    return out;
  }

  // Adds the style sheet `id` with the rules `css` (on; once) or removes it (off).
  function toggleStyle(id, on, css) {
    let style = document.getElementById(id);
    if (!on) {
      if (style) style.remove();
      return;
    }
    if (!style) {
      style = document.createElement('style');
      style.id = id;
      style.textContent = css;
      document.head.append(style);
    }
  }

  // Makes the controls' text transparent (on) or shows it again (off).
  function hideText(on) {
    // One rule per pseudo-element: an engine drops a whole rule with a
    // selector it does not know.
    const bare = 'color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important;';
    toggleStyle(HIDE_ID, on, [
      'button, button *, select, input, textarea { ' + bare + ' }',
      '[' + IMAGE_MARK + '] img { visibility: hidden !important; }',
      'input::placeholder, textarea::placeholder { ' + bare + ' }',
      'input::-webkit-file-upload-button { ' + bare + ' }',
      'input::file-selector-button { ' + bare + ' }',
    ].join('\n'));
  }

  // Takes every text shadow away (on) or gives them back (off).
  function noShadows(on) {
    toggleStyle(SHADOW_ID, on, '* { text-shadow: none !important; }');
  }

  // Puts a sample text into every empty field the user sees (on), or
  // empties them again (off). Setting `value` fires no event: the views
  // do not react.
  function fill(on) {
    if (!on) {
      for (const el of filled) el.value = '';
      filled = [];
      return 0;
    }
    for (const el of document.querySelectorAll('input, textarea')) {
      if (!isField(el) || el.value !== '' || el.disabled || el.readOnly || !shown(el) || !visibleBox(el)) continue;
      el.value = el.type === 'number' ? SAMPLE.number : SAMPLE.text;
      filled.push(el);
    }
    return filled.length;
  }

  // The text of an element's own line, as the canvas measures it in its font.
  const canvas = document.createElement('canvas').getContext('2d');
  function textWidth(el, text) {
    const cs = getComputedStyle(el);
    canvas.font = cs.fontStyle + ' ' + cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    return canvas.measureText(text).width;
  }

  // Whether a tooltip over the element holds the text a box cuts off.
  const norm = (t) => t.replace(/\s+/g, ' ').trim();
  const hasTooltip = (el, text) => {
    const holder = el.closest('[title]');
    return !!holder && norm(holder.title).includes(norm(text));
  };
  const transparent = (c) => /^rgba\(.*,\s*0\)$/.test(c) || c === 'transparent';

  // Text the user cannot see whole: cut off by a box that neither scrolls nor
  // shows an ellipsis with a tooltip, or outside the window. `fixedPage`:
  // the window does not scroll either (Home fits the window).
  // Where the rectangle `r` of `el`'s content (a text, or a control's box)
  // ends up: null when the user sees it whole or can scroll to it, else
  // the problem. Boxes that scroll bring their content into view; the page
  // scrolling sideways does not count (a phone's page must fit its width).
  // `text`: the text an ellipsis may hide, when a tooltip holds it.
  // What placement() reads of a box that holds text, kept for one check
  // (nothing moves while it runs): the same boxes hold thousands of texts,
  // and WebKit answers each computed style slowly.
  let frameCache = new Map();
  function frameOf(a) {
    let f = frameCache.get(a);
    if (f) return f;
    const acs = getComputedStyle(a);
    f = { fixed: acs.position === 'fixed', clips: !(acs.overflowX === 'visible' && acs.overflowY === 'visible') };
    if (f.clips) {
      const ar = a.getBoundingClientRect();
      const page = a.tagName === 'MAIN' || a === document.body;
      Object.assign(f, {
        left: ar.left + a.clientLeft,
        top: ar.top + a.clientTop,
        right: ar.left + a.clientLeft + a.clientWidth,
        bottom: ar.top + a.clientTop + a.clientHeight,
        page,
        overflowX: acs.overflowX,
        overflowY: acs.overflowY,
        scrollsX: !page && /(auto|scroll)/.test(acs.overflowX),
        scrollsY: /(auto|scroll)/.test(acs.overflowY),
        textOverflow: acs.textOverflow,
      });
    }
    frameCache.set(a, f);
    return f;
  }

  function placement(el, r, text, fixedPage) {
    let x0 = r.left;
    let x1 = r.right;
    let y0 = r.top;
    let y1 = r.bottom;
    let fixed = false;
    for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
      const f = frameOf(a);
      if (f.fixed) fixed = true;
      if (!f.clips) continue;
      const { left, top, right, bottom, page, scrollsX, scrollsY } = f;
      // Entirely outside a scrolled box: the user scrolls to it.
      if ((scrollsY && (y1 <= top || y0 >= bottom)) || (scrollsX && (x1 <= left || x0 >= right))) return null;
      const outX = x0 < left - 1 || x1 > right + 1;
      const outY = y0 < top - 1 || y1 > bottom + 1;
      const ellipsis = text !== null && f.textOverflow === 'ellipsis' && hasTooltip(el, text);
      if ((outX && !scrollsX && !ellipsis && (page || f.overflowX !== 'visible')) || (outY && !scrollsY && f.overflowY !== 'visible')) {
        return 'cut off by ' + describe(a);
      }
      // What a scroll bar brings into view must still fit what holds it.
      x0 = Math.max(x0, left);
      x1 = Math.min(x1, right);
      y0 = Math.max(y0, top);
      y1 = Math.min(y1, bottom);
      if (x1 <= x0 || y1 <= y0) return null;
    }
    if (x0 < -1 || x1 > innerWidth + 1) return 'outside the window (x ' + Math.round(x0) + '–' + Math.round(x1) + ')';
    if ((fixed || fixedPage) && (y0 < -1 || y1 > innerHeight + 1)) return 'outside the window (y ' + Math.round(y0) + '–' + Math.round(y1) + ')';
    return null;
  }

  // Text and controls the user cannot see whole: cut off by a box that
  // neither scrolls nor shows an ellipsis with a tooltip, or outside the
  // window. `fixedPage`: the window does not scroll either (Home fits it).
  function clipped({ fixedPage = false } = {}) {
    frameCache = new Map();
    const problems = [];
    const seen = new Set();
    const report = (el, why) => {
      const line = describe(el) + ': ' + why;
      if (!seen.has(line)) problems.push(line);
      seen.add(line);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const el = node.parentElement;
      if (!el || el.closest('script, style, select, option, textarea, datalist, [hidden]') || !shown(el)) continue;
      const cs = getComputedStyle(el);
      if (transparent(cs.color) || transparent(cs.webkitTextFillColor || '') || Number(cs.opacity) === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        const why = placement(el, r, node.textContent, fixedPage);
        if (why) report(el, why);
      }
    }
    for (const el of document.querySelectorAll('button, select, input, textarea')) {
      if (el.type === 'hidden' || !shown(el) || !el.parentElement) continue;
      const why = placement(el.parentElement, el.getBoundingClientRect(), null, fixedPage);
      if (why) report(el, why);
    }
    // Fields: a placeholder or a chosen option wider than its field.
    for (const el of document.querySelectorAll('input, select')) {
      if (!shown(el) || !visibleBox(el)) continue;
      const cs = getComputedStyle(el);
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      let text = '';
      if (el.tagName === 'SELECT') text = el.selectedOptions[0] ? el.selectedOptions[0].text : '';
      else if (isField(el) && el.value === '') text = el.placeholder || '';
      if (!text) continue;
      const need = textWidth(el, text);
      if (need > room + 1 && !(el.title && el.title.includes(text.replace(/…$/, '')))) {
        report(el, 'its text needs ' + Math.round(need) + ' px, the field shows ' + Math.round(room));
      }
    }
    return problems;
  }

  // The scrolling element of the page now shown (or `sel`, a dialog's box),
  // and where it can scroll to.
  function scroller(sel) {
    if (sel) return q(sel);
    const main = document.querySelector('main');
    const cs = getComputedStyle(main);
    return /(auto|scroll)/.test(cs.overflowY) ? main : document.scrollingElement;
  }
  function scrollTo({ y, sel }) {
    const s = scroller(sel);
    s.scrollTop = y;
    return { top: s.scrollTop, max: s.scrollHeight - s.clientHeight, step: s.clientHeight };
  }

  // Whether `symbol`, drawn in the element's font, comes out as the same
  // picture as a character no font holds (the missing glyph's box, or
  // nothing at all).
  function drawsLikeMissing(el, symbol) {
    const cs = getComputedStyle(el);
    const draw = (text) => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 64;
      const g = c.getContext('2d');
      g.font = cs.fontStyle + ' ' + cs.fontWeight + ' 40px ' + cs.fontFamily;
      g.textBaseline = 'top';
      g.fillStyle = '#000';
      g.fillText(text, 8, 8);
      return c.toDataURL();
    };
    return draw(symbol) === draw('\u{10FFFD}');
  }

  window.__walk = {
    hangMs, until, frames, q, click, shown, overlayOpen, describe, controls, hideText, noShadows, fill, clipped, scrollTo, textWidth, drawsLikeMissing,
  };
}

const PROBE_SOURCE = '(' + probe.toString() + ')(' + HANG_MS + ')';

// Runs `body` with the probe as `W`, installed first (again after a reload).
function runIn(driver, body, arg) {
  return driver.run(PROBE_SOURCE + ';\nconst W = window.__walk;\n' + body, arg);
}

// Judges the controls in `list` from two pictures: `shown` (as the user sees
// them) and `bare` (the controls' text transparent). Adds the failures as
// text lines; answers how many controls it measured.
function judge(list, shown, bare, scale, where, failures) {
  const scaled = (b) => ({ x: b.x * scale, y: b.y * scale, w: b.w * scale, h: b.h * scale });
  let measured = 0;
  for (const c of list) {
    const box = scaled(c.box);
    if (c.kind === 'mark') {
      const m = markContrast(shown, box);
      if (m && m.contrast < MARK_MIN) {
        failures.push(`${where}: ${c.desc} stands out ${m.contrast.toFixed(2)} : 1 (${rgb(m.fg)} against ${rgb(m.bg)})`);
      }
      measured++;
      continue;
    }
    if (!c.hasText) continue;
    const image = c.kind === 'image';
    const m = image ? imageContrast(shown, bare, box) : textContrast(shown, bare, box);
    if (!m) {
      const at = [c.box.x, c.box.y, c.box.w, c.box.h].map(Math.round);
      failures.push(`${where}: ${c.desc} shows no ${image ? 'picture' : 'text'} in its box at ${at[0]},${at[1]} (${at[2]} × ${at[3]})`);
      continue;
    }
    measured++;
    if (m.contrast < TEXT_MIN) {
      failures.push(`${where}: ${c.desc} ${image ? 'picture' : 'text'} ${m.contrast.toFixed(2)} : 1 (${rgb(m.fg)} on ${rgb(m.bg)})`);
    }
  }
  return measured;
}

// Measures every control shown now, from at most three pictures: as shown
// (kept as the screen's artifact `name`), with a sample text in the empty
// fields, and with the controls' text transparent. The last serves both:
// a field's text, typed or placeholder, leaves the same background behind.
// `clipped`: also answer the text clipped unseen (the page's first screen).
// Answers { failures, measured, clipped }.
//
// The pictures are judged against where the controls stood before them: a
// page that moves meanwhile (an answer arriving late on a busy machine, a
// line of the engine's) is measured again once it holds still, however
// long that takes, bounded only against a hang.
async function measureScreen(driver, where, name, clipped) {
  const deadline = Date.now() + HANG_MS;
  for (;;) {
    const m = await measureOnce(driver, where, name, clipped);
    if (m.still) return m;
    if (Date.now() > deadline) assert.fail('timed out waiting for ' + where + ' to hold still for its pictures');
  }
}

// The boxes of `list`, as text, to tell whether the controls moved.
function boxesOf(list) {
  return JSON.stringify(list.map((c) => [c.desc, c.box]));
}

async function measureOnce(driver, where, name, clipped) {
  const failures = [];
  const first = await runIn(
    driver,
    `if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
     await W.frames();
     return { list: W.controls(), width: innerWidth, clipped: arg ? W.clipped(arg) : [] };`,
    clipped || null,
  );
  const shown = decodePng(await driver.shot(name));
  let typed = null;
  let plain = null;
  let bare;
  try {
    if (first.list.some((c) => c.shadow)) {
      await runIn(driver, 'W.noShadows(true); await W.frames();');
      plain = decodePng(await driver.shot());
    }
    const filled = await runIn(driver, 'if (!W.fill(true)) return []; await W.frames(); return W.controls().filter((c) => c.filled);');
    if (filled.length) typed = { list: filled, png: decodePng(await driver.shot()) };
    await runIn(driver, 'W.hideText(true); await W.frames();');
    bare = decodePng(await driver.shot());
  } finally {
    await runIn(driver, 'W.hideText(false); W.noShadows(false); W.fill(false); await W.frames();');
  }
  const after = await runIn(driver, 'return W.controls();');
  if (boxesOf(after) !== boxesOf(first.list)) return { still: false };
  const scale = shown.width / first.width;
  let measured = judge(first.list.filter((c) => !c.shadow), shown, bare, scale, where, failures);
  if (plain) measured += judge(first.list.filter((c) => c.shadow), plain, bare, scale, where + ' without text shadows', failures);
  if (typed) measured += judge(typed.list, typed.png, bare, scale, where + ' with text typed', failures);
  return { still: true, failures, measured, clipped: first.clipped };
}

// Walks one view: the screens of its height, each measured as shown and
// with sample text in its empty fields, and its clipping. `fixedPage`: the
// view must fit the window (nothing below it either).
async function checkView(driver, view, results) {
  const where = driver.engine + ' ' + view.name;
  const sel = view.scroll || null;
  let pos = await runIn(driver, 'return W.scrollTo(arg);', { y: 0, sel });
  for (let screen = 0; ; screen++) {
    const label = where + (screen ? ' (screen ' + (screen + 1) + ')' : '');
    const name = view.name + (screen ? '-' + (screen + 1) : '');
    const m = await measureScreen(driver, label, name, screen === 0 ? { fixedPage: !!view.fixedPage } : null);
    results.measured += m.measured;
    results.legibility.push(...m.failures);
    results.clipped.push(...m.clipped.map((line) => where + ': ' + line));
    if (view.fixedPage || pos.top >= pos.max || screen >= 12) break;
    const next = await runIn(driver, 'return W.scrollTo(arg);', { y: pos.top + Math.max(200, pos.step - 80), sel });
    if (next.top <= pos.top) break;
    pos = next;
  }
  await runIn(driver, 'W.scrollTo(arg);', { y: 0, sel });
}

// ---- the views ----

// Each view: `name`, `enter` (a body run before it is measured), `leave`
// (run after), `fixedPage` (must fit the window), `scroll` (the selector of
// the box to walk a screen at a time instead of the page: a dialog's),
// `check` (a body answering a list of further problems, run while the view
// shows).

// Home with the long game open at its end and the analysis on.
const OPEN_GAME = `
  showPage('home');
  await engineSelection.select('Stockfish');
  if (!W.shown(W.q('#gamesList'))) W.click('#tabPartijen');
  const row = await W.until(() => [...document.querySelectorAll('#gamesList .glist-row')].find((r) => /Nepomniachtchi/.test(r.textContent)), 'the game list');
  row.click();
  await W.until(() => homeGame.stored() !== null, 'the game to open');
  if (!W.q('#btnAnalyse').classList.contains('on')) W.click('#btnAnalyse');
  await W.until(() => /diepte \\d+/.test(W.q('#engineEval').textContent), () => 'the engine line ("' + W.q('#engineEval').textContent + '" shown)');`;

// In the browser setting the page closes an analysis stream without a stop:
// the closed stream's final stop, sent once the transport notices the closed
// connection, may halt the search the page started next (the program stops
// whatever search runs). The desktop page stops before it starts again.
// The walk starts the analysis again when it falls silent that way, each
// time after a wait twice as long as the one before (a busy machine is
// slow, not silent), until the hang bound.
const EIGHT_LINES = `
  const eight = () => W.shown(W.q('#panePositie')) && document.querySelectorAll('#enginePv .pv-row').length === 8;
  const hang = Date.now() + W.hangMs;
  for (let patience = 20000; !eight(); patience *= 2) {
    try {
      await W.until(eight, () => 'eight engine lines (' + document.querySelectorAll('#enginePv .pv-row').length + ' shown, "' +
        W.q('#engineEval').textContent + '", tab ' + sidePanel.tab() + ')', Math.min(patience, hang - Date.now()));
    } catch (e) {
      if (Date.now() >= hang) throw e;
      homeBoardView.restartAnalysis();
    }
  }
  await W.until(() => document.querySelector('#panePositie table'), 'the Positie table');`;

// A window of 1400 px and more: every pane side by side at first, the tutor
// workspace behind 🎓, the page fitting the window.
const WIDE_HOME = [
  {
    name: 'home-all-panes',
    fixedPage: true,
    enter: OPEN_GAME + `
      W.click('#hBegin');
      await W.until(() => document.querySelectorAll('#treeList .tree-row').length >= 2 && document.querySelector('#gamesList .glist-row'), 'the explorer and the games');`,
    // The analysis board's toolbar, left to right.
    check: `
      const order = ['btnPlay', 'hReset', 'btnAnalyse', 'homeTutorBtn', 'btnStelling', 'btnSave', 'btnEngine'];
      const shownOrder = [...W.q('#topbar').querySelectorAll('button')]
        .filter((b) => W.shown(b))
        .sort((a, b) => a.getBoundingClientRect().left - b.getBoundingClientRect().left)
        .map((b) => b.id);
      return shownOrder.join(' ') === order.join(' ') ? [] : ['the toolbar reads ' + shownOrder.join(' ') + ', not ' + order.join(' ')];`,
  },
  {
    name: 'home-tab-moves',
    fixedPage: true,
    enter: `
      if (W.q('#splitBtn').classList.contains('on')) W.click('#splitBtn');
      if (W.q('#v2Btn').classList.contains('on')) W.click('#v2Btn');
      W.click('#hEnd');
      W.click('#tabZetten');
      await W.until(() => W.shown(W.q('#homeMoves')) && W.shown(W.q('#moveComment')), 'the notation');`,
  },
  { name: 'home-tab-games', fixedPage: true, enter: "W.click('#tabPartijen'); await W.until(() => W.shown(W.q('#gamesList')) && document.querySelector('#gamesList .glist-row'), 'the game list');" },
  { name: 'home-tab-explorer', fixedPage: true, enter: "W.click('#hBegin'); W.click('#tabTree'); await W.until(() => document.querySelectorAll('#treeList .tree-row').length >= 2, 'the explorer');" },
  {
    name: 'home-two-explorers',
    fixedPage: true,
    enter: "W.click('#v2Btn'); await W.until(() => W.shown(W.q('#splitDbSel')), 'the second explorer');",
    leave: "W.click('#v2Btn');",
  },
  {
    name: 'home-tutor-workspace',
    fixedPage: true,
    enter: "W.click('#hEnd'); W.click('#homeTutorBtn');" + EIGHT_LINES,
    check: `
      const problems = [];
      const box = W.q('#evalBar').getBoundingClientRect();
      if (box.bottom > innerHeight) problems.push('the evaluation box ends at ' + Math.round(box.bottom) + ' px, below the window (' + innerHeight + ')');
      return problems;`,
    leave: "W.click('#homeTutorBtn');",
  },
];

// The narrow layout (a phone): one pane per tab under the board, the menu
// instead of the navigation bar; the page scrolls.
const NARROW_HOME = [
  { name: 'home-moves', enter: OPEN_GAME + "W.click('#hEnd'); W.click('#tabZetten'); await W.until(() => W.shown(W.q('#homeMoves')), 'the notation');" },
  { name: 'home-games', enter: "W.click('#tabPartijen'); await W.until(() => W.shown(W.q('#gamesList')) && document.querySelector('#gamesList .glist-row'), 'the game list');" },
  { name: 'home-explorer', enter: "W.click('#hBegin'); W.click('#tabTree'); await W.until(() => document.querySelectorAll('#treeList .tree-row').length >= 2, 'the explorer');" },
  { name: 'home-tutor', enter: "W.click('#hEnd'); W.click('#tabTutor'); await W.until(() => W.shown(W.q('#paneTutor')) && W.q('#paneTutor').textContent.trim(), 'the tutor pane');" },
  { name: 'home-tabiya', enter: "W.click('#tabTabiya'); await W.until(() => W.shown(W.q('#paneTabiya')) && W.q('#paneTabiya').textContent.trim(), 'the tabiya pane');" },
  { name: 'home-position', enter: "W.click('#tabPositie');" + EIGHT_LINES },
  { name: 'home-menu', enter: "W.click('#mobileMenuBtn'); await W.until(() => W.q('#mobileMenu').classList.contains('open'), 'the menu');", leave: "W.click('#mobileMenuBtn');" },
];

const dialog = (name, overlay, enter, leave) => ({ name, scroll: '#' + overlay + ' .modal', enter: enter + ` await W.until(() => W.overlayOpen('${overlay}'), '${name}');`, leave });

// Home's dialogs; the engine settings only where their button shows.
const HOME_DIALOGS = (wide) => [
  dialog('home-dialog-play', 'playOverlay', "W.click('#btnPlay');", "W.click('#playClose');"),
  ...(wide ? [dialog('home-dialog-engine', 'engineOverlay', "W.click('#btnEngine'); await W.until(() => W.q('#engineSel').options.length, 'the engine list');", "W.click('#engineClose');")] : []),
  dialog(
    'home-dialog-position',
    'stellingOverlay',
    // A black piece chosen: the palette's selection shows on a dark piece.
    "W.click('#btnStelling'); W.q('#qmodeRow input[value=\"exact\"]').click(); W.click('#palette .pal-btn[data-piece=\"bq\"]'); " +
      "await W.until(() => W.shown(W.q('#fen')), 'the FEN field');",
    "W.click('#palette .pal-btn[data-piece=\"wp\"]'); W.q('#qmodeRow input[value=\"pattern\"]').click(); W.click('#stellingClose');",
  ),
  {
    ...dialog('home-dialog-save', 'saveOverlay', "W.click('#btnSave');", "W.click('#saveClose');"),
    // Its symbols come from a font: one the window lacks draws as the
    // same empty box as a character no font has.
    check: `
      const problems = [];
      for (const id of ['hCopyFen', 'hExportPgn']) {
        const btn = W.q('#' + id);
        const symbol = [...btn.textContent.trim()][0];
        if (W.drawsLikeMissing(btn, symbol)) problems.push('"' + symbol + '" of #' + id + ' draws as a missing glyph');
      }
      return problems;`,
  },
  dialog('home-dialog-edit', 'editOverlay', "W.click('#gameEdit');", "W.click('#editClose');"),
  dialog('home-dialog-delete', 'confirmOverlay', "W.click('#gameDel');", "W.click('#confirmNo');"),
  dialog(
    'home-dialog-new-database',
    'newDbOverlay',
    "const sel = W.q('#dbSelect'); sel.value = '__new__'; sel.dispatchEvent(new Event('change'));",
    "W.click('#newDbClose');",
  ),
];

// A game the program shows in part (a repertoire too large to show at
// once): the line under Home's header says so, and the save dialog refuses
// to let it replace the stored game. The walk's program shows its games
// whole, so its view of the open game is given a cut here, of all four
// kinds at once: the longest line there is.
const CUT = {
  comments: { held: 500000, shown: 20000 },
  moves: { held: 500000, shown: 20000 },
  nags: { held: 12500, shown: 2500 },
  variations: { held: 6000, shown: 5000 },
};
const CUT_LINE = "ingekort weergegeven: 20.000 van 500.000 zetten, 5.000 van 6.000 varianten, 20.000 van 500.000 commentaren, 2.500 van 12.500 NAG's";

const CUT_VIEWS = (wide) => [
  {
    name: 'home-cut-view',
    fixedPage: wide,
    enter: `
      const open = await W.until(() => homeGame.stored(), 'a stored game open');
      window.__walkGet = apiGet;
      const cut = ${JSON.stringify(CUT)};
      apiGet = async (url) => {
        const view = await window.__walkGet(url);
        return /^\\/api\\/game\\/\\d+$/.test(url) && view ? { ...view, cut } : view;
      };
      await homeGame.openStored(open.id);
      W.click('#hEnd');
      W.click('#tabZetten');
      await W.until(() => W.shown(W.q('#homeCut')) && W.shown(W.q('#homeMoves')), 'the cut line');`,
    check: `
      const line = W.q('#homeCut');
      const box = line.getBoundingClientRect();
      const problems = [];
      if (line.textContent !== ${JSON.stringify(CUT_LINE)}) problems.push('the cut line reads ' + line.textContent);
      if (box.right > innerWidth || box.bottom > innerHeight) problems.push('the cut line ends outside the window');
      return problems;`,
  },
  {
    ...dialog(
      'home-dialog-save-cut',
      'saveOverlay',
      "W.click('#btnSave'); await W.until(() => W.q('#saveTarget').options.length, 'the targets'); W.q('#overwrite').checked = true; W.click('#saveGame');",
      "W.click('#saveClose'); apiGet = window.__walkGet; await homeGame.openStored(homeGame.stored().id); " +
        "await W.until(() => !W.shown(W.q('#homeCut')), 'the game shown whole again');",
    ),
    check: "return /^deze partij is ingekort weergegeven \\(/.test(W.q('#saveStatus').textContent) ? [] : ['the save reads ' + W.q('#saveStatus').textContent];",
  },
];

// The books, the training and the puzzles.
const READING_PAGES = [
  {
    name: 'books-reader',
    enter: `
      showPage('books');
      const card = await W.until(() => document.querySelector('#bookGrid .book-card'), 'the book shelf');
      await W.frames();
      card.click();
      await W.until(() => !W.q('#bookReader').hidden && W.q('#chapSelect').options.length > 1, 'the book to open');`,
  },
  { name: 'books-shelf', enter: "W.click('#bookBack'); await W.until(() => W.shown(W.q('#bookGrid')), 'the shelf');" },
  {
    name: 'training',
    // A player's own moves over their score bars (all won: the bar is
    // light from end to end), and the replies to the first, dimmed.
    enter: `
      showPage('training');
      await W.until(() => W.q('#trMyDb').options.length, 'the training page');
      const user = W.q('#trUsername');
      user.value = 'Carlsen, Magnus';
      user.dispatchEvent(new Event('change'));
      const chip = await W.until(() => document.querySelector('#trLevel1 .tr-chip'), 'the moves of the player');
      chip.click();
      await W.until(() => document.querySelector('#trLevel2 .tr-chip'), 'the replies');`,
  },
  { name: 'puzzles', enter: "showPage('puzzles'); W.click('#pzNewBtn'); await W.until(() => /rating/i.test(W.q('#pzMeta').textContent), 'a puzzle');" },
  dialog(
    'puzzles-filter',
    'pzFilterOverlay',
    "W.click('#pzFilterBtn'); await W.until(() => document.querySelector('#pzFilterTags button'), 'the themes');",
    "W.click('#pzFilterClose');",
  ),
];

// The settings.
const SETTINGS_PAGES = [
  ...[
    ['db', 'Database'],
    ['puz', 'Puzzels'],
    ['eng', 'Engines'],
    ['disp', 'Weergave'],
    ['rec', 'Herkennen'],
    ['sac', 'Offers'],
  ].map(([key, label]) => ({
    name: 'settings-' + label.toLowerCase(),
    enter: `
      showPage('settings');
      W.click('.settings-tabs .tab[data-settings="${key}"]');
      const tab = W.q('#settings-${key}');
      await W.until(() => W.shown(tab) && ![...tab.querySelectorAll('.db-manage, .engine-list, .sac-list')].some((e) => e.textContent.trim() === 'laden…'), 'the tab ${label}');`,
  })),
];

// The administration.
const ADMIN_PAGES = [
  { name: 'admin', enter: "showPage('admin'); await W.until(() => document.querySelector('#tutList .tut-row') && !/laden…/.test(W.q('#tabiyaList').textContent), 'the admin lists');" },
  dialog('admin-tabiya-dialog', 'tabiyaOverlay', "W.click('#tabiyaNewBtn');", "W.click('#tabiyaClose');"),
  {
    name: 'admin-structure-editor',
    enter: `
      W.q('#tutList .tut-row').click();
      await W.until(() => !W.q('#tutEditView').hidden && document.querySelector('#tutFormRoot input'), 'the structure editor');
      // The structure's tabiyas arrive after the form and push the tools
      // below them down: measured before, those boxes would be empty.
      await W.until(() => document.querySelector('#tutRelated .tut-linked'), "the structure's tabiyas");
      W.q('#tutRaw').open = true;`,
  },
  dialog(
    'admin-skeleton-dialog',
    'stellingOverlay',
    "W.q('#tutFormRoot .tf-struct-edit').click();",
    "W.click('#stellingClose'); W.click('#tutCloseBtn'); await W.until(() => W.q('#tutEditView').hidden, 'the list');",
  ),
];

// The walk in parts that need nothing of one another, each of which can be
// walked on a page of its own (and so beside the others): Home's panes;
// Home's dialogs and its game shown in part; the books, training and
// puzzles; the settings; the administration. A part's `setup` brings a
// fresh page to where its first view starts in the whole walk: Home with
// the long game open and the analysis on.
const PARTS = {
  home: { wide: WIDE_HOME, narrow: NARROW_HOME },
  'home-dialogs': {
    setup: OPEN_GAME,
    wide: [...HOME_DIALOGS(true), ...CUT_VIEWS(true)],
    narrow: [...HOME_DIALOGS(false), ...CUT_VIEWS(false)],
  },
  'books-training-puzzles': { setup: OPEN_GAME, wide: READING_PAGES, narrow: READING_PAGES },
  settings: { setup: OPEN_GAME, wide: SETTINGS_PAGES, narrow: SETTINGS_PAGES },
  admin: { setup: OPEN_GAME, wide: ADMIN_PAGES, narrow: ADMIN_PAGES },
};

// Walks the views of a layout, every part one after the other or only
// `part` (a name of PARTS); answers { legibility, clipped, measured } (the
// first two lists of problems as text lines).
// `layout`: 'wide' (1400 px and more) or 'narrow' (640 px and less).
async function walk(driver, layout, part) {
  const results = { legibility: [], clipped: [], measured: 0 };
  if (part !== undefined && !PARTS[part]) throw new Error('no part ' + part + ' of the walk');
  for (const name of part === undefined ? Object.keys(PARTS) : [part]) {
    if (part !== undefined && PARTS[name].setup) await runIn(driver, PARTS[name].setup);
    for (const view of PARTS[name][layout]) {
      if (view.enter) await runIn(driver, view.enter);
      await checkView(driver, view, results);
      if (view.check) results.clipped.push(...(await runIn(driver, view.check)).map((l) => driver.engine + ' ' + view.name + ': ' + l));
      if (view.leave) await runIn(driver, view.leave);
    }
  }
  return results;
}

module.exports = { walk, PARTS: Object.keys(PARTS) };
