#!/usr/bin/env python3
"""Run-phase benchmarks of vrk against the real simrig-model in step mode.

Starts a private nats-server on a free loopback port and the model process,
then times whole vrk runs (median of RUNS, default 3) and prints a table:

  statement speed   x = 0; for (N) x = x + 1 end, against lua5.4 and python3
  names             the same loop in a script that also names 10,000 model
                    variables (all known to a 10,000-variable model)
  line reports      the loop with a status display listening (pmxctl listen),
                    one 508 a line and in batches (--batches);
                    every 508 is counted
  model reads       y = {tank.level} read 10,000 times
  start-up check    a script naming 10,000 model variables, to its first statement

A vrk run always ends at its first model-watch check, about one second after
the main sequence; every figure subtracts a baseline run of a one-statement
script, so it is the time of the work itself. The loops are measured in CPU
time (user + system) of the process, steadier than wall time on a shared
machine; model reads and the start-up check in wall time, since they wait on
the model.

Usage: bench/run_bench.py [BUILD_DIR]   (default build/; use a Release build)
"""
import os, re, shutil, socket, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
RUNS = int(os.environ.get("RUNS", "3"))
LOOP = int(os.environ.get("LOOP", "1000000"))
NAMES = 10000
READS = 10000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def nats_server():
    for p in ("/usr/bin/nats-server", "/usr/sbin/nats-server"):
        if os.path.exists(p):
            return p
    return shutil.which("nats-server") or "nats-server"


def find_chromium():
    """The full Chromium, else its headless shell (what scripts/install-deps.sh
    installs for the tests); None without either. The shell's own program, not
    the script in /usr/bin that starts it as a child without exec: terminating
    that script left the browser running."""
    shell = "/usr/lib/chromium/chromium-headless-shell"
    if shutil.which("chromium"):
        return shutil.which("chromium")
    return shell if os.access(shell, os.X_OK) else shutil.which("chromium-headless-shell")


def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nats-server did not start")


def start_status(bin_dir, host, env, work, wrap=()):
    """Starts vrk-status on a free loopback port; answers the process and the
    page's address once it has printed it."""
    err = os.path.join(work, "status.err")
    proc = subprocess.Popen(list(wrap) + [os.path.join(bin_dir, "vrk-status"), "-host", host,
                                          "--listen", "127.0.0.1:0"],
                            env=env, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
    for _ in range(200):
        m = re.search(r"page at (http://\S+)", open(err).read())
        if m:
            return proc, m.group(1)
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("vrk-status did not start: " + open(err).read())


CPU = False  # set while measuring CPU-bound loops: then the child's CPU time counts


def run_checked(cmd, env=None, stdin=None):
    """CPU seconds (user + system) and wall seconds of one run of `cmd`; a
    failed run ends the benchmark with its error output."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=stdin)
    _, status, usage = os.wait4(p.pid, 0)
    dt = time.perf_counter() - t
    err = p.stderr.read()
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"{' '.join(map(str, cmd))} failed ({code}): {err.decode()[-500:]}")
    return usage.ru_utime + usage.ru_stime, dt


def timed(cmd, env=None, stdin=None):
    """Wall-clock seconds of a command, or its CPU seconds (user + system)
    while CPU is set: a vrk run also sleeps in its model watch, and on a
    shared machine CPU time is the steadier figure for computing work."""
    cpu, wall = run_checked(cmd, env, stdin)
    return cpu if CPU else wall


class PrivateNetwork:
    """A private nats-server on a free loopback port and a scratch directory,
    for the benchmarks that run vrk against a model: every process started
    with spawn() is stopped, and the directory removed, when the block ends."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.host = f"127.0.0.1:{self.port}"
        self.procs = []

    def __enter__(self):
        try:
            self.spawn([nats_server(), "-a", "127.0.0.1", "-p", str(self.port)])
            wait_port(self.port)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def spawn(self, cmd, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_model(self, bin_dir, model):
        """simrig-model in step mode on `model`, given a second to log on."""
        self.spawn([os.path.join(bin_dir, "simrig-model"), "-host", self.host, "--step", model])
        time.sleep(1.0)


def median(f):
    return statistics.median(f() for _ in range(RUNS))


def main():
    with PrivateNetwork("vrk-run-bench-") as net:
        work, host, script = net.work, net.host, net.write
        model = script("big.toml", 'name = "bench"\n[[variable]]\nname = "tank.level"\nvalue = 4.5\n'
                       + "".join(f'[[variable]]\nname = "v{i}"\nvalue = {i}.5\n' for i in range(NAMES)))
        net.start_model(BIN, model)
        env = dict(os.environ, VRK_EXIT_PAUSE="0")
        vrk = os.path.join(BIN, "vrk")

        base = script("base.vrk", "x = 0\n")
        loop_text = f"x = 0\nfor ({LOOP})\n  x = x + 1\nend\n"
        loop = script("loop.vrk", loop_text)
        names_block = "if (0)\n" + "".join(f"  y = {{v{i}}}\n" for i in range(NAMES)) + "end\n"
        loop_names = script("loop_names.vrk", loop_text + names_block)
        reads = script("reads.vrk", f"for ({READS})\n  y = {{tank.level}}\nend\n")
        check = script("check.vrk", "x = 0\n" + names_block)
        lua = script("loop.lua", f"local x = 0\nfor i = 1, {LOOP} do\n  x = x + 1\nend\n")
        py = script("loop.py", f"x = 0\nfor i in range({LOOP}):\n    x = x + 1\n")

        def run(path, *opts):
            return timed([vrk, "-host", host, *opts, path], env)

        global CPU
        CPU = True
        cpu_base = median(lambda: run(base, "-nomm"))
        t_loop = median(lambda: run(loop, "-nomm")) - cpu_base
        t_names = median(lambda: run(loop_names, "-nomm")) - median(lambda: run(check, "-nomm"))
        t_lua = median(lambda: timed(["lua5.4", lua]))
        t_py = median(lambda: timed(["python3", py]))
        cpu_display_base = cpu_base
        CPU = False
        baseline = median(lambda: run(base, "-nomm"))
        t_reads = (median(lambda: run(reads, "-nomm")) - baseline) / READS
        t_check = median(lambda: run(check, "-nomm")) - baseline

        # With a status display: the listener counts what it received.
        # With batches the listener offers them at log-on, as vrk-status does,
        # and prints each line of a batch as a 508 of its own (--json).
        counts = {False: [], True: []}
        def with_display(batches=False):
            out = os.path.join(work, "display.txt")
            extra = ["--batches", "--json"] if batches else []
            with open(out, "w") as f:
                lis = subprocess.Popen([os.path.join(BIN, "pmxctl"), "-host", host, "listen", "0x40000",
                                        *extra], stdout=f, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            try:
                dt = run(loop)
                # The listener may still be working through what arrived:
                # wait until its output stops growing.
                last = -1
                while os.path.getsize(out) != last:
                    last = os.path.getsize(out)
                    time.sleep(1.0)
            finally:
                lis.terminate()
                lis.wait()
            with open(out) as f:
                counts[batches].append(sum(1 for line in f if line.startswith("508 ")
                                           or line.startswith('{"opcode":508,')))
            return dt
        CPU = True
        t_display = median(with_display) - cpu_display_base
        t_batches = median(lambda: with_display(True)) - cpu_display_base
        CPU = False

        expected_508 = 1 + (LOOP + 1) + LOOP  # x = 0, for passes, body
        print(f"{'measure':<42} {'seconds':>10}")
        print(f"{'vrk loop of ' + str(LOOP):<42} {t_loop:10.3f}")
        print(f"{'lua5.4 loop':<42} {t_lua:10.3f}   vrk/lua {t_loop / t_lua:6.1f}")
        print(f"{'python3 loop':<42} {t_py:10.3f}   vrk/python {t_loop / t_py:6.2f}")
        print(f"{'vrk loop, script names 10,000 model vars':<42} {t_names:10.3f}   vs loop {t_names / t_loop:6.2f}")
        print(f"{'vrk loop with a status display':<42} {t_display:10.3f}   vs loop {t_display / t_loop:6.2f}")
        print(f"{'  508 received (expected ' + str(expected_508) + ')':<42} {min(counts[False]):>10}")
        print(f"{'vrk loop with a display taking batches':<42} {t_batches:10.3f}   vs loop {t_batches / t_loop:6.2f}")
        print(f"{'  lines received (expected ' + str(expected_508) + ')':<42} {min(counts[True]):>10}")
        print(f"{'model read {tank.level}, per read (ms)':<42} {t_reads * 1000:10.3f}")
        print(f"{'start-up with a 10,000-variable check':<42} {t_check:10.3f}")


if __name__ == "__main__":
    main()
