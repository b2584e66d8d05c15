#!/usr/bin/env bash
# The memory of `marolin-tool serve` under hostile requests: the peak
# resident set (VmHWM, reset before each step) of the program behind the
# test HTTP transport while
#   idle            nothing is asked
#   600 MB upload   one POST /api/import sending 600 MB
#   2 GB announced  one POST /api/import announcing 2 GB
#   JSON at limit   twenty POSTs of a 1 MiB body of blanks at once
#   300 half-sent   300 connections: idle, half a request line, or a POST
#                   that sent 1 KB of an announced 1 MB body; the page asks
#                   meanwhile
#   deep JSON       a POST /api/query of "[" x 100,000 then "]" x 100,000
#   small keys      400 POSTs at once, each a 1 MiB object of about 71,000
#                   short keys (parsing makes such a body many times
#                   larger), each sent again while it is refused as one
#                   too many, until all 400 were taken in; in a fresh
#                   process
#   export          GET /api/export of a collection of EXPORT_GAMES games
#                   (200,000; `marolin-tool pgn-gen`, imported through the
#                   upload first, which is not measured), in a fresh
#                   process: its peak, the time to its answer, to the
#                   file's first byte and to its end
#   bomb export     GET /api/export of a collection holding one game of
#                   1. e4 and the variation (1. d4 d5) 250,000 times (a
#                   gzip file of about 20 KB), in a fresh process: its
#                   peak, and the variations the file holds
#   flood view 1    GET /api/game/0 of one legal game of about 500,000
#   flood views 10  half-moves, each with a comment {c} (generated; its
#   flood idle      .pgn.gz is about a megabyte), in a fresh process: the
#                   view's size and cut, the resident set after the first
#                   view, after ten views in a row, and five seconds later
#   repertoire      GET /api/export of two games of 6,000 and 4,000
#                   variations of the first move: the variations exported,
#                   and the cut of each game's view
#   preview         the command preview_pgn_file (the desktop's view of a
#                   PGN file before its import) of 30 repertoire chapters,
#                   each 6,000 variations of 8 half-moves from the first
#                   move with comments and NAGs (a .pgn.gz), in a fresh
#                   process: its peak, the answer's size and time, the games
#                   listed and how many of them with their moves
# and whether the process still answers after each.
#   bench/serve_memory.sh
# STEPS picks the groups to run, of "limits" (idle to small keys),
# "export", "tree" (the bomb export and the flood views) and "preview";
# all of them by default. MAROLIN_TOOL names the marolin-tool binary; BEFORE a second
# one, run through the same steps in the same run for comparison (a build
# before the transport's limits). BENCH_DIR is the scratch folder; the
# generated PGN files stay there for the next run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}/serve-memory"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
mkdir -p "$dir"
games="${EXPORT_GAMES:-200000}"
steps="${STEPS:-limits,export,tree,preview}"
pgn="$dir/games-$games.pgn"
if [[ ",$steps," == *,export,* && ! -s "$pgn" ]]; then
  "$tool" pgn-gen --games "$games" > "$pgn.tmp"
  mv "$pgn.tmp" "$pgn"
fi

# The tree and preview steps' files. The bomb: 1. e4, then (1. d4 d5)
# 250,000 times. The flood: one game of knight moves only (every pawn
# stays, so no line opens and a knight never lands where it would give
# check), chosen at random, each followed by {c}; 499,000 half-moves with
# their comments stay within the reader's million events per game. The
# repertoire: two games whose first move has 6,000 variations of 8
# half-moves and 4,000 of 14 (knight moves from the start, a comment in
# every third variation), and a comment after the last main-line move. The
# chapters: 30 games of 6,000 variations of 8 half-moves each, drawn from
# 64 lines of knight moves with a comment on every move and a NAG on every
# other one (as an annotated repertoire holds them; the gzip file stays
# small).
bomb="$dir/variations-bomb.pgn.gz"
flood="$dir/comment-flood.pgn.gz"
repertoire="$dir/repertoire.pgn"
chapters="$dir/chapters.pgn.gz"
if [[ (",$steps," == *,tree,* || ",$steps," == *,preview,*) && ! ( -s "$repertoire" && -s "$chapters" ) ]]; then
  python3 - "$bomb" "$flood" "$repertoire.tmp" "$chapters" <<'GEN'
import gzip, random, sys
with gzip.open(sys.argv[1], 'wb', compresslevel=9) as f:
    f.write(b'[Event "bomb"]\n[Result "*"]\n\n1. e4 ' + b'(1. d4 d5) ' * 250000 + b'*\n')
files, jumps = 'abcdefgh', [(1, 2), (2, 1), (-1, 2), (-2, 1), (1, -2), (2, -1), (-1, -2), (-2, -1)]
def sq(s):
    return files.index(s[0]), int(s[1]) - 1
def name(c):
    return files[c[0]] + str(c[1] + 1)
# Squares no knight may take: those of the pawns and the back rank's other
# pieces, and those from which a knight would check the other king.
fixed = {name((f, r)) for f in range(8) for r in (0, 1, 6, 7)} - {'b1', 'g1', 'b8', 'g8'}
checks = {'white': {'d6', 'f6'}, 'black': {'d3', 'f3'}}
def knight_moves(rng, plies):
    """SAN of `plies` random knight moves from the start position."""
    knights = {'white': ['b1', 'g1'], 'black': ['b8', 'g8']}
    for ply in range(plies):
        side = 'white' if ply % 2 == 0 else 'black'
        taken = fixed | set(knights['white']) | set(knights['black'])
        options = []
        for i, k in enumerate(knights[side]):
            x, y = sq(k)
            for dx, dy in jumps:
                to = (x + dx, y + dy)
                if 0 <= to[0] < 8 and 0 <= to[1] < 8 and name(to) not in taken and name(to) not in checks[side]:
                    options.append((i, name(to)))
        i, to = rng.choice(options)
        other = knights[side][1 - i]
        ox, oy = sq(other)
        # The other knight reaching the same square asks for the file (or rank).
        both = any((ox + dx, oy + dy) == sq(to) for dx, dy in jumps)
        mine = knights[side][i]
        hint = '' if not both else mine[0] if mine[0] != other[0] else mine[1]
        knights[side][i] = to
        yield f'N{hint}{to}'
def numbered(sans, comment=lambda ply: None, nag=lambda ply: None):
    out = []
    for ply, san in enumerate(sans):
        if ply % 2 == 0:
            out.append(f'{ply // 2 + 1}.')
        out.append(san)
        if (g := nag(ply)) is not None:
            out.append(f'${g}')
        if (c := comment(ply)) is not None:
            out.append('{' + c + '}')
    return ' '.join(out)
rng = random.Random(7)
with gzip.open(sys.argv[2], 'wb', compresslevel=9) as f:
    f.write(b'[Event "flood"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n')
    f.write(numbered(knight_moves(rng, 499000), lambda ply: 'c').encode() + b' *\n')
with open(sys.argv[3], 'w') as f:
    for variations, plies in ((6000, 8), (4000, 14)):
        f.write(f'[Event "repertoire {variations} x {plies}"]\n[Result "*"]\n\n1. e4 ')
        for v in range(variations):
            spot = rng.randrange(plies) if v % 3 == 0 else -1
            f.write('(' + numbered(knight_moves(rng, plies), lambda ply: 'idea' if ply == spot else None) + ') ')
        f.write('1... e5 2. Nf3 Nc6 3. Bb5 a6 {end of the repertoire} *\n\n')
notes = ['the main idea', 'the usual plan', 'sharper, see the next chapter', 'unclear', 'Black equalises']
lines = ['(' + numbered(knight_moves(rng, 8), lambda ply: notes[ply % 5], lambda ply: 1 + ply if ply % 2 == 0 else None) + ') '
         for _ in range(64)]
with gzip.open(sys.argv[4], 'wb', compresslevel=9) as f:
    for chapter in range(30):
        f.write(f'[Event "chapter {chapter + 1}"]\n[White "Wit"]\n[Black "Zwart"]\n[Result "*"]\n\n1. e4 '.encode())
        for v in range(6000):
            f.write(rng.choice(lines).encode())
        f.write(b'1... e5 2. Nf3 Nc6 3. Bb5 a6 {end of the chapter} *\n\n')
GEN
  mv "$repertoire.tmp" "$repertoire"
fi

cat > "$dir/drive.py" <<'PY'
import json, os, re, socket, subprocess, sys, threading, time

tool, data, pgn = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(data, exist_ok=True)

def start_serve(extra=()):
    global serve, port, auth
    serve = subprocess.Popen([tool, 'serve', '--data', data, *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = serve.stdout.readline().strip()
    port = int(re.search(r':(\d+)/', url).group(1))
    token = url.split('token=')[1]
    # Both ways a token has travelled: a header now, a cookie before.
    auth = f'X-Marolin-Token: {token}\r\nCookie: marolin_token={token}\r\n'
    for _ in range(100):
        with socket.create_connection(('127.0.0.1', port)) as s:
            s.sendall(f'GET /api/db-status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Connection: close\r\n\r\n'.encode())
            if b'"ready":true' in s.recv(4096):
                break
        time.sleep(0.1)

def stop_serve():
    serve.terminate()
    try:
        serve.wait(600)
    except subprocess.TimeoutExpired:
        serve.kill()
    print('ended with', serve.returncode, flush=True)

def status(name):
    try:
        for line in open(f'/proc/{serve.pid}/status'):
            if line.startswith(name):
                return int(line.split()[1]) // 1024
    except OSError:
        pass
    return -1

def reset_peak():
    try:
        with open(f'/proc/{serve.pid}/clear_refs', 'w') as f:
            f.write('5')
    except OSError:
        pass

def connect():
    return socket.create_connection(('127.0.0.1', port))

def request(method, path, body=b'', ctype='application/json', timeout=30):
    try:
        s = connect()
    except OSError as e:
        return f'({e.__class__.__name__})'
    s.settimeout(timeout)
    head = f'{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n'
    try:
        s.sendall(head.encode() + body)
        got = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        return f'({e.__class__.__name__})'
    finally:
        s.close()
    return got.split(b'\r\n', 1)[0].decode(errors='replace')

def streamed_post(path, total, chunk=1 << 20):
    try:
        s = connect()
    except OSError as e:
        return f'({e.__class__.__name__})'

    s.settimeout(60)
    s.sendall(f'POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Type: text/plain\r\nContent-Length: {total}\r\nConnection: close\r\n\r\n'.encode())
    block = b'\n' * chunk
    sent = 0
    try:
        while sent < total:
            n = min(chunk, total - sent)
            s.sendall(block[:n])
            sent += n
        answer = s.recv(4096).split(b'\r\n', 1)[0].decode(errors='replace')
    except OSError as e:
        answer = f'(sent {sent >> 20} MB, then {e.__class__.__name__})'
    s.close()
    return answer

def alive():
    return request('GET', '/api/db-status')

def get_body(path):
    s = connect()
    s.sendall(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Connection: close\r\n\r\n'.encode())
    got = b''
    while chunk := s.recv(65536):
        got += chunk
    s.close()
    return got

def step(name, fn):
    reset_peak()
    outcome = fn()
    time.sleep(0.5)  # let the process settle before reading its figures
    print(f'{name:<16} peak {status("VmHWM"):>6} MB   now {status("VmRSS"):>6} MB   {outcome}   then {alive()}', flush=True)

steps = sys.argv[4].split(',')
bomb, flood, repertoire, chapters = sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8]

def upload(path, db):
    """Imports a file into the collection `db` through the upload (not measured)."""
    size = os.path.getsize(path)
    s = connect()
    s.sendall(f'POST /api/import?db={db}&create=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Type: text/plain\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n'.encode())
    with open(path, 'rb') as f:
        while block := f.read(1 << 20):
            s.sendall(block)
    s.recv(4096)
    s.close()
    while b'"done":true' not in (got := get_body('/api/import/progress')):
        time.sleep(0.5)
    return got[got.find(b'\r\n\r\n') + 4:].decode(errors='replace')

def download(path):
    """GET `path` whole: (status line, seconds to the answer, to the body's first byte, body length, its "(" count)."""
    s = connect()
    s.settimeout(600)
    t = time.time()
    s.sendall(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Connection: close\r\n\r\n'.encode())
    got, answered, first, total, opened = b'', None, None, 0, 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        if first is None:
            got += chunk
            head = got.find(b'\r\n\r\n')
            if head >= 0 and answered is None:
                answered = time.time() - t
            if head < 0 or len(got) == head + 4:
                continue
            first = time.time() - t
            status = got.split(b'\r\n', 1)[0].decode(errors='replace')
            total = len(got) - head - 4
            opened = got[head + 4:].count(b'(')
        else:
            total += len(chunk)
            opened += chunk.count(b'(')
    s.close()
    if first is None:
        return None
    return status, answered, first, total, opened, time.time() - t

def limits():
    step('idle', lambda: '')
    step('600 MB upload', lambda: streamed_post('/api/import?create=1', 600 << 20))

    def announced():
        s = connect()
        s.settimeout(30)
        s.sendall(f'POST /api/import?create=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Length: {2 << 30}\r\n\r\n'.encode())
        answer = s.recv(4096).split(b'\r\n', 1)[0].decode(errors='replace')
        s.close()
        return answer
    step('2 GB announced', announced)

    def json_at_limit():
        out = []
        ts = [threading.Thread(target=lambda: out.append(request('POST', '/api/legal', b'\n' * (1 << 20)))) for _ in range(20)]
        for t in ts: t.start()
        for t in ts: t.join()
        return ', '.join(f'{n} x {a}' for a, n in sorted({a: out.count(a) for a in out}.items()))
    step('JSON at limit', json_at_limit)

    def half_sent():
        held = []
        for i in range(300):
            try:
                s = connect()
            except OSError as e:
                return f'({e.__class__.__name__})'

            if i % 3 == 1:
                s.sendall(b'GET /api/db-status HTTP/1.1\r\nHost: ')
            elif i % 3 == 2:
                s.sendall(f'POST /api/legal HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Length: 1048576\r\n\r\n'.encode() + b' ' * 1024)
            held.append(s)
        t = time.time()
        answer = alive()
        took = time.time() - t
        for s in held: s.close()
        return f'the page asked meanwhile: {answer} in {took * 1000:.0f} ms'
    step('300 half-sent', half_sent)
    step('deep JSON', lambda: request('POST', '/api/query', b'[' * 100000 + b']' * 100000))

    def small_keys():
        body = b'{'
        i = 0
        while len(body) < (1 << 20) - 16:
            body += b'"k%d":%d,' % (i, i)
            i += 1
        body = body[:-1] + b'}'
        # Each sender tries again when it is refused as one too many, as a
        # determined client would, until every body has been taken in once.
        out, tries = [], []
        def send():
            for n in range(1, 2001):
                answer = request('POST', '/api/legal', body, timeout=300)
                if '503' not in answer:
                    break
                time.sleep(0.01)
            out.append(answer)
            tries.append(n)
        ts = [threading.Thread(target=send) for _ in range(400)]
        for t in ts: t.start()
        for t in ts: t.join()
        return f'{i} keys, {sum(tries)} sent: ' + ', '.join(f'{n} x {a}' for a, n in sorted({a: out.count(a) for a in out}.items()))
    # In a fresh process, as the export below: what the steps before left
    # behind would hide part of what it takes.
    stop_serve()
    start_serve()
    step('idle again', lambda: '')
    step('small keys', small_keys)


def big_export():
    """The export of a large collection."""
    # The collection to export, imported through the upload (not measured);
    # the export then runs in a fresh process, so that nothing the steps before
    # left behind hides what it takes.
    size = os.path.getsize(pgn)
    s = connect()
    s.sendall(f'POST /api/import?db=groot&create=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Type: text/plain\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n'.encode())
    with open(pgn, 'rb') as f:
        while block := f.read(1 << 20):
            s.sendall(block)
    s.recv(4096)
    s.close()
    while b'"done":true' not in (got := get_body('/api/import/progress')):
        time.sleep(0.5)
    stop_serve()
    start_serve()
    step('idle again', lambda: '')

    def export():
        got = download('/api/export?db=groot')
        if got is None:
            return 'no body'
        status, answered, first, total, _, took = got
        return f'{status} after {answered:.2f} s, first byte of the file after {first:.2f} s, {total / (1 << 20):.0f} MB on the wire in {took:.1f} s'
    step('export', export)

def tree():
    """A game's tree: the bomb's export and the flood's views."""
    stop_serve()
    start_serve()
    print('bomb import      ', upload(bomb, 'bom'), flush=True)
    print('flood import     ', upload(flood, 'vloed'), flush=True)
    print('repertoire import', upload(repertoire, 'repertoire'), flush=True)
    stop_serve()
    start_serve()
    step('idle again', lambda: '')

    def bomb_export():
        got = download('/api/export?db=bom')
        if got is None:
            return 'no body'
        status, _, _, total, opened, took = got
        return f'{status}, {total / (1 << 20):.1f} MB with {opened} variations in {took:.1f} s'
    step('bomb export', bomb_export)
    stop_serve()
    start_serve()
    request('POST', '/api/databases/select', b'{"name":"vloed"}')
    step('idle again', lambda: '')

    def cut_of(body):
        # The view's members are in ascending order: "cut" first, up to "meta".
        m = re.match(rb'\{"cut":(.*?),"meta":', body)
        return m.group(1).decode() if m else '?'
    def views(n):
        def run():
            sizes, cut, t = [], '?', time.time()
            for _ in range(n):
                got = get_body('/api/game/0')
                head, body = got[:got.find(b'\r\n\r\n')], got[got.find(b'\r\n\r\n') + 4:]
                # The size the answer announced: a reader as slow as this
                # one on a busy machine can be cut off by the server's
                # write time-out before a large answer is read whole.
                length = re.search(rb'(?i)content-length: *(\d+)', head)
                sizes.append(int(length.group(1)) if length else len(body))
                cut = cut_of(body)
            return f'{n} x {max(sizes) / 1e6:.1f} MB in {time.time() - t:.1f} s, cut {cut}'
        return run
    step('flood view 1', views(1))
    step('flood views 10', views(9))
    step('flood idle', lambda: time.sleep(5) or '5 s later')

    def repertoire_export():
        got = download('/api/export?db=repertoire')
        if got is None:
            return 'no body'
        request('POST', '/api/databases/select', b'{"name":"repertoire"}')
        cuts = []
        for game in (0, 1):
            body = get_body(f'/api/game/{game}')
            body = body[body.find(b'\r\n\r\n') + 4:]
            cuts.append(f'game {game}: {len(body) / 1e6:.1f} MB, cut {cut_of(body)}')
        return f'{got[4]} variations exported; ' + '; '.join(cuts)
    step('repertoire', repertoire_export)

def preview():
    """The desktop's preview of a PGN file of repertoire chapters."""
    stop_serve()
    start_serve(['--test-commands'])
    step('idle again', lambda: '')

    def run():
        s = connect()
        s.settimeout(600)
        body = json.dumps({'name': 'preview_pgn_file', 'args': {'path': chapters}}).encode()
        t = time.time()
        s.sendall(f'POST /__test/command HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n'.encode() + body)
        got = b''
        while chunk := s.recv(1 << 20):
            got += chunk
        took = time.time() - t
        s.close()
        head, answer = got[:got.find(b'\r\n\r\n')], got[got.find(b'\r\n\r\n') + 4:]
        status = head.split(b'\r\n', 1)[0].decode(errors='replace')
        try:
            value = json.loads(answer)
            listed = f"{len(value['games'])} of {value['total']} games listed, {value.get('with_moves', len(value['games']))} with their moves"
        except ValueError:
            listed = 'no JSON'
        return f'{status}, {len(answer) / (1 << 20):.1f} MiB in {took:.1f} s: {listed}'
    step('preview', run)

start_serve()
if 'limits' in steps:
    limits()
if 'export' in steps:
    big_export()
if 'tree' in steps:
    tree()
if 'preview' in steps:
    preview()
stop_serve()
PY

run() {
  echo "== $1"
  rm -rf "$dir/data"
  python3 "$dir/drive.py" "$1" "$dir/data" "$pgn" "$steps" "$bomb" "$flood" "$repertoire" "$chapters"
}
run "$tool"
if [[ -n "${BEFORE:-}" ]]; then run "$BEFORE"; fi
