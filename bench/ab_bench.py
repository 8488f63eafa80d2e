#!/usr/bin/env python3
"""Run-phase figures of two builds side by side, measured in one run.

    bench/ab_bench.py BIN_A BIN_B [ROUNDS]     (default 5 rounds)

BIN_A and BIN_B are directories holding vrk, simrig-model and pmxctl (for
example a copy of an older build/bin and the current build/bin). Each round
runs every measure once with each build, A first in odd rounds and B first
in even ones, so slow stretches of a shared machine fall on both alike and
neither build always runs just after the other (the second place read up to
a third slower in the model read and the start-up check, whichever build
held it); the table gives the medians:

  loop 10M        x = 0; for (10000000) x = x + 1 end, CPU time
  loop + names    the same in a script that also names 10,000 model
                  variables (all known to the model), CPU time
  display loop    for (1000000) with a status display listening
                  (pmxctl listen 0x40000), CPU time of vrk
  model read      y = {tank.level} read 10,000 times, wall time and CPU
                  time of vrk per read
  start-up check  a script naming 10,000 model variables, wall time

Every figure is the run minus a one-statement run of the same build, so
start-up and the model watch's second at the end are left out. Both builds
talk to the same private nats-server and the same simrig-model (BIN_A's) in
step mode.
"""
import os
import resource
import statistics
import subprocess
import sys
import time

# The private server's helpers are run_bench.py's (same folder; importing it
# runs nothing).
from run_bench import PrivateNetwork

NAMES = 10000
READS = 10000


def run(cmd, env):
    """CPU seconds (user + system) and wall seconds of one child."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.time()
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    wall = time.time() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return cpu, wall


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    bins = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with PrivateNetwork("vrk-ab-bench-") as net:
        work, host, write = net.work, net.host, net.write
        lines = ['name = "bench"\n', '[[variable]]\nname = "tank.level"\nvalue = 4.5\n']
        lines += [f'[[variable]]\nname = "v{i}"\nvalue = {i}.5\n' for i in range(NAMES)]
        model = write("big.toml", "".join(lines))
        names = "if (0)\n" + "".join(f"  y = {{v{i}}}\n" for i in range(NAMES)) + "end\n"
        scripts = {
            "base": write("base.vrk", "x = 0\n"),
            "loop": write("loop.vrk", "x = 0\nfor (10000000)\n  x = x + 1\nend\n"),
            "names": write("names.vrk", "x = 0\nfor (10000000)\n  x = x + 1\nend\n" + names),
            "display": write("display.vrk", "x = 0\nfor (1000000)\n  x = x + 1\nend\n"),
            "reads": write("reads.vrk", f"for ({READS})\n  y = {{tank.level}}\nend\n"),
            "check": write("check.vrk", "x = 0\n" + names),
        }
        net.start_model(bins[0], model)
        env = dict(os.environ, VRK_EXIT_PAUSE="0")
        samples = {}

        def keep(b, key, value):
            samples.setdefault((b, key), []).append(value)

        for r in range(rounds):
            for b in (bins if r % 2 == 0 else bins[::-1]):
                vrk = os.path.join(b, "vrk")
                for key in ("base", "loop", "names", "reads", "check"):
                    keep(b, key, run([vrk, "-host", host, "-nomm", scripts[key]], env))
                out = os.path.join(work, "display.txt")
                with open(out, "w") as f:
                    listener = subprocess.Popen([os.path.join(b, "pmxctl"), "-host", host,
                                                 "listen", "0x40000"],
                                                stdout=f, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                keep(b, "display", run([vrk, "-host", host, scripts["display"]], env))
                time.sleep(1.0)
                listener.terminate()
                listener.wait()

        def med(b, key, i):
            return statistics.median(s[i] for s in samples[(b, key)])

        rows = [
            ("loop 10M, CPU s", lambda b: med(b, "loop", 0) - med(b, "base", 0)),
            ("loop + 10,000 names, CPU s", lambda b: med(b, "names", 0) - med(b, "base", 0)),
            ("display loop 1M, CPU s", lambda b: med(b, "display", 0) - med(b, "base", 0)),
            ("model read, ms per read",
             lambda b: (med(b, "reads", 1) - med(b, "base", 1)) / READS * 1000),
            ("model read, CPU us per read",
             lambda b: (med(b, "reads", 0) - med(b, "base", 0)) / READS * 1e6),
            ("start-up check, wall s", lambda b: med(b, "check", 1) - med(b, "base", 1)),
        ]
        print(f"{'measure (median of ' + str(rounds) + ')':<32} {'A':>9} {'B':>9} {'B/A':>6}")
        for name, f in rows:
            a, b = f(bins[0]), f(bins[1])
            ratio = b / a if a > 0 else float("nan")
            print(f"{name:<32} {a:9.3f} {b:9.3f} {ratio:6.2f}")
        print(f"A = {bins[0]}\nB = {bins[1]}")


if __name__ == "__main__":
    main()
