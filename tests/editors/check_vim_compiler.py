#!/usr/bin/env python3
"""The Vim compiler plugin editors/vim/compiler/vrk-check.vim, in Vim and Neovim.

    check_vim_compiler.py BIN_DIR SOURCE_DIR

In each editor that is installed (`vim -es`, `nvim --headless`),
vim_compiler_client.vim sets `:compiler vrk-check` with the built checker and
the example model, runs `:make` on a script in a folder whose name has a
space, and reads vrk-check's saved output of several files with `:cgetfile`.
Every quickfix entry must be the finding that `vrk-check --format json`
reports for the same files: file, line, column, type (E, W, I) and text, the
hint folded in as `message` NL `hint: ...`; whole-file errors have no line.

Exit 0 when all holds in every editor found, 1 with the differences, 77
(skipped) when neither editor is installed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# Findings of every kind: warnings with hints, a note without one right
# before another finding, and the compiler's error last.
MADE = """\
x = a // c
- b
{pump<i>.speed} = 1
y = 1 - 2 + 3
{tank.levle} = 2
if (1
"""
# An error with a hint.
UNCLOSED = "wait([2 m)\n"
# Neither a script nor a schedule file that converts: whole-file errors.
BAD_SCHEDULE = "x = 1\n"

TYPES = {"error": "E", "warning": "W", "note": "I"}


def expected_entries(checker: Path, model: Path, files: list) -> list:
    """The quickfix entries that vrk-check's own JSON form says are right."""
    run = subprocess.run([str(checker), "--model", str(model), "--format", "json", *map(str, files)],
                         capture_output=True, text=True, timeout=60)
    entries = []
    for line in run.stdout.splitlines():
        f = json.loads(line)
        text = f["message"] + ("\nhint: " + f["hint"] if f["hint"] else "")
        entries.append({"file": str(Path(f["file"]).resolve()), "lnum": f["line"], "col": f["col"],
                        "type": TYPES[f["severity"]], "text": text, "valid": 1})
    return entries


def run_editor(name: str, argv: list, env: dict, out: Path) -> dict:
    try:
        run = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return {"error": f"{name} did not finish within 60 s"}
    if not out.exists():
        return {"error": f"{name} wrote no result (exit {run.returncode}): {run.stdout}{run.stderr}"}
    return json.loads(out.read_text(encoding="utf-8"))


def main() -> int:
    bin_dir, source_dir = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    checker = bin_dir / "vrk-check"
    model = source_dir / "examples" / "plant.toml"
    rtp = str(source_dir / "editors" / "vim").replace(" ", "\\ ")
    client = str(source_dir / "tests" / "editors" / "vim_compiler_client.vim").replace(" ", "\\ ")
    editors = []
    if shutil.which("vim"):
        editors.append(("vim", lambda: ["vim", "-X", "-es", "-N", "-u", "NONE", "-i", "NONE",
                                        "--cmd", "set runtimepath^=" + rtp, "-S", client]))
    if shutil.which("nvim"):
        editors.append(("nvim", lambda: ["nvim", "--headless", "--clean",
                                         "--cmd", "set runtimepath^=" + rtp, "-S", client,
                                         "-c", "cquit 3"]))
    if not editors:
        print("SKIP: neither vim nor nvim is installed")
        return 77

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp) / "plant scripts"
        work.mkdir()
        made = work / "start up.vrk"
        made.write_text(MADE)
        unclosed = work / "unclosed.vrk"
        unclosed.write_text(UNCLOSED)
        schedule = work / "plan.vrf"
        schedule.write_text(BAD_SCHEDULE)
        missing = work / "missing.vrk"
        saved_files = [made, unclosed, schedule, missing]

        want_make = expected_entries(checker, model, [made])
        want_saved = expected_entries(checker, model, saved_files)
        # The fixture must show what the plugin is for.
        types = {e["type"] for e in want_saved}
        if types != {"E", "W", "I"} or not any(e["lnum"] == 0 for e in want_saved) or \
                not any(e["type"] == "E" and "\nhint: " in e["text"] for e in want_saved):
            failures.append(f"the fixture no longer has every kind of finding: {want_saved}")

        output = work / "findings.txt"
        with output.open("w") as f:
            subprocess.run([str(checker), "--model", str(model), *map(str, saved_files)],
                           stdout=f, timeout=60)

        for name, argv in editors:
            out = Path(tmp) / f"{name}.json"
            env = dict(os.environ)
            for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
                env[var] = str(Path(tmp) / name / var.lower())
            env.update(VRK_TEST_CHECKER=str(checker), VRK_TEST_MODEL=str(model),
                       VRK_TEST_SCRIPT=str(made), VRK_TEST_OUTPUT=str(output),
                       VRK_TEST_OUT=str(out), HOME=str(Path(tmp) / name))
            # Relative names in the saved output are read from the work folder.
            result = run_editor(name, argv(), env, out)
            if "error" in result:
                failures.append(result["error"])
                continue
            if result.get("compiler") != "vrk-check":
                failures.append(f"{name}: :compiler set current_compiler to {result.get('compiler')!r}")
            for what, want in (("make", want_make), ("cgetfile", want_saved)):
                got = result.get(what, [])
                if got != want:
                    failures.append(f"{name}: :{what} (makeprg {result.get('makeprg')!r}) gave\n    " +
                                    "\n    ".join(map(str, got)) + "\n  expected\n    " +
                                    "\n    ".join(map(str, want)))

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok:", ", ".join(name for name, _ in editors),
          "read vrk-check's findings with :compiler vrk-check")
    return 0


if __name__ == "__main__":
    sys.exit(main())
