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
  it('escapes text for element content and for attributes in either quote', async () => {
    const p = await openPage();
    const cases = [
      ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
      ["O'Brien & \"Zoë\"", 'O&#39;Brien &amp; &quot;Zoë&quot;'],
      ['&amp;', '&amp;amp;'],
      [42, '42'],
      [null, ''],
      [undefined, ''],
    ];
    for (const [input, expected] of cases) {
      assert.equal(await p.page.evaluate((v) => escapeHtml(v), input), expected, String(input));
    }
    // Round trip through both attribute quotings keeps the text as it was.
    const text = `a"b'c<d>&e`;
    const back = await p.page.evaluate((t) => {
      const d = document.createElement('div');
      d.innerHTML = `<span title="${escapeHtml(t)}"></span><span title='${escapeHtml(t)}'></span>`;
      return [...d.children].map((s) => s.title);
    }, text);
    assert.deepEqual(back, [text, text]);
    await p.close();
  });

  it('writes numbers the Dutch way and piece images with an empty alt', async () => {
    const p = await openPage();
    const r = await p.page.evaluate(() => [formatNumber(1234567), formatNumber(1234.5), formatNumber(0), pieceImg('b', 'n')]);
    assert.deepEqual(r.slice(0, 3), ['1.234.567', '1.234,5', '0']);
    assert.match(r[3], /^<img src="\/pieces\/bN" alt=""/);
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
