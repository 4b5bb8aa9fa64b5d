#!/usr/bin/env bash
# Whole processes side by side on one core, on the same 4096 x 4096 scene:
#   "Filtre Median" 9x9 (atelier-batch IN OUT median=9)  vs  Netpbm's pgmmedian
#   "Filtre Lineaire" 9x9 (atelier-batch IN OUT mean=9)  vs  Netpbm's
#   pnmconvol with a normalised 9 x 9 kernel of ones
#   "Filtre de Sobel" (atelier-batch IN OUT sobel)  vs  Netpbm's pamedge
#   the contour command (atelier-batch IN OUT contour=50,50)  vs  a process
#   running OpenCV's cv::Canny (bench/peers/canny.cpp)
# Run by hand, never by the test suite:
#   bench/peers/comparer.sh [BUILD_DIR]       (default: build-peers, Release)
# RUNS (default 7) sets the number of runs of each program, COEUR (0) the
# core they share, TAILLE (4096) the side of the scene. Prints the median of
# each and the ratios; the machines are shared and noisy, so quote medians,
# and run it twice.
# Installs netpbm and libopencv-dev with apt-get when they are missing.
set -eu

racine=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$racine/build-peers}
runs=${RUNS:-7}
taille=${TAILLE:-4096}

# --- what the comparison needs -------------------------------------------
manquants=()
for p in netpbm libopencv-dev g++ pkg-config cmake; do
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

travail=$(mktemp -d /tmp/atelier-peers-XXXXXX)
trap 'rm -rf "$travail"' EXIT
g++ -O2 -o "$travail/canny" "$racine/bench/peers/canny.cpp" $(pkg-config --cflags --libs opencv4)

scene="$travail/scene.pgm"
"$build/bench/atelier-scene-contour" "$taille" >"$scene"

outil="$build/atelier-batch"
echo "atelier: $outil"

un_coeur=()
command -v taskset >/dev/null && un_coeur=(taskset -c "${COEUR:-0}")
# OpenCV's own worker threads would share the one core anyway.
export OPENCV_FOR_THREADS_NUM=1

# Median wall time in seconds of RUNS runs of a shell command line.
mediane() {
    sort -n | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

duree() {
    local debut fin
    debut=$(date +%s.%N)
    "${un_coeur[@]}" bash -c "$1"
    fin=$(date +%s.%N)
    awk -v a="$debut" -v b="$fin" 'BEGIN { print b - a }'
}

# Times two command lines, interleaved run by run so that both see the same
# load; prints the two medians and the ratio A / B.
comparer() {
    local nom_a=$1 a=$2 nom_b=$3 b=$4 ta=() tb=()
    if command -v hyperfine >/dev/null && command -v python3 >/dev/null; then
        hyperfine -w 1 -r "$runs" --export-json "$travail/h.json" \
            -n "$nom_a" "${un_coeur[*]} bash -c '$a'" -n "$nom_b" "${un_coeur[*]} bash -c '$b'" >/dev/null
        python3 - "$travail/h.json" "$nom_a" "$nom_b" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["median"], r[1]["median"]
print(f"  {sys.argv[2]:<34} {a * 1000:8.1f} ms (median)")
print(f"  {sys.argv[3]:<34} {b * 1000:8.1f} ms (median)")
print(f"  ratio {a / b:.2f}")
EOF
        return
    fi
    duree "$a" >/dev/null
    duree "$b" >/dev/null
    for ((i = 0; i < runs; i++)); do
        ta+=("$(duree "$a")")
        tb+=("$(duree "$b")")
    done
    local ma mb
    ma=$(printf '%s\n' "${ta[@]}" | mediane)
    mb=$(printf '%s\n' "${tb[@]}" | mediane)
    awk -v na="$nom_a" -v nb="$nom_b" -v a="$ma" -v b="$mb" 'BEGIN {
        printf "  %-34s %8.1f ms (median)\n  %-34s %8.1f ms (median)\n  ratio %.2f\n",
               na, a * 1000, nb, b * 1000, a / b }'
}

echo "Scene ${taille}x${taille}, $runs runs each, ${un_coeur[*]:-all cores}"
moyenne9=$(printf '1,1,1,1,1,1,1,1,1;%.0s' 1 2 3 4 5 6 7 8 9)
echo "Filtre Median 9x9 vs pgmmedian (target: ratio <= 1.00)"
comparer "atelier median=9" "$outil $scene $travail/median.pgm median=9 >/dev/null" \
    "pgmmedian 9x9" "pgmmedian -width=9 -height=9 $scene >$travail/pgmmedian.pgm"
echo "Filtre Lineaire 9x9 vs pnmconvol (target: ratio <= 3.00)"
comparer "atelier mean=9" "$outil $scene $travail/moyenne.pgm mean=9 >/dev/null" \
    "pnmconvol 9x9" "pnmconvol -matrix='${moyenne9%;}' -normalize $scene >$travail/pnmconvol.pgm 2>/dev/null"
echo "Filtre de Sobel vs pamedge (target: ratio <= 1.00)"
comparer "atelier sobel" "$outil $scene $travail/sobel.pgm sobel >/dev/null" \
    "pamedge" "pamedge $scene >$travail/pamedge.pgm 2>/dev/null"
echo "Contour command vs OpenCV Canny process (target: ratio <= 1.50)"
comparer "atelier contour=50,50" "$outil $scene $travail/contour.pgm contour=50,50 >/dev/null" \
    "canny (OpenCV $(pkg-config --modversion opencv4))" "$travail/canny $scene $travail/canny.pgm"
