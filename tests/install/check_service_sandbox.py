#!/usr/bin/env python3
"""Runs simrig-model and vrk-status as their systemd units would, under
strace, while a vrk run, pmxctl and a browser's requests keep them busy, and
checks what the units' sandbox would refuse them:

- every system call is one that the unit's SystemCallFilter= lines allow;
- every socket is of a family in RestrictAddressFamilies=;
- no memory is mapped writable and executable (MemoryDenyWriteExecute=);
- no file is opened for writing (ProtectSystem=strict);
- SIGTERM, the stop of `systemctl stop`, ends each with exit code 0.

A machine where strace cannot trace (a container without ptrace) skips the
test (exit code 77).

usage: check_service_sandbox.py BIN_DIR SOURCE_DIR
"""
import functools
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

bin_dir, src = sys.argv[1:3]
units = os.path.join(src, "packaging", "systemd")
failures = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@functools.lru_cache(None)
def expand(group):
    """The system calls of a @group of systemd-analyze, nested groups included."""
    if not group.startswith("@"):
        return frozenset([group])
    out = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True,
                         text=True, check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            names |= expand(word)
    return frozenset(names)


def unit_settings(unit):
    """The system calls and address families a unit file allows."""
    allowed, denied, families = set(), set(), set()
    for line in open(os.path.join(units, unit)):
        key, _, value = line.strip().partition("=")
        if key == "SystemCallFilter":
            if value.startswith("~"):
                for word in value[1:].split():
                    denied |= expand(word)
            else:
                for word in value.split():
                    allowed |= expand(word)
        elif key == "RestrictAddressFamilies":
            families |= set(value.split())
    return allowed - denied, families


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(p) for p in f.read().split()]
    return found


def traced(name, args, work):
    trace = os.path.join(work, name + ".strace")
    log = open(os.path.join(work, name + ".log"), "w")
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, os.path.join(bin_dir, name)] + args,
                            stdout=log, stderr=subprocess.STDOUT)
    return proc, trace


def check_trace(name, trace, unit):
    allowed, families = unit_settings(unit)
    text = open(trace).read()
    calls = set(re.findall(r"^\d+ +([a-z0-9_]+)\(", text, re.M))
    if len(calls) < 10:
        failures.append(f"{name}: the trace holds only {sorted(calls)}")
    for call in sorted(calls - allowed):
        failures.append(f"{name}: {call} is outside the SystemCallFilter of {unit}")
    for family in sorted(set(re.findall(r"socket\((AF_[A-Z0-9]+)", text)) - families):
        failures.append(f"{name}: a socket of {family}, not in RestrictAddressFamilies of {unit}")
    for line in re.findall(r"^\d+ +(?:mmap|mprotect|pkey_mprotect)\(.*$", text, re.M):
        if "PROT_EXEC" in line and "PROT_WRITE" in line:
            failures.append(f"{name}: writable and executable memory: {line}")
    for line in re.findall(r"^\d+ +open(?:at)?\(.*O_(?:WRONLY|RDWR|CREAT).*$", text, re.M):
        if not re.search(r'"/dev/(null|tty|pts/)', line):
            failures.append(f"{name}: opens a file for writing: {line}")


def main():
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"],
                      capture_output=True).returncode != 0:
        print("SKIP: strace cannot trace here")
        return 77
    server = "/usr/sbin/nats-server" if os.path.exists("/usr/sbin/nats-server") else "nats-server"
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        host = f"127.0.0.1:{port}"
        env = dict(os.environ, VRK_EXIT_PAUSE="0")
        nats = subprocess.Popen([server, "-a", "127.0.0.1", "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs = []
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            model, model_trace = traced(
                "simrig-model", ["-host", host, "--speed", "20",
                                 os.path.join(src, "examples", "plant.toml")], work)
            status, status_trace = traced("vrk-status", ["-host", host, "--listen", "127.0.0.1:0"],
                                          work)
            procs = [model, status]
            pmxctl = os.path.join(bin_dir, "pmxctl")
            for _ in range(100):
                if subprocess.run([pmxctl, "-host", host, "get", "tank.level", "--timeout", "200"],
                                  capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)
            page = None
            for _ in range(100):
                m = re.search(r"page at (http://[0-9.:]+/)",
                              open(os.path.join(work, "vrk-status.log")).read())
                if m:
                    page = m.group(1)
                    break
                time.sleep(0.1)
            if not page:
                failures.append("vrk-status did not say where its page is")
            # A run with its reports to the page, model reads and writes.
            try:
                subprocess.run([os.path.join(bin_dir, "vrk"), "-host", host, "-mid", "OPS",
                                os.path.join(src, "examples", "plant.vrk")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=4)
            except subprocess.TimeoutExpired:
                pass  # killed: the run goes on longer; what it made the peers do is enough
            subprocess.run([pmxctl, "-host", host, "set", "valve.pos", "0.5"], capture_output=True)
            subprocess.run([pmxctl, "-host", host, "vars"], capture_output=True)
            if page:
                for path in ("", "state.json"):
                    with urllib.request.urlopen(page + path, timeout=5) as r:
                        r.read()
            for proc in procs:
                for child in children(proc.pid):
                    os.kill(child, signal.SIGTERM)
            for name, proc in (("simrig-model", model), ("vrk-status", status)):
                rc = proc.wait(timeout=10)
                if rc != 0:
                    failures.append(f"{name}: exit code {rc} after SIGTERM")
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            nats.terminate()
            nats.wait()
        check_trace("simrig-model", model_trace, "simrig-model@.service.in")
        check_trace("vrk-status", status_trace, "vrk-status@.service.in")
    for f in failures:
        print("FAIL:", f)
    print(f"sandbox: {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
