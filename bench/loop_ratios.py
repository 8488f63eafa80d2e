#!/usr/bin/env python3
"""The statement loop against lua5.4 and python3, measured side by side.

    bench/loop_ratios.py [--rounds N] [--passes N] [BIN ...]

Runs the loop

    x = 0
    for (10000000)
      x = x + 1
    end

under vrk (`vrk -nomm` against `simrig-model --step` on a private
nats-server, as bench/run_bench.py does) and the same loop in Lua 5.4 and
Python 3, with x a global variable in both as it is in vrk (and, for
reference, with x a Lua local, which lives in a register), interleaved: each round runs every program once, so a slow stretch
of a shared machine falls on all of them alike. Figures are CPU time
(user + system) of the child process, from wait4, medians over the rounds
(default 5).

Every figure is the loop's run minus a run of the same interpreter without
the loop (`x = 0` alone), so start-up is left out for all three alike: for
vrk that is its log-on and the model watch's second at the end, for Python
its start-up of some 15 ms.

BIN is a directory holding vrk (default build/bin); give two or more to
compare builds in the same run (e.g. a copy of the old build/bin and the new
one). simrig-model comes from the first. python3 is the interpreter that
`python3` on the PATH starts, called directly (a pyenv shim would add its own
start-up to every run). Set LUA and PYTHON to use other interpreters.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

from run_bench import PrivateNetwork, run_checked

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def real_python():
    """The interpreter behind `python3`, so that no wrapper script is timed."""
    name = os.environ.get("PYTHON", "python3")
    out = subprocess.run([name, "-c", "import sys; print(sys.executable)"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip() or name


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--passes", type=int, default=10_000_000)
    ap.add_argument("bins", nargs="*", default=[os.path.join(ROOT, "build", "bin")])
    args = ap.parse_args()
    bins = [os.path.abspath(b) for b in args.bins]
    lua = os.environ.get("LUA", "lua5.4")
    python = real_python()
    n = args.passes

    with PrivateNetwork("vrk-loop-ratios-") as net:
        write = net.write
        model = write("model.toml", 'name = "bench"\n[[variable]]\nname = "tank.level"\nvalue = 4.5\n')
        net.start_model(bins[0], model)
        env = dict(os.environ, VRK_EXIT_PAUSE="0")

        # name -> (command of the loop, command of the same without it)
        programs = {}
        for i, b in enumerate(bins):
            vrk = os.path.join(b, "vrk")
            label = "vrk" if len(bins) == 1 else f"vrk {chr(ord('A') + i)}"
            loop = write(f"loop{i}.vrk", f"x = 0\nfor ({n})\n  x = x + 1\nend\n")
            base = write(f"base{i}.vrk", "x = 0\n")
            programs[label] = ([vrk, "-host", net.host, "-nomm", loop],
                               [vrk, "-host", net.host, "-nomm", base], env)
        # x is a global in all three: vrk's variables are the script's, and
        # Python's x at module level is a global too. A Lua local lives in a
        # register and is shown for reference.
        programs["lua5.4"] = ([lua, write("loop.lua", f"x = 0\nfor i = 1, {n} do\n  x = x + 1\nend\n")],
                              [lua, write("base.lua", "x = 0\n")], None)
        programs["lua local"] = ([lua, write("local.lua", f"local x = 0\nfor i = 1, {n} do\n  x = x + 1\nend\n")],
                                 [lua, write("local_base.lua", "local x = 0\n")], None)
        programs["python3"] = ([python, write("loop.py", f"x = 0\nfor i in range({n}):\n    x = x + 1\n")],
                               [python, write("base.py", "x = 0\n")], None)

        samples = {name: ([], []) for name in programs}
        for r in range(args.rounds):
            for name, (loop, base, e) in programs.items():
                samples[name][1].append(run_checked(base, e)[0])
                samples[name][0].append(run_checked(loop, e)[0])
            print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

        work_s = {name: statistics.median(s[0]) - statistics.median(s[1])
                  for name, s in samples.items()}
        print(f"{n:,}-pass loop `x = x + 1`, CPU s (user + system), "
              f"median of {args.rounds}, start-up subtracted")
        print(f"{'program':<10} {'loop':>8} {'start-up':>9} {'work':>8} {'/ lua':>7} {'/ python':>9}")
        for name, (loop_s, base_s) in samples.items():
            w = work_s[name]
            print(f"{name:<10} {statistics.median(loop_s):8.3f} {statistics.median(base_s):9.3f} "
                  f"{w:8.3f} {w / work_s['lua5.4']:7.2f} {w / work_s['python3']:9.2f}")
        for i, b in enumerate(bins):
            if len(bins) > 1:
                print(f"vrk {chr(ord('A') + i)} = {b}")
        print(f"lua5.4 = {shutil.which(lua) or lua}, python3 = {python}")


if __name__ == "__main__":
    main()
