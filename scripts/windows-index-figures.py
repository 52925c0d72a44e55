#!/usr/bin/env python3
"""Indexing figures of the Windows programs under wine against the Linux ones.

    scripts/windows-index-figures.py linux|wine [FILES]

Writes FILES (default 3000) small text files, runs the console client in
single-index mode ("-"; teller with culler and gleaner, or teller.exe with
Binder.exe and Gleaner.exe under wine), adds the folder, updates, and prints
the seconds from "U" to "Indexer is on idle" and the peak resident memory
(VmHWM, KiB) of the indexer and the crawler. Needs build/release and
build/windows; the wine run uses the prefix WIMBREL_WINEPREFIX-single (made
by the Windows tests; default /tmp/wimbrel-wine-<uid>-single).
"""
import os, subprocess, sys, time, select, shutil
mode = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
wt = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if mode == 'linux':
    root = '/tmp/wimbrel-figures-%d' % os.getuid()
    docs_host = root + '/docs'; docs = docs_host; index = root + '/Fig.wbindex'
else:
    prefix = (os.environ.get('WIMBREL_WINEPREFIX') or '/tmp/wimbrel-wine-%d' % os.getuid()) + '-single'
    root = prefix + '/drive_c/WimbrelFig'
    docs_host = root + '/docs'; docs = 'C:\\WimbrelFig\\docs'; index = 'C:\\WimbrelFig\\Fig.wbindex'
shutil.rmtree(root, ignore_errors=True)
os.makedirs(docs_host)
words = "heron plover curlew wimbrel godwit avocet stilt lapwing dunlin knot sanderling turnstone".split()
for i in range(N):
    with open(f'{docs_host}/note{i}.txt', 'w') as f:
        f.write(' '.join(words[(i + k) % len(words)] + str(k) for k in range(60)) + f' number{i}\n')
env = dict(os.environ)
if mode == 'linux':
    home = root + '/home'
    for d in ['home', 'run', 'data', 'config', 'cache']:
        os.makedirs(f'{root}/{d}', exist_ok=True)
    os.chmod(f'{root}/run', 0o700)
    env.update(HOME=f'{root}/home', XDG_RUNTIME_DIR=f'{root}/run', XDG_DATA_HOME=f'{root}/data', XDG_CONFIG_HOME=f'{root}/config', XDG_CACHE_HOME=f'{root}/cache')
    cmd = [wt + '/build/release/bin/teller', '-product', '-', '-mode', 'a', '-index', index,
           '-indexer', wt + '/build/release/bin/culler', '-crawler', wt + '/build/release/bin/gleaner']
    names = ['culler', 'gleaner']
else:
    env['WIMBREL_WINEPREFIX'] = prefix
    cmd = [wt + '/scripts/wine-run.sh', wt + '/build/windows/windows/teller.exe', '-product', '-', '-mode', 'a', '-index', index]
    names = ['Binder.exe', 'Gleaner.exe']
p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
buf = b''
def expect(text, start=0, limit=1200):
    global buf
    end = time.time() + limit
    while True:
        at = buf.find(text.encode(), start)
        if at >= 0:
            return at + len(text)
        r, _, _ = select.select([p.stdout], [], [], max(0.1, end - time.time()))
        if not r:
            raise SystemExit('timeout waiting for ' + text + '\n' + buf.decode(errors='replace')[-2000:])
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            raise SystemExit('eof\n' + buf.decode(errors='replace')[-2000:])
        buf += chunk
def send(line):
    p.stdin.write((line + '\n').encode()); p.stdin.flush()
pos = expect('has connected\n')
send('A'); pos = expect('folder path: ', pos); send(docs); pos = expect('Choice: ', pos)
t0 = time.time(); send('U')
pos = expect('ing: ', pos)
pos = expect('Indexer is on idle\n', pos)
elapsed = time.time() - t0
def procs():
    out = {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit(): continue
        try:
            cl = open(f'/proc/{pid}/cmdline', 'rb').read().split(b'\0')[0].decode(errors='replace')
        except Exception: continue
        for n in names:
            if cl.endswith(('/' if mode == 'linux' else '\\') + n) and os.path.basename(wt) in cl:
                hwm = [l for l in open(f'/proc/{pid}/status') if l.startswith('VmHWM')][0].split()[1]
                out[n] = (int(pid), int(hwm))
    return out
ps = procs()
send('S'); pos = expect('search string: ', pos); send('number%d' % (N // 2)); pos = expect(' items found\n', pos)
found = buf[pos - 40:pos].decode(errors='replace')
send('Q'); p.wait(60)
shutil.rmtree(root, ignore_errors=True)
print(mode, 'files', N, 'update-to-idle s', round(elapsed, 1), 'peak KiB', ps, 'search:', found.strip().splitlines()[-1])
for n, (pid, _) in ps.items():
    try: os.kill(pid, 9)
    except Exception: pass
