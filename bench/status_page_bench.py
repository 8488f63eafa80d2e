#!/usr/bin/env python3
"""The status page's own work per update in Chromium: the time the page spends
reading each WebSocket message and drawing what changed (measured in the page
with performance.now(), the page's #work mode), on a long script and on a
long run.

Two scenarios, each with a headless Chromium page open on vrk-status for the
whole run:
  listing  a script of LINES lines (default 100,000: `x = x + 1` each, every
           hundredth naming a model variable), run once through;
  loop     `for (LOOP)` `x = x + 1` `end` (LOOP default 1,000,000 statements).
simrig-model runs in step mode on a private nats-server. The page is open
before the run starts; after the run the body's data-work is read over
Chromium's DevTools protocol (with node): the updates measured (the newest
2000 at most), their median and their maximum in ms.

Usage: bench/status_page_bench.py [BUILD_DIR]   (default build/; use an optimised build)
"""
import json, os, shutil, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import free_port, nats_server, start_status, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
LINES = int(os.environ.get("LINES", "100000"))
LOOP = int(os.environ.get("LOOP", "1000000"))


def state(url):
    with urllib.request.urlopen(url + "state.json", timeout=30) as r:
        return json.load(r)


# Reads the page's figures over Chromium's DevTools protocol (node's
# WebSocket client; the page stays live while the run goes on).
READ_WORK = r"""
const [port] = process.argv.slice(1);
(async () => {
  const pages = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const page = pages.find((p) => p.type === 'page');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  ws.onopen = () => ws.send(JSON.stringify({id: 1, method: 'Runtime.evaluate',
                                            params: {expression: 'document.body.dataset.work || ""'}}));
  ws.onmessage = (ev) => { console.log(JSON.parse(ev.data).result.result.value); process.exit(0); };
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
    try:
        time.sleep(5.0)
        t0 = time.time()
        subprocess.run([os.path.join(BIN, "vrk"), "-host", host, script], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.time() + 120
        while state(url)["runs"][-1]["state"] == "running" and time.time() < deadline:
            time.sleep(0.2)
        wall = time.time() - t0
        time.sleep(3.0)  # the last updates reach the page
        out = subprocess.run(["node", "--experimental-websocket", "--no-warnings", "-e", READ_WORK, str(debug)],
                             capture_output=True, text=True, timeout=60).stdout.split()
        return (out if len(out) == 3 else None), wall
    finally:
        page.terminate()
        page.wait()
        status.terminate()
        status.wait()


def main():
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.path.exists(chromium):
        raise SystemExit("chromium not found")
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
        listing = "x = 0\n" + "".join("x = x + {v}\n" if i % 100 == 0 else "x = x + 1\n" for i in range(LINES - 1))
        loop = f"x = {{v}}\nfor ({LOOP})\n  x = x + 1\nend\n"
        print("| scenario | updates measured | median work per update | max |")
        print("|---|---|---|---|")
        for name, text in (("listing", listing), ("loop", loop)):
            got, wall = scenario(name, text, host, env, work, chromium)
            if got is None:
                print(f"| {name} | (the page gave no figures; run took {wall:.1f} s) | | |")
            else:
                print(f"| {name} | {got[0]} | {got[1]} ms | {got[2]} ms |")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
