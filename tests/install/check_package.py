#!/usr/bin/env python3
"""The Debian package as a user gets it: CPack makes it from this build
tree's install rules, lintian finds no error in it, and unpacked into a
temporary root with `dpkg-deb -x` it runs from there: every program says its
version, vrk compiles the installed example, the peers read the installed
message table, and vrk-dry-run runs scripts on the installed model file with
the programs beside it, vrk loading its console module from the package.

usage: check_package.py BUILD_DIR VERSION [CPACK]
Exit 77 (skipped) when dpkg-deb is missing; when only lintian is missing,
everything else is checked and the test is skipped at the end, saying so.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

build_dir, version = sys.argv[1:3]
cpack = sys.argv[3] if len(sys.argv) > 3 else "cpack"
failures = []

PROGRAMS = ["vrk", "vrk-check", "vrk-status", "simrig-model", "pmxctl", "vrk-dry-run"]
# What the package must hold besides the programs, by its place under /.
FILES = [
    "usr/share/simrig/simrig.msgtab",
    "usr/share/vrk/examples/plant.vrk",
    "usr/share/vrk/examples/plant.toml",
    "usr/share/vrk/editors/vim/syntax/vrk.vim",
    "usr/share/vrk/editors/vrk.tmLanguage.json",
    "usr/share/vim/vimfiles/compiler/vrk-check.vim",
    "usr/share/vim/vimfiles/ftdetect/vrk.vim",
    "usr/share/nvim/site/syntax/vrk.vim",
    "usr/share/nvim/site/lua/vrk_check.lua",
    "usr/share/doc/vrk/copyright",
    "usr/share/doc/vrk/uPlot-LICENSE",
    "usr/share/doc/vrk/changelog.gz",
    "usr/share/doc/vrk/README.md",
    "usr/share/doc/vrk/language.md",
    "usr/share/doc/vrk/examples/simrig-instance.env",
    "usr/lib/systemd/system/simrig-model@.service",
    "usr/lib/systemd/system/vrk-status@.service",
    "usr/lib/sysusers.d/simrig.conf",
] + ["usr/share/man/man1/%s.1.gz" % p for p in PROGRAMS] \
  + ["usr/share/bash-completion/completions/" + p for p in PROGRAMS]


def fail(text):
    print("FAIL: " + text)
    failures.append(text)


def run(argv, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)


def clean_env():
    """The environment of a user who has only the package: nothing that
    points a program at a build tree or another message table."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SIMRIG_", "VRK_"))}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["VRK_EXIT_PAUSE"] = "0"
    return env


def build_package(work):
    out = os.path.join(work, "package")
    r = run([cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out])
    debs = glob.glob(os.path.join(out, "vrk_*.deb"))
    if r.returncode != 0 or len(debs) != 1:
        fail("cpack (exit %d) made %s:\n%s%s" % (r.returncode, debs, r.stdout, r.stderr))
        return None
    return debs[0]


def check_control(deb):
    fields = {}
    for name in ("Package", "Version", "Depends", "Recommends", "Maintainer", "Section"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    if fields["Package"] != "vrk" or fields["Version"] != version:
        fail("package %r version %r, not vrk %s" % (fields["Package"], fields["Version"], version))
    # Computed from what the programs link against, plus the dry run's Python.
    for dep in ("python3", "libc6", "libnats", "libglib2.0-0", "libsoup-3.0-0", "libgtk-3-0"):
        if dep not in fields["Depends"]:
            fail("Depends has no %s: %s" % (dep, fields["Depends"]))
    if "nats-server" not in fields["Recommends"]:
        fail("nats-server is not recommended: " + fields["Recommends"])
    if "nats-server" in fields["Depends"]:
        fail("nats-server is a dependency, not a recommendation")


def check_lintian(deb):
    """True when lintian ran; every E: line it prints is a failure."""
    lintian = shutil.which("lintian")
    if not lintian:
        return False
    r = run([lintian, "--no-cfg", deb], timeout=300)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    if errors or r.returncode not in (0, 1) or "E:" in r.stderr:
        fail("lintian (exit %d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
    for line in r.stdout.splitlines():
        if not line.startswith("E:"):
            print("lintian: " + line)
    return True


def check_tree(root):
    usr_bin = os.path.join(root, "usr", "bin")
    for p in PROGRAMS:
        if not os.access(os.path.join(usr_bin, p), os.X_OK):
            fail("no program usr/bin/" + p)
    for f in FILES:
        if not os.path.isfile(os.path.join(root, f)):
            fail("no file " + f)
    modules = glob.glob(os.path.join(root, "usr", "lib", "*", "vrk", "libvrk_console_gtk.so"))
    if len(modules) != 1:
        fail("the console module is not in usr/lib/ARCH/vrk: %s" % modules)
    # The units start the installed programs, whatever prefix the build
    # tree was configured with.
    for unit in glob.glob(os.path.join(root, "usr/lib/systemd/system/*.service")):
        with open(unit) as f:
            starts = [line for line in f if line.startswith("ExecStart=")]
        if len(starts) != 1 or not starts[0].startswith("ExecStart=/usr/bin/"):
            fail("%s starts %s" % (os.path.basename(unit), starts))
    # Nothing from the build: no test programs, no object files.
    for dirpath, _, names in os.walk(root):
        for n in names:
            if n.endswith(("_test", ".o", ".a")) or "CMakeFiles" in dirpath:
                fail("build leftover " + os.path.join(dirpath, n))


def check_programs(root, env):
    usr_bin = os.path.join(root, "usr", "bin")
    for p in PROGRAMS:
        r = run([os.path.join(usr_bin, p), "--version"], env=env, cwd=root)
        if r.returncode != 0 or r.stdout != "%s %s\n" % (p, version):
            fail("%s --version: exit %d, %r %r" % (p, r.returncode, r.stdout, r.stderr))
    example = os.path.join(root, "usr/share/vrk/examples/plant.vrk")
    r = run([os.path.join(usr_bin, "vrk"), "-parse", example], env=env, cwd=root)
    if r.returncode != 0 or r.stdout != "Compilation phase successful.\n":
        fail("vrk -parse of the installed example: exit %d, %r %r"
             % (r.returncode, r.stdout, r.stderr))
    # The peers read the table under the unpacked tree's share, not the
    # checkout's data/: a name only the unpacked copy has is listed.
    with open(os.path.join(root, "usr/share/simrig/simrig.msgtab"), "a") as f:
        f.write("package_probe 999999\n")
    r = run([os.path.join(usr_bin, "pmxctl"), "names"], env=env, cwd=root)
    if r.returncode != 0 or "package_probe" not in r.stdout:
        fail("pmxctl names does not read the installed message table: %r %r"
             % (r.stdout, r.stderr))


def check_dry_run(root, env, work):
    if not (shutil.which("nats-server") or os.access("/usr/sbin/nats-server", os.X_OK)):
        print("note: no nats-server, the installed dry run is not run")
        return
    dry_run = os.path.join(root, "usr", "bin", "vrk-dry-run")
    # The default scenario, the installed one, for a short while.
    r = run([dry_run, "--speed", "200", "--time-limit", "30"], env=env, cwd=work)
    if r.returncode != 124 or \
            "dry-run: stopped at the time limit of 30 s of simulation time" not in r.stderr:
        fail("vrk-dry-run of the installed example: exit %d\n%s%s"
             % (r.returncode, r.stdout, r.stderr))
    # A script of its own that opens the console: without a display vrk
    # says so, which it does only once it has loaded the module.
    script = os.path.join(work, "console.vrk")
    with open(script, "w") as f:
        f.write('console(0)\nmessage("level", int({tank.level} * 0), "m")\n')
    r = run([dry_run, "--speed", "200", script], env=env, cwd=work)
    if r.returncode != 0 or "level 0 m" not in r.stdout or \
            "no display; console output stays on the standard output" not in r.stderr:
        fail("vrk-dry-run of a console script: exit %d\n%s%s"
             % (r.returncode, r.stdout, r.stderr))


def main():
    if not shutil.which("dpkg-deb"):
        print("SKIP: no dpkg-deb")
        return 77
    with tempfile.TemporaryDirectory(prefix="vrk-package.") as work:
        deb = build_package(work)
        if deb is None:
            return 1
        check_control(deb)
        linted = check_lintian(deb)
        root = os.path.join(work, "root")
        r = run(["dpkg-deb", "-x", deb, root])
        if r.returncode != 0:
            fail("dpkg-deb -x: " + r.stderr)
            return 1
        env = clean_env()
        check_tree(root)
        check_programs(root, env)
        check_dry_run(root, env, work)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    if not linted:
        print("SKIP: everything but lintian passed; no lintian (scripts/install-deps.sh installs it)")
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
