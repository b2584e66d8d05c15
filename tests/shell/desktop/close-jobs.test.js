// Every close while a job runs: the imports, the opening reclassification,
// the sacrifice scan and a database download (close.js has the cases).
require('./close').closeTests((work) => !work.engine);
