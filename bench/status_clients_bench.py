#!/usr/bin/env python3
"""What clients that do not play along cost vrk-status.

Starts a private nats-server, simrig-model in step mode and vrk on a script
whose listing is LINES (default 49,000) lines of 400 bytes, about 20 MB, with
vrk-status as the status display, then measures vrk-status's resident size
(VmRSS) and CPU time while:

- 20 WebSockets connect and never read (peak over 6 s, then after they have
  gone);
- 20 `GET /state.json` connect and never read their answers (the same);
- 300 connections send nothing (how many are still open after 15 s);
- a second vrk-status, started under `prlimit --nofile=24`, gets 60
  connections (its CPU seconds over 5 s, and its lines of "Too many open
  files").

The clients use a 4 KiB receive buffer, so that what they do not read stays
in vrk-status rather than in the kernel.

Usage: bench/status_clients_bench.py [BUILD_DIR]   (default build/)
       STATUS_BIN=DIR picks the vrk-status binary from DIR (an older build).
"""
import json, os, shutil, socket, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import free_port, nats_server, start_status, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
BIN = os.path.join(BUILD, "bin")
STATUS_BIN = os.environ.get("STATUS_BIN", BIN)
LINES = int(os.environ.get("LINES", "49000"))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def state(url):
    with urllib.request.urlopen(url + "state.json", timeout=60) as r:
        return json.load(r)


def client(port, request, blocking=True):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if not blocking:
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        return s
    s.connect(("127.0.0.1", port))
    if request:
        s.sendall(request.encode())
    return s


def peak_while(pid, seconds):
    peak = 0
    end = time.time() + seconds
    while time.time() < end:
        peak = max(peak, rss_kb(pid))
        time.sleep(0.2)
    return peak


def still_open(sockets):
    n = 0
    for s in sockets:
        s.setblocking(False)
        try:
            n += 1 if s.recv(1 << 16) else 0
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def main():
    work = tempfile.mkdtemp(prefix="vrk-status-clients-")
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
        status, url = start_status(STATUS_BIN, host, env, work)
        procs.append(status)
        script = os.path.join(work, "long.vrk")
        with open(script, "w") as f:
            f.write('message("long")\n' + ("! " + "x" * 398 + "\n") * LINES + "wait(100000)\n")
        time.sleep(1.0)
        procs.append(subprocess.Popen([os.path.join(BIN, "vrk"), "-host", host, script], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      stdin=subprocess.DEVNULL))
        deadline = time.time() + 300
        while True:
            runs = state(url)["runs"]
            if runs and len(runs[-1]["listing"]) == LINES + 2 and runs[-1]["state"] == "running":
                break
            if time.time() > deadline:
                raise SystemExit("the listing did not arrive")
            time.sleep(1.0)
        size = len(urllib.request.urlopen(url + "state.json", timeout=60).read())
        sport = int(url.rsplit(":", 1)[1].strip("/"))
        pid = status.pid
        time.sleep(2.0)
        base = rss_kb(pid)
        print(f"state.json: {size:,} bytes; vrk-status VmRSS {base:,} kB")

        hostline = f"Host: 127.0.0.1:{sport}\r\n"
        upgrade = ("GET /ws HTTP/1.1\r\n" + hostline + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        for what, request in (("WebSockets", upgrade),
                              ("state.json requests", "GET /state.json HTTP/1.1\r\n" + hostline + "\r\n")):
            socks = [client(sport, request) for _ in range(20)]
            peak = peak_while(pid, 6.0)
            for s in socks:
                s.close()
            time.sleep(5.0)
            print(f"20 {what} that do not read: peak {peak:,} kB; 5 s after they left {rss_kb(pid):,} kB")

        socks = [client(sport, "") for _ in range(300)]
        time.sleep(15.0)
        print(f"300 silent connections: {still_open(socks)} still open after 15 s")
        for s in socks:
            s.close()

        low, low_url = start_status(STATUS_BIN, host, env, work, wrap=("prlimit", "--nofile=24"))
        procs.append(low)
        lport = int(low_url.rsplit(":", 1)[1].strip("/"))
        socks = [client(lport, "", blocking=False) for _ in range(60)]
        time.sleep(1.0)
        c0 = cpu_s(low.pid)
        time.sleep(5.0)
        used = cpu_s(low.pid) - c0
        warnings = open(os.path.join(work, "status.err")).read().count("Too many open files")
        print(f"out of file descriptors: {used:.2f} CPU s in 5 s, {warnings:,} lines of 'Too many open files'")
        for s in socks:
            s.close()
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
