// Every close while an engine thinks: the live analysis, the engine's move
// in a game against it, a sacrifice evaluation (close.js has the cases).
require('./close').closeTests((work) => work.engine);
