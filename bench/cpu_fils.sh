#!/usr/bin/env bash
# What the threads cost in processor time: each operation of atelier-batch
# run as a whole process with --threads 1 and --threads 4 on the same four
# cores, in turn, on the same 4096 x 4096 scene; prints the medians of the
# elapsed time and of the processor time (user + system, of the process
# and its threads), and the ratios 4 threads / 1 thread. A thread that
# waits by spinning shows here as processor time above the one thread's.
# Run by hand, never by the test suite:
#   bench/cpu_fils.sh [BUILD_DIR]     (default: build, Release)
# RUNS (default 7) sets the runs of each, COEURS (0-3) the cores, TAILLE
# (4096) the side of the scene, FILS (4) the threads compared with one,
# CHARGE (0) the number of busy processes (`yes`) started on the same
# cores for the time of the runs: with CHARGE=12 the machine is as loaded
# as a desktop can be, and 4 threads should still not be slower than one.
# OUTIL, when set, is the atelier-batch to time instead of BUILD_DIR's.
set -eu

racine=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$racine/build}
runs=${RUNS:-7}
taille=${TAILLE:-4096}
coeurs=${COEURS:-0-3}
fils=${FILS:-4}
charge=${CHARGE:-0}
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && export TMPDIR=/dev/shm

if [ -z "${OUTIL:-}" ]; then
    cmake --build "$build" -j 8 --target atelier-batch atelier-scene-contour >/dev/null
    OUTIL=$build/atelier-batch
fi
[ -x "$build/bench/atelier-scene-contour" ] || cmake --build "$build" -j 8 --target atelier-scene-contour >/dev/null

travail=$(mktemp -d "${TMPDIR:-/tmp}/atelier-cpu-XXXXXX")
occupants=()
nettoyer() {
    for p in "${occupants[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$travail"
}
trap nettoyer EXIT
"$build/bench/atelier-scene-contour" "$taille" >"$travail/scene.pgm"

for ((i = 0; i < charge; i++)); do
    taskset -c "$coeurs" yes >/dev/null &
    occupants+=($!)
done

echo "atelier: $OUTIL; scene ${taille}x${taille}; cores $coeurs; $runs runs each; $charge busy processes"
uptime
python3 - "$OUTIL" "$travail" "$coeurs" "$runs" "$fils" <<'PY'
import os, statistics, subprocess, sys, time
outil, travail, coeurs, runs, fils = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
scene = os.path.join(travail, "scene.pgm")
sortie = os.path.join(travail, "sortie.pgm")
operations = ["", "invert", "expand", "median=3", "median=9", "mean=3", "mean=9", "sobel", "nagao",
              "contour=50,50"]

def une_fois(n, op):
    # Elapsed and processor time of one whole process, its threads included.
    cmd = ["taskset", "-c", coeurs, outil, "--threads", str(n), scene, sortie] + ([op] if op else [])
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, statut, ru = os.wait4(p.pid, 0)
    duree = time.perf_counter() - t
    if statut != 0:
        sys.exit(f"{' '.join(cmd)}: status {statut}")
    return duree, ru.ru_utime + ru.ru_stime

print(f"  {'operation':<16}{'1 thread':>18}{f'{fils} threads':>18}   {fils}/1 elapsed   {fils}/1 processor")
print(f"  {'':<16}{'ms, cpu ms':>18}{'ms, cpu ms':>18}")
for op in operations:
    mesures = {1: [], fils: []}
    for tour in range(runs + 1):
        for n in (1, fils):
            m = une_fois(n, op)
            if tour > 0:
                mesures[n].append(m)
    med = {n: (statistics.median(d for d, _ in v), statistics.median(c for _, c in v)) for n, v in mesures.items()}
    (d1, c1), (dn, cn) = med[1], med[fils]
    print(f"  {op or '(none)':<16}{d1 * 1000:9.1f}{c1 * 1000:9.1f}{dn * 1000:9.1f}{cn * 1000:9.1f}"
          f"   {dn / d1:12.2f}   {cn / c1:14.2f}")
PY
