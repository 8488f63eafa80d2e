#!/usr/bin/env python3
"""Neovim, headless, as a real LSP client of `vrk-check --lsp`.

    check_nvim_lsp.py BIN_DIR SOURCE_DIR

Neovim opens a script with a misspelled model variable through the shipped
file-type detection (editors/vim) and Lua module (editors/nvim), with the
example model file; its own LSP client must then hold the warning at the
line and column of the name (the line has non-ASCII text before the name, so
the server's UTF-16 columns and the client's byte columns differ), drop it
when the line is fixed in the buffer, report the compiler's error when a
broken line is added, and see the server end with 0 after shutdown and exit.
nvim_lsp_client.lua drives the editor; every wait is bounded (10 s a step).

Exit 0 when all holds, 1 with the differences, 77 (skipped) without nvim.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SCRIPT = """\
// A start-up with a misspelled model variable on line 3.
level = {tank.level}
message("Füllstand € ", {tank.levle}, " m")
"""
MISSPELLED = "{tank.levle}"
FIXED = 'message("Füllstand € ", {tank.level}, " m")'
BROKEN = "if (level > 1"

# vim.diagnostic severities
ERROR, WARNING = 1, 2


def main() -> int:
    bin_dir, source_dir = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    nvim = shutil.which("nvim")
    if not nvim:
        print("SKIP: nvim is not installed (scripts/install-deps.sh installs neovim)")
        return 77
    checker = bin_dir / "vrk-check"
    model = source_dir / "examples" / "plant.toml"
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        # A space in the path: the document's URI has %20 in it.
        work = Path(tmp) / "plant scripts"
        work.mkdir()
        script = work / "startup.vrk"
        script.write_text(SCRIPT, encoding="utf-8")
        out = Path(tmp) / "result.json"
        env = dict(os.environ)
        # Neovim's state, log and config stay in the temporary directory.
        for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
            env[var] = str(Path(tmp) / var.lower())
        env.update(
            VRK_TEST_CHECKER=str(checker),
            VRK_TEST_MODEL=str(model),
            VRK_TEST_SCRIPT=str(script),
            VRK_TEST_FIXED=FIXED,
            VRK_TEST_BROKEN=BROKEN,
            VRK_TEST_OUT=str(out),
        )
        client = source_dir / "tests" / "editors" / "nvim_lsp_client.lua"
        # --cmd: the runtime path is set before the file types are loaded, so
        # the shipped ftdetect is read as it is from a user's configuration.
        cmd = [
            nvim, "--headless", "--clean",
            "--cmd", "set runtimepath^=" + str(source_dir / "editors" / "vim").replace(" ", "\\ "),
            "--cmd", "set runtimepath^=" + str(source_dir / "editors" / "nvim").replace(" ", "\\ "),
            "-c", "luafile " + str(client).replace(" ", "\\ "),
            # Reached only when the client script could not run at all.
            "-c", "cquit 3",
        ]
        try:
            run = subprocess.run(cmd, env=env, cwd=work, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=90)
        except subprocess.TimeoutExpired:
            print("FAIL: nvim did not finish within 90 s")
            return 1
        if not out.exists():
            print(f"FAIL: nvim wrote no result (exit {run.returncode})\n{run.stdout}{run.stderr}")
            return 1
        result = json.loads(out.read_text(encoding="utf-8"))

    if result.get("error"):
        failures.append(f"the client script failed: {result['error']}")
    if result.get("filetype") != "vrk":
        failures.append(f"file type {result.get('filetype')!r}, expected 'vrk' from editors/vim/ftdetect")
    if not result.get("attached"):
        failures.append("no LSP client attached to the buffer within 10 s")
    steps = {s["name"]: s for s in result.get("steps", [])}
    for s in result.get("steps", []):
        if s["timed_out"]:
            failures.append(f"step {s['name']}: no diagnostics as expected within 10 s: {s['diagnostics']}")

    # 1. The misspelled name, marked whole: LSP sends UTF-16 columns, and
    # Neovim holds byte columns; the line's ü and € make them differ.
    lines = SCRIPT.splitlines()
    line = next(i for i, text in enumerate(lines) if MISSPELLED in text)
    raw = lines[line].encode("utf-8")
    col = raw.index(MISSPELLED.encode())
    expected = {
        "lnum": line, "col": col, "end_lnum": line, "end_col": col + len(MISSPELLED),
        "severity": WARNING, "source": "vrk-check",
        "message": "model variable {tank.levle} is not in the model file\n"
                   "hint: check the spelling; unknown names read as 0 and writes to them are lost",
    }
    if "opened" in steps and steps["opened"]["diagnostics"] != [expected]:
        failures.append(f"opened: got {steps['opened']['diagnostics']}\n  expected [{expected}]")

    # 2. Fixed in the buffer: the server got the whole new text.
    if "fixed" in steps and steps["fixed"]["diagnostics"]:
        failures.append(f"fixed: findings left: {steps['fixed']['diagnostics']}")

    # 3. The broken line, which is the last: the compiler's error, on it.
    if "broken" in steps:
        got = steps["broken"]["diagnostics"]
        errors = [d for d in got if d["severity"] == ERROR]
        if len(errors) != 1 or errors[0]["lnum"] != line + 1 or not errors[0]["message"]:
            failures.append(f"broken: expected one error on line {line + 1} (0-based), got {got}")

    # 4. shutdown then exit: the server's exit code is 0.
    if result.get("exit") != {"code": 0, "signal": 0}:
        failures.append(f"the server's exit after shutdown: {result.get('exit')}, expected code 0")

    for f in failures:
        print("FAIL:", f)
    if failures:
        print(f"(nvim exit {run.returncode})\n{run.stdout}{run.stderr}")
        return 1
    print("ok: Neovim's LSP client got vrk-check's findings at their line and column")
    return 0


if __name__ == "__main__":
    sys.exit(main())
