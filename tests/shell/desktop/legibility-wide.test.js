// The screenshot walk in the desktop window as it opens (legibility.js).

const { legibilityWalk } = require('./legibility');

legibilityWalk({ layout: 'wide', width: 1400, height: 900, title: 'at 1400 × 900 (as it opens)' });
