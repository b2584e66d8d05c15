// A scripted stand-in for the program behind the page: the routes under
// /api/, the direct commands and the analysis streams, with answers that a
// test sets. Every request the page makes is recorded in `calls`.
//
// This is the one place that pretends to be the program. Tests that only
// need real answers run against the real program (page.js, mode 'program');
// a backend stays for what the real program cannot be made to give:
// failures, slow answers, states between two requests.

class Failure extends Error {}

// A failure of a route or command: the program's error text.
function fail(text) {
  throw new Failure(text);
}

const DEFAULT_STATS = { games: 1234567, unique_positions: 9876543, occurrences: 45678901, dedup_factor: 4.62 };

class Backend {
  constructor() {
    this.routes = new Map(); // "GET /api/stats" -> handler(body, query)
    this.commands = new Map(); // "db_status" -> handler(args)
    this.calls = [];
    this.streams = []; // every analysis stream, open or closed
    this.onEval = null; // (stream) => void: what an analysis stream does
    this.route('GET', '/api/db-status', () => ({ ready: true, progress: null, error: null }));
    this.route('GET', '/api/stats', () => DEFAULT_STATS);
    this.route('GET', '/api/databases', () => ({ databases: ['chess'], active: 'chess' }));
    this.route('POST', '/api/legal', () => ({ moves: [] }));
    this.command('db_status', (args) => this.answerRoute('GET', '/api/db-status', null, new URLSearchParams()));
  }

  // A backend that answers nothing by itself: in front of the real program
  // it scripts only the routes a test sets.
  static bare() {
    const backend = new Backend();
    backend.routes.clear();
    backend.commands.clear();
    return backend;
  }

  route(method, path, handler) {
    this.routes.set(method + ' ' + path, handler);
    return this;
  }

  command(name, handler) {
    this.commands.set(name, handler);
    return this;
  }

  callsTo(key) {
    return this.calls.filter((c) => c.key === key);
  }

  // Answers one route; throws a Failure for a refused one.
  async answerRoute(method, path, body, query) {
    const handler = this.routes.get(method + ' ' + path);
    if (!handler) fail('onbekend endpoint: ' + method + ' ' + path);
    return handler(body, query);
  }

  // Starts an analysis stream; `send` delivers one message to the page.
  openStream(fen, lines, send, end) {
    const stream = {
      fen,
      lines,
      messages: [],
      closed: false,
      send(msg) {
        if (stream.closed) return false;
        stream.messages.push(msg);
        send(msg);
        return true;
      },
      // The program ends the stream (desktop: eval_channel returns).
      end() {
        if (stream.closed) return;
        stream.closed = true;
        end(null);
      },
      // The stream breaks off with an error text.
      fail(text) {
        if (stream.closed) return;
        stream.closed = true;
        end(text || 'stream kapot');
      },
    };
    this.streams.push(stream);
    if (this.onEval) this.onEval(stream);
    return stream;
  }

  openStreams() {
    return this.streams.filter((s) => !s.closed);
  }
}

// One analysis message with its lines ({ cp | mate, pv, end_fen }).
function evalMessage(depth, lines, nps = 0) {
  return {
    depth,
    nps,
    lines: lines.map((l) => ({
      cp: l.cp === undefined ? null : l.cp,
      mate: l.mate === undefined ? null : l.mate,
      depth,
      pv: l.pv || [],
      end_fen: l.end_fen === undefined ? null : l.end_fen,
      draw_rep: false,
    })),
  };
}

module.exports = { Backend, Failure, fail, evalMessage, DEFAULT_STATS };
