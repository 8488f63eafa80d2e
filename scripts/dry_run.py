#!/usr/bin/env python3
"""A dry run of a VRK script; scripts/dry-run.sh is the entry point in a
checkout, and an install puts this file itself in bin as vrk-dry-run.

Checks the script against the model file, then starts a private nats-server
on loopback, simrig-model on the model file faster than real time, and vrk on
the script, and stops all of it again however the run ends. The usage text
below is what `scripts/dry-run.sh --help` prints.
"""

import errno
import json
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

USAGE = """\
usage: %(command)s [OPTIONS] [--] [SCRIPT.vrk]

Runs SCRIPT.vrk (default %(examples)s/plant.vrk) with vrk against simrig-model
on a model file, on a nats-server of its own on a free loopback port.

  --speed F              model speed, simulation seconds per second (default 50)
  --model FILE.toml      the model file (default %(examples)s/plant.toml)
  --allow-unknown        run even when the script names model variables that
                         the model file does not have
  --time-limit SECONDS   stop the run after SECONDS of simulation time from its
                         start, say what was still pending, exit code 124
  --status-page[=ADDR:PORT]
                         show the run in a browser with vrk-status
                         (default 127.0.0.1:8765)
  --keep-page SECONDS    keep the status page up that long after the run
                         (with a terminal, Enter ends the wait earlier)
  -h, --help             this text
  --version              the version of the programs it runs
  --                     ends the options (for a script named -x.vrk)

Before anything starts, vrk-check --model checks the script: its warnings
are shown; a model variable the model file does not have stops the dry run
(exit code 1) unless --allow-unknown is given. vrk runs with -notes: it says
what the run waits for when nothing has happened for a minute, and what was
pending when it is stopped. Everything the run started, sub-interpreters of
execute included, is stopped when the dry run ends.

Exit codes: vrk's exit code when vrk ends by itself (0 the run is over,
1 abort, stop or a compile error); 1 the preflight refused the script or
something did not start; 2 a usage error; 124 the time limit was reached;
130 Ctrl-C (SIGINT); 143 SIGTERM or SIGHUP.
%(programs)s"""

EXIT_USAGE = 2
EXIT_FAILED = 1
EXIT_TIME_LIMIT = 124  # as timeout(1): vrk itself only ever exits 0 or 1
EXIT_BY_SIGNAL = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 143}

# Every process of a run carries this variable with a value of its own, also
# those vrk's execute starts detached from it, so they can all be found and
# ended with the run.
MARKER = "VRK_DRY_RUN_ID"
GRACE_SECONDS = 3.0
MAX_TIME_LIMIT = 1e8  # simulation seconds; the model's own largest step
MAX_KEEP_PAGE = 86400
POLL_MIN, POLL_MAX = 0.1, 1.0  # wall-clock seconds between time queries

UNKNOWN_NAME = re.compile(r"^model variable (\{.*\}) is not in the model file$")
SIM_TIME = re.compile(r'^32 "(?:[^"\\]|\\.)*" [0-9]+ \S+ \[r(\S+) i(-?[0-9]+) r(\S+)')


class UsageError(Exception):
    pass


class Layout:
    """Where the programs, the examples and the words of the help are: a
    checkout runs the programs of its build tree, an installed vrk-dry-run
    those beside it."""

    def __init__(self, script):
        here = os.path.dirname(os.path.abspath(script))
        # A checkout has the shell entry point beside this file; an install
        # has only this file, in bin with the programs (where a link to it
        # may be elsewhere).
        self.installed = not os.path.isfile(os.path.join(here, "dry-run.sh"))
        if self.installed:
            here = os.path.dirname(os.path.realpath(script))
        root = os.path.dirname(here)
        if self.installed:
            self.bin_dir = os.environ.get("SIMRIG_BIN") or here
            self.examples = os.path.join(root, "share", "vrk", "examples")
            self.words = {"command": "vrk-dry-run", "examples": self.examples,
                          "programs": "SIMRIG_BIN names another folder of the programs than\n"
                                      "the one vrk-dry-run is in."}
            self.build_hint = ""
            self.server_hint = "apt install nats-server"
        else:
            build = os.environ.get("SIMRIG_BUILD_DIR") or os.path.join(root, "build")
            self.bin_dir = os.path.join(build, "bin")
            self.examples = os.path.join(root, "examples")
            self.words = {"command": "scripts/dry-run.sh", "examples": "examples",
                          "programs": "SIMRIG_BUILD_DIR selects another build tree than build/."}
            self.build_hint = "; build first (scripts/setup-and-run.sh)"
            self.server_hint = "scripts/install-deps.sh installs it"
        self.usage = USAGE % self.words


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Failure(Exception):
    """A step of the dry run failed; the text says which (and `detail`, the
    failing program's own words, follows it); the exit code is 1."""

    def __init__(self, text, detail=""):
        super().__init__(text)
        self.detail = detail


def show(text):
    """A line (or lines) on the error stream. A stream that has gone away
    (a closed pipe) must not cut the clean-up short."""
    try:
        print(text, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def say(text):
    show("dry-run: " + text)


def printable(text):
    """Text from a file or another program, with control characters escaped."""
    return "".join(c if c >= " " and c != "\x7f" else "\\x%02x" % ord(c) for c in text)


def printable_lines(text):
    return "\n".join(printable(line) for line in text.rstrip("\n").split("\n"))


def positive_number(option, text, limit):
    # The value goes on a command line of its own: a plain decimal only.
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", text) or float(text) <= 0 or float(text) > limit:
        raise UsageError("%s wants a number above 0 and at most %g, not '%s'" % (option, limit, text))
    return text


def parse_arguments(argv, layout):
    opts = {
        "speed": "50",
        "model": os.path.join(layout.examples, "plant.toml"),
        "script": os.path.join(layout.examples, "plant.vrk"),
        "status_page": "",
        "keep_page": None,
        "time_limit": None,
        "allow_unknown": False,
    }
    valued = {"--speed": "speed", "--model": "model", "--time-limit": "time_limit",
              "--keep-page": "keep_page"}
    scripts = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        name, eq, value = arg.partition("=")
        if arg == "--":
            scripts += argv[i:]
            break
        if name in valued:
            if not eq:
                if i >= len(argv):
                    raise UsageError("")
                value = argv[i]
                i += 1
            opts[valued[name]] = value
        elif arg == "--status-page":
            opts["status_page"] = "127.0.0.1:8765"
        elif name == "--status-page" and eq:
            opts["status_page"] = value
            if not value:
                raise UsageError("--status-page wants ADDR:PORT, not ''")
        elif arg == "--allow-unknown":
            opts["allow_unknown"] = True
        elif arg in ("-h", "--help"):
            print(layout.usage)
            sys.exit(0)
        elif arg == "--version":
            sys.exit(print_version(layout.bin_dir))
        elif arg.startswith("-"):
            raise UsageError("unknown option " + arg)
        else:
            scripts.append(arg)
    if len(scripts) > 1:
        raise UsageError("")
    if scripts:
        opts["script"] = scripts[0]

    s = opts["speed"]
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", s) or float(s) <= 0:
        raise UsageError("--speed wants a number above 0, not '%s'" % s)
    if opts["time_limit"] is not None:
        opts["time_limit"] = float(positive_number("--time-limit", opts["time_limit"], MAX_TIME_LIMIT))
    if opts["keep_page"] is not None:
        k = opts["keep_page"]
        if not re.fullmatch(r"[0-9]+", k) or not 1 <= int(k) <= MAX_KEEP_PAGE:
            raise UsageError("--keep-page wants whole seconds from 1 to %d, not '%s'" % (MAX_KEEP_PAGE, k))
        opts["keep_page"] = int(k)
    page = opts["status_page"]
    # The page's address goes on a command line too: host (or [v6]) and port only.
    if page and not re.fullmatch(r"([A-Za-z0-9.-]+|\[[0-9A-Fa-f:]+\]):[0-9]+", page):
        raise UsageError("--status-page wants ADDR:PORT, not '%s'" % page)
    if opts["keep_page"] is not None and not page:
        raise UsageError("--keep-page goes with --status-page")
    return opts


def print_version(bin_dir):
    """Prints vrk-dry-run and the version of the vrk it runs; 1 when that vrk
    does not answer."""
    vrk = os.path.join(bin_dir, "vrk")
    try:
        r = subprocess.run([vrk, "--version"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        say("%s does not say its version" % vrk)
        return EXIT_FAILED
    words = r.stdout.decode("utf-8", "replace").split()
    if r.returncode != 0 or len(words) != 2:
        say("%s does not say its version" % vrk)
        return EXIT_FAILED
    print("vrk-dry-run " + words[1])
    return 0


def as_argument(path):
    """A file name that cannot be taken for an option by the program it is given to."""
    return "./" + path if path.startswith("-") else path


def find_nats_server():
    found = shutil.which("nats-server")
    for candidate in ("/usr/sbin/nats-server", "/usr/bin/nats-server"):
        if not found and os.access(candidate, os.X_OK):
            found = candidate
    return found


def preflight(bin_dir, opts):
    """Checks the script against the model file before anything starts.

    Shows the checker's findings; raises Failure when the model file cannot be
    read or, without --allow-unknown, when the script names model variables
    the model file does not have (each with its file:line:col). A compile
    error is shown and left to vrk, which reports it in its own words.
    """
    cmd = [os.path.join(bin_dir, "vrk-check"), "--format", "json", "--model",
           as_argument(opts["model"]), "--", opts["script"]]
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("vrk-check took longer than 60 s; nothing was started")
    findings = []
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        try:
            f = json.loads(line)
            findings.append((str(f["file"]), int(f["line"]), int(f["col"]), str(f["severity"]),
                             str(f["message"]), str(f["hint"])))
        except (ValueError, KeyError, TypeError):
            continue
    errors = r.stderr.decode("utf-8", "replace").strip()
    if r.returncode not in (0, 1) or (r.returncode == 1 and not any(f[3] == "error" for f in findings)):
        if errors:
            show(printable_lines(errors))
        raise Failure("the script could not be checked against the model file %s (see above); "
                      "nothing was started" % opts["model"])

    unknown = [f for f in findings if f[3] == "warning" and UNKNOWN_NAME.match(f[4])]
    for f in findings:
        if f in unknown and not opts["allow_unknown"]:
            continue
        place = "%s:%d:%d:" % (f[0], f[1], f[2]) if f[1] > 0 else f[0] + ":"
        text = printable("%s %s: %s" % (place, f[3], f[4]))
        show(text + ("\n  hint: " + printable(f[5]) if f[5] else ""))
    if not unknown:
        return
    if opts["allow_unknown"]:
        say("running all the same (--allow-unknown): %d name%s not in %s"
            % (len(unknown), "" if len(unknown) == 1 else "s", opts["model"]))
        return
    say("the script names model variables that %s does not have:" % opts["model"])
    for f in unknown:
        show(printable("  %s:%d:%d: %s" % (f[0], f[1], f[2], UNKNOWN_NAME.match(f[4]).group(1))))
    raise Failure("nothing was started: correct the names (vrk reads an unknown name as 0 and "
                  "drops writes to it), or give --allow-unknown to run it all the same")


class Run:
    """The processes of one dry run, and how they all end again."""

    def __init__(self, bin_dir, server_bin, work):
        self.bin = bin_dir
        self.server_bin = server_bin
        self.work = work
        self.marker = secrets.token_hex(12)
        self.env = dict(os.environ)
        # Only our own server is used, so the settings for some other server
        # (its address, credentials, TLS) must not leak into it; a private
        # instance name keeps every peer of this run together.
        for k in ("SIMRIG_NATS_URL", "SIMRIG_NATS_CREDS", "SIMRIG_NATS_TOKEN", "SIMRIG_NATS_USER",
                  "SIMRIG_NATS_PASSWORD", "SIMRIG_NATS_CA"):
            self.env.pop(k, None)
        self.env["SIMRIG_INSTANCE"] = "dry-run"
        self.env["VRK_EXIT_PAUSE"] = "0"
        self.env[MARKER] = self.marker
        self.host = ""
        self.server = self.model = self.page = self.vrk = None

    def spawn(self, argv, output_file=None):
        """Starts a program of the run. With `output_file` (the server, the
        model, the page) its output goes there and it runs in a process group
        of its own, out of reach of the terminal's Ctrl-C: the dry run ends it
        in its turn. vrk writes to the terminal and stays in the dry run's
        group, ignoring the keys (see keys_ignored)."""
        if output_file is None:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, env=self.env,
                                    preexec_fn=keys_ignored)
        with open(os.path.join(self.work, output_file), "wb") as out:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=self.env, preexec_fn=os.setpgrp)

    def pmxctl(self, *args, timeout=10):
        cmd = [os.path.join(self.bin, "pmxctl"), "-host", self.host] + list(args)
        try:
            return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                  env=self.env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(cmd, 1, b"", b"")

    def read_file(self, name):
        try:
            with open(os.path.join(self.work, name), "rb") as f:
                return f.read(1 << 16).decode("utf-8", "replace")
        except OSError:
            return ""

    def start_server(self):
        log = "nats.log"
        # Port -1: the server binds a free loopback port itself and logs
        # which, so no other program can take the port in between.
        self.server = self.spawn([self.server_bin, "-a", "127.0.0.1", "-p", "-1"], log)
        listen = re.compile(r"Listening for client connections on 127\.0\.0\.1:([0-9]+)")
        for _ in range(200):
            m = listen.search(self.read_file(log))
            if m:
                self.host = "127.0.0.1:" + m.group(1)
                say("private nats-server on " + self.host)
                return
            if self.server.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure("nats-server did not start:", self.read_file(log))

    def wait_on_network(self, process, type_hex, what, err_file):
        for _ in range(100):
            if process.poll() is not None:
                break
            r = self.pmxctl("who", "--wait", "200")
            if (" %s " % type_hex) in r.stdout.decode("utf-8", "replace"):
                return
        raise Failure(what + " did not come up:", self.read_file(err_file))

    def start_model(self, speed, model_file):
        self.model = self.spawn([os.path.join(self.bin, "simrig-model"), "-host", self.host,
                                 "--speed", speed, as_argument(model_file)], "model.err")
        self.wait_on_network(self.model, "0x10000", "simrig-model", "model.err")
        say(printable(self.read_file("model.err").split("\n", 1)[0]))

    def start_page(self, address):
        # The page must be on the network before vrk starts: vrk looks for a
        # status display once, at its start.
        self.page = self.spawn([os.path.join(self.bin, "vrk-status"), "-host", self.host,
                                "--listen", address], "page.err")
        self.wait_on_network(self.page, "0x40000", "vrk-status", "page.err")
        # The page says where it listens (also the port it picked for port 0).
        m = re.search(r"http://\S+", self.read_file("page.err"))
        say("status page at " + (m.group(0) if m else "http://%s/" % address))

    def sim_time(self):
        """(time, running, speed) of the model, or None when it does not answer."""
        r = self.pmxctl("request", "0x10000", "32", "--timeout", "2000", timeout=5)
        m = SIM_TIME.match(r.stdout.decode("utf-8", "replace"))
        if r.returncode != 0 or not m:
            return None
        try:
            return float(m.group(1)), int(m.group(2)) != 0, float(m.group(3))
        except ValueError:
            return None

    def start_vrk(self, script):
        # vrk's output goes straight to the terminal; -notes makes it say
        # what it waits for when it waits long and when it is stopped.
        self.vrk = self.spawn([os.path.join(self.bin, "vrk"), "-host", self.host, "-notes",
                               "-mid", "OPS", as_argument(script)])

    def run_vrk(self, time_limit):
        """Waits for vrk; returns its exit code, or None at the time limit.

        The limit is counted in the model's time from just before vrk starts,
        asked of the model (pmxctl request 32) about when it is due; a frozen
        model's time stands still, and so does the limit."""
        start = None
        if time_limit is not None:
            now = self.sim_time()
            if now is None:
                raise Failure("the model does not answer time queries")
            start = now[0]
        interval = POLL_MIN
        while True:
            code = self.vrk.poll()
            if code is not None:
                return code
            if start is None:
                time.sleep(0.2)
                continue
            time.sleep(interval)
            now = self.sim_time()
            if now is None:
                interval = POLL_MAX
                continue
            left = start + time_limit - now[0]
            if left <= 0:
                code = self.vrk.poll()  # it may have ended by itself meanwhile
                return code
            # Ask again about when the limit is due, half way there, so it is
            # not overshot by much at high speeds nor asked for too often.
            rate = now[2] if now[1] and now[2] > 0 else 0
            interval = POLL_MAX if rate == 0 else min(POLL_MAX, max(POLL_MIN, left / rate / 2))

    def stop_at_limit(self):
        # The stop message ends vrk and its sub-interpreters the way an
        # operator would; vrk -notes names what was still pending.
        if self.pmxctl("send", "0x800000", "514").returncode == 0:
            try:
                self.vrk.wait(15)
            except subprocess.TimeoutExpired:
                pass

    def keep_page(self, seconds):
        interactive = sys.stdin is not None and sys.stdin.isatty()
        if not interactive and seconds is None:
            say("no terminal to wait at, so the status page is not kept up after the run "
                "(--keep-page SECONDS keeps it up)")
            return
        if seconds is None:
            say("the status page stays up until you press Enter")
        elif interactive:
            say("the status page stays up for %d s or until you press Enter" % seconds)
        else:
            say("the status page stays up for %d s" % seconds)
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                return
            if not interactive:
                time.sleep(wait)
                continue
            ready, _, _ = select.select([sys.stdin], [], [], wait)
            if ready:
                sys.stdin.readline()
                return

    # --- ending everything ---------------------------------------------------

    def marked_processes(self, exclude=()):
        me = os.getpid()
        needle = ("\0%s=%s\0" % (MARKER, self.marker)).encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == me or int(name) in exclude:
                continue
            if needle in b"\0" + read_environ(int(name)):
                found.append(int(name))
        return found

    def end_marked(self, exclude=()):
        """Ends every process carrying the run's marker but `exclude`: TERM,
        KILL after the grace; answers how many there were."""
        needle = ("\0%s=%s\0" % (MARKER, self.marker)).encode()
        handles = {}
        for pid in self.marked_processes(exclude):
            h = ProcessHandle(pid)
            # Checked again through the handle, so a pid that was reused in
            # between is never signalled.
            if h.ok and needle in b"\0" + read_environ(pid):
                handles[pid] = h
            else:
                h.close()
        for h in handles.values():
            h.signal(signal.SIGTERM)
        deadline = time.monotonic() + GRACE_SECONDS
        while any(not h.ended() for h in handles.values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        for h in handles.values():
            if not h.ended():
                h.signal(signal.SIGKILL)
            h.close()
        return len(handles)

    def cleanup(self):
        # vrk first, then whatever the run started besides (sub-interpreters),
        # then the page and the model (so they leave the network cleanly),
        # then the server they all need, and last anything still marked.
        stop_child(self.vrk)
        infra = [p.pid for p in (self.page, self.model, self.server) if p is not None]
        left = self.end_marked(exclude=infra)
        if left:
            say("stopped %d process%s the run had started (sub-interpreters of execute)"
                % (left, "" if left == 1 else "es"))
        for p in (self.page, self.model, self.server):
            stop_child(p)
        self.end_marked()


class ProcessHandle:
    """A process to signal, held by a pidfd where the system has them."""

    def __init__(self, pid):
        self.pid = pid
        self.fd = None
        self.ok = True
        if hasattr(os, "pidfd_open"):
            try:
                self.fd = os.pidfd_open(pid)
            except OSError as e:
                # Gone already; or a kernel without pidfds, then by pid.
                self.ok = e.errno not in (errno.ESRCH, errno.EINVAL)

    def signal(self, sig):
        try:
            if self.fd is not None:
                signal.pidfd_send_signal(self.fd, sig)
            else:
                os.kill(self.pid, sig)
        except OSError:
            pass

    def ended(self):
        if self.fd is not None:
            return bool(select.select([self.fd], [], [], 0)[0])
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except (OSError, IndexError):
            return True

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def read_environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read(1 << 22)
    except OSError:
        return b""


def keys_ignored():
    """Ctrl-C and Ctrl-\\ at the terminal reach vrk too (it shares the dry
    run's process group); it ignores them, as a child started in the
    background by a shell script does, so that the dry run alone decides the
    order in which everything ends. (vrk's sub-interpreters may take Ctrl-C
    all the same; they end with the run either way.)"""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)


def stop_child(p):
    """TERM, then KILL after the grace, and reap it."""
    if p is None or p.poll() is not None:
        return
    try:
        p.terminate()
        p.wait(GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    except OSError:
        pass


def on_signal(signum, _frame):
    raise Interrupted(signum)


def main(argv):
    layout = Layout(__file__)
    bin_dir = layout.bin_dir
    try:
        opts = parse_arguments(argv, layout)
    except UsageError as e:
        if str(e):
            say(str(e))
        show(layout.usage.split("\n\n", 1)[0] + "\n(--help lists the options and exit codes)")
        return EXIT_USAGE
    if not os.path.isfile(opts["model"]):
        say("no model file " + printable(opts["model"]))
        return EXIT_USAGE
    if not os.path.isfile(opts["script"]):
        say("no script " + printable(opts["script"]))
        return EXIT_USAGE
    needed = ["vrk", "vrk-check", "simrig-model", "pmxctl"] + (["vrk-status"] if opts["status_page"] else [])
    for b in needed:
        if not os.access(os.path.join(bin_dir, b), os.X_OK):
            say("%s is missing%s" % (os.path.join(bin_dir, b), layout.build_hint))
            return EXIT_FAILED
    server_bin = find_nats_server()
    if not server_bin:
        say("no nats-server installed (%s)" % layout.server_hint)
        return EXIT_FAILED

    work = tempfile.mkdtemp(prefix="vrk-dry-run.")
    run = Run(bin_dir, server_bin, work)
    status = EXIT_FAILED
    try:
        for sig in EXIT_BY_SIGNAL:
            signal.signal(sig, on_signal)
        preflight(bin_dir, opts)
        run.start_server()
        run.start_model(opts["speed"], opts["model"])
        if opts["status_page"]:
            run.start_page(opts["status_page"])
        run.start_vrk(opts["script"])
        code = run.run_vrk(opts["time_limit"])
        if code is None:
            run.stop_at_limit()
            say("stopped at the time limit of %g s of simulation time" % opts["time_limit"])
            status = EXIT_TIME_LIMIT
        else:
            say("vrk ended with exit code %d" % code)
            status = code if code >= 0 else 128 - code
        # Someone may still be looking at the finished run.
        if opts["status_page"]:
            run.keep_page(opts["keep_page"])
    except Failure as e:
        say(str(e))
        if e.detail:
            show(printable_lines(e.detail))
        status = EXIT_FAILED
    except Interrupted as e:
        if e.signum == signal.SIGINT:
            say("interrupted")
        status = EXIT_BY_SIGNAL[e.signum]
    finally:
        # Nothing may cut the clean-up short; a second Ctrl-C waits for it.
        for sig in EXIT_BY_SIGNAL:
            signal.signal(sig, signal.SIG_IGN)
        run.cleanup()
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
