#!/usr/bin/env python3
"""Scale: many vrk runs against one model, and many simulators on one cluster.

Two modes, each on private nats-servers on free loopback ports:

  one-model   RUNS vrk runs at once against one simrig-model on one instance.
              Each run writes its own model variable and reads it back,
              LOOPS times. First one run alone does the same number of
              set-values (RUNS x LOOPS), then the RUNS runs together. For
              each: every run's exit code and read-backs, the set-values
              counted at the model (--count-messages), the rate the model
              took them at, the model's reply latency (scale_probe asks a
              value query every 10 ms throughout), the server's messages a
              second, the processes' resident sizes and CPU time.

  idle        IDLE_RUNS runs that only wait on simulation time, 10 s, with the
              time polled by each run and then pushed by the model: what a
              run costs while it waits (CPU of the runs, the model and the
              server, messages a second).

  cluster     INSTANCES simulator instances on a three-node nats-server
              cluster, each with its own simrig-model and one vrk run (the
              same loop), the model on node k % 3 and the vrk on the next
              node, so that every message of the run crosses a route. For
              each node: messages in and out a second (/varz), connections
              and subscriptions; resident sizes of every process.

Every model runs in step mode and every script starts with wait(1): the
runs start up, log on and check their variables, and only when all of them
are connected does the bench step the model(s) by one second, so the
measured window holds the loops and not the start-ups. The window ends when
every run has printed its last line (the end of its main sequence); vrk
itself ends about a second later, at its model watch.

Nothing may be lost: every run ends with exit code 0 and no read-back
mismatch, and each model counts exactly the set-values written to it, none
refused, none dropped. With --check the exit code says whether that held
(for CI: counts only, never times); otherwise the table is printed and the
exit code is 1 only when something was lost.

Usage:
  bench/scale_bench.py one-model [BUILD_DIR] [--runs 200] [--loops 100] [--push-time MS]
  bench/scale_bench.py cluster   [BUILD_DIR] [--instances 100] [--loops 100] [--push-time MS]
  bench/scale_bench.py idle      [BUILD_DIR] [--idle-runs 50] [--push-time MS]
  bench/scale_bench.py both      [BUILD_DIR] ...                 (one-model, then cluster)
  --no-latency leaves out scale_probe (and the single-run comparison);
  --check prints one line per mode and fails when anything was lost.
The defaults are the full size; a 2-core machine runs them in a few minutes.
Use an optimised build (RelWithDebInfo or Release).
"""
import argparse, json, os, re, resource, shutil, signal, subprocess, sys, tempfile, time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import free_port, nats_server, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT_LINE = re.compile(r"simrig-model: handled (\d+) set-values \((\d+) refused; ([0-9.]+) s from the "
                        r"first to the last\), (\d+) requests, (\d+) other messages and (\d+) log-on")
# Whole-run bounds: a run that takes longer than this has hung.
RUN_LIMIT_S = 900


class Lost(Exception):
    """Something was lost or did not finish: the message says what."""


def raise_fd_limit():
    # A few hundred connections on one server, a few files per process here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def boosted():
    """In a child before exec: the fd limit raised and the process (and every thread it makes) at nice -10."""
    raise_fd_limit()
    os.nice(-10)


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_s(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def http_json(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return json.load(r)


def percent(values, p):
    if not values:
        return 0
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


class Bench:
    """Processes, files and clean-up of one bench run."""

    def __init__(self, build, boost=False):
        self.boost = boost  # the servers, the models and the probe at nice -10
        self.bin = os.path.join(build, "bin")
        for prog in ("vrk", "simrig-model", "pmxctl"):
            if not os.path.exists(os.path.join(self.bin, prog)):
                raise SystemExit(f"{prog} is not built in {self.bin}")
        self.work = tempfile.mkdtemp(prefix="vrk-scale-")
        self.procs = []
        self.env = dict(os.environ, VRK_EXIT_PAUSE="0", SIMRIG_NATS_URL="")
        for v in ("SIMRIG_NATS_USER", "SIMRIG_NATS_PASSWORD", "SIMRIG_NATS_TOKEN", "SIMRIG_NATS_CREDS",
                  "SIMRIG_NATS_CA", "SIMRIG_INSTANCE"):
            self.env.pop(v, None)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def start(self, argv, out=None, err=None, keep=True, boost=False):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=open(out, "w") if out else subprocess.DEVNULL,
                             stderr=open(err, "w") if err else subprocess.DEVNULL,
                             preexec_fn=boosted if boost and self.boost else raise_fd_limit)
        if keep:
            self.procs.append(p)
        return p

    def nats(self, name, args):
        """A nats-server with its monitoring port; answers (process, client port, http port)."""
        port, http = free_port(), free_port()
        p = self.start([nats_server(), "-a", "127.0.0.1", "-p", str(port), "-m", str(http)] + args,
                       err=self.path(name + ".err"), boost=True)
        wait_port(port)
        wait_port(http)
        return p, port, http

    def model(self, host, instance, model_file, push_ms, tag):
        args = [os.path.join(self.bin, "simrig-model"), "-host", host, "-instance", instance, "--step",
                "--count-messages"]
        if push_ms:
            args += ["--push-time", str(push_ms)]
        err = self.path(f"model-{tag}.err")
        p = self.start(args + [model_file], err=err, boost=True)
        return p, err

    def wait_model(self, err, p, seconds=60):
        end = time.time() + seconds
        while time.time() < end:
            if "simrig-model: model" in open(err).read():
                return
            if p.poll() is not None:
                raise Lost("simrig-model ended at its start: " + open(err).read()[-500:])
            time.sleep(0.05)
        raise Lost("simrig-model did not start: " + open(err).read()[-500:])

    def vrk(self, host, instance, script, tag):
        out, err = self.path(f"vrk-{tag}.out"), self.path(f"vrk-{tag}.err")
        p = self.start([os.path.join(self.bin, "vrk"), "-host", host, "-instance", instance, script],
                       out=out, err=err, keep=False)
        self.procs.append(p)
        return {"proc": p, "out": out, "err": err, "tag": tag}

    def step(self, host, instance):
        return subprocess.Popen([os.path.join(self.bin, "pmxctl"), "-host", host, "-instance", instance,
                                 "request", "0x10000", "step", "r:1"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def script(var, loops):
    return f"""// Scale run: waits for the bench's step, then writes {{{var}}} and reads it back.
wait(1)
bad = 0
n = 0
for ({loops})
  n = n + 1
  {{{var}}} = n
  if ({{{var}}} != n) bad = bad + 1
end
message("done", n, "mismatches", bad)
"""


def stop_model(p, err):
    """Ends a model and answers its counts: (set-values, refused, span s, requests, questions)."""
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    text = open(err).read()
    m = COUNT_LINE.search(text)
    if not m:
        raise Lost("the model did not tell its counts: " + text[-500:])
    if "dropped" in text:
        raise Lost("the model dropped messages: " + text[-500:])
    return int(m.group(1)), int(m.group(2)), float(m.group(3)), int(m.group(4)), int(m.group(6))


class Sampler:
    """Peak resident sizes of groups of processes, and CPU at two points."""

    def __init__(self):
        self.peak = {}

    def sample(self, groups):
        for name, pids in groups.items():
            for pid in pids:
                v = rss_kb(pid)
                key = (name, pid)
                if v > self.peak.get(key, 0):
                    self.peak[key] = v

    def summary(self, name):
        vals = [v for (n, _), v in self.peak.items() if n == name]
        if not vals:
            return "-"
        if len(vals) == 1:
            return f"{vals[0]:,} kB"
        return f"{sum(vals) // len(vals):,} kB mean, {max(vals):,} kB max"


def wait_runs(runs, sampler, groups, deadline):
    """Waits until every run has printed its last line (the end of its main sequence); answers that moment."""
    pending = list(runs)
    while pending:
        if time.time() > deadline:
            raise Lost(f"{len(pending)} runs did not finish in time, e.g. {pending[0]['tag']}: "
                       + open(pending[0]["err"]).read()[-300:])
        still = []
        for r in pending:
            if "done" in open(r["out"]).read():
                continue
            if r["proc"].poll() is not None:
                raise Lost(f"run {r['tag']} ended (exit code {r['proc'].returncode}) before its end: "
                           + open(r["err"]).read()[-300:] + open(r["out"]).read()[-300:])
            still.append(r)
        pending = still
        sampler.sample(groups)
        time.sleep(0.1)
    return time.time()


def finish_runs(runs, loops):
    """Waits for every vrk to end; answers their CPU seconds; raises when one failed or misread."""
    cpu = 0.0
    for r in runs:
        _, status, usage = os.wait4(r["proc"].pid, 0)
        r["proc"].returncode = os.waitstatus_to_exitcode(status)
        cpu += usage.ru_utime + usage.ru_stime
        out = open(r["out"]).read()
        m = re.search(r"done (\d+) mismatches (\d+)", out)
        if r["proc"].returncode != 0 or not m or int(m.group(1)) != loops or int(m.group(2)) != 0:
            raise Lost(f"run {r['tag']}: exit code {r['proc'].returncode}, output {out.strip()[-200:]!r}, "
                       f"errors {open(r['err']).read()[-300:]!r}")
    return cpu


def connections(http_ports):
    return sum(http_json(p, "/varz")["connections"] for p in http_ports)


def wait_connected(http_ports, expected, runs, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if connections(http_ports) >= expected:
            return
        for r in runs:
            if r["proc"].poll() is not None:
                raise Lost(f"run {r['tag']} ended at its start: " + open(r["err"]).read()[-300:])
        time.sleep(0.2)
    raise Lost(f"only {connections(http_ports)} of {expected} connections after {seconds} s")


def subscriptions_by_name(http_ports):
    """Connections and their subscriptions, by client name: {name: (connections, subscriptions)}."""
    out = {}
    for p in http_ports:
        for c in http_json(p, "/connz?subs=1&limit=100000")["connections"]:
            n, s = out.get(c.get("name", ""), (0, 0))
            out[c.get("name", "")] = (n + 1, s + len(c.get("subscriptions_list", [])))
    return out


def per_connection(by_name):
    return ", ".join(f"{name or '(unnamed)'} {s / n:g}" for name, (n, s) in sorted(by_name.items()))


def route_msgs(http_port):
    routes = http_json(http_port, "/routez")["routes"]
    return sum(r.get("in_msgs", 0) for r in routes), sum(r.get("out_msgs", 0) for r in routes)


def varz_totals(http_ports):
    out = []
    for p in http_ports:
        v = http_json(p, "/varz")
        out.append((v["in_msgs"], v["out_msgs"], v["connections"], v["subscriptions"]))
    return out


# ---- one model ----

def one_model_phase(b, server, host, http, model_file, runs, loops, push_ms, latency, label):
    """One measured phase: `runs` runs of `loops` set-values each against a fresh model."""
    model, model_err = b.model(host, "scale", model_file, push_ms, label)
    b.wait_model(model_err, model)
    scripts = [b.write(f"{label}-{k}.vrk", script(f"s{k}", loops)) for k in range(runs)]
    base = connections([http])
    rs = [b.vrk(host, "scale", s, f"{label}-{k}") for k, s in enumerate(scripts)]
    # Two connections each (the run's own and the one of its status reports).
    wait_connected([http], base + 2 * runs, rs, 60 + runs)
    time.sleep(2 + runs / 100)  # the last ones finish their start-up checks
    probe = None
    if latency:
        probe = subprocess.Popen([os.path.join(b.bin, "scale_probe"), "-host", host, "-instance", "scale",
                                  "--name", "x", "--every", "10"], env=b.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 preexec_fn=boosted if b.boost else raise_fd_limit)
        b.procs.append(probe)
        if probe.stdout.readline().strip() != "ready":
            raise Lost("scale_probe did not start: " + probe.stderr.read())
    sampler = Sampler()
    groups = {"vrk": [r["proc"].pid for r in rs], "model": [model.pid], "server": [server.pid]}
    sampler.sample(groups)
    subs = subscriptions_by_name([http])
    v0 = varz_totals([http])[0]
    c0 = (cpu_s(model.pid), cpu_s(server.pid))
    t0 = time.time()
    stepper = b.step(host, "scale")
    if stepper.wait(30) != 0:
        raise Lost("the step was refused: " + stepper.stderr.read().decode())
    t1 = wait_runs(rs, sampler, groups, t0 + RUN_LIMIT_S)
    v1 = varz_totals([http])[0]
    c1 = (cpu_s(model.pid), cpu_s(server.pid))
    probe_line = ""
    if probe:
        probe.send_signal(signal.SIGTERM)
        probe_line, perr = probe.communicate(timeout=30)
        if probe.returncode != 0:
            raise Lost("scale_probe failed: " + perr)
    vrk_cpu = finish_runs(rs, loops)
    sets, refused, span, requests, questions = stop_model(model, model_err)
    if sets != runs * loops or refused:
        raise Lost(f"the model counted {sets} set-values ({refused} refused), not {runs * loops}")
    window = t1 - t0
    row = {
        "label": label, "runs": runs, "loops": loops, "sets": sets, "span": span, "window": window,
        "rate": sets / span if span > 0 else 0.0, "requests": requests, "questions": questions,
        "msgs_in": (v1[0] - v0[0]) / window, "msgs_out": (v1[1] - v0[1]) / window,
        "model_cpu": c1[0] - c0[0], "server_cpu": c1[1] - c0[1], "vrk_cpu": vrk_cpu,
        "rss_vrk": sampler.summary("vrk"), "rss_model": sampler.summary("model"),
        "rss_server": sampler.summary("server"), "subs": sum(n for _, n in subs.values()),
        "per_conn": per_connection(subs),
    }
    m = re.search(r"queries (\d+) answered (\d+) p50_us (\d+) p90_us (\d+) p99_us (\d+) max_us (\d+)",
                  probe_line or "")
    if m:
        row.update(probes=int(m.group(1)), answered=int(m.group(2)), p50=int(m.group(3)),
                   p90=int(m.group(4)), p99=int(m.group(5)), pmax=int(m.group(6)))
    return row


def run_one_model(b, a):
    server, port, http = b.nats("nats", [])
    host = f"127.0.0.1:{port}"
    model_file = b.write("scale.toml", 'name = "scale"\n[[variable]]\nname = "x"\nvalue = 1.5\n' + "".join(
        f'[[variable]]\nname = "s{k}"\ntype = "integer"\n' for k in range(a.runs)))
    rows = []
    if a.latency:
        rows.append(one_model_phase(b, server, host, http, model_file, 1, a.runs * a.loops, a.push_time, a.latency,
                                    "single"))
    rows.append(one_model_phase(b, server, host, http, model_file, a.runs, a.loops, a.push_time, a.latency, "many"))
    if a.check:
        r = rows[-1]
        print(f"one-model: {r['runs']} runs, {r['sets']} of {r['runs'] * r['loops']} set-values counted at the "
              "model, every read-back right, every run ended with 0")
        return
    print(f"\nMany scripts, one model ({a.runs} runs x {a.loops} set-values and read-backs; model in step mode"
          + (f", pushing its time every {a.push_time} ms" if a.push_time else ", time polled by each run")
          + ("; server, model and probe at nice -10" if a.boost else "") + ")\n")
    head = ["", *(f"{r['runs']} run{'s' if r['runs'] > 1 else ''} x {r['loops']}" for r in rows)]
    lines = [
        ("every run ended with 0, no read-back wrong", lambda r: "yes"),
        ("set-values counted at the model", lambda r: f"{r['sets']:,} of {r['runs'] * r['loops']:,}"),
        ("first to last set-value at the model, s", lambda r: f"{r['span']:.2f}"),
        ("set-values the model took a second", lambda r: f"{r['rate']:,.0f}"),
        ("requests the model answered (reads, time)", lambda r: f"{r['requests']:,}"),
        ("log-on and discovery questions", lambda r: f"{r['questions']:,}"),
        ("probe's value query p50 / p90 / p99, µs",
         lambda r: f"{r['p50']:,} / {r['p90']:,} / {r['p99']:,}" if "p50" in r else "-"),
        ("probe's slowest answer, µs", lambda r: f"{r['pmax']:,}" if "p50" in r else "-"),
        ("probe queries answered", lambda r: f"{r['answered']:,} of {r['probes']:,}" if "p50" in r else "-"),
        ("server messages in / out a second",
         lambda r: f"{r['msgs_in']:,.0f} / {r['msgs_out']:,.0f}"),
        ("subscriptions of the clients at the start", lambda r: f"{r['subs']:,}"),
        ("CPU s in the window: model / server", lambda r: f"{r['model_cpu']:.1f} / {r['server_cpu']:.1f}"),
        ("CPU s of all vrk runs (whole runs)", lambda r: f"{r['vrk_cpu']:.1f}"),
        ("resident size: vrk", lambda r: r["rss_vrk"]),
        ("resident size: simrig-model", lambda r: r["rss_model"]),
        ("resident size: nats-server", lambda r: r["rss_server"]),
    ]
    table(head, [(name, *(f(r) for r in rows)) for name, f in lines])
    print(f"\nSubscriptions per connection, by client name: {rows[-1]['per_conn']}")


# ---- idle runs ----

def run_idle(b, a):
    """What waiting alone costs: IDLE_RUNS runs in a long wait on simulation time against one model, for
    10 s, first with every run polling the time, then with the model pushing it."""
    server, port, http = b.nats("nats", [])
    host = f"127.0.0.1:{port}"
    model_file = b.write("idle.toml", 'name = "idle"\n[[variable]]\nname = "x"\nvalue = 1.5\n')
    body = b.write("idle.vrk", "wait(1000000)\n")
    rows = []
    for push in (0, a.push_time or 100):
        model, err = b.model(host, "idle", model_file, push, f"idle{push}")
        b.wait_model(err, model)
        base = connections([http])
        rs = [b.vrk(host, "idle", body, f"idle{push}-{k}") for k in range(a.idle_runs)]
        wait_connected([http], base + 2 * a.idle_runs, rs, 60 + a.idle_runs)
        time.sleep(3 + a.idle_runs / 50)
        pids = [r["proc"].pid for r in rs]
        v0, c0 = varz_totals([http])[0], [cpu_s(p) for p in pids + [model.pid, server.pid]]
        t0 = time.time()
        time.sleep(10)
        v1, c1 = varz_totals([http])[0], [cpu_s(p) for p in pids + [model.pid, server.pid]]
        dt = time.time() - t0
        for r in rs:
            if r["proc"].poll() is not None:
                raise Lost(f"idle run {r['tag']} ended: " + open(r["err"]).read()[-300:])
            r["proc"].kill()
            r["proc"].wait()
        sets, refused, span, requests, questions = stop_model(model, err)
        used = [c1[i] - c0[i] for i in range(len(c0))]
        rows.append((f"time {'pushed every ' + str(push) + ' ms' if push else 'polled by each run'}",
                     f"{1000 * sum(used[:-2]) / len(rs) / dt:.1f}", f"{1000 * used[-2] / dt:.0f}",
                     f"{1000 * used[-1] / dt:.0f}", f"{(v1[0] - v0[0]) / dt:,.0f} / {(v1[1] - v0[1]) / dt:,.0f}"))
    print(f"\nWaiting alone: {a.idle_runs} runs in wait(1000000) against one model in step mode, 10 s\n")
    table(["", "CPU ms a second per run", "model CPU ms a second", "server CPU ms a second",
           "server msgs in / out a second"], rows)


# ---- cluster ----

def node_config(name, ports, self_k):
    routes = "".join(f"    nats-route://127.0.0.1:{p['cluster']}\n" for k, p in enumerate(ports) if k != self_k)
    p = ports[self_k]
    return (f"server_name: {name}\nlisten: 127.0.0.1:{p['client']}\nhttp: 127.0.0.1:{p['http']}\n"
            f"cluster {{\n  name: scale\n  listen: 127.0.0.1:{p['cluster']}\n  routes: [\n{routes}  ]\n}}\n")


def run_cluster(b, a):
    names = ["n1", "n2", "n3"]
    ports = [{"client": free_port(), "cluster": free_port(), "http": free_port()} for _ in names]
    nodes = []
    for k, n in enumerate(names):
        conf = b.write(n + ".conf", node_config(n, ports, k))
        nodes.append(b.start([nats_server(), "-c", conf], err=b.path(n + ".err"), boost=True))
    for p in ports:
        wait_port(p["client"])
        wait_port(p["http"])
    https = [p["http"] for p in ports]
    end = time.time() + 20
    while any(http_json(h, "/routez")["num_routes"] < 2 for h in https):
        if time.time() > end:
            raise Lost("the cluster did not form")
        time.sleep(0.1)
    hosts = [f"127.0.0.1:{p['client']}" for p in ports]
    model_file = b.write("sim.toml", 'name = "sim"\n[[variable]]\nname = "x"\ntype = "integer"\n')
    models = []
    for k in range(a.instances):
        p, err = b.model(hosts[k % 3], f"sim{k}", model_file, a.push_time, f"sim{k}")
        models.append((p, err))
    for p, err in models:
        b.wait_model(err, p)
    body = b.write("run.vrk", script("x", a.loops))
    rs = [b.vrk(hosts[(k + 1) % 3], f"sim{k}", body, f"sim{k}") for k in range(a.instances)]
    wait_connected(https, 3 * a.instances, rs, 60 + a.instances)
    time.sleep(2 + a.instances / 100)
    sampler = Sampler()
    groups = {"vrk": [r["proc"].pid for r in rs], "model": [p.pid for p, _ in models],
              **{f"node {n}": [nodes[k].pid] for k, n in enumerate(names)}}
    sampler.sample(groups)
    subs = subscriptions_by_name(https)
    v0 = varz_totals(https)
    r0 = [route_msgs(h) for h in https]
    c0 = [cpu_s(n.pid) for n in nodes]
    m0 = sum(cpu_s(p.pid) for p, _ in models)
    t0 = time.time()
    steppers = [b.step(hosts[k % 3], f"sim{k}") for k in range(a.instances)]
    for s in steppers:
        if s.wait(60) != 0:
            raise Lost("a step was refused: " + s.stderr.read().decode())
    t1 = wait_runs(rs, sampler, groups, t0 + RUN_LIMIT_S)
    v1 = varz_totals(https)
    c1 = [cpu_s(n.pid) for n in nodes]
    r1 = [route_msgs(h) for h in https]
    m1 = sum(cpu_s(p.pid) for p, _ in models)
    vrk_cpu = finish_runs(rs, a.loops)
    counted = [stop_model(p, err) for p, err in models]
    short = [k for k, c in enumerate(counted) if c[0] != a.loops or c[1]]
    if short:
        k = short[0]
        raise Lost(f"{len(short)} models counted the wrong number of set-values, e.g. sim{k}: "
                   f"{counted[k][0]} ({counted[k][1]} refused), not {a.loops}")
    total = sum(c[0] for c in counted)
    if a.check:
        print(f"cluster: {a.instances} instances on 3 nodes, {total} of {a.instances * a.loops} set-values "
              "counted at the models, every read-back right, every run ended with 0")
        return
    window = t1 - t0
    print(f"\nMany simulators, one network ({a.instances} instances, one model and one run of {a.loops} "
          f"set-values and read-backs each, 3 nodes; window {window:.1f} s from the steps to the last run's "
          f"end; {total:,} of {a.instances * a.loops:,} set-values counted at the models, {total / window:,.0f} a "
          f"second over all; CPU s in the window: all models {m1 - m0:.1f}; of all vrk runs, whole runs: "
          f"{vrk_cpu:.1f}; connections and subscriptions at the window's start)\n")
    head = ["node", "msgs in /s", "msgs out /s", "of them over routes, in / out /s", "connections",
            "subscriptions (/varz)", "CPU s", "resident size"]
    rows = []
    for k, n in enumerate(names):
        rin, rout = ((r1[k][i] - r0[k][i]) / window for i in (0, 1))
        rows.append((n, f"{(v1[k][0] - v0[k][0]) / window:,.0f}", f"{(v1[k][1] - v0[k][1]) / window:,.0f}",
                     f"{rin:,.0f} / {rout:,.0f}", f"{v0[k][2]:,}", f"{v0[k][3]:,}", f"{c1[k] - c0[k]:.1f}",
                     sampler.summary(f"node {n}")))
    table(head, rows)
    print()
    table(["process", "resident size"], [("vrk", sampler.summary("vrk")), ("simrig-model", sampler.summary("model"))])
    print(f"\nSubscriptions per connection, by client name: {per_connection(subs)}")


def table(head, rows):
    widths = [max(len(str(r[i])) for r in [head, *rows]) for i in range(len(head))]
    print("| " + " | ".join(str(h).ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("mode", choices=["one-model", "cluster", "idle", "both"])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=200, help="vrk runs against one model (default 200)")
    ap.add_argument("--instances", type=int, default=100, help="instances on the cluster (default 100)")
    ap.add_argument("--idle-runs", type=int, default=50, help="runs that only wait, in idle mode (default 50)")
    ap.add_argument("--loops", type=int, default=100, help="set-values and read-backs per run (default 100)")
    ap.add_argument("--push-time", type=int, default=0, metavar="MS",
                    help="the models push their time every MS ms (default: not; every run polls it)")
    ap.add_argument("--no-latency", dest="latency", action="store_false",
                    help="no scale_probe and no single-run comparison")
    ap.add_argument("--boost", action="store_true",
                    help="run the nats-servers, the models and the probe at nice -10 (root only): the runs then "
                         "queue for the CPU and they do not, which shows the model's own latency")
    ap.add_argument("--check", action="store_true", help="one line per mode; exit code 1 when anything was lost")
    a = ap.parse_args()
    for n, lo, hi in (("runs", 1, 2000), ("instances", 1, 1000), ("idle_runs", 1, 2000), ("loops", 1, 1000000)):
        if not lo <= getattr(a, n) <= hi:
            ap.error(f"--{n.replace('_', '-')} must be from {lo} to {hi}")
    if a.push_time and a.push_time < 10:
        ap.error("--push-time must be at least 10")
    if a.latency and a.mode in ("one-model", "both") and not os.path.exists(os.path.join(a.build, "bin", "scale_probe")):
        ap.error("scale_probe is not built (ninja -C BUILD scale_probe), or give --no-latency")
    modes = ["one-model", "cluster"] if a.mode == "both" else [a.mode]
    raise_fd_limit()
    print(f"load average at the start: {os.getloadavg()[0]:.2f} ({os.cpu_count()} cores)", flush=True)
    failed = False
    for mode in modes:
        b = Bench(a.build, a.boost)
        try:
            {"one-model": run_one_model, "cluster": run_cluster, "idle": run_idle}[mode](b, a)
        except Lost as e:
            print(f"{mode}: LOST: {e}", flush=True)
            failed = True
        finally:
            b.close()
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
