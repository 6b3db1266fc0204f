#!/usr/bin/env python3
"""Mutation runner: does the test suite notice when core logic is wrong?

Copies the checkout (tracked files and new files not ignored, as they are in
the working tree) into a scratch folder, builds it there once and runs the
tests of the mutants once unchanged (they must pass). Then, one mutant at a
time: changes one line of core logic in the copy, rebuilds incrementally,
runs the tests named for that mutant, and puts the line back. A mutant is
killed when a test fails; it survives when every test passes. Prints a table
and ends with status 1 when a mutant survived or did not build.

For speed each mutant runs only the tests named in its entry (the tests that
exercise that code); --all-tests runs the whole suite for every mutant.
Not part of CI: the default list takes about an hour on two cores.

    scripts/mutate.py [--list scripts/mutants.txt] [--only ID,ID] [--all-tests]
                      [--scratch DIR] [--keep] [--in-place BUILD]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_mutants(path):
    """Blocks of "[id]" followed by "file:", "from:", "to:" and "tests:" lines."""
    mutants, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                current = {"id": line[1:-1], "line": number}
                mutants.append(current)
                continue
            key, sep, value = line.partition(":")
            if not sep or current is None or key.strip() not in ("file", "from", "to", "tests", "why"):
                sys.exit(f"{path}:{number}: expected [id] or file:/from:/to:/tests:/why: line")
            current[key.strip()] = value.strip()
    for m in mutants:
        for key in ("file", "from", "to", "tests"):
            if key not in m:
                sys.exit(f"{path}:{m['line']}: mutant {m['id']} has no {key}:")
        m["tests"] = m["tests"].split()
    return mutants


def copy_checkout(scratch):
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           check=True, capture_output=True).stdout.decode().split("\0")
    for rel in filter(None, files):
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue  # deleted in the working tree
        dst = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst)


def run(cmd, log, env=None, cwd=None):
    with open(log, "a", encoding="utf-8") as out:
        out.write(f"\n$ {' '.join(cmd)}\n")
        out.flush()
        return subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", default=os.path.join(ROOT, "scripts", "mutants.txt"))
    parser.add_argument("--only", help="comma-separated mutant ids")
    parser.add_argument("--all-tests", action="store_true", help="run the whole suite for every mutant")
    parser.add_argument("--scratch", help="scratch folder (default: a new folder under /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--in-place", metavar="BUILD",
                        help="mutate this checkout itself and rebuild its configured build folder BUILD "
                             "(quicker: no fresh build; every changed line is put back, also on Ctrl-C)")
    args = parser.parse_args()

    mutants = read_mutants(args.list)
    if args.only:
        wanted = set(args.only.split(","))
        mutants = [m for m in mutants if m["id"] in wanted]
    if not mutants:
        sys.exit("no mutants")

    scratch = args.scratch or tempfile.mkdtemp(prefix="kiv-mutate-")
    os.makedirs(scratch, exist_ok=True)
    build = os.path.join(scratch, "build")
    log = os.path.join(scratch, "mutate.log")
    env = dict(os.environ, CCACHE_BASEDIR=scratch, CCACHE_NOHASHDIR="1", QT_QPA_PLATFORM="offscreen")
    print(f"scratch copy and log: {scratch}", flush=True)

    if args.in_place:
        tree = ROOT
        build = os.path.abspath(args.in_place)
        env["CCACHE_BASEDIR"] = os.path.dirname(ROOT)
    else:
        copy_checkout(os.path.join(scratch, "src-tree"))
        tree = os.path.join(scratch, "src-tree")
    for m in mutants:
        text = open(os.path.join(tree, m["file"]), encoding="utf-8").read()
        if text.count(m["from"]) != 1:
            sys.exit(f"mutant {m['id']}: the text to change occurs {text.count(m['from'])} times in {m['file']}")

    if args.in_place:
        if run(["cmake", "--build", build], log, env):
            sys.exit(f"the checkout does not build; see {log}")
    elif run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], log, env) or \
            run(["cmake", "--build", build], log, env):
        sys.exit(f"the unchanged copy does not build; see {log}")

    def tests_of(m):
        return None if args.all_tests else m["tests"]

    def run_tests(names):
        cmd = ["ctest", "--test-dir", build, "--timeout", "900", "-j2", "--output-on-failure"]
        if names:
            cmd += ["-R", "^(" + "|".join(names) + ")$"]
        return run(cmd, log, env)

    def build_for(names):
        targets = names or ["all"]
        return run(["cmake", "--build", build, "--target", *targets], log, env)

    baseline = sorted({t for m in mutants for t in m["tests"]}) if not args.all_tests else None
    print("unchanged copy: running " + (", ".join(baseline) if baseline else "the whole suite"), flush=True)
    if run_tests(baseline):
        sys.exit(f"the unchanged copy fails its tests; see {log}")

    results = []
    for m in mutants:
        path = os.path.join(tree, m["file"])
        original = open(path, encoding="utf-8").read()
        start = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(m["from"], m["to"], 1))
            names = tests_of(m)
            if build_for(names):
                outcome = "DID NOT BUILD"
            else:
                outcome = "killed" if run_tests(names) else "SURVIVED"
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        seconds = time.monotonic() - start
        results.append((m, outcome, seconds))
        print(f"{m['id']:<28} {outcome:<14} {seconds:6.0f} s", flush=True)

    print()
    print("| mutant | file | change | tests run | result |")
    print("|---|---|---|---|---|")
    for m, outcome, _ in results:
        change = f"`{m['from']}` → `{m['to']}`".replace("|", "\\|")
        tests = "whole suite" if args.all_tests else " ".join(m["tests"])
        print(f"| {m['id']} | {m['file']} | {change} | {tests} | {outcome} |")
    bad = [m["id"] for m, outcome, _ in results if outcome != "killed"]
    print()
    print(f"{len(results) - len(bad)} of {len(results)} mutants killed" + (f"; not killed: {', '.join(bad)}" if bad else ""))
    if not args.keep and not bad:
        shutil.rmtree(scratch, ignore_errors=True)
    elif bad:
        print(f"scratch copy and log kept: {scratch}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
