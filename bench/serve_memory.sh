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
# and whether the process still answers after each.
#   bench/serve_memory.sh
# MAROLIN_TOOL names the marolin-tool binary; BEFORE a second one, run
# through the same steps in the same run for comparison (a build before
# the transport's limits). BENCH_DIR is the scratch folder; the generated
# PGN file stays there for the next run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}/serve-memory"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
mkdir -p "$dir"
games="${EXPORT_GAMES:-200000}"
pgn="$dir/games-$games.pgn"
if [[ ! -s "$pgn" ]]; then
  "$tool" pgn-gen --games "$games" > "$pgn.tmp"
  mv "$pgn.tmp" "$pgn"
fi

cat > "$dir/drive.py" <<'PY'
import os, re, socket, subprocess, sys, threading, time

tool, data, pgn = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(data, exist_ok=True)

def start_serve():
    global serve, port, auth
    serve = subprocess.Popen([tool, 'serve', '--data', data], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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

start_serve()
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
    s = connect()
    s.settimeout(600)
    t = time.time()
    s.sendall(f'GET /api/export?db=groot HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}Connection: close\r\n\r\n'.encode())
    got, answered, first, total = b'', None, None, 0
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
        else:
            total += len(chunk)
    s.close()
    if first is None:
        return f'no body: {got[:200]!r}'
    return f'{status} after {answered:.2f} s, first byte of the file after {first:.2f} s, {total / (1 << 20):.0f} MB on the wire in {time.time() - t:.1f} s'
step('export', export)
stop_serve()
PY

run() {
  echo "== $1"
  rm -rf "$dir/data"
  python3 "$dir/drive.py" "$1" "$dir/data" "$pgn"
}
run "$tool"
if [[ -n "${BEFORE:-}" ]]; then run "$BEFORE"; fi
