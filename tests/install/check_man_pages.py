#!/usr/bin/env python3
"""Renders every man page with `man -l` and checks that it names every option
(and, for pmxctl, every command) that the program's own usage text names,
and that the sections a reader looks for are there.

usage: check_man_pages.py MAN_DIR BIN_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys

man_dir, bin_dir, source_dir = sys.argv[1:4]

# The command behind each page and how it prints its usage. vrk has no
# --help: its usage line is printed when it is started without arguments,
# and it names only the classic options, so the others are listed here.
PAGES = {
    "vrk": ([os.path.join(bin_dir, "vrk")], ["-log", "-npstatus", "-nomm", "-notes"]),
    "vrk-check": ([os.path.join(bin_dir, "vrk-check"), "--help"], []),
    "vrk-status": ([os.path.join(bin_dir, "vrk-status"), "--help"], []),
    "simrig-model": ([os.path.join(bin_dir, "simrig-model"), "--help"], []),
    "pmxctl": ([os.path.join(bin_dir, "pmxctl"), "--help"], []),
    "vrk-dry-run": ([os.path.join(source_dir, "scripts", "dry-run.sh"), "--help"], []),
}
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
            "EXAMPLES", "SEE ALSO"]
OPTION = re.compile(r"(?<![\w.-])(--?[A-Za-z][A-Za-z0-9-]*)")

env = dict(os.environ, LC_ALL="C", MANWIDTH="80", MANPAGER="cat", PAGER="cat",
           VRK_EXIT_PAUSE="0")
failures = []


def render(page):
    path = os.path.join(man_dir, page + ".1")
    r = subprocess.run(["man", "--warnings", "-l", path], env=env, capture_output=True,
                       text=True, timeout=30)
    if r.returncode != 0 or r.stderr.strip():
        failures.append(f"{page}: man -l failed ({r.returncode}): {r.stderr.strip()}")
    # Undo the formatter's line breaks (also those after a hyphen inside a
    # word, as in --client-/timeout) and any overstriking, so that an option
    # is found wherever the line ended.
    text = re.sub(r".\x08", "", r.stdout)
    text = re.sub(r"(?<=\w-)\n\s+", "", text)
    return re.sub(r"\s+", " ", text)


for page, (command, extra) in PAGES.items():
    usage = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
    usage_text = usage.stdout + usage.stderr
    options = set(OPTION.findall(usage_text)) | set(extra)
    if len(options) < 3:
        failures.append(f"{page}: its usage text names only {sorted(options)}: {usage_text!r}")
    text = render(page)
    words = set(OPTION.findall(text))
    for option in sorted(options - words):
        failures.append(f"{page}: the page does not name {option}")
    for section in SECTIONS:
        if not re.search(r"(^| )" + re.escape(section) + r" ", text):
            failures.append(f"{page}: no section {section}")
    if page == "pmxctl":
        block = usage_text.split("Commands:", 1)[1].split("Options", 1)[0]
        for cmd in re.findall(r"^  ([a-z]+)\b", block, re.M):
            if not re.search(r" " + cmd + r" ", text):
                failures.append(f"pmxctl: the page does not name the command {cmd}")

for f in failures:
    print("FAIL:", f)
print(f"{len(PAGES)} pages checked, {len(failures)} failures")
sys.exit(1 if failures else 0)
