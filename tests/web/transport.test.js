// The page's transport and shared helpers, in both settings: the desktop
// window (the shell's injected API) and a plain browser (HTTP).
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until, DESKTOP_POLICY } = require('./helpers/page');
const { policyProbe } = require('./helpers/policy-probe');
const { Backend, fail } = require('./helpers/backend');

after(closeBrowser);

describe('desktop transport', () => {
  it('waits for the shell API, then carries GET paths with their query only when it is not empty', async () => {
    const backend = new Backend()
      // A route of the test's own: the page asks the game list by itself.
      .route('GET', '/api/things', (_b, q) => ({ offset: q.get('offset') }))
      .route('GET', '/api/boom', () => fail('db gesloten'));
    // The API appears only after the page's script has started.
    const p = await openPage({ mode: 'desktop', backend, shellDelayMs: 300 });
    const { page } = p;
    assert.equal(await page.evaluate(() => isDesktop()), true);
    assert.deepEqual(await page.evaluate(() => apiGet('/api/things?offset=0')), { offset: '0' });
    await page.evaluate(() => apiGet('/api/things?'));
    await page.evaluate(() => apiGet('/api/things'));
    const paths = backend.callsTo('GET /api/things').map((c) => c.path);
    assert.deepEqual(paths, ['/api/things?offset=0', '/api/things', '/api/things']);
    for (const c of backend.callsTo('GET /api/things')) assert.equal(c.body, null);
    assert.equal(await page.evaluate(() => apiGet('/api/boom').then(() => 'resolved', (e) => 'rejected: ' + e)), 'rejected: db gesloten');
    await p.assertClean();
    await p.close();
  });

  it('apiPost never rejects: a refusal is ok false with the error text', async () => {
    const backend = new Backend()
      .route('POST', '/api/echo', (body) => ({ got: body }))
      .route('POST', '/api/refuse', () => fail('veld ontbreekt: name'));
    const p = await openPage({ mode: 'desktop', backend });
    const r = await p.page.evaluate(async () => [
      await apiPost('/api/echo?x=1', { a: 1 }),
      await apiPost('/api/echo'),
      await apiPost('/api/refuse', {}),
    ]);
    assert.deepEqual(r, [
      { ok: true, data: { got: { a: 1 } } },
      { ok: true, data: { got: null } },
      { ok: false, data: { error: 'veld ontbreekt: name' } },
    ]);
    assert.equal(backend.callsTo('POST /api/echo')[0].path, '/api/echo?x=1', 'the query travels with a POST');
    await p.close();
  });

  it('opens a web link with target _blank through open_url, and leaves other links alone', async () => {
    const backend = new Backend().command('open_url', () => null);
    const p = await openPage({ mode: 'desktop', backend });
    const { page } = p;
    await page.evaluate(() => {
      document.body.insertAdjacentHTML(
        'beforeend',
        '<a id="ext" href="https://example.org/a?b=1" target="_blank"><span id="inner">web</span></a>' +
          '<a id="same" href="#anchor">same</a><a id="mail" href="mailto:x@y.z" target="_blank">mail</a>',
      );
      window.__defaultPrevented = [];
      document.addEventListener('click', (e) => window.__defaultPrevented.push(e.defaultPrevented));
    });
    await page.click('#inner');
    await until(() => backend.callsTo('open_url').length === 1, 'open_url');
    assert.deepEqual(backend.callsTo('open_url')[0].args, { url: 'https://example.org/a?b=1' });
    await page.click('#same');
    await page.evaluate(() => document.getElementById('mail').addEventListener('click', (e) => e.preventDefault()));
    await page.click('#mail');
    assert.deepEqual(await page.evaluate(() => window.__defaultPrevented), [true, false, true]);
    assert.equal(backend.callsTo('open_url').length, 1);
    assert.equal(new URL(page.url()).hash, '#anchor', 'a link without _blank follows the page');
    await p.close();
  });

  it('builds piece addresses on the pieces scheme, its http form on Windows and Android', async () => {
    const p = await openPage({ mode: 'desktop' });
    const urls = await p.page.evaluate(() => {
      const out = [pieceUrl('wK')];
      for (const ua of ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Mozilla/5.0 (Linux; ANDROID 14)']) {
        Object.defineProperty(navigator, 'userAgent', { value: ua, configurable: true });
        out.push(pieceUrl('bN'));
      }
      return out;
    });
    assert.deepEqual(urls, ['pieces://localhost/wK', 'http://pieces.localhost/bN', 'http://pieces.localhost/bN']);
    await p.close();
  });
});

describe('browser transport', () => {
  it('GET resolves to the JSON body whatever the status; POST sends JSON and reports the status', async () => {
    const backend = new Backend()
      .route('GET', '/api/games', (_b, q) => ({ offset: q.get('offset') }))
      .route('GET', '/api/refused', () => fail('db gesloten'))
      .route('POST', '/api/echo', (body) => ({ got: body }))
      .route('POST', '/api/refuse', () => fail('kon database niet aanmaken'));
    const p = await openPage({ mode: 'browser', backend });
    const r = await p.page.evaluate(async () => [
      isDesktop(),
      await apiGet('/api/games?offset=7'),
      await apiGet('/api/refused'),
      await apiPost('/api/echo', { name: 'x' }),
      await apiPost('/api/refuse', {}),
    ]);
    assert.deepEqual(r, [
      false,
      { offset: '7' },
      { error: 'db gesloten' },
      { ok: true, data: { got: { name: 'x' } } },
      { ok: false, data: { error: 'kon database niet aanmaken' } },
    ]);
    assert.equal(backend.callsTo('POST /api/echo')[0].contentType, 'application/json');
    assert.equal(await p.page.evaluate(() => pieceUrl('wQ')), '/pieces/wQ');
    await p.assertClean();
    await p.close();
  });
});

describe('shared helpers', () => {
  it('builds elements that carry text and attribute values as they are, and refuses handler attributes', async () => {
    const p = await openPage();
    const hostile = `<img src=x onerror="window.__pwned=1">"'&amp;`;
    const cases = [
      ['a hostile child', [{}, hostile], { text: hostile, children: 0 }],
      ['a hostile attribute', [{ title: hostile, 'data-x': hostile }], { title: hostile, data: hostile }],
      ['numbers, nested lists, absent children', [{}, 42, [' ', ['a', null], undefined, false], 'b'], { text: '42 ab', children: 0 }],
      ['a dataset, a style, a true and a false attribute', [{ dataset: { path: 'x.y' }, style: { '--sq': '30px' }, hidden: true, disabled: false }],
        { data: 'x.y', sq: '30px', hidden: true, disabled: false }],
    ];
    for (const [what, args, expected] of cases) {
      const r = await p.page.evaluate(([a, keys]) => {
        const e = elem('span', ...a);
        const all = {
          text: e.textContent, children: e.children.length, title: e.getAttribute('title'), data: e.dataset.x ?? e.dataset.path,
          sq: e.style.getPropertyValue('--sq'), hidden: e.hidden, disabled: e.hasAttribute('disabled'),
        };
        return Object.fromEntries(keys.map((k) => [k, all[k]]));
      }, [args, Object.keys(expected)]);
      assert.deepEqual(r, expected, what);
    }
    const r = await p.page.evaluate(() => {
      const inner = elem('b', null, 'x');
      const outer = elem('div', { class: 'a b' }, 'y', inner, svgElem('svg', { viewBox: '0 0 8 8' }, svgElem('line', { x1: 1 })));
      let refused = '';
      try {
        elem('div', { onclick: 'window.__pwned=1' });
      } catch (e) {
        refused = e.message;
      }
      return {
        cls: outer.className, first: outer.firstChild.nodeType, kept: outer.children[0] === inner,
        svg: [outer.children[1].namespaceURI, outer.children[1].getAttribute('viewBox'), outer.children[1].firstChild.namespaceURI],
        refused, pwned: window.__pwned === 1,
      };
    });
    assert.deepEqual(r, {
      cls: 'a b', first: 3, kept: true,
      svg: ['http://www.w3.org/2000/svg', '0 0 8 8', 'http://www.w3.org/2000/svg'],
      refused: 'elem: no handler attributes (onclick)', pwned: false,
    });
    await p.close();
  });

  it('writes numbers the Dutch way and piece images with an empty alt', async () => {
    const p = await openPage();
    const r = await p.page.evaluate(() => {
      const img = pieceImage('b', 'n');
      return [formatNumber(1234567), formatNumber(1234.5), formatNumber(0), img.tagName, img.getAttribute('src'), img.getAttribute('alt')];
    });
    assert.deepEqual(r, ['1.234.567', '1.234,5', '0', 'IMG', '/pieces/bN', '']);
    await p.close();
  });
});

describe('content-security policy', () => {
  it('refuses inline scripts and handlers and any web request, but keeps inline styles', async () => {
    // The window's own policy, as compiled into the program, with the nonce
    // of the shell's injected script added.
    const p = await openPage({ mode: 'desktop' });
    const { page } = p;
    const r = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.body.appendChild(s);
      const d = document.createElement('div');
      d.innerHTML = '<img src="data:," onload="window.__handler = true">';
      document.body.appendChild(d);
      d.style.color = 'rgb(1, 2, 3)';
      let fetched = 'no';
      try {
        await fetch('https://example.org/');
        fetched = 'yes';
      } catch {
        fetched = 'refused';
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { inline: window.__inline, handler: window.__handler, colour: getComputedStyle(d).color, fetched, sq: getComputedStyle(homeBoardCol).getPropertyValue('--sq') };
    });
    assert.deepEqual(r, { inline: undefined, handler: undefined, colour: 'rgb(1, 2, 3)', fetched: 'refused', sq: '56px' });
    const violations = await page.evaluate(() => window.__violations.map((v) => v.split(' ')[0]));
    assert.ok(violations.includes('script-src-elem'), violations.join());
    assert.ok(violations.includes('script-src-attr'), violations.join());
    assert.ok(violations.includes('connect-src'), violations.join());
    await p.close();
  });

  it('is the one policy as the test transport serves it: nothing inline runs, nothing re-bases, posts elsewhere or frames the page', async () => {
    const p = await openPage({ mode: 'program' });
    const { page } = p;
    try {
      // The header as served with the page, exactly the compiled-in policy.
      const served = await page.context().request.get(p.program.url);
      assert.equal(served.status(), 200);
      assert.equal(served.headers()['content-security-policy'], DESKTOP_POLICY);
      assert.doesNotMatch(DESKTOP_POLICY, /script-src[^;]*unsafe-inline/);

      const probed = await page.evaluate(policyProbe);
      assert.deepEqual(probed, {
        inline: null,
        handler: null,
        color: 'rgb(1, 2, 3)',
        baseURI: p.program.url,
        pageScript: 'function',
        violations: ['base-uri', 'form-action', 'script-src-attr', 'script-src-elem'],
      });
      // The page itself in a frame of its own origin: refused too.
      const framed = await page.evaluate(async (url) => {
        const frame = document.createElement('iframe');
        frame.src = url;
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        document.body.appendChild(frame);
        await loaded;
        try {
          return typeof frame.contentWindow.showPage;
        } catch {
          return 'refused';
        }
      }, p.program.url);
      assert.notEqual(framed, 'function');
      assert.equal(new URL(page.url()).origin, p.program.origin, 'the form went nowhere');
    } finally {
      await p.close();
    }
  });
});
