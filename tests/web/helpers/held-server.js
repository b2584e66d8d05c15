'use strict';
// A web server whose PGN answer starts with `head` and ends only once
// released: a web import through it holds the import slot meanwhile.
const http = require('node:http');

async function heldServer({ head, contentType }) {
  let release;
  const released = new Promise((r) => (release = r));
  const server = http.createServer(async (req, res) => {
    res.writeHead(200, { 'content-type': contentType });
    res.write(head);
    await released;
    res.end('\n1. d4 *\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:' + server.address().port + '/a.pgn',
    release,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }),
  };
}

module.exports = { heldServer };
