#!/usr/bin/env python3
"""The status page's own work per update in Chromium: the time the page spends
reading each WebSocket message and drawing what changed (measured in the page
with performance.now(), the page's #work mode), on a long script and on a
long run.

Scenarios, each with a headless Chromium page open on vrk-status for the
whole run:
  listing       a script of LINES lines (default 100,000: `x = x + 1` each,
                every hundredth naming a model variable), run once through;
  loop          `for (LOOP)` `x = x + 1` `end` (LOOP default 1,000,000
                statements);
  listing-long  the same 100,000 lines with all but the first and last inside
                `for (PASSES)` ... `end` (default 20 passes): the page follows
                the running line through the long listing for many updates;
  loop-long     the loop of LONG_LOOP statements (default 100,000,000, a run
                of about half a minute).
SCENARIOS picks them (default all four, comma-separated names).
simrig-model runs in step mode on a private nats-server. The page is open
before the run starts; after the run the body's data-work is read over
Chromium's DevTools protocol (with node): the updates measured (the newest
2000 at most), their median, 90th percentile and maximum in ms, and the
page's work when it loaded (warming its plots; "-" for a page without it).

PROFILE=1 also samples the page's JavaScript over the DevTools protocol for
the whole run and prints the functions that took the most time of their own
(a rough guide to where the work goes; not the figure itself).

Usage: bench/status_page_bench.py [BUILD_DIR]   (default build/; use an optimised build)
"""
import json, os, shutil, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import find_chromium, free_port, nats_server, start_status, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
LINES = int(os.environ.get("LINES", "100000"))
LOOP = int(os.environ.get("LOOP", "1000000"))
LONG_LOOP = int(os.environ.get("LONG_LOOP", "100000000"))
PASSES = int(os.environ.get("PASSES", "20"))
SCENARIOS = os.environ.get("SCENARIOS", "listing,loop,listing-long,loop-long").split(",")
PROFILE = os.environ.get("PROFILE", "") == "1"


def state(url):
    with urllib.request.urlopen(url + "state.json", timeout=30) as r:
        return json.load(r)


# Talks to the page over Chromium's DevTools protocol (node's WebSocket
# client; the page stays live while the run goes on). Without PROFILE it
# reads the page's figures; with it, it samples the page's JavaScript until
# a line comes on its input, then prints the figures and the top functions.
DEVTOOLS = r"""
const [port, profile] = process.argv.slice(1);
(async () => {
  const pages = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const page = pages.find((p) => p.type === 'page');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  let id = 0;
  const waiting = new Map();
  const call = (method, params) => new Promise((ok) => {
    waiting.set(++id, ok);
    ws.send(JSON.stringify({id, method, params: params || {}}));
  });
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (waiting.has(m.id)) { waiting.get(m.id)(m.result); waiting.delete(m.id); }
  };
  await new Promise((ok) => { ws.onopen = ok; });
  const work = async () => (await call('Runtime.evaluate', {expression:
      '(document.body.dataset.work || "") + " " + (document.body.dataset.load || "-")'})).result.value;
  if (profile !== '1') { console.log(await work()); process.exit(0); }
  await call('Profiler.enable');
  await call('Profiler.setSamplingInterval', {interval: 200});
  await call('Profiler.start');
  console.log('started');
  await new Promise((ok) => process.stdin.once('data', ok));
  const {profile: p} = await call('Profiler.stop');
  console.log(await work());
  const self = new Map();
  const dt = (p.endTime - p.startTime) / 1000 / p.samples.length;
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  for (const s of p.samples) {
    const f = byId.get(s).callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + f.url.replace(/.*\//, '') + ':' + (f.lineNumber + 1);
    self.set(key, (self.get(key) || 0) + dt);
  }
  const top = [...self].filter(([k]) => !k.startsWith('(idle)') && !k.startsWith('(program)')).sort((a, b) => b[1] - a[1]).slice(0, 25);
  for (const [k, ms] of top) console.error('  ' + ms.toFixed(1).padStart(9) + ' ms  ' + k);
  process.exit(0);
})();
"""


def scenario(name, script_text, host, env, work, chromium):
    script = os.path.join(work, name + ".vrk")
    with open(script, "w") as f:
        f.write(script_text)
    status, url = start_status(BIN, host, env, work)
    debug = free_port()
    # The page is open before the run starts and gets all of it as updates.
    page = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                             "--disable-background-networking", "--no-first-run",
                             "--user-data-dir=" + os.path.join(work, "profile-" + name),
                             "--window-size=1400,1200", "--remote-debugging-port=%d" % debug,
                             url + "#work"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    node = ["node", "--experimental-websocket", "--no-warnings", "-e", DEVTOOLS, str(debug)]
    profiler = None
    try:
        time.sleep(5.0)
        if PROFILE:
            profiler = subprocess.Popen(node + ["1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            profiler.stdout.readline()
        t0 = time.time()
        subprocess.run([os.path.join(BIN, "vrk"), "-host", host, script], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.time() + 300
        while state(url)["runs"][-1]["state"] == "running" and time.time() < deadline:
            time.sleep(0.2)
        wall = time.time() - t0
        time.sleep(3.0)  # the last updates reach the page
        sent = state(url)["updatesSent"]
        if profiler:
            out = profiler.communicate("stop\n", timeout=120)[0].split()
        else:
            out = subprocess.run(node + ["0"], capture_output=True, text=True, timeout=60).stdout.split()
        return (out if len(out) == 5 else None), wall, sent
    finally:
        page.terminate()
        page.wait()
        status.terminate()
        status.wait()


def main():
    chromium = find_chromium()
    if not chromium:
        raise SystemExit("chromium not found (scripts/install-deps.sh installs its headless shell)")
    work = tempfile.mkdtemp(prefix="vrk-page-bench-")
    port = free_port()
    host = f"127.0.0.1:{port}"
    env = dict(os.environ, VRK_EXIT_PAUSE="0", SIMRIG_INSTANCE="bench", SIMRIG_NATS_URL="")
    procs = [subprocess.Popen([nats_server(), "-a", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_port(port)
        model = os.path.join(work, "m.toml")
        with open(model, "w") as f:
            f.write('name = "bench"\n[[variable]]\nname = "v"\ntype = "real"\nunit = "m"\n')
        procs.append(subprocess.Popen([os.path.join(BIN, "simrig-model"), "-host", host, "--step", model],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.0)
        body = "".join("x = x + {v}\n" if i % 100 == 0 else "x = x + 1\n" for i in range(LINES - 1))
        texts = {
            "listing": "x = 0\n" + body,
            "loop": f"x = {{v}}\nfor ({LOOP})\n  x = x + 1\nend\n",
            "listing-long": f"x = 0\nfor ({PASSES})\n" + body[:body.rfind("\n", 0, len(body) - 1) + 1] + "end\n",
            "loop-long": f"x = {{v}}\nfor ({LONG_LOOP})\n  x = x + 1\nend\n",
        }
        print("| scenario | updates sent | measured | median work per update | p90 | max | run | page load work |")
        print("|---|---|---|---|---|---|---|---|")
        for name in SCENARIOS:
            got, wall, sent = scenario(name, texts[name], host, env, work, chromium)
            if got is None:
                print(f"| {name} | {sent} | (the page gave no figures) | | | | {wall:.1f} s | |", flush=True)
            else:
                print(f"| {name} | {sent} | {got[0]} | {got[1]} ms | {got[2]} ms | {got[3]} ms | {wall:.1f} s | {got[4]} ms |",
                      flush=True)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
