// The screenshot walk in the desktop window narrowed to a phone's width
// (legibility.js): the window has no minimum size. The page starts afresh
// in the narrowed window.

const { legibilityWalk } = require('./legibility');

legibilityWalk({ layout: 'narrow', width: 390, height: 844, title: 'at 390 × 844 (the narrow layout)', restart: true });
