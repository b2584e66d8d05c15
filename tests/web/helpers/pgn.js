// PGN text for fixtures built in a test: one record per game with its tags
// and its movetext.
function pgnGame({ event = 'Fixture', white = '?', black = '?', welo, belo, date = '2024.01.01', result = '*', eco, moves }) {
  const tags = [['Event', event], ['Site', '?'], ['Date', date], ['Round', '?'], ['White', white], ['Black', black], ['Result', result]];
  if (welo) tags.push(['WhiteElo', String(welo)]);
  if (belo) tags.push(['BlackElo', String(belo)]);
  if (eco) tags.push(['ECO', eco]);
  const head = tags.map(([k, v]) => '[' + k + ' "' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"]').join('\n');
  return head + '\n\n' + moves + ' ' + result + '\n';
}

const pgnText = (games) => games.map(pgnGame).join('\n');

module.exports = { pgnGame, pgnText };
