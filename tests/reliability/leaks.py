"""Leak run: at least 10,000 operations of the ASan+UBSan build of the
module, with faults, cancellations and timeouts (soak.py with few
connections), under LeakSanitizer; then every leak that LeakSanitizer
reports at exit is sorted into ours and the interpreter's.

    python tests/reliability/leaks.py --module-dir build-asan/python --calls 10500

The interpreter is not built with ASan, so the ASan runtime is preloaded,
and PYTHONMALLOC=malloc puts Python objects into the checked heap too (a
Python object that our code creates and never releases then shows up).
CPython itself does not free everything at exit, so leaks are reported in
numbers; a leak is ours when a frame of its allocation stack lies in our
sources (src/core, src/python) or in the module. Process-lifetime state
that our code keeps on purpose (the runtime, the module state) stays
reachable from static pointers and is not reported at all.
Exit status 0 when no leak is ours and the run itself passed.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]

BLOCK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:\n((?:    #.*\n?)+)",
                   re.M)


def ours(stack: str) -> bool:
    return any(("/src/core/" in line or "/src/python/" in line or "pelorin_remote" in line
                or "pelorin::" in line) for line in stack.splitlines())


# The detector's own check: a result object with one reference too many,
# which nobody ever releases, must show as a leak of ours.
SELF_CHECK = """
import asyncio, ctypes, sys
import pelorin_remote
from hostile_gateway import HostileGateway, serve_well
async def main():
    with HostileGateway(serve_well) as gateway:
        system = await pelorin_remote.connect(gateway.url, "t")
        info = await system.query_system_info()
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(info))
asyncio.run(main())
"""


def leak_records(report: str) -> list:
    return BLOCK.findall(report)


def read_reports(workdir: str) -> str:
    report = ""
    for path in glob.glob(f"{workdir}/lsan*"):
        with open(path, errors="replace") as file:
            report += file.read()
        os.remove(path)
    return report


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", default=str(ROOT / "build-asan" / "python"))
    parser.add_argument("--calls", type=int, default=10500)
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep-report", action="store_true", help="print where the raw report is kept")
    args = parser.parse_args()

    calls_per_slot = -(-args.calls // (args.connections * args.rounds))
    def runtime(name: str) -> str:
        return subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()

    # libstdc++ right after libasan: see tools/sanitize.sh.
    preload = f"{runtime('libasan.so')} {runtime('libstdc++.so.6')}"
    workdir = tempfile.mkdtemp(prefix="pelorin-leaks-")
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": preload,
        "PYTHONMALLOC": "malloc",
        # The slow unwinder: the interpreter has no frame pointers, and the
        # fast one stops at its first frame, before reaching ours.
        "ASAN_OPTIONS": f"detect_leaks=1:leak_check_at_exit=1:fast_unwind_on_malloc=0:malloc_context_size=40:"
                        f"log_path={workdir}/lsan",
        "LSAN_OPTIONS": "max_leaks=0:print_suppressions=0",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    })
    env["PYTHONPATH"] = os.pathsep.join([args.module_dir, str(HERE), str(HERE.parent / "python")])
    subprocess.run([sys.executable, "-c", SELF_CHECK], env=env, capture_output=True, text=True, timeout=300)
    planted = [b for b in leak_records(read_reports(workdir)) if ours(b[3])]
    print(f"self-check: a planted leak of a result object {'is' if planted else 'is NOT'} found and "
          f"attributed to our code", flush=True)
    if not planted:
        return 1

    command = [sys.executable, str(HERE / "soak.py"), "--module-dir", args.module_dir,
               "--connections", str(args.connections), "--calls", str(calls_per_slot),
               "--rounds", str(args.rounds), "--rss-growth-mib", "1000"]
    print(f"leaks: {args.connections} connections x {calls_per_slot} calls x {args.rounds} rounds "
          f"under LeakSanitizer", flush=True)
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=3600)
    print(run.stdout.rstrip())
    if run.stderr.strip():
        print("stderr:", run.stderr[-3000:])

    report = read_reports(workdir)
    blocks = leak_records(report)
    total_bytes = sum(int(b[1]) for b in blocks)
    total_objects = sum(int(b[2]) for b in blocks)
    mine = [b for b in blocks if ours(b[3])]
    print(f"LeakSanitizer: {len(blocks)} leak records, {total_objects} objects, {total_bytes} bytes in all; "
          f"{len(mine)} records attributable to our code")
    for kind, size, objects, stack in mine[:10]:
        print(f"  {kind} leak of {size} bytes in {objects} objects:")
        print("    " + "\n    ".join(stack.splitlines()[:12]))
    other_errors = [line for line in report.splitlines() if "ERROR: AddressSanitizer" in line
                    or "runtime error:" in line]
    for line in other_errors[:5]:
        print("  sanitizer:", line)
    if args.keep_report:
        print(f"raw report: {workdir}")
    soak_ok = run.returncode in (0, 23) and "operations:" in run.stdout
    # LeakSanitizer ends the process with status 23 when it reports leaks;
    # the soak's own verdict is in its output.
    soak_failed = "FAILED:" in run.stdout
    passed = soak_ok and not soak_failed and not mine and not other_errors
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
