#!/usr/bin/env bash
# Whole processes side by side, on one core and then on four, on the same
# 4096 x 4096 scene: each sample operation of atelier-batch's table
# (atelier-batch --list-operations) beside its fastest peer
#   no operation, to a pipe          cat
#   invert                           Netpbm's pnminvert
#   expand                           Netpbm's pnmnorm
#   median=3                         OpenCV's cv::medianBlur (peers/flou_median.cpp)
#   median=9                         Netpbm's pgmmedian 9x9
#   mean=9                           Netpbm's pnmconvol, normalised 9 x 9 ones
#   sobel                            Netpbm's pamedge
#   contour=50,50                    OpenCV's cv::Canny (peers/canny.cpp)
# and the others (nagao, for one) alone, the figures only; beside each, the
# fair peer (peers/opencv_direct.cpp): the same work done by OpenCV's core
# and imgproc with a PGM reader and writer of its own, without imgcodecs,
# whose start-up alone costs some 100 ms.
# atelier-batch runs with ATELIER_THREADS set to the number of cores, and
# OpenCV with as many threads; the Netpbm tools have one.
# Run by hand, never by the test suite:
#   bench/peers/comparer.sh [BUILD_DIR]       (default: build-peers, Release)
# RUNS (default 7) sets the number of runs of each program, COEURS ("0 0-3")
# the core sets, TAILLE (4096) the side of the scene, TMPDIR (/dev/shm when
# there is one) where the files go: a disk's write-back would time the disk.
# Prints the median of each and the ratios; the machines are shared and
# noisy, so quote medians, and run it twice.
# Installs netpbm and OpenCV's packages with apt-get when missing.
set -eu

racine=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$racine/build-peers}
runs=${RUNS:-7}
taille=${TAILLE:-4096}
coeurs=${COEURS:-"0 0-3"}
[ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && export TMPDIR=/dev/shm

# --- what the comparison needs -------------------------------------------
manquants=()
for p in netpbm libopencv-dev libopencv-core-dev libopencv-imgproc-dev g++ pkg-config cmake python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || manquants+=("$p")
done
if [ ${#manquants[@]} -gt 0 ]; then
    echo "Installation de : ${manquants[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${manquants[@]}" </dev/null
fi

cmake -S "$racine" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target atelier-batch atelier-scene-contour >/dev/null

travail=$(mktemp -d "${TMPDIR:-/tmp}/atelier-peers-XXXXXX")
trap 'rm -rf "$travail"' EXIT
for peer in canny flou_median; do
    g++ -O2 -o "$travail/$peer" "$racine/bench/peers/$peer.cpp" $(pkg-config --cflags --libs opencv4)
done
g++ -O2 -I/usr/include/opencv4 -o "$travail/opencv_direct" "$racine/bench/peers/opencv_direct.cpp" \
    -lopencv_imgproc -lopencv_core

scene="$travail/scene.pgm"
"$build/bench/atelier-scene-contour" "$taille" >"$scene"
outil="$build/atelier-batch"
echo "atelier: $outil"
operations=$("$outil" --list-operations | cut -d' ' -f3-)
moyenne9=$(printf '1,1,1,1,1,1,1,1,1;%.0s' 1 2 3 4 5 6 7 8 9)

# Times command lines A, B and C (B and C may be empty) on the cores $1,
# run by run in turn (A, B, C, A, B, C...) after one warm-up each, so that
# all see the same load; prints the medians and the ratios A / B, A / C.
# C is the fair peer, given as its arguments after the program's name.
comparer() {
    local c=$1 nom_a=$2 a=$3 nom_b=$4 b=$5 nom_c="" d=""
    if [ $# -gt 5 ]; then
        nom_c="fair peer (OpenCV core+imgproc, $n threads)"
        d="$travail/opencv_direct $6"
    fi
    python3 - "$runs" "$c" "$nom_a" "$a" "$nom_b" "$b" "$nom_c" "$d" <<'PY'
import statistics, subprocess, sys, time
runs, coeurs, noms, lignes = int(sys.argv[1]), sys.argv[2], sys.argv[3::2], sys.argv[4::2]
paires = [(n, l) for n, l in zip(noms, lignes) if l]
temps = {n: [] for n, _ in paires}
for tour in range(runs + 1):
    for n, l in paires:
        t = time.perf_counter()
        subprocess.run(["taskset", "-c", coeurs, "bash", "-c", l], check=True)
        if tour > 0:
            temps[n].append(time.perf_counter() - t)
m = [statistics.median(temps[n]) for n, _ in paires]
print(f"  {paires[0][0]:<40} {m[0] * 1000:8.1f} ms")
for (n, _), t in zip(paires[1:], m[1:]):
    print(f"  {n:<40} {t * 1000:8.1f} ms   ratio {m[0] / t:.2f}")
PY
}

for c in $coeurs; do
    n=$(taskset -c "$c" nproc)
    export ATELIER_THREADS=$n OPENCV_FOR_THREADS_NUM=$n
    echo "Scene ${taille}x${taille}, $runs runs each, cores $c ($n threads for atelier and OpenCV)"
    ov="OpenCV $(pkg-config --modversion opencv4), $n threads"
    comparer "$c" "atelier (no operation) to a pipe" "$outil $scene - | cat >/dev/null" \
        "cat to a pipe" "cat $scene | cat >/dev/null" \
        "none $scene - $n | cat >/dev/null"
    for op in $operations; do
        a="$outil $scene $travail/a.pgm $op >/dev/null"
        case $op in
        invert) comparer "$c" "atelier $op" "$a" "pnminvert" "pnminvert $scene >$travail/b.pgm" \
            "invert $scene $travail/c.pgm $n" ;;
        expand) comparer "$c" "atelier $op" "$a" "pnmnorm" "pnmnorm $scene >$travail/b.pgm 2>/dev/null" \
            "expand $scene $travail/c.pgm $n" ;;
        median=3) comparer "$c" "atelier $op" "$a" \
            "medianBlur 3 ($ov)" "$travail/flou_median $scene $travail/b.pgm 3 $n" \
            "median $scene $travail/c.pgm $n 3" ;;
        median=9) comparer "$c" "atelier $op" "$a" \
            "pgmmedian 9x9" "pgmmedian -width=9 -height=9 $scene >$travail/b.pgm" \
            "median $scene $travail/c.pgm $n 9" ;;
        mean=9) comparer "$c" "atelier $op" "$a" "pnmconvol 9x9" \
            "pnmconvol -matrix=\"${moyenne9%;}\" -normalize $scene >$travail/b.pgm 2>/dev/null" \
            "mean $scene $travail/c.pgm $n 9" ;;
        sobel) comparer "$c" "atelier $op" "$a" "pamedge" "pamedge $scene >$travail/b.pgm 2>/dev/null" \
            "sobel $scene $travail/c.pgm $n" ;;
        contour=50,50) comparer "$c" "atelier $op" "$a" \
            "canny ($ov)" "$travail/canny $scene $travail/b.pgm 50 150 $n" \
            "contour $scene $travail/c.pgm $n 50 150" ;;
        *) comparer "$c" "atelier $op" "$a" "" "" ;;
        esac
    done
done
