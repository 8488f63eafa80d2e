#!/usr/bin/env python3
"""Compiles every script example of docs/language.md with `vrk -parse`.

    check_language_examples.py SOURCE_DIR VRK [--run]

A fenced block with the info string `vrk` is script text. It must compile
("Compilation phase successful.", exit code 0), unless an HTML comment on
the line before it says what error it shows:

    <!-- vrk-error: Unmatched brackets in statement. at line 2 -->

then vrk must print exactly that error and line and fail.

A block preceded by `<!-- vrk-output -->` is also run (with --run, and only
when nats-server is installed) against simrig-model on examples/plant.toml
through scripts/dry-run.sh; the fenced block that follows it holds lines
that must appear in the run's output, in that order.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
VRK = os.path.abspath(sys.argv[2])
RUN = "--run" in sys.argv[3:]
DOC = os.path.join(SOURCE, "docs", "language.md")

FENCE = re.compile(r"^```(\S*)\s*$")
ERROR_MARK = re.compile(r"^<!--\s*vrk-error:\s*(.*?)\s+at line\s+(\d+)\s*-->\s*$")
OUTPUT_MARK = re.compile(r"^<!--\s*vrk-output\s*-->\s*$")


def blocks(text):
    """(line number, info, body, error or None, wants output, output body)."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        info = m.group(1)
        start = i
        j = i + 1
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        body = "\n".join(lines[i + 1:j]) + "\n"
        out.append({"line": start + 1, "info": info, "body": body,
                    "before": lines[start - 1] if start > 0 else ""})
        i = j + 1
    return out


def parse(body):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "example.vrk")
        with open(path, "w", encoding="utf-8") as f:
            f.write(body)
        env = dict(os.environ, VRK_EXIT_PAUSE="0")
        p = subprocess.run([VRK, "-parse", path], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, env=env, timeout=60, cwd=tmp)
        return p.returncode, p.stdout


def run(body):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "example.vrk")
        with open(path, "w", encoding="utf-8") as f:
            f.write(body)
        p = subprocess.run([os.path.join(SOURCE, "scripts", "dry-run.sh"), "--speed", "50", path],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240,
                           env=dict(os.environ, SIMRIG_BUILD_DIR=os.path.dirname(os.path.dirname(VRK))))
        return p.returncode, p.stdout + p.stderr


def main():
    text = open(DOC, encoding="utf-8").read()
    all_blocks = blocks(text)
    failures = 0
    checked = 0
    ran = 0
    can_run = RUN and shutil.which("nats-server") is not None
    for n, b in enumerate(all_blocks):
        if b["info"] != "vrk":
            continue
        checked += 1
        where = "docs/language.md:%d" % b["line"]
        code, out = parse(b["body"])
        em = ERROR_MARK.match(b["before"])
        if em:
            expected = "Error: %s\nAt line: %s\nCompilation phase failed.\n" % (em.group(1), em.group(2))
            if code != 1 or not out.endswith(expected):
                print("FAIL %s: expected\n%s got (exit %d)\n%s" % (where, expected, code, out))
                failures += 1
        elif code != 0 or "Compilation phase successful." not in out:
            print("FAIL %s: does not compile (exit %d)\n%s---\n%s" % (where, code, b["body"], out))
            failures += 1
        if OUTPUT_MARK.match(b["before"]):
            if n + 1 >= len(all_blocks):
                print("FAIL %s: vrk-output without an output block" % where)
                failures += 1
                continue
            if not can_run:
                continue
            ran += 1
            expected = [l for l in all_blocks[n + 1]["body"].split("\n") if l.strip()]
            code, out = run(b["body"])
            pos = 0
            for want in expected:
                k = out.find(want + "\n", pos)
                if k < 0:
                    print("FAIL %s: run output lacks %r after position %d\n%s" % (where, want, pos, out))
                    failures += 1
                    break
                pos = k + len(want)
    if checked == 0:
        print("FAIL: no ```vrk block in docs/language.md")
        failures += 1
    if RUN and not can_run:
        print("skip: no nats-server, examples were compiled but not run")
    print("%d example(s) compiled, %d run, %d failure(s)" % (checked, ran, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
