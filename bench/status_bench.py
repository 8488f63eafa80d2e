#!/usr/bin/env python3
"""What watching a run costs vrk: vrk-status with a browser page open on it,
against a plain `pmxctl listen 0x40000` status display.

Starts a private nats-server on a free loopback port and simrig-model in step
mode, then runs `x = 0`, `for (LOOP)`, `x = x + 1`, `end` (LOOP default
1,000,000: two million line reports) RUNS times (default 3) with each display,
and prints vrk's wall and CPU (user + system) time, medians and
single runs, and their ratio. With vrk-status it also checks that the run
ended with its run end on the board (no lost 508 would leave it running), and
reports the WebSocket updates the page was sent per second of the run.

The page is opened in headless Chromium (chromium, else the
chromium-headless-shell the tests use) for the whole measurement; without
either the script says so and measures vrk-status without a page.

Usage: bench/status_bench.py [BUILD_DIR]   (default build/; use an optimised build)
"""
import json, os, shutil, statistics, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import find_chromium, free_port, nats_server, start_status, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
RUNS = int(os.environ.get("RUNS", "3"))
LOOP = int(os.environ.get("LOOP", "1000000"))


def state(url):
    with urllib.request.urlopen(url + "state.json", timeout=10) as r:
        return json.load(r)


def run_vrk(host, script, env):
    t = time.perf_counter()
    p = subprocess.Popen([os.path.join(BIN, "vrk"), "-host", host, script], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t
    err = p.stderr.read().decode()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"vrk failed: {err[-500:]}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    work = tempfile.mkdtemp(prefix="vrk-status-bench-")
    port = free_port()
    host = f"127.0.0.1:{port}"
    env = dict(os.environ, VRK_EXIT_PAUSE="0", SIMRIG_INSTANCE="bench", SIMRIG_NATS_URL="")
    procs = [subprocess.Popen([nats_server(), "-a", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_port(port)
        model = os.path.join(work, "m.toml")
        with open(model, "w") as f:
            f.write('name = "bench"\n[[variable]]\nname = "x"\ntype = "real"\n')
        procs.append(subprocess.Popen([os.path.join(BIN, "simrig-model"), "-host", host, "--step", model],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        script = os.path.join(work, "loop.vrk")
        with open(script, "w") as f:
            f.write(f"x = 0\nfor ({LOOP})\n  x = x + 1\nend\n")
        time.sleep(1.0)

        # vrk-status, with a page open on it for the whole measurement.
        status, url = start_status(BIN, host, env, work)
        browser = None
        chromium = find_chromium()
        if chromium:
            browser = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                        "--disable-background-networking", "--no-first-run",
                                        "--user-data-dir=" + os.path.join(work, "profile"),
                                        "--remote-debugging-port=0", url],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(5.0)  # the page loads and opens its socket
        else:
            print("chromium not found: vrk-status is measured without a page")

        def with_status():
            before = state(url)["updatesSent"]
            t0 = time.time()
            wall, cpu = run_vrk(host, script, env)
            # The board catches up with what vrk sent; the run must end with
            # its run end, which comes after the last line report.
            deadline = time.time() + 120
            while True:
                s = state(url)
                runs = s["runs"]
                if runs and runs[-1]["state"] != "running":
                    break
                if time.time() > deadline:
                    raise SystemExit("vrk-status did not see the run end")
                time.sleep(0.1)
            t1 = time.time()
            if runs[-1]["state"] != "ended" or runs[-1]["endReason"] != "run end" or s.get("notice"):
                raise SystemExit(f"vrk-status lost part of the run: {runs[-1]['state']} {s.get('notice')}")
            sent = s["updatesSent"] - before
            return wall, cpu, sent, sent / (t1 - t0)

        def with_listener():
            out = os.path.join(work, "listen.txt")
            with open(out, "w") as f:
                listener = subprocess.Popen([os.path.join(BIN, "pmxctl"), "-host", host, "listen", "0x40000"],
                                            env=env, stdout=f, stderr=subprocess.DEVNULL)
                time.sleep(1.0)
                wall, cpu = run_vrk(host, script, env)
                time.sleep(1.0)
                listener.terminate()
                listener.wait()
            return wall, cpu

        stat = [with_status() for _ in range(RUNS)]
        # The plain display alone on the network, as a status display is.
        if browser:
            browser.terminate()
            browser.wait()
        status.terminate()
        status.wait()
        plain = [with_listener() for _ in range(RUNS)]

        def med(rows, i):
            return statistics.median(r[i] for r in rows)

        def singles(rows, i):
            return ", ".join(f"{r[i]:.2f}" for r in rows)

        print(f"{LOOP:,}-statement loop, {RUNS} runs each, medians (single runs)")
        print(f"| display | vrk wall | vrk CPU (user+sys) |")
        print(f"|---|---|---|")
        page = "with one headless Chromium page open" if browser else "without a page"
        print(f"| vrk-status {page} | {med(stat, 0):.2f} s ({singles(stat, 0)}) | "
              f"{med(stat, 1):.2f} s ({singles(stat, 1)}) |")
        print(f"| pmxctl listen 0x40000 | {med(plain, 0):.2f} s ({singles(plain, 0)}) | "
              f"{med(plain, 1):.2f} s ({singles(plain, 1)}) |")
        print(f"| ratio | {med(stat, 0) / med(plain, 0):.2f} x | {med(stat, 1) / med(plain, 1):.2f} x |")
        print(f"updates to the page per run: {', '.join(str(r[2]) for r in stat)}; "
              f"per second: {', '.join(f'{r[3]:.1f}' for r in stat)}")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if "status" in locals() and status.poll() is None:
            status.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
