// The structure form of the pawn-structure tutor against the real program:
// its model and input kinds, its sections and block actions, the TOML text
// it writes (read back by the program's validator), the skeleton picture,
// and the skeleton editor in the position dialog's structure mode.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, until } = require('./helpers/page');

after(closeBrowser);

// The page with a test-only host element in which the form is mounted
// (window.__form); every redraw is counted in window.__draws.
async function openForm() {
  const p = await openPage({ mode: 'program', program: {} });
  await p.page.evaluate(() => {
    const host = document.createElement('div');
    host.id = 'tfHost';
    host.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:50;background:var(--bg);padding:12px';
    document.body.appendChild(host);
    window.__draws = 0;
    window.__form = structureForm.mount(host, () => window.__draws++);
  });
  return p;
}

const KEYS = [
  'id', 'naam', 'beschrijving', 'spiegel', 'spiegel_naam', 'spiegel_reversed', 'familie', 'status', 'pionnen', 'kenmerken',
  'plannen', 'verdediging', 'stukken', 'offers', 'eindspel', 'openingen', 'overgangen', 'voorbeelden', 'voorbeeldpartijen',
];

const EMPTY_PIONNEN = { aanwezig: [], afwezig_lijnen: [], afwezig_velden: [] };
const EMPTY = {
  id: '', naam: '', beschrijving: '', spiegel: false, spiegel_naam: '', spiegel_reversed: false, familie: '', status: '',
  pionnen: { wit: EMPTY_PIONNEN, zwart: EMPTY_PIONNEN },
  kenmerken: [],
  plannen: { wit: [], zwart: [] },
  verdediging: { wit: [], zwart: [] },
  stukken: { wit: { sterk: [], zwak: [] }, zwart: { sterk: [], zwak: [] } },
  offers: { wit: [], zwart: [] },
  eindspel: { overwegingen: [] },
  openingen: [],
  overgangen: [],
  voorbeelden: { fens: [], gespiegelde_fens: [], tegen_fens: [] },
  voorbeeldpartijen: [],
};

const plan = (naam, extra = {}) => ({ naam, uitleg: '', hefbomen: [], stukroutes: [], velden: [], reacties: [], ...extra });

const EMPTY_TOML = [
  'id = ""', 'naam = ""', '',
  '[pionnen.wit]', 'aanwezig = []', 'afwezig_lijnen = []', '',
  '[pionnen.zwart]', 'aanwezig = []', 'afwezig_lijnen = []', '',
  '[voorbeelden]', 'fens = []', 'gespiegelde_fens = []', 'tegen_fens = []',
].join('\n') + '\n';

// A text with everything a writer can get wrong.
const NASTY = 'q"uo\\te """ tab\there\r\ncr \u0001\u000b\u007f\u001f é ♟ 𝄞\n\n\n\nend\\';

// Every field set, every text holding `text`, reactions three levels deep.
function fullModel(text) {
  const deep = plan('r3 ' + text, { uitleg: text, hefbomen: [text], stukroutes: ['Pf3-e5'], velden: ['e5'] });
  return {
    id: 'vol', naam: 'Vol ' + text, beschrijving: text, spiegel: true, spiegel_naam: 'S ' + text, spiegel_reversed: true,
    familie: 'f ' + text, status: 'concept',
    pionnen: {
      wit: { aanwezig: ['d4', 'e2|e3'], afwezig_lijnen: ['c', 'b|f'], afwezig_velden: ['g2'] },
      zwart: { aanwezig: ['d5'], afwezig_lijnen: ['e'], afwezig_velden: [] },
    },
    kenmerken: ['k1 ' + text, 'k2'],
    plannen: {
      wit: [
        plan('p1 ' + text, {
          uitleg: text, hefbomen: ['b4', 'b5'], stukroutes: ['Ta1-b1'], velden: ['c6'],
          reacties: [plan('r1', { uitleg: text, reacties: [plan('r2', { reacties: [deep] })] })],
        }),
        plan('p2'),
      ],
      zwart: [plan('pz', { velden: ['e4'] })],
    },
    verdediging: { wit: [plan('v ' + text, { reacties: [plan('vr')] })], zwart: [plan('vz')] },
    stukken: {
      wit: { sterk: [{ stuk: 'P', velden: ['e5'], uitleg: text }], zwak: [] },
      zwart: { sterk: [], zwak: [{ stuk: 'L', velden: ['c8', 'b7'], uitleg: 'slecht' }, { stuk: 'pion', velden: [], uitleg: '' }] },
    },
    offers: { wit: [], zwart: [plan('o ' + text, { uitleg: text })] },
    eindspel: { overwegingen: ['e1 ' + text, 'e2'] },
    openingen: [{ eco: 'D35', naam: 'Afruil ' + text, gespiegeld: true }, { eco: 'B13', naam: '', gespiegeld: false }],
    overgangen: [{ naar: 'isolani', via: '...c5 ' + text, uitleg: text }, { naar: 'x', via: '', uitleg: '' }],
    voorbeelden: { fens: ['fen ' + text], gespiegelde_fens: ['g'], tegen_fens: ['t1', 't2'] },
    voorbeeldpartijen: [
      { spelers: 'A – B ' + text, jaar: 1911, opmerking: text },
      { spelers: 'C', jaar: null, opmerking: '' },
      { spelers: 'D', jaar: 0, opmerking: '' },
      { spelers: 'E', jaar: 65535, opmerking: '' },
    ],
  };
}

// Writes the model in the page and reads it back through the program's
// validator; answers { toml, structuur, fouten }.
function roundTrip(page, model) {
  return page.evaluate(async (m) => {
    const toml = structureToml(m);
    const r = await apiPost('/api/tutor/validate', { toml });
    return { toml, ok: r.ok, structuur: r.data.structuur, fouten: r.data.fouten };
  }, model);
}

describe('the model', () => {
  it('has the 19 keys in field order, complete, and loads any entry into that shape', async () => {
    const p = await openForm();
    const { page } = p;
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__form.model())), KEYS);
    assert.deepEqual(await page.evaluate(() => window.__form.model()), EMPTY);

    // Loading: unknown keys dropped at every level, flags by truthiness,
    // missing texts and lists empty, reactions kept at every depth, a year a
    // number or null.
    const loaded = await page.evaluate(() =>
      structureForm.modelOf({
        id: 'x', onbekend: 1, naam: null, spiegel: 'ja', spiegel_reversed: 0,
        pionnen: { wit: { aanwezig: ['d4'], extra: [] } },
        plannen: { wit: [{ naam: 'a', extra: 'weg', reacties: [{ naam: 'b', reacties: [{ naam: 'c', reacties: [{ naam: 'd' }] }] }] }] },
        stukken: { zwart: { zwak: [{ stuk: 'L', kleur: 'x' }] } },
        openingen: [{ eco: 'A00', gespiegeld: 1 }],
        voorbeeldpartijen: [{ spelers: 'A', jaar: 1911 }, { spelers: 'B' }, { spelers: 'C', jaar: '1950' }],
        voorbeelden: { fens: ['f'] },
      }),
    );
    assert.deepEqual(Object.keys(loaded), KEYS);
    assert.deepEqual(loaded, {
      ...EMPTY,
      id: 'x',
      spiegel: true,
      pionnen: { wit: { ...EMPTY_PIONNEN, aanwezig: ['d4'] }, zwart: EMPTY_PIONNEN },
      plannen: { wit: [plan('a', { reacties: [plan('b', { reacties: [plan('c', { reacties: [plan('d')] })] })] })], zwart: [] },
      stukken: { wit: { sterk: [], zwak: [] }, zwart: { sterk: [], zwak: [{ stuk: 'L', velden: [], uitleg: '' }] } },
      openingen: [{ eco: 'A00', naam: '', gespiegeld: true }],
      voorbeeldpartijen: [
        { spelers: 'A', jaar: 1911, opmerking: '' },
        { spelers: 'B', jaar: null, opmerking: '' },
        { spelers: 'C', jaar: null, opmerking: '' },
      ],
      voorbeelden: { fens: ['f'], gespiegelde_fens: [], tegen_fens: [] },
    });
    for (const [value, expected] of [[true, true], [1, true], ['x', true], [false, false], [0, false], [null, false], ['', false], [undefined, false]]) {
      assert.equal(await page.evaluate((v) => structureForm.modelOf({ spiegel: v }).spiegel, value), expected, String(value));
    }
    await p.assertClean();
    await p.close();
  });

  it('turns typed text into values by the input kind, without redrawing the form', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() => window.__form.load({ plannen: { wit: [{ naam: 'P' }] }, voorbeeldpartijen: [{ spelers: 'A', jaar: 1900 }] }));
    await page.evaluate(() => (document.querySelector('#tfHost .tf-title').dataset.mark = 'kept'));
    const draws = await page.evaluate(() => window.__draws);

    const input = (path) => `#tfHost [data-path="${path}"]`;
    await page.fill(input('naam'), '  Naam met spaties  ');
    await page.fill(input('plannen.wit.0.hefbomen'), 'b4, , b5,');
    await page.fill(input('kenmerken'), '  een  \n\n twee\n');
    await page.check(input('spiegel'));
    await page.selectOption(input('status'), 'concept');
    const m = await page.evaluate(() => window.__form.model());
    assert.equal(m.naam, '  Naam met spaties  ');
    assert.deepEqual(m.plannen.wit[0].hefbomen, ['b4', 'b5']);
    assert.deepEqual(m.kenmerken, ['een', 'twee']);
    assert.equal(m.spiegel, true);
    assert.equal(m.status, 'concept');

    const years = [['', null], ['  ', null], ['2000', 2000], [' 1911 ', 1911], ['2000abc', 2000], ['+7', 7], ['0', null], ['abc', null], ['-5', null], ['12.5', 12]];
    for (const [typed, expected] of years) {
      await page.fill(input('voorbeeldpartijen.0.jaar'), typed);
      assert.equal(await page.evaluate(() => window.__form.model().voorbeeldpartijen[0].jaar), expected, JSON.stringify(typed));
    }
    // A year of 0 or without digits leaves the line out.
    await page.fill(input('voorbeeldpartijen.0.jaar'), '0');
    assert.ok(!(await page.evaluate(() => window.__form.toml())).includes('jaar'));

    assert.equal(await page.evaluate(() => window.__draws), draws, 'typing redraws nothing');
    assert.equal(await page.evaluate(() => document.querySelector('#tfHost .tf-title').dataset.mark), 'kept');
    await p.assertClean();
    await p.close();
  });
});

describe('the TOML writer', () => {
  it('writes the empty model and a full one line by line', async () => {
    const p = await openForm();
    const { page } = p;
    assert.equal(await page.evaluate(() => window.__form.toml()), EMPTY_TOML);

    const model = {
      ...EMPTY,
      id: 'klein', naam: 'Klein', beschrijving: 'regel 1\n"twee" \\ drie', spiegel: true, spiegel_naam: 'S', spiegel_reversed: true,
      familie: 'ketens', status: 'concept', kenmerken: ['k'],
      pionnen: { wit: { aanwezig: ['d4', 'e2|e3'], afwezig_lijnen: ['c'], afwezig_velden: [] }, zwart: { aanwezig: [], afwezig_lijnen: [], afwezig_velden: ['g7'] } },
      plannen: { wit: [plan('A', { uitleg: 'u', velden: ['c6'], reacties: [plan('R', { reacties: [plan('RR')] })] }), plan('B')], zwart: [] },
      verdediging: { wit: [], zwart: [plan('V')] },
      stukken: { wit: { sterk: [], zwak: [] }, zwart: { sterk: [{ stuk: 'P', velden: ['e4'], uitleg: 'x' }], zwak: [] } },
      offers: { wit: [plan('O', { hefbomen: ['Lxh7'] })], zwart: [] },
      eindspel: { overwegingen: ['e'] },
      openingen: [{ eco: 'D35', naam: '', gespiegeld: true }],
      overgangen: [{ naar: 'isolani', via: '', uitleg: 'u' }],
      voorbeelden: { fens: [], gespiegelde_fens: ['g'], tegen_fens: [] },
      voorbeeldpartijen: [{ spelers: 'A', jaar: 1911, opmerking: '' }, { spelers: 'B', jaar: null, opmerking: 'o' }],
    };
    const expected = [
      'id = "klein"', 'naam = "Klein"', 'status = "concept"', 'spiegel = true', 'spiegel_reversed = true', 'spiegel_naam = "S"',
      'familie = "ketens"', 'beschrijving = """regel 1\n\\"twee\\" \\\\ drie"""', 'kenmerken = ["k"]', '',
      '[pionnen.wit]', 'aanwezig = ["d4", "e2|e3"]', 'afwezig_lijnen = ["c"]', '',
      '[pionnen.zwart]', 'aanwezig = []', 'afwezig_lijnen = []', 'afwezig_velden = ["g7"]', '',
      '[[plannen.wit]]', 'naam = "A"', 'uitleg = """u"""', 'velden = ["c6"]', '',
      '[[plannen.wit.reacties]]', 'naam = "R"', '',
      '[[plannen.wit.reacties.reacties]]', 'naam = "RR"', '',
      '[[plannen.wit]]', 'naam = "B"', '',
      '[[verdediging.zwart]]', 'naam = "V"', '',
      '[stukken.zwart]', 'sterk = [{ stuk = "P", velden = ["e4"], uitleg = "x" }]', 'zwak = []', '',
      '[[offers.wit]]', 'naam = "O"', 'hefbomen = ["Lxh7"]', '',
      '[eindspel]', 'overwegingen = ["e"]', '',
      '[[openingen]]', 'eco = "D35"', 'gespiegeld = true', '',
      '[[overgangen]]', 'naar = "isolani"', 'uitleg = """u"""', '',
      '[voorbeelden]', 'fens = []', 'gespiegelde_fens = ["g"]', 'tegen_fens = []', '',
      '[[voorbeeldpartijen]]', 'spelers = "A"', 'jaar = 1911', '',
      '[[voorbeeldpartijen]]', 'spelers = "B"', 'opmerking = "o"',
    ].join('\n') + '\n';
    assert.equal(await page.evaluate((m) => structureToml(m), model), expected);
    const back = await roundTrip(page, model);
    assert.deepEqual(back.fouten.filter((f) => f.startsWith('TOML')), []);
    assert.deepEqual(back.structuur, model);
    await p.assertClean();
    await p.close();
  });

  it('quotes texts so that TOML reads them back unchanged', async () => {
    const p = await openForm();
    const { page } = p;
    const cases = [
      ['quote and backslash', 'a "b" \\c', 'naam = "a \\"b\\" \\\\c"', 'beschrijving = """a \\"b\\" \\\\c"""'],
      ['control characters', 'x\u0001\u000b\u007fy', 'naam = "x\\u0001\\u000b\\u007fy"', 'beschrijving = """x\\u0001\\u000b\\u007fy"""'],
      ['line breaks and tabs', 'a\nb\tc\r', 'naam = "a\\nb\\tc\\r"', 'beschrijving = """a\nb\tc\\u000d"""'],
      ['non-ASCII', 'Grünfeld ♟ 𝄞', 'naam = "Grünfeld ♟ 𝄞"', 'beschrijving = """Grünfeld ♟ 𝄞"""'],
      ['leading line feed', '\nna', 'naam = "\\nna"', 'beschrijving = """\\nna"""'],
      ['empty lines inside a long text', 'a\n\n\n\nb', 'naam = "a\\n\\n\\n\\nb"', 'beschrijving = """a\n\n\n\nb"""'],
      ['three quotes', 'x"""y', 'naam = "x\\"\\"\\"y"', 'beschrijving = """x\\"\\"\\"y"""'],
    ];
    for (const [what, text, naamLine, beschrijvingLine] of cases) {
      const model = { ...EMPTY, id: 'q', naam: text, beschrijving: text };
      const back = await roundTrip(page, model);
      const lines = back.toml.split('\n');
      assert.equal(lines[1], naamLine.split('\n')[0], what);
      assert.ok(back.toml.includes(beschrijvingLine + '\n'), what + ': ' + back.toml);
      assert.ok(back.structuur, what + ': ' + JSON.stringify(back.fouten));
      assert.equal(back.structuur.naam, text, what);
      assert.equal(back.structuur.beschrijving, text, what);
    }
    await p.assertClean();
    await p.close();
  });

  it('round-trips models through the program: empty, full, hostile texts, deep reactions and years', async () => {
    const p = await openForm();
    const { page } = p;
    const models = [
      ['empty', EMPTY],
      ['full', fullModel('tekst')],
      ['hostile texts', fullModel(NASTY)],
    ];
    for (const [what, model] of models) {
      const back = await roundTrip(page, model);
      assert.ok(back.structuur, what + ': ' + JSON.stringify(back.fouten));
      assert.deepEqual(back.structuur, model, what);
      // Loading what the program read gives the same text again.
      assert.equal(await page.evaluate((s) => structureToml(structureForm.modelOf(s)), back.structuur), back.toml, what);
    }
    await p.assertClean();
    await p.close();
  });

  it('round-trips every built-in catalogue entry', async () => {
    const p = await openForm();
    const { page } = p;
    const ids = await page.evaluate(async () => {
      const list = await apiGet('/api/tutor/structures');
      const rows = Array.isArray(list) ? list : list.structuren || list.structures || [];
      return rows.map((r) => r.id);
    });
    assert.ok(ids.length >= 30, 'built-in entries: ' + ids.length);
    for (const id of ids) {
      const result = await page.evaluate(async (id) => {
        const entry = await apiGet('/api/tutor/structures/' + encodeURIComponent(id));
        window.__form.load(entry.structuur);
        const model = window.__form.model();
        const r = await apiPost('/api/tutor/validate', { toml: window.__form.toml() });
        return { original: entry.structuur, model, back: r.data.structuur, fouten: r.data.fouten };
      }, id);
      assert.ok(result.back, id + ': ' + JSON.stringify(result.fouten));
      assert.deepEqual(result.back, result.model, id);
      assert.deepEqual(result.model, result.original, id);
    }
    await p.assertClean();
    await p.close();
  });
});

describe('the form', () => {
  it('shows the sections, labels, help texts and buttons, and escapes every text', async () => {
    const p = await openForm();
    const { page } = p;
    const hostile = '" onfocus="window.__owned=1" x="<b>';
    await page.evaluate(
      (h) => window.__form.load({ naam: h, plannen: { wit: [{ naam: h, uitleg: '</textarea><img src=x>', reacties: [{ naam: 'R1', reacties: [{ naam: 'diep' }] }] }] } }),
      hostile,
    );
    const heads = await page.$$eval('#tfHost .tf-head', (els) => els.map((e) => e.textContent));
    assert.deepEqual(heads, [
      'Pionskelet', 'Basis', 'Verwisselde kleuren (spiegel)', 'Beschrijving', 'Kenmerken', 'Plannen — ♙ Wit', 'Plannen — ♟ Zwart',
      'Algemene verdediging', 'Sterke en zwakke stukken', 'Standaardoffers', 'Eindspel', 'Openingen', 'Overgangen',
      'Voorbeelden (= tests)', 'Voorbeeldpartijen',
    ]);
    assert.equal(await page.getAttribute('#tfHost .tf-naam', 'placeholder'), 'Naam van de structuur…');
    assert.equal(await page.inputValue('#tfHost .tf-naam'), hostile);
    assert.equal(await page.getAttribute('#tfHost .tf-naam', 'onfocus'), null);
    await page.focus('#tfHost .tf-naam');
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.inputValue('#tfHost [data-path="plannen.wit.0.uitleg"]'), '</textarea><img src=x>');
    assert.equal(await page.$$eval('#tfHost img[src="x"]', (els) => els.length), 0);

    // Help texts as tooltips of the labels.
    const help = await page.$$eval('#tfHost .tf-lab[title]', (els) => Object.fromEntries(els.map((e) => [e.textContent, e.title])));
    assert.equal(help['Aanwezig'], 'Pion op elk veld; alternatieven met | (bv. e2|e3).');
    assert.equal(help['Id'], 'Uniek, a-z 0-9 - _ ; wordt de bestandsnaam.');
    assert.equal(help['Kernvelden'], 'Voor bord-markering, komma-gescheiden (bv. c6, b5).');
    assert.equal(help['Plan'], 'Korte naam (bv. Minderheidsaanval).');
    assert.equal(help['Toon "…reversed" achter de naam'], 'Bij een gespiegelde treffer wordt "{naam} reversed" getoond (bv. Grünfeld → Grünfeld reversed). Voor Carlsbad laat je dit uit.');
    assert.equal(
      await page.textContent('#tfHost .tf-section:first-of-type .tf-hint'),
      'Verplicht — bepaalt wanneer de structuur herkend wordt. Niet-genoemde velden zijn vrij; hoe strakker het skelet, hoe minder valse treffers. Tip: klik het bord om het visueel te zetten.',
    );
    const buttons = await page.$$eval('#tfHost button[data-action="add-block"]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(buttons, [
      '+ reactie toevoegen', '+ plan (wit) toevoegen', '+ plan (zwart) toevoegen', '+ richtlijn toevoegen', '+ richtlijn toevoegen',
      '+ sterk stuk toevoegen', '+ zwak stuk toevoegen', '+ sterk stuk toevoegen', '+ zwak stuk toevoegen', '+ offer toevoegen', '+ offer toevoegen',
      '+ opening toevoegen', '+ overgang toevoegen', '+ partij toevoegen',
    ]);
    assert.deepEqual(await page.$$eval('#tfHost .tf-plan .tf-block-head .tf-lab', (els) => els.map((e) => e.textContent)), ['Plan', 'Reactie']);
    // Only the first level of reactions has inputs; the deeper one is kept
    // and written.
    assert.equal(await page.$$eval('#tfHost [data-path^="plannen.wit.0.reacties.0.reacties"]', (els) => els.length), 0);
    assert.ok((await page.evaluate(() => window.__form.toml())).includes('[[plannen.wit.reacties.reacties]]\nnaam = "diep"'));
    assert.equal(await page.$$eval('#tfHost .tf-none', (els) => els.filter((e) => e.textContent === 'nog geen voorbeelden.').length), 2);
    assert.ok(await page.isVisible('#tutStruct #tutStructEdit'));
    assert.ok(await page.$('#tfHost #tutRelated'));
    await p.shot('tutor-form-top');
    await p.assertClean();
    await p.close();
  });

  it('gives every field its label, help text and input kind, and every section its hint', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() =>
      window.__form.load({
        spiegel: true,
        plannen: { wit: [{ naam: 'A', reacties: [{ naam: 'R' }] }], zwart: [{ naam: 'Z' }] },
        verdediging: { wit: [{ naam: 'V' }] },
        stukken: { wit: { sterk: [{ stuk: 'L' }] } },
        offers: { zwart: [{ naam: 'O' }] },
        openingen: [{ eco: 'D35' }],
        overgangen: [{ naar: 'x' }],
        voorbeeldpartijen: [{ spelers: 'A' }],
        voorbeelden: { fens: ['8/8/8/8/8/8/8/K6k w - - 0 1'] },
      }),
    );
    // Per bound input: its path, control, input kind, label and help text.
    const fields = await page.$$eval('#tfHost [data-path][data-kind]:not(button)', (els) =>
      els.map((el) => {
        const control = el.tagName === 'TEXTAREA' ? 'textarea:' + el.rows : el.tagName === 'SELECT' ? 'select' : 'input:' + el.type + (el.inputMode ? ':' + el.inputMode : '');
        const lab = el.closest('label') ? el.closest('label').querySelector('.tf-lab') : el.closest('.tf-block-head, .tf-title') ? el.closest('.tf-block-head, .tf-title').querySelector('.tf-lab') : null;
        const name = lab ? lab.textContent : 'section ' + el.closest('section').querySelector('.tf-head').textContent;
        return [el.dataset.path, control, el.dataset.kind, name, lab ? lab.title : ''];
      }),
    );
    const TEXT = 'input:text';
    const side = (s) => [
      ['pionnen.' + s + '.aanwezig', TEXT, 'list-comma', 'Aanwezig', 'Pion op elk veld; alternatieven met | (bv. e2|e3).'],
      ['pionnen.' + s + '.afwezig_lijnen', TEXT, 'list-comma', 'Afwezig (lijnen)', 'Lijnen a-h zonder eigen pion (open/halfopen lijn). Alternatief met | (b|c = halfopen b óf c).'],
      ['pionnen.' + s + '.afwezig_velden', TEXT, 'list-comma', 'Afwezig (velden)', 'Losse velden zonder eigen pion — fijnmaziger dan een hele lijn (bv. g7 leeg maar g6 bezet).'],
    ];
    const planFields = (path, title) => [
      [path + '.naam', TEXT, 'string', title, 'Korte naam (bv. Minderheidsaanval).'],
      [path + '.uitleg', 'textarea:2', 'string', 'Uitleg', 'Wat wil deze kant bereiken en hoe — eigen woorden, geen boektekst.'],
      [path + '.hefbomen', TEXT, 'list-comma', 'Hefbomen', 'Typische pionzetten, komma-gescheiden (bv. b4, b5).'],
      [path + '.stukroutes', TEXT, 'list-comma', 'Stukroutes', 'NL-stukletters K D T L P, komma-gescheiden (bv. Pf3-e5).'],
      [path + '.velden', TEXT, 'list-comma', 'Kernvelden', 'Voor bord-markering, komma-gescheiden (bv. c6, b5).'],
    ];
    assert.deepEqual(fields, [
      ['naam', TEXT, 'string', 'Structuur', ''],
      ...side('wit'),
      ...side('zwart'),
      ['id', TEXT, 'string', 'Id', 'Uniek, a-z 0-9 - _ ; wordt de bestandsnaam.'],
      ['familie', TEXT, 'string', 'Familie', 'Groepering: d5-blokkades, ketens, siciliaans, centrum-afwikkelingen, onbalansen, flank — vrije tekst, nieuwe families mogen.'],
      ['status', 'select', 'string', 'Status', 'Concept = skelet staat, inhoud moet nog; leeg = af.'],
      ['spiegel', 'input:checkbox', 'bool', 'Ook met verwisselde kleuren herkennen', 'Zwart speelt dan de wit-kant van de structuur; velden en kleur-woorden worden in de teksten meegespiegeld.'],
      ['spiegel_reversed', 'input:checkbox', 'bool', 'Toon "…reversed" achter de naam', 'Bij een gespiegelde treffer wordt "{naam} reversed" getoond (bv. Grünfeld → Grünfeld reversed). Voor Carlsbad laat je dit uit.'],
      ['spiegel_naam', TEXT, 'string', 'Gespiegelde naam (override)', 'Optioneel: volledig eigen naam bij gespiegeld — wint van het reversed-vinkje. Leeg = die logica gebruiken.'],
      ['beschrijving', 'textarea:2', 'string', 'section Beschrijving', ''],
      ['kenmerken', 'textarea:4', 'list-lines', 'section Kenmerken', ''],
      ...planFields('plannen.wit.0', 'Plan'),
      ...planFields('plannen.wit.0.reacties.0', 'Reactie'),
      ...planFields('plannen.zwart.0', 'Plan'),
      ...planFields('verdediging.wit.0', 'Richtlijn'),
      ['stukken.wit.sterk.0.stuk', 'select', 'string', 'Stuk', ''],
      ['stukken.wit.sterk.0.velden', TEXT, 'list-comma', 'Velden', 'Waar het stuk staat, komma-gescheiden (bv. d3).'],
      ['stukken.wit.sterk.0.uitleg', 'textarea:2', 'string', 'Uitleg', 'Waarom is dit stuk hier sterk of zwak?'],
      ...planFields('offers.zwart.0', 'Offer'),
      ['eindspel.overwegingen', 'textarea:3', 'list-lines', 'section Eindspel', ''],
      ['openingen.0.eco', TEXT, 'string', 'ECO', 'ECO-code, bv. D35.'],
      ['openingen.0.naam', TEXT, 'string', 'Naam', 'Openingsnaam.'],
      ['openingen.0.gespiegeld', 'input:checkbox', 'bool', 'Gespiegeld', 'Zwart krijgt hier de wit-kant van de structuur.'],
      ['overgangen.0.naar', TEXT, 'string', 'Naar (id)', 'Id van de doelstructuur (bv. hangende-pionnen).'],
      ['overgangen.0.via', TEXT, 'string', 'Via', 'De hefboom/afwikkeling die de overgang triggert (bv. ...c5).'],
      ['overgangen.0.uitleg', 'textarea:2', 'string', 'Uitleg', 'Wat er structureel verandert.'],
      ['voorbeeldpartijen.0.spelers', TEXT, 'string', 'Spelers', 'Bv. Wit – Zwart.'],
      ['voorbeeldpartijen.0.jaar', 'input:text:numeric', 'number', 'Jaar', 'Jaartal, bv. 2000.'],
      ['voorbeeldpartijen.0.opmerking', TEXT, 'string', 'Opmerking', 'Korte toelichting waarom dit een modelpartij is.'],
    ]);

    const sections = await page.$$eval('#tfHost .tf-section', (els) => els.map((e) => [e.querySelector('.tf-head').textContent, e.querySelector('.tf-hint') ? e.querySelector('.tf-hint').textContent : null]));
    const last = sections.pop();
    assert.deepEqual(sections, [
      ['Pionskelet', 'Verplicht — bepaalt wanneer de structuur herkend wordt. Niet-genoemde velden zijn vrij; hoe strakker het skelet, hoe minder valse treffers. Tip: klik het bord om het visueel te zetten.'],
      ['Basis', null],
      ['Verwisselde kleuren (spiegel)', 'Sommige structuren ontstaan ook met de kleuren omgedraaid — dan speelt zwart de "wit"-kant (bv. de Caro-Kann-afruil geeft een Carlsbad waarin zwart de wit-kant heeft). Zet je dit aan, dan herkent de tutor die gespiegelde vorm ook, met de inhoud (velden, kleur-woorden) automatisch omgeklapt.'],
      ['Beschrijving', 'Het algemene karakter van het type — hoe moeilijk/theoretisch of juist strategisch/tactisch, voor wie prettig, wat het in essentie is. De losse concrete feitjes horen in Kenmerken hieronder.'],
      ['Kenmerken', 'Concrete, losse punten die deze structuur typeren — één korte regel per punt (het "harde", tegenover de algemene Beschrijving hierboven).'],
      ['Plannen — ♙ Wit', 'Aanvalsplannen van wit. Rechts van elk plan de reactie van zwart erop.'],
      ['Plannen — ♟ Zwart', 'Aanvalsplannen van zwart. Rechts van elk plan de reactie van wit erop.'],
      ['Algemene verdediging', 'Verdedigingsrichtlijnen die niet aan één specifiek plan hangen (plan-specifieke verdediging hoort als reactie bij het plan hierboven).'],
      ['Sterke en zwakke stukken', 'Welk stuk(type) is in deze structuur goed of slecht, en waarom.'],
      ['Standaardoffers', 'Typische materiaaloffers in deze structuur.'],
      ['Eindspel', 'Wat verandert er richting het eindspel — één overweging per regel.'],
      ['Openingen', 'Koppeling aan ECO-openingen die deze structuur opleveren.'],
      ['Overgangen', 'Waar deze structuur in kan overlopen (dxe5, ...c5, e4…). "Naar" is de id van de doelstructuur en mag vooruitwijzen naar een nog te schrijven entry.'],
      ['Voorbeelden (= tests)', 'Voorbeeld-stellingen: "moet matchen" en "mag juist niet matchen" (grensgeval). Zet de stelling op via het bord of plak een FEN.'],
    ]);
    // The example games' hint: one line on public model games, no book text.
    assert.equal(last[0], 'Voorbeeldpartijen');
    assert.match(last[1], /modelpartijen.*geen boektekst/);

    const texts = await page.evaluate(() => {
      const all = (sel, f) => [...document.querySelectorAll('#tfHost ' + sel)].map(f);
      return {
        sides: all('.tf-side > h4', (e) => e.textContent),
        pieceLists: all('.tf-sub > h5', (e) => e.textContent),
        status: all('[data-path="status"] option', (o) => [o.value, o.textContent]),
        stuk: all('[data-path="stukken.wit.sterk.0.stuk"] option', (o) => [o.value, o.textContent]),
        remove: all('[data-action="remove-block"]', (b) => [b.dataset.path, b.textContent, b.title]),
        noAnswer: all('.tf-plan-right > .tf-none', (e) => e.textContent),
        fens: all('.tf-fens', (e) => [
          e.querySelector('h4').textContent,
          e.querySelector('.hint').textContent,
          [...e.querySelectorAll('.tf-fen-add button')].map((b) => b.textContent),
          e.querySelector('.tf-fen-input').placeholder,
          e.querySelector('.tf-fen .tf-remove') ? e.querySelector('.tf-fen .tf-remove').textContent : e.querySelector('.tf-none').textContent,
        ]),
      };
    });
    assert.deepEqual(texts, {
      sides: ['♙ Wit', '♟ Zwart', '♙ Wit', '♟ Zwart', '♙ Wit', '♟ Zwart', '♙ Wit', '♟ Zwart'],
      pieceLists: ['Sterk', 'Zwak', 'Sterk', 'Zwak'],
      status: [['', 'af'], ['concept', 'concept']],
      stuk: [['', '(kies)'], ['K', 'K'], ['D', 'D'], ['T', 'T'], ['L', 'L'], ['P', 'P'], ['pion', 'pion']],
      remove: [
        ['plannen.wit.0', '✕', 'Verwijderen'],
        ['plannen.wit.0.reacties.0', '✕', 'Verwijderen'],
        ['plannen.zwart.0', '✕', 'Verwijderen'],
        ['verdediging.wit.0', '✕', 'Verwijderen'],
        ['stukken.wit.sterk.0', '✕ verwijderen', ''],
        ['offers.zwart.0', '✕', 'Verwijderen'],
        ['openingen.0', '✕ verwijderen', ''],
        ['overgangen.0', '✕ verwijderen', ''],
        ['voorbeeldpartijen.0', '✕ verwijderen', ''],
      ],
      noAnswer: ['nog geen reactie.'],
      fens: [
        ["Voorbeeld-FEN's", 'Moeten matchen in de normale oriëntatie.', ['♟ stelling kiezen (bord)', '+ toevoegen'], 'of plak hier een FEN…', '✕'],
        ["Gespiegelde voorbeeld-FEN's", 'Moeten als gespiegeld herkend worden.', ['♟ stelling kiezen (bord)', '+ toevoegen'], 'of plak hier een FEN…', 'nog geen voorbeelden.'],
        ['Tegen-voorbeelden', 'Mogen juist níét matchen — neem de verwante structuur op waarmee verwarring dreigt.', ['♟ stelling kiezen (bord)', '+ toevoegen'], 'of plak hier een FEN…', 'nog geen voorbeelden.'],
      ],
    });
    // The example board: 28-pixel squares.
    assert.equal(await page.$eval('#tfHost .tf-fen .mini-board', (b) => Math.round(b.querySelector('.sq').getBoundingClientRect().width)), 28);
    await p.assertClean();
    await p.close();
  });

  it('adds, asks before removing, and keeps the example lists', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() => window.__form.load({ plannen: { wit: [{ naam: 'A', reacties: [{ naam: 'R' }] }, { naam: 'B' }] }, voorbeelden: { fens: ['f1'] } }));
    const model = () => page.evaluate(() => window.__form.model());

    // Every kind's template.
    const adds = [
      ['plannen.zwart', (m) => m.plannen.zwart, plan('')],
      ['plannen.wit.1.reacties', (m) => m.plannen.wit[1].reacties, plan('')],
      ['stukken.wit.zwak', (m) => m.stukken.wit.zwak, { stuk: '', velden: [], uitleg: '' }],
      ['openingen', (m) => m.openingen, { eco: '', naam: '', gespiegeld: false }],
      ['overgangen', (m) => m.overgangen, { naar: '', via: '', uitleg: '' }],
      ['voorbeeldpartijen', (m) => m.voorbeeldpartijen, { spelers: '', jaar: null, opmerking: '' }],
    ];
    for (const [path, list, template] of adds) {
      await page.click(`#tfHost button[data-action="add-block"][data-path="${path}"]`);
      assert.deepEqual(list(await model()).at(-1), template, path);
    }
    await page.evaluate(() => document.querySelector('#tfHost [data-block="plannen.wit.0"]').scrollIntoView());
    await p.shot('tutor-form-blocks');

    // Removing asks; "Annuleren" keeps the plan and its answers, the
    // backdrop too, "Verwijderen" removes it.
    const removePlanA = '#tfHost [data-block="plannen.wit.0"] > .tf-block-head [data-action="remove-block"]';
    await page.click(removePlanA);
    await page.locator('#confirmOverlay.show').waitFor();
    assert.equal(await page.textContent('#confirmText'), 'Dit blok en alles erin verwijderen?');
    await p.shot('tutor-form-confirm');
    await page.click('#confirmNo');
    assert.equal((await model()).plannen.wit.length, 2);
    assert.equal((await model()).plannen.wit[0].reacties[0].naam, 'R');
    await page.click(removePlanA);
    await page.locator('#confirmOverlay.show').waitFor();
    await page.mouse.click(5, 5);
    await until(async () => !(await page.isVisible('#confirmOverlay')), 'confirmation closed');
    assert.equal((await model()).plannen.wit.length, 2);
    await page.click(removePlanA);
    await page.click('#confirmYes');
    await until(async () => (await model()).plannen.wit.length === 1, 'plan removed');
    assert.equal((await model()).plannen.wit[0].naam, 'B');

    // Example FENs: typed (trimmed, unchecked, duplicates allowed), removed
    // after a question, added from outside without duplicates.
    const list = '#tfHost [data-list="voorbeelden.fens"]';
    await page.fill(`${list} .tf-fen-input`, '   ');
    await page.click(`${list} [data-action="add-fen"]`);
    await page.fill(`${list} .tf-fen-input`, '  geen fen  ');
    await page.click(`${list} [data-action="add-fen"]`);
    await page.fill(`${list} .tf-fen-input`, 'f1');
    await page.click(`${list} [data-action="add-fen"]`);
    assert.deepEqual((await model()).voorbeelden.fens, ['f1', 'geen fen', 'f1']);
    await page.click(`${list} [data-action="remove-fen"][data-path="voorbeelden.fens.1"]`);
    assert.equal(await page.textContent('#confirmText'), 'Deze voorbeeld-FEN verwijderen?');
    await page.click('#confirmNo');
    assert.equal((await model()).voorbeelden.fens.length, 3);
    await page.click(`${list} [data-action="remove-fen"][data-path="voorbeelden.fens.1"]`);
    await page.click('#confirmYes');
    await until(async () => (await model()).voorbeelden.fens.length === 2, 'fen removed');
    await page.evaluate(() => {
      window.__form.addExampleFen('  f1 ');
      window.__form.addExampleFen('   ');
      window.__form.addExampleFen(' 8/8/8/8/8/8/8/K6k w - - 0 1 ');
    });
    assert.deepEqual((await model()).voorbeelden.fens, ['f1', 'f1', '8/8/8/8/8/8/8/K6k w - - 0 1']);

    // The mirrored list shows only after the next redraw.
    assert.equal(await page.$(`#tfHost [data-list="voorbeelden.gespiegelde_fens"]`), null);
    await page.check('#tfHost [data-path="spiegel"]');
    assert.equal(await page.$(`#tfHost [data-list="voorbeelden.gespiegelde_fens"]`), null);
    await page.evaluate(() => window.__form.redraw());
    assert.ok(await page.$(`#tfHost [data-list="voorbeelden.gespiegelde_fens"]`));

    // Choosing a position on the board appends its FEN.
    await page.click(`${list} [data-action="pick-fen"]`);
    await page.locator('#stellingOverlay.show').waitFor();
    assert.equal(await page.textContent('#stellingTitle'), 'Voorbeeldstelling kiezen');
    assert.equal(
      await page.textContent('#stellingMsg'),
      'Zet de stelling op (of speel zetten vanaf de beginstelling) en klik op “Gebruik deze stelling” — die FEN wordt toegevoegd aan de lijst.',
    );
    await page.click('#clear');
    await page.click('#palette [data-piece="wk"]');
    await page.click('#stBoard [data-sq="a1"]');
    await page.click('#palette [data-piece="bk"]');
    await page.click('#stBoard [data-sq="h1"]');
    await page.click('#search');
    await until(async () => (await model()).voorbeelden.fens.length === 4, 'picked fen');
    assert.equal((await model()).voorbeelden.fens[3], '8/8/8/8/8/8/8/K6k w - - 0 1');
    assert.equal(await page.$$eval(`#tfHost [data-list="voorbeelden.fens"] .mini-board`, (els) => els.length), 4);
    await p.assertClean();
    await p.close();
  });

  it('grows its text areas with their content', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() => window.__form.load({ beschrijving: Array.from({ length: 12 }, (_, i) => 'regel ' + i).join('\n') }));
    const fits = () =>
      page.$eval('#tfHost [data-path="beschrijving"]', (el) => {
        const h = parseFloat(el.style.height);
        el.style.height = 'auto';
        const need = el.scrollHeight + 2;
        el.style.height = h + 'px';
        return { h, need };
      });
    let { h, need } = await fits();
    assert.equal(h, need);
    await page.fill('#tfHost [data-path="beschrijving"]', Array.from({ length: 30 }, () => 'x').join('\n'));
    const grown = await fits();
    assert.equal(grown.h, grown.need);
    assert.ok(grown.h > h);
    await p.assertClean();
    await p.close();
  });
});

// The picture's arrows and crosses as plain records.
function pictureOf(page) {
  return page.evaluate(() => {
    const layer = document.querySelector('#tutStruct .skel-layer');
    const lines = [...layer.querySelectorAll('line')].map((l) => ({
      cls: l.getAttribute('class'),
      x1: +l.getAttribute('x1'), y1: +l.getAttribute('y1'), x2: +l.getAttribute('x2'), y2: +l.getAttribute('y2'),
      stroke: l.getAttribute('stroke'), dash: l.getAttribute('stroke-dasharray'),
      start: l.getAttribute('marker-start'), end: l.getAttribute('marker-end'),
    }));
    const pawns = Object.fromEntries(
      [...document.querySelectorAll('#tutStruct .skel-grid .sq')].filter((s) => s.querySelector('.skel-pawn')).map((s) => {
        const span = s.querySelector('.skel-pawn');
        return [s.dataset.sq, span.className.replace('skel-pawn', '').trim() + ':' + span.querySelector('img').getAttribute('src').slice(-2)];
      }),
    );
    const markers = [...layer.querySelectorAll('marker')].map((m) => ({
      id: m.id, w: m.getAttribute('markerWidth'), h: m.getAttribute('markerHeight'), ref: m.getAttribute('refX') + ',' + m.getAttribute('refY'),
      orient: m.getAttribute('orient'), fill: m.querySelector('path').getAttribute('fill'), d: m.querySelector('path').getAttribute('d'),
    }));
    return { lines, pawns, markers };
  });
}

describe('the skeleton picture', () => {
  it('draws pawns, forbidden squares and file arrows of the built-in entries', async () => {
    const p = await openForm();
    const { page } = p;
    const load = (id) => page.evaluate(async (id) => window.__form.load((await apiGet('/api/tutor/structures/' + id)).structuur), id);
    const arrows = (lines) => lines.filter((l) => l.cls.startsWith('struct-arr'));
    const W = { stroke: '#e6b422', y1: 7.55, y2: 2.4, start: null, end: 'url(#sah-w)' };
    const B = { stroke: '#6ea8fe', y1: 0.45, y2: 5.6, start: null, end: 'url(#sah-b)' };
    const arrow = (cls, x, kind, dash = null) => ({ cls, x1: x, x2: x, y1: kind.y1, y2: kind.y2, stroke: kind.stroke, dash, start: kind.start, end: kind.end });

    await load('carlsbad');
    let pic = await pictureOf(page);
    assert.deepEqual(arrows(pic.lines), [arrow('struct-arr wa', 2.5, W), arrow('struct-arr ba', 4.5, B)]);
    assert.deepEqual(pic.pawns, { d4: ':wP', e2: 'altpawn:wP', e3: 'altpawn:wP', d5: ':bP', c6: 'altpawn:bP', c7: 'altpawn:bP' });
    assert.deepEqual(pic.markers, [
      { id: 'sah-w', w: '0.5', h: '0.5', ref: '0.32,0.22', orient: 'auto', fill: '#e6b422', d: 'M0,0 L0.36,0.22 L0,0.44 Z' },
      { id: 'sah-b', w: '0.5', h: '0.5', ref: '0.32,0.22', orient: 'auto', fill: '#6ea8fe', d: 'M0,0 L0.36,0.22 L0,0.44 Z' },
      { id: 'sah-open', w: '0.5', h: '0.5', ref: '0.32,0.22', orient: 'auto-start-reverse', fill: '#5cc98a', d: 'M0,0 L0.36,0.22 L0,0.44 Z' },
    ]);
    await p.shot('tutor-skeleton-carlsbad');

    await load('grunfeld-centrum');
    pic = await pictureOf(page);
    assert.deepEqual(arrows(pic.lines), [arrow('struct-arr ba', 3.5, B), arrow('struct-arr wa alt', 1.5, W, '0.28 0.2'), arrow('struct-arr wa alt', 2.5, W, '0.28 0.2')]);
    const crosses = pic.lines.filter((l) => l.cls === 'struct-forbid');
    assert.deepEqual(
      crosses.map((l) => [l.x1, l.y1, l.x2, l.y2, l.stroke].map((v) => (typeof v === 'number' ? Math.round(v * 100) / 100 : v))),
      [[6.26, 1.26, 6.74, 1.74, '#e06c75'], [6.26, 1.74, 6.74, 1.26, '#e06c75']],
    );
    assert.equal(pic.pawns.g6, ':bP');
    assert.equal(pic.pawns.g7, 'forbidpawn:bP', 'g7 is forbidden and shows a faint pawn');
    await p.shot('tutor-skeleton-grunfeld');

    await load('open-centrum');
    pic = await pictureOf(page);
    const open = (x) => ({ cls: 'struct-arr open', x1: x, x2: x, y1: 0.4, y2: 7.6, stroke: '#5cc98a', dash: null, start: 'url(#sah-open)', end: 'url(#sah-open)' });
    assert.deepEqual(arrows(pic.lines), [open(3.5), open(4.5)]);

    // Forbidden squares: a faint pawn where no pawn stands, Black's mark
    // over White's, upper case and spaces forgiven; a file with one valid
    // part is a single file.
    await page.evaluate(() =>
      window.__form.setPionnen({
        wit: { aanwezig: ['e4', 'E5'], afwezig_velden: [' G7 ', 'e4', 'h2'], afwezig_lijnen: ['a|x'] },
        zwart: { afwezig_velden: ['g7'] },
      }),
    );
    pic = await pictureOf(page);
    assert.deepEqual(pic.pawns, { e4: ':wP', g7: 'forbidpawn:bP', h2: 'forbidpawn:wP' });
    assert.deepEqual(arrows(pic.lines), [arrow('struct-arr wa', 0.5, W)]);
    assert.equal(pic.lines.filter((l) => l.cls === 'struct-forbid').length, 6);
    const opacity = await page.$$eval('#tutStruct .forbidpawn', (els) => els.map((e) => getComputedStyle(e).opacity));
    assert.deepEqual(opacity, ['0.22', '0.22']);
    await p.assertClean();
    await p.close();
  });
});

describe('the skeleton picture as a user sees it', () => {
  it('draws 40-pixel squares with a8 top left, faint alternatives, line widths, the legend and the edit button', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() =>
      window.__form.setPionnen({
        wit: { aanwezig: ['e2|e3', 'd4'], afwezig_lijnen: ['c', 'a|b'], afwezig_velden: ['g2'] },
        zwart: { aanwezig: ['d5'], afwezig_lijnen: ['c'] },
      }),
    );
    const got = await page.evaluate(() => {
      const cs = (el) => getComputedStyle(el);
      const grid = document.querySelector('#tutStruct .skel-grid');
      const squares = [...grid.querySelectorAll('.sq')];
      const box = (el) => el.getBoundingClientRect();
      const layer = document.querySelector('#tutStruct .skel-layer');
      const at = (sq) => grid.querySelector('[data-sq="' + sq + '"]');
      const line = (sel) => layer.querySelector(sel);
      const edit = document.querySelector('#tutStructEdit');
      return {
        order: [squares[0].dataset.sq, squares[7].dataset.sq, squares[56].dataset.sq, squares[63].dataset.sq],
        colours: ['a1', 'h1', 'a8', 'h8'].map((sq) => at(sq).classList.contains('dark')),
        size: [Math.round(box(at('a8')).width), Math.round(box(at('a8')).height)],
        // The drawing layer covers the squares exactly: one unit a square.
        layer: [Math.round(box(layer).left - box(at('a8')).left), Math.round(box(layer).top - box(at('a8')).top), Math.round(box(layer).width), Math.round(box(layer).height), layer.getAttribute('viewBox')],
        opacity: [cs(at('e2').querySelector('.skel-pawn')).opacity, cs(at('e3').querySelector('.skel-pawn')).opacity, cs(at('d4').querySelector('.skel-pawn')).opacity, cs(at('g2').querySelector('.skel-pawn')).opacity],
        widths: [line('.struct-arr.open').getAttribute('stroke-width'), line('.struct-arr.wa.alt').getAttribute('stroke-width'), line('.struct-forbid').getAttribute('stroke-width')],
        edit: [edit.tagName, edit.title, edit.querySelector('.skel-board') !== null],
        caption: [edit.querySelector('.tf-struct-cap').textContent, cs(edit.querySelector('.tf-struct-cap')).opacity],
        legend: [...document.querySelectorAll('#tutStruct .skel-legend > div')].map((d) => d.textContent),
        faint: cs(document.querySelector('#tutStruct .skel-legend .skel-faint')).opacity,
        hint: document.querySelector('#tutStruct .skel-legend > div:last-child').classList.contains('hint'),
      };
    });
    assert.deepEqual(got, {
      order: ['a8', 'h8', 'a1', 'h1'],
      colours: [true, false, false, true],
      size: [40, 40],
      layer: [0, 0, 320, 320, '0 0 8 8'],
      opacity: ['0.42', '0.42', '1', '0.22'],
      widths: ['0.14', '0.14', '0.09'],
      edit: ['BUTTON', 'Klik om het pionskelet te bewerken', true],
      caption: ['✎ skelet bewerken', '0'],
      legend: [
        'Pionskelet — alleen de velden waarop wordt gefilterd.',
        '♟ vaste pion · ♟ alternatief (bv. e2|e3)',
        '↑ halfopen (wit) — tot 6e rij',
        '↓ halfopen (zwart)',
        '↕ open lijn (beide kleuren)',
        '┆ gestreept = alternatieve halfopen lijn (één van deze, bv. b|c)',
        '✕ verboden veld — hier géén pion van die kleur',
        'Klik het bord om te bewerken.',
      ],
      faint: '0.42',
      hint: true,
    });
    // The caption shows while the pointer is on the board.
    await page.hover('#tutStructEdit');
    await until(async () => (await page.$eval('#tutStruct .tf-struct-cap', (e) => getComputedStyle(e).opacity)) === '1', 'the caption shown');
    await p.shot('tutor-skeleton-hover');
    await p.assertClean();
    await p.close();
  });
});

describe('the skeleton editor', () => {
  const sq = (name) => `#stBoard [data-sq="${name}"]`;
  const strip = (c, f) => `.skel-strip[data-side="${c}"] .skel-file[data-file="${f}"]`;
  const orBtn = (c) => `.skel-strip[data-side="${c}"] .skel-or`;

  // Opens the dialog on a skeleton and records what it hands back.
  async function openDialog(page, pionnen) {
    await page.evaluate((pionnen) => {
      window.__answers = [];
      openSkeletonDialog({ pionnen, onPick: (a) => window.__answers.push(a) });
    }, pionnen);
    await page.locator('#stellingOverlay.show').waitFor();
  }

  async function use(page) {
    await page.click('#search');
    return page.evaluate(() => window.__answers.at(-1));
  }

  const none = { squares: [], lijnen: [], verboden: [] };

  async function dragOnBoard(page, from, to) {
    const a = await page.locator(sq(from)).boundingBox();
    const b = await page.locator(sq(to)).boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 5 });
    await page.mouse.up();
  }

  it('opens in structure mode and hands back the board as a skeleton', async () => {
    const p = await openForm();
    const { page } = p;
    // A pick before leaves the dialog on an exact query with its FEN row.
    await page.evaluate(() => stellingDialog.pick('Kies', null, () => {}));
    await page.click('#stellingClose');
    await openDialog(page, {
      wit: { aanwezig: ['e2|e3', 'd4', 'E5', 'zz'], afwezig_lijnen: ['c', 'a|b', 'x'], afwezig_velden: [' G2 '] },
      zwart: { aanwezig: ['d5'], afwezig_lijnen: ['c'], afwezig_velden: ['d5'] },
    });
    assert.equal(await page.textContent('#stellingTitle'), 'Pionskelet bewerken');
    assert.equal(
      await page.textContent('#stellingMsg'),
      'Plaats de pionnen waarop de structuur filtert (wit én zwart via het palet). De ✕-stempels rechts in het palet markeren een verboden veld (hier mag géén pion van die kleur — bv. Grünfeld-fianchetto: g7 leeg). Vink open/halfopen lijnen aan in de stroken boven (zwart) en onder (wit) het bord: een lijn aan bij één kleur = halfopen, bij beide = open lijn. Met "of…" leg je een alternatieve halfopen lijn vast: klik "of…", selecteer 2+ lijnen, klik weer "of…" (b|c = halfopen b óf c).',
    );
    assert.deepEqual(await page.$$eval('#stellingMsg b', (els) => els.map((e) => e.textContent)), ['verboden veld', 'alternatieve']);
    assert.equal(await page.textContent('#search'), 'Gebruik dit skelet');
    // The board ends at its h file: the strips beside it do not widen it.
    const band = await page.evaluate(() => $('stBoard').getBoundingClientRect().right - document.querySelector('#stBoard [data-sq="h1"]').getBoundingClientRect().right);
    assert.ok(band >= 0 && band <= 3, 'the board\'s frame reaches ' + band + ' px past the h file');
    for (const id of ['qmodeRow', 'sortRow', 'stellingPlay', 'boardModeRow', 'startBtn', 'fenrow', 'matrow', 'qhint', 'placed']) assert.equal(await page.isVisible('#' + id), false, id);
    for (const s of ['.skel-strip[data-side="w"]', '.skel-strip[data-side="b"]', '.skel-stamp[data-stamp="w"]', '.skel-stamp[data-stamp="b"]']) {
      assert.ok(await page.isVisible(s), s);
    }
    assert.equal(await page.getAttribute('.skel-stamp[data-stamp="w"]', 'title'), 'stempel: hier géén WITTE pion');
    assert.ok(await page.$eval('#palette [data-piece="wp"]', (e) => e.classList.contains('sel')));
    assert.equal(await page.textContent('#boardhint'), 'Klik een stuk in het palet en plaats het op het bord.');
    // The first alternative only; the forbidden d5 keeps Black's pawn.
    const pieces = await page.evaluate(() => Object.fromEntries(Object.entries(stellingDialog.board.pieces).map(([s, p]) => [s, p.c + p.role])));
    assert.deepEqual(pieces, { e2: 'wp', d4: 'wp', d5: 'bp' });
    assert.ok(await page.isVisible(sq('g2') + ' .skel-mark'));
    assert.equal(await page.$(sq('d5') + ' .skel-mark'), null);
    const marks = await page.$$eval('.skel-strip .skel-file', (els) => els.filter((e) => e.className !== 'skel-file').map((e) => e.closest('.skel-strip').dataset.side + e.dataset.file + ':' + e.className.replace('skel-file ', '')));
    assert.deepEqual(marks.sort(), ['bc:open', 'wa:alt', 'wb:alt', 'wc:open']);
    await p.shot('tutor-skeleton-dialog');

    assert.deepEqual(await use(page), {
      wit: { squares: ['d4', 'e2'], lijnen: ['c', 'a|b'], verboden: ['g2'] },
      zwart: { squares: ['d5'], lijnen: ['c'], verboden: ['d5'] },
    });
    assert.equal(await page.isVisible('#stellingOverlay'), false);
    await p.assertClean();
    await p.close();
  });

  it('follows the clicks of the palette, stamps, eraser and strips', async () => {
    const p = await openForm();
    const { page } = p;
    // Each case: the steps from an empty skeleton and the record handed back.
    const click = (s) => (pg) => pg.click(sq(s));
    const right = (s) => (pg) => pg.click(sq(s), { button: 'right' });
    const pal = (piece) => (pg) => pg.click(`#palette [data-piece="${piece}"]`);
    const stamp = (c) => (pg) => pg.click(`.skel-stamp[data-stamp="${c}"]`);
    const file = (c, f) => (pg) => pg.click(strip(c, f));
    const or = (c) => (pg) => pg.click(orBtn(c));
    const erase = (pg) => pg.click('#erase');
    const clear = (pg) => pg.click('#clear');
    const drag = (from, to) => (pg) => dragOnBoard(pg, from, to);
    const W = (o) => ({ wit: { ...none, ...o }, zwart: none });
    const cases = [
      ['a white pawn by default; its own square again removes it', [click('e4'), click('d4'), click('d4')], W({ squares: ['e4'] })],
      ['pieces other than pawns are ignored', [pal('wn'), click('f3'), pal('bp'), click('c6'), click('a7')], { wit: none, zwart: { ...none, squares: ['a7', 'c6'] } }],
      ['a stamp forbids and removes the pawn; a pawn put there removes the mark', [click('g2'), stamp('w'), click('g2'), click('h2'), pal('wp'), click('h2')], W({ squares: ['h2'], verboden: ['g2'] })],
      ['a black stamp moves the mark to Black; again clears it', [stamp('w'), click('g7'), stamp('b'), click('g7')], { wit: none, zwart: { ...none, verboden: ['g7'] } }],
      ['the same stamp twice on a square clears it', [stamp('b'), click('g7'), click('g7')], { wit: none, zwart: none }],
      ['the eraser takes pawn and marks', [click('e4'), stamp('b'), click('e5'), erase, click('e4'), click('e5')], { wit: none, zwart: none }],
      ['a right click takes pawn and marks', [click('e4'), stamp('w'), click('f4'), right('e4'), right('f4')], { wit: none, zwart: none }],
      ['a drag moves a pawn and clears the target\'s mark', [stamp('w'), click('e3'), pal('wp'), click('e2'), drag('e2', 'e3')], W({ squares: ['e3'] })],
      ['a file on one strip is single, on both open', [file('w', 'c'), file('b', 'c'), file('w', 'h')], { wit: { ...none, lijnen: ['c', 'h'] }, zwart: { ...none, lijnen: ['c'] } }],
      ['a file clicked twice is off again', [file('w', 'c'), file('w', 'c')], { wit: none, zwart: none }],
      ['"of…", b, c, "of…" makes a group', [file('w', 'b'), or('w'), file('w', 'c'), file('w', 'b'), or('w')], W({ lijnen: ['b|c'] })],
      ['"of…" with one file makes no group and drops the pick', [or('w'), file('w', 'c'), or('w')], W({})],
      ['a picked file clicked again is unpicked', [or('b'), file('b', 'c'), file('b', 'd'), file('b', 'd'), or('b')], { wit: none, zwart: none }],
      ['taking c out of b|c leaves b single', [or('w'), file('w', 'b'), file('w', 'c'), or('w'), file('w', 'c')], W({ lijnen: ['b'] })],
      ['a new group takes its files from an old one, which dissolves', [or('w'), file('w', 'a'), file('w', 'b'), or('w'), or('w'), file('w', 'b'), file('w', 'c'), or('w')], W({ lijnen: ['a', 'b|c'] })],
      ['groups keep the order they were made in', [or('w'), file('w', 'g'), file('w', 'f'), or('w'), or('w'), file('w', 'c'), file('w', 'b'), or('w')], W({ lijnen: ['f|g', 'b|c'] })],
      ['"wis bord" empties board, marks and files', [click('e4'), stamp('w'), click('e5'), file('b', 'c'), clear], { wit: none, zwart: none }],
    ];
    for (const [what, steps, expected] of cases) {
      await openDialog(page, {});
      for (const step of steps) await step(page);
      assert.deepEqual(await use(page), expected, what);
    }
    await p.assertClean();
    await p.close();
  });

  it('marks the palette, stamps and strip buttons', async () => {
    const p = await openForm();
    const { page } = p;
    await openDialog(page, {});
    const sel = () => page.$$eval('#palette .sel, #erase.on', (els) => els.map((e) => e.dataset.piece || e.dataset.stamp || e.id));
    assert.deepEqual(await sel(), ['wp']);
    await page.click('.skel-stamp[data-stamp="b"]');
    assert.deepEqual(await sel(), ['b']);
    await page.click('#erase');
    assert.deepEqual(await sel(), ['erase']);
    await page.click('.skel-stamp[data-stamp="w"]');
    assert.deepEqual(await sel(), ['w']);
    await page.click('.skel-stamp[data-stamp="w"]');
    assert.deepEqual(await sel(), ['wp']);

    await page.click(strip('w', 'd'));
    await page.click(strip('b', 'd'));
    await page.click(strip('b', 'e'));
    await page.click(orBtn('w'));
    await page.click(strip('w', 'a'));
    const cls = (s) => page.$eval(s, (e) => e.className);
    assert.equal(await cls(strip('w', 'd')), 'skel-file open');
    assert.equal(await cls(strip('b', 'd')), 'skel-file open');
    assert.equal(await cls(strip('b', 'e')), 'skel-file on');
    assert.equal(await cls(strip('w', 'a')), 'skel-file pending');
    assert.equal(await cls(orBtn('w')), 'skel-or on');
    await page.click(strip('w', 'b'));
    await page.click(orBtn('w'));
    assert.equal(await cls(strip('w', 'a')), 'skel-file alt');
    assert.equal(await cls(orBtn('w')), 'skel-or');
    // The file buttons stand in the columns of the board's squares.
    for (const c of ['w', 'b']) {
      const columns = await page.evaluate((c) => {
        const box = (el) => el.getBoundingClientRect();
        return [...'abcdefgh'].map((f) => {
          const square = box(document.querySelector('#stBoard [data-sq="' + f + '1"]'));
          const button = box(document.querySelector('.skel-strip[data-side="' + c + '"] .skel-file[data-file="' + f + '"]'));
          return Math.abs(square.left - button.left) < 1 && Math.abs(square.width - button.width) < 1;
        });
      }, c);
      assert.deepEqual(columns, Array(8).fill(true), c);
    }
    await p.shot('tutor-skeleton-strips');

    // Closing with ✕ hands nothing over; another mode hides strips and
    // stamps.
    await page.click('#stellingClose');
    assert.deepEqual(await page.evaluate(() => window.__answers), []);
    await page.evaluate(() => ($('tfHost').hidden = true));
    await page.click('#btnStelling');
    await page.locator('#stellingOverlay.show').waitFor();
    assert.equal(await page.isVisible('.skel-strip[data-side="w"]'), false);
    assert.equal(await page.isVisible('.skel-stamp[data-stamp="w"]'), false);
    assert.ok(await page.isVisible('#qmodeRow'));
    // The piece count is back with the other mode.
    assert.equal(await page.evaluate(() => $('placed').hidden), false);
    assert.notEqual(await page.textContent('#search'), 'Gebruik dit skelet');
    await page.click('#search');
    assert.deepEqual(await page.evaluate(() => window.__answers), []);
    await p.assertClean();
    await p.close();
  });

  it('merges the answer into the form, keeping alternatives whose first square stays', async () => {
    const p = await openForm();
    const { page } = p;
    await page.evaluate(() =>
      window.__form.load({ pionnen: { wit: { aanwezig: ['e2|e3', 'd4', 'c2|c3'], afwezig_lijnen: ['b|c'] }, zwart: { aanwezig: ['d5'], afwezig_velden: ['g7'] } } }),
    );
    await page.click('#tutStructEdit');
    await page.locator('#stellingOverlay.show').waitFor();
    assert.equal(await page.textContent('#stellingTitle'), 'Pionskelet bewerken');
    // c2 moves to c3 (the alternative is lost), e2 stays, a black pawn is added.
    await dragOnBoard(page, 'c2', 'c3');
    await page.click('#palette [data-piece="bp"]');
    await page.click(sq('c6'));
    await page.click('#search');
    await until(async () => (await page.evaluate(() => window.__form.pionnen().zwart.aanwezig.length)) === 2, 'merged');
    assert.deepEqual(await page.evaluate(() => window.__form.pionnen()), {
      wit: { aanwezig: ['c3', 'd4', 'e2|e3'], afwezig_lijnen: ['b|c'], afwezig_velden: [] },
      zwart: { aanwezig: ['c6', 'd5'], afwezig_lijnen: [], afwezig_velden: ['g7'] },
    });
    // The picture and the inputs follow.
    assert.equal(await page.inputValue('#tfHost [data-path="pionnen.wit.aanwezig"]'), 'c3, d4, e2|e3');
    assert.ok(await page.$('#tutStruct .sq[data-sq="e3"] .altpawn'));

    // Closing without using it leaves the skeleton untouched.
    await page.click('#tutStructEdit');
    await page.locator('#stellingOverlay.show').waitFor();
    await page.click('#clear');
    await page.click('#stellingClose');
    assert.deepEqual((await page.evaluate(() => window.__form.pionnen())).wit.aanwezig, ['c3', 'd4', 'e2|e3']);
    await p.shot('tutor-form-merged');
    await p.assertClean();
    await p.close();
  });
});
