// The data folder the screenshot walk runs on, in Chromium and in the real
// window alike: a main database whose games carry long names, ratings and a
// long event (what a narrow column cuts off first), a puzzle database beside
// it, and a book with chapters. Built with marolin-tool, as a user's
// imports would build it.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function game(tags, moves) {
  const head = Object.entries(tags).map(([k, v]) => `[${k} "${v}"]`).join('\n');
  return head + '\n\n' + moves + '\n';
}

const GAMES = [
  game(
    { Event: 'FIDE Candidates Tournament 2025', Site: 'Toronto CAN', Date: '2025.04.05', White: 'Nepomniachtchi, Ian Alexandrovich', Black: 'Vachier-Lagrave, Maxime', WhiteElo: 2795, BlackElo: 2780, ECO: 'C95', Result: '1/2-1/2' },
    '1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7 6. Re1 b5 7. Bb3 d6 8. c3 O-O 9. h3 Nb8 10. d4 Nbd7 ' +
      '11. Nbd2 Bb7 12. Bc2 Re8 13. Nf1 Bf8 14. Ng3 g6 15. a4 c5 16. d5 c4 1/2-1/2',
  ),
  game(
    { Event: 'Tata Steel Masters', Site: 'Wijk aan Zee NED', Date: '2025.01.20', White: 'Carlsen, Magnus', Black: 'Caruana, Fabiano', WhiteElo: 2859, BlackElo: 2766, ECO: 'D36', Result: '1-0' },
    '1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. cxd5 exd5 5. Bg5 c6 6. e3 Be7 7. Bd3 Nbd7 8. Qc2 O-O 9. Nge2 Re8 10. O-O Nf8 ' +
      '11. f3 Be6 12. Rad1 Rc8 1-0',
  ),
  game(
    { Event: 'Test', Date: '2025.02.01', White: 'Wit', Black: 'Zwart', Result: '1-0' },
    '1. e4 e5 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7# 1-0',
  ),
];

const BOOK = [
  game(
    { Event: 'Boek', White: 'Het open spel: de Spaanse partij en haar zijpaden', Black: '?', Result: '*' },
    '{De Spaanse partij begint met drie ontwikkelende zetten.} 1. e4 e5 2. Nf3 Nc6 3. Bb5 (3. Bc4 Bc5) 3... a6 4. Ba4 Nf6 *',
  ),
  game({ Event: 'Boek', White: 'Het damegambiet', Black: '?', Result: '*' }, '1. d4 d5 2. c4 e6 3. Nc3 *'),
];

// Builds the folder; answers { dir, db } (db: the main database's path).
function prepareWalkData(tool, puzzlesCsv) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marolin-walk-'));
  const db = path.join(dir, 'chess.zelk');
  const run = (...args) => execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'pipe'] });

  // Thousands of games give the explorer's counts and the list's numbers
  // their real length.
  const generated = execFileSync(tool, ['pgn-gen', '--games', '2000', '--seed', '7'], { maxBuffer: 64 << 20 });
  fs.writeFileSync(path.join(dir, 'games.pgn'), GAMES.join('\n') + '\n' + generated);
  run('import', db, path.join(dir, 'games.pgn'), '--quiet');
  run('puzzle-import', path.join(dir, 'chess-puzzles.zelk'), puzzlesCsv);

  const books = path.join(dir, 'chess.books');
  fs.mkdirSync(books);
  fs.writeFileSync(path.join(dir, 'book.pgn'), BOOK.join('\n'));
  run('import', path.join(books, 'open-spel.zelk'), path.join(dir, 'book.pgn'), '--quiet');
  fs.writeFileSync(path.join(books, 'books.json'), JSON.stringify({ 'open-spel': 'Het open spel' }, null, 2));
  return { dir, db };
}

module.exports = { prepareWalkData };
