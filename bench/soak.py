#!/usr/bin/env python3
"""Soak run: a scenario of 10^6 simulation seconds at high speed, watched.

Starts a private nats-server on a free loopback port, simrig-model in real
time at SPEED simulation seconds per second (default 10000) pushing its time
every 10 ms, vrk-status as the status display, and vrk on a scenario that
runs an every loop for SIM_END simulation seconds (default 1,000,000) with a
set-value per pass, a ramp and a message every 100 passes, and timed blocks
registered at the start that fire after the main sequence. Every SAMPLE
seconds (default 5) it samples the resident size (VmRSS) of vrk,
simrig-model and vrk-status, and prints them as a table; at the end the
first and last samples after the start-up and the peak of each process.

Memory is flat when the last sample is within a few percent of the sample
taken once the run has warmed up (the first 10 % of the run), whatever the
length of the run.

Usage: bench/soak.py [BUILD_DIR]     (default build/; use an optimised build)
       SPEED=10000 SIM_END=1000000 SAMPLE=5 bench/soak.py build
       STATUS_WRAP="heaptrack -o /tmp/ht" bench/soak.py build   (vrk-status under a tool;
       its resident size is then the tool's)
"""
import json, os, shutil, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import free_port, nats_server, start_status, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
SPEED = float(os.environ.get("SPEED", "10000"))
SIM_END = int(os.environ.get("SIM_END", "1000000"))
SAMPLE = float(os.environ.get("SAMPLE", "5"))
PERIOD = 10  # simulation seconds per pass of the every loop

MODEL = """name = "soak"
[[variable]]
name = "x"
type = "integer"
[[variable]]
name = "r"
type = "real"
"""


def scenario():
    passes = SIM_END // PERIOD
    return f"""// Soak scenario: {passes} passes of an every loop over {SIM_END} s.
at ({SIM_END + 20})
  message("at block fired at", int(time))
end
after ({SIM_END + 40})
  message("after block fired at", int(time))
end
when (time > {SIM_END + 60})
  message("when block fired at", int(time))
end
n = 0
m = 0
every ({PERIOD})
  n = n + 1
  {{x}} = n
  m = m + 1
  if (m >= 100)
    m = 0
    message("pass", n, "at", int(time), "r", {{r}})
    ramp({{r}}, n, 500, 5)
  end
  if (n >= {passes}) break
end
message("main sequence done at", int(time))
"""


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    work = tempfile.mkdtemp(prefix="vrk-soak-")
    port = free_port()
    host = f"127.0.0.1:{port}"
    env = dict(os.environ, SIMRIG_INSTANCE="soak", SIMRIG_NATS_URL="")
    procs = [subprocess.Popen([nats_server(), "-a", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_port(port)
        model = os.path.join(work, "soak.toml")
        with open(model, "w") as f:
            f.write(MODEL)
        script = os.path.join(work, "soak.vrk")
        with open(script, "w") as f:
            f.write(scenario())
        model_err = open(os.path.join(work, "model.err"), "w")
        sim = subprocess.Popen([os.path.join(BIN, "simrig-model"), "-host", host, "--speed", str(SPEED),
                                "--push-time", "10", model],
                               env=env, stdout=subprocess.DEVNULL, stderr=model_err)
        procs.append(sim)
        status, url = start_status(BIN, host, env, work, os.environ.get("STATUS_WRAP", "").split())
        procs.append(status)
        time.sleep(1.0)  # the model is on the network
        vrk_out = open(os.path.join(work, "vrk.out"), "w")
        vrk_err = open(os.path.join(work, "vrk.err"), "w")
        vrk = subprocess.Popen([os.path.join(BIN, "vrk"), "-host", host, "-mid", "SOK", script],
                               env=env, stdout=vrk_out, stderr=vrk_err, stdin=subprocess.DEVNULL)
        start = time.time()
        names = ("vrk", "simrig-model", "vrk-status")
        pids = (vrk.pid, sim.pid, status.pid)
        samples = []
        print(f"{'wall s':>7} {'sim s':>9} " + " ".join(f"{n + ' kB':>16}" for n in names), flush=True)
        while vrk.poll() is None:
            time.sleep(SAMPLE)
            row = [rss_kb(p) for p in pids]
            try:
                with urllib.request.urlopen(url + "state.json", timeout=5) as r:
                    st = json.load(r)
                last = st["runs"][-1].get("lastSim") if st.get("runs") else None
            except (OSError, ValueError):
                last = None
            if vrk.poll() is not None:
                break
            samples.append((time.time() - start, last, row))
            print(f"{samples[-1][0]:7.0f} {last if last is not None else '-':>9} "
                  + " ".join(f"{v if v is not None else '-':>16}" for v in row), flush=True)
        code = vrk.wait()
        wall = time.time() - start
        with urllib.request.urlopen(url + "state.json", timeout=5) as r:
            st = json.load(r)
        run = st["runs"][-1]
        out = open(os.path.join(work, "vrk.out")).read()
        print(f"\nvrk exit code {code} after {wall:.0f} s; status display: {run['state']} "
              f"({run['endReason']}), last simulation time {run['lastSim']}")
        print("vrk output, last lines:\n  " + "\n  ".join(out.strip().splitlines()[-4:]))
        err = open(os.path.join(work, "vrk.err")).read()
        if err:
            print("vrk error stream:\n" + err[-2000:])
        warm = [s for s in samples if s[0] >= 0.1 * wall]
        if warm:
            print(f"\n{'process':<14}{'warm kB':>10}{'last kB':>10}{'peak kB':>10}{'last/warm':>10}")
            for i, n in enumerate(names):
                w, last = warm[0][2][i], warm[-1][2][i]
                peak = max(s[2][i] for s in samples if s[2][i] is not None)
                print(f"{n:<14}{w:>10}{last:>10}{peak:>10}{last / w:>10.3f}")
        if code != 0:
            sys.exit(1)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
