#!/usr/bin/env bash
# The batch tool with no operation between two pipes, against the same
# bytes passed through cat:
#   cat scene.pgm | atelier-batch - - | cat > sortie
#   cat scene.pgm | cat | cat > sortie
# run in turn on the same cores, one thread, on a 4096 x 4096 scene; prints
# the medians of each pipeline's elapsed time and processor time (its
# three processes), and the ratios of the elapsed times to cat's.
# Run by hand, never by the test suite:
#   bench/tuyau.sh [BUILD_DIR]     (default: build, Release)
# RUNS (default 15) sets the runs of each, COEURS (the first core allowed)
# the cores of the whole pipeline, TAILLE (4096) the side of the scene.
# AVANT, when set, is another atelier-batch timed in the same turns (a
# build from before a change).
set -eu

racine=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$racine/build}
runs=${RUNS:-15}
taille=${TAILLE:-4096}
coeurs=${COEURS:-$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')}
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && export TMPDIR=/dev/shm

cmake --build "$build" -j 8 --target atelier-batch atelier-scene-contour >/dev/null
travail=$(mktemp -d "${TMPDIR:-/tmp}/atelier-tuyau-XXXXXX")
trap 'rm -rf "$travail"' EXIT
"$build/bench/atelier-scene-contour" "$taille" >"$travail/scene.pgm"

echo "scene ${taille}x${taille}; cores $coeurs; $runs runs each, in turn"
uptime
python3 - "$travail" "$coeurs" "$runs" "$build/atelier-batch" "${AVANT:-}" <<'PY'
import os, statistics, subprocess, sys, time
travail, coeurs, runs, outil, avant = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
scene = os.path.join(travail, "scene.pgm")
sortie = os.path.join(travail, "sortie")
milieux = [("cat", "cat")] + ([("avant", f"'{avant}' - -")] if avant else []) + [("atelier", f"'{outil}' - -")]
env = dict(os.environ, ATELIER_THREADS="1")

def une_fois(milieu):
    # The pipeline's elapsed time and processor time (user + system, its
    # three processes), all of it under one taskset.
    ligne = f"cat '{scene}' | {milieu} | cat > '{sortie}'"
    t = time.perf_counter()
    p = subprocess.Popen(["taskset", "-c", coeurs, "bash", "-c", ligne], env=env)
    _, statut, ru = os.wait4(p.pid, 0)
    duree = time.perf_counter() - t
    if statut != 0:
        sys.exit(f"{ligne}: status {statut}")
    return duree, ru.ru_utime + ru.ru_stime

mesures = {nom: [] for nom, _ in milieux}
for tour in range(runs + 1):
    for nom, milieu in milieux:
        m = une_fois(milieu)
        if tour > 0:
            mesures[nom].append(m)
med = {n: (statistics.median(d for d, _ in v), statistics.median(c for _, c in v)) for n, v in mesures.items()}
d0, c0 = med["cat"]
print(f"  {'middle':<10}{'elapsed ms':>12}{'cpu ms':>12}{'elapsed / cat':>16}")
for nom, _ in milieux:
    d, c = med[nom]
    print(f"  {nom:<10}{d * 1000:12.1f}{c * 1000:12.1f}{d / d0:16.2f}")
PY
uptime
