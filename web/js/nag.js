// The numeric annotation glyphs (NAGs) the page shows: one table for every
// view. Each NAG has its typographic glyph, written after a move in Home's
// notation; the six move marks (1–6) also have their plain form ("!!",
// "?!"), which the annotation buttons and the books' text show.

const NAGS = {
  1: { glyph: '!', mark: '!', title: 'Goede zet' },
  2: { glyph: '?', mark: '?', title: 'Fout' },
  3: { glyph: '‼', mark: '!!', title: 'Uitstekende zet' },
  4: { glyph: '⁇', mark: '??', title: 'Ernstige fout' },
  5: { glyph: '⁉', mark: '!?', title: 'Interessante zet' },
  6: { glyph: '⁈', mark: '?!', title: 'Twijfelachtige zet' },
  7: { glyph: '□' },
  10: { glyph: '=', title: 'Gelijk' },
  13: { glyph: '∞', title: 'Onduidelijk' },
  14: { glyph: '⩲', title: 'Wit staat iets beter' },
  15: { glyph: '⩱', title: 'Zwart staat iets beter' },
  16: { glyph: '±', title: 'Wit staat beter' },
  17: { glyph: '∓', title: 'Zwart staat beter' },
  18: { glyph: '+−' },
  19: { glyph: '−+' },
};

// The annotation panel's buttons, in the order they are shown.
const BUTTON_ORDER = [1, 2, 3, 4, 5, 6, 14, 15, 16, 17, 10, 13];

// The glyph of a NAG; one the table lacks is "$" and its number.
export function nagGlyph(nag) {
  return NAGS[nag] ? NAGS[nag].glyph : '$' + nag;
}

// The plain move mark of NAGs 1–6; '' for any other.
export function nagMark(nag) {
  return (NAGS[nag] && NAGS[nag].mark) || '';
}

// The annotation buttons: [NAG, label, title], the label the plain mark
// where there is one.
export function nagButtons() {
  return BUTTON_ORDER.map((nag) => [nag, NAGS[nag].mark || NAGS[nag].glyph, NAGS[nag].title]);
}
