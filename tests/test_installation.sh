#!/usr/bin/env bash
# What a user or a package manager meets before any window opens, one case a
# run, no display needed:
#
#   test_installation.sh CASE SOURCE_DIR BUILD_DIR VERSION [--batch-sans-affichage]
#
#   pages         both manual pages render without a groff or man warning
#   options       --help and --version of both programs: the text, status 0,
#                 nothing read or written; any other first argument is the image
#   seize-bits    a maximum above 255 means two bytes per sample, scaled to
#                 0 .. 255, with the reader's one line, in both programs
#   installation  "cmake --install" puts every file in its place; the
#                 installed programs read PNG, JPEG and TIFF through their
#                 module, and without it fail in one line
#   bureau        the desktop entry validates, is registered for the images it
#                 reads (PGM, PNG, JPEG, TIFF, PPM), and
#                 starts the workbench in the image's own directory
#   paquets       the Debian packages (scripts/verifier-paquets)
#   parallele     a folder through GNU parallel gives, file by file, what a
#                 direct run gives
#
# ATELIER_BATCH_BIN and ATELIER_BIN name the programs under test; without
# ATELIER_BIN (a build without the workbench) its checks are left out, and
# the case "bureau" is skipped (status 77). Every process that could wait
# for ever runs under a time limit.
set -u
cas=${1:?usage: test_installation.sh CASE SOURCE_DIR BUILD_DIR VERSION}
source_dir=${2:?}
build_dir=${3:?}
version=${4:?}
batch_sans_affichage=${5:-}
atelier=${ATELIER_BIN:-}
batch=${ATELIER_BATCH_BIN:?}
unset DISPLAY

statut=0
echec() {
    echo "ECHEC: $*"
    statut=1
}

rep=$(mktemp -d "${TMPDIR:-/tmp}/atelier-installation.XXXXXX") || exit 1
trap 'rm -rf "$rep"' EXIT

# lancer DIR CMD...: runs CMD in DIR; its status, standard output and error
# in $rc, $rep/sortie and $rep/erreur.
lancer() {
    local dir=$1
    shift
    (cd "$dir" && timeout 60 "$@" </dev/null >"$rep/sortie" 2>"$rep/erreur")
    rc=$?
}

# egal FILE TEXT: FILE holds exactly TEXT and a newline.
egal() {
    printf '%s\n' "$2" | cmp -s - "$1"
}

# The same 2 x 2 pixels under a given maximum: 0, 1, 254 and 255 once
# scaled to 0 .. 255.
pgm() {
    case $1 in
    256) printf 'P5\n2 2\n256\n\000\000\000\001\000\377\001\000' ;;
    65535) printf 'P5\n2 2\n65535\n\000\200\001\001\376\376\377\377' ;;
    *) printf 'P5\n2 2\n%s\n\000\001\376\377' "$1" ;;
    esac
}

cas_pages() {
    local page
    for page in "$source_dir"/man/*.1; do
        # As lintian renders them, then as man does on a terminal.
        LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null 2>"$rep/erreur" ||
            echec "$page: man failed"
        [ -s "$rep/erreur" ] && echec "$page: $(cat "$rep/erreur")"
        LC_ALL=C man --warnings -l "$page" >/dev/null 2>"$rep/erreur" || echec "$page: man failed"
        [ -s "$rep/erreur" ] && echec "$page: $(cat "$rep/erreur")"
    done
}

cas_options() {
    local vide=$rep/vide prog nom
    mkdir "$vide"
    # A file named --help beside them: the option is still the option.
    pgm 255 >"$vide/--help"
    local programmes=(${atelier:+"$atelier"} "$batch")
    for prog in "${programmes[@]}"; do
        nom=$(basename "$prog")
        lancer "$vide" "$prog" --help
        [ "$rc" = 0 ] || echec "$nom --help: status $rc"
        head -n 1 "$rep/sortie" | grep -q "^usage: $nom " || echec "$nom --help: $(head -n 1 "$rep/sortie")"
        grep -q -- '--version' "$rep/sortie" || echec "$nom --help does not name --version"
        [ -s "$rep/erreur" ] && echec "$nom --help: on standard error: $(cat "$rep/erreur")"
        lancer "$vide" "$prog" --version
        [ "$rc" = 0 ] || echec "$nom --version: status $rc"
        egal "$rep/sortie" "$nom $version" || echec "$nom --version: '$(cat "$rep/sortie")'"
        [ -s "$rep/erreur" ] && echec "$nom --version: on standard error: $(cat "$rep/erreur")"
        [ "$(ls -A "$vide")" = "--help" ] || echec "$nom: files written: $(ls -A "$vide")"
    done
    # The batch tool takes its options anywhere before "--".
    lancer "$vide" "$batch" ./--help sortie.pgm --version
    [ "$rc" = 0 ] && egal "$rep/sortie" "atelier-batch $version" && [ ! -e "$vide/sortie.pgm" ] ||
        echec "atelier-batch IN OUT --version: status $rc, '$(cat "$rep/sortie")'"
    [ -n "$atelier" ] || return
    # Any other first argument is the image: this one is read (the working
    # file appears), then the toolkit finds no display.
    lancer "$vide" "$atelier" ./--help
    [ "$rc" = 1 ] && [ -e "$vide/tmp.pgm" ] || echec "atelier ./--help: status $rc, $(ls -A "$vide")"
    lancer "$vide" "$atelier" --aide
    [ "$rc" = 1 ] && egal "$rep/sortie" "ERREUR fopen(--aide)" ||
        echec "atelier --aide: status $rc, '$(cat "$rep/sortie")'"
}

cas_seize_bits() {
    local d=$rep/seize max ligne
    mkdir "$d"
    pgm 255 >"$d/m255.pgm"
    lancer "$d" "$batch" m255.pgm attendu.pgm
    [ "$rc" = 0 ] && [ ! -s "$rep/sortie" ] || echec "maximum 255: status $rc, '$(cat "$rep/sortie")'"
    if [ -n "$atelier" ]; then
        lancer "$d" "$atelier" m255.pgm
        [ -s "$rep/sortie" ] && echec "atelier, maximum 255: '$(cat "$rep/sortie")'"
    fi
    for max in 256 65535; do
        pgm "$max" >"$d/m$max.pgm"
        ligne="ATTENTION m$max.pgm: niveaux 0 a $max ramenes a 0 a 255"
        lancer "$d" "$batch" "m$max.pgm" lu.pgm
        [ "$rc" = 0 ] || echec "atelier-batch, maximum $max: status $rc"
        egal "$rep/sortie" "$ligne" || echec "atelier-batch, maximum $max: '$(cat "$rep/sortie")'"
        cmp -s "$d/lu.pgm" "$d/attendu.pgm" || echec "atelier-batch, maximum $max: another image"
        # From standard input the stream is named "-"; the image alone on
        # standard output, the line on standard error.
        (cd "$d" && timeout 60 "$batch" - - <"m$max.pgm" >"$rep/sortie" 2>"$rep/erreur")
        egal "$rep/erreur" "${ligne/m$max.pgm/-}" || echec "atelier-batch - -, maximum $max: '$(cat "$rep/erreur")'"
        cmp -s "$rep/sortie" "$d/attendu.pgm" || echec "atelier-batch - -, maximum $max: another image"
        # The workbench prints the line as it reads the image, before the
        # toolkit starts (and here finds no display).
        [ -n "$atelier" ] || continue
        lancer "$d" "$atelier" "m$max.pgm"
        [ "$(head -n 1 "$rep/sortie")" = "$ligne" ] || echec "atelier, maximum $max: '$(cat "$rep/sortie")'"
    done
}

cas_installation() {
    local p=$rep/prefixe f fichiers
    cmake --install "$build_dir" --prefix "$p" >/dev/null || echec "cmake --install failed"
    fichiers="bin/atelier-batch share/man/man1/atelier-batch.1 share/atelier/scene.pgm"
    [ -n "$atelier" ] && fichiers="$fichiers bin/atelier share/man/man1/atelier.1
        share/applications/atelier.desktop share/icons/hicolor/scalable/apps/atelier.svg"
    for f in $fichiers; do
        [ -f "$p/$f" ] || echec "not installed: $f"
    done
    for f in "$p"/bin/*; do
        [ -x "$f" ] || echec "not executable: $f"
    done

    # The installed programs read PNG, JPEG and TIFF through the module of
    # their installation, not the build tree's; a program without one says
    # so in one line and fails.
    local d=$rep/formats attendu
    mkdir -p "$d/seul"
    [ -n "$(find "$p" -path '*/atelier/atelier-formats.so')" ] || echec "not installed: atelier-formats.so"
    (cd "$d" && pgmramp -lr 40 30 >a.pgm && pgmramp -diag 40 30 >b.pgm && rgb3toppm a.pgm b.pgm a.pgm >c.ppm &&
        pnmtopng c.ppm >c.png && pnmtojpeg -quality 100 c.ppm >c.jpg && pnmtotiff c.ppm >c.tif 2>/dev/null &&
        ppmtopgm c.ppm >gris.pgm && "$batch" gris.pgm attendu.pgm) || { echec "fixtures not made"; return; }
    for f in c.png c.tif; do
        lancer "$d" "$p/bin/atelier-batch" "$f" lu.pgm
        [ "$rc" = 0 ] && egal "$rep/sortie" "ATTENTION $f: couleur convertie en niveaux de gris" ||
            echec "installed atelier-batch $f: status $rc, '$(cat "$rep/sortie" "$rep/erreur")'"
        cmp -s "$d/lu.pgm" "$d/attendu.pgm" || echec "installed atelier-batch $f: another image"
    done
    lancer "$d" "$p/bin/atelier-batch" c.jpg lu.pgm
    [ "$rc" = 0 ] || echec "installed atelier-batch c.jpg: status $rc, '$(cat "$rep/sortie" "$rep/erreur")'"
    if [ -n "$atelier" ]; then
        # The line comes as the image is read, before the toolkit finds no
        # display.
        lancer "$d" "$p/bin/atelier" c.png
        [ "$(head -n 1 "$rep/sortie")" = "ATTENTION c.png: couleur convertie en niveaux de gris" ] ||
            echec "installed atelier c.png: '$(cat "$rep/sortie")'"
    fi
    cp "$p/bin/atelier-batch" "$d/seul/"
    lancer "$d" "$d/seul/atelier-batch" c.png lu.pgm
    attendu="ERREUR c.png: formats PNG, JPEG et TIFF indisponibles ($(cd "$d/seul" && pwd -P)/$(cd "$p/bin" &&
        find .. -path '*/atelier/atelier-formats.so' | head -n 1) absent)"
    [ "$rc" = 1 ] && egal "$rep/sortie" "$attendu" && [ ! -s "$rep/erreur" ] ||
        echec "atelier-batch without its module: status $rc, '$(cat "$rep/sortie" "$rep/erreur")'"
    lancer "$d" "$d/seul/atelier-batch" a.pgm o.png
    [ "$rc" = 1 ] && egal "$rep/sortie" "ERREUR PNG: formats PNG, JPEG et TIFF indisponibles (${attendu##*(}" &&
        [ ! -e "$d/o.png" ] || echec "atelier-batch without its module, PNG out: status $rc, '$(cat "$rep/sortie")'"
}

cas_bureau() {
    local p=$rep/prefixe images="$rep/mes images" trace=$rep/trace
    if [ -z "$atelier" ]; then
        echo "bureau: no workbench in this build"
        exit 77
    fi
    desktop-file-validate "$source_dir/bureau/atelier.desktop" >"$rep/sortie" 2>&1 || echec "desktop-file-validate failed"
    [ -s "$rep/sortie" ] && echec "desktop-file-validate: $(cat "$rep/sortie")"

    # Installed and indexed as a package's trigger would index it, the entry
    # is one that GLib's file managers offer for PGM files.
    cmake --install "$build_dir" --prefix "$p" --component gui >/dev/null || echec "cmake --install failed"
    update-desktop-database "$p/share/applications" || echec "update-desktop-database failed"
    # An "atelier" of our own on the PATH tells where it was started and how.
    mkdir -p "$rep/bin" "$images"
    printf '#!/bin/sh\n{ pwd; printf "%%s\\n" "$@"; } >"%s.partiel" && mv "%s.partiel" "%s"\n' \
        "$trace" "$trace" "$trace" >"$rep/bin/atelier"
    chmod +x "$rep/bin/atelier"
    export XDG_DATA_HOME=$rep/donnees XDG_CONFIG_HOME=$rep/config XDG_CONFIG_DIRS=$rep/config
    export XDG_DATA_DIRS=$p/share:/usr/share PATH=$rep/bin:$PATH
    local type
    for type in image/x-portable-graymap image/png image/jpeg image/tiff image/x-portable-pixmap; do
        timeout 60 gio mime "$type" >"$rep/sortie" 2>&1
        grep -q '^Recommended applications:' "$rep/sortie" && sed -n '/^Recommended/,$p' "$rep/sortie" | grep -q 'atelier\.desktop' ||
            echec "not offered for $type: $(cat "$rep/sortie")"
    done

    # Opened from the desktop: the workbench runs in the image's directory,
    # given the image's own name after "--", however odd: quotes and "$", a
    # leading "-", trailing newlines in the folder's and the file's names.
    local dossier nom i
    for dossier in "$images" "$images/trail"$'\n'; do
        for nom in "-l'a \$x \"b\".pgm" "-display" "img.pgm"$'\n' "-x"$'\n'; do
            mkdir -p "$dossier"
            pgm 255 >"$dossier/$nom"
            rm -f "$trace"
            timeout 60 gio launch "$p/share/applications/atelier.desktop" "$dossier/$nom" || echec "gio launch failed"
            for i in $(seq 200); do
                [ -f "$trace" ] && break
                sleep 0.05
            done
            printf '%s\n%s\n%s\n' "$dossier" -- "$nom" >"$rep/attendu"
            cmp -s "$trace" "$rep/attendu" || echec "started as: $(od -c "$trace" 2>/dev/null)"
        done
    done
}

cas_parallele() {
    local d=$rep/parallele f nom
    if ! command -v parallel >/dev/null; then
        echo "parallele: GNU parallel is not installed"
        exit 77
    fi
    mkdir -p "$d/photos" "$d/out" "$d/direct"
    (cd "$d/photos" && pgmramp -lr 40 30 >a.pgm && pgmramp -diag 40 30 >b.pgm &&
        rgb3toppm a.pgm b.pgm a.pgm | pnmtopng >"une photo.png" && rgb3toppm b.pgm a.pgm a.pgm | pnmtojpeg >c.jpg) ||
        { echec "fixtures not made"; return; }
    # As the README gives it, in a folder of PGM, PNG and JPEG files.
    (cd "$d" && timeout 120 parallel --will-cite "$batch" {} out/{/.}.pgm median=3 ::: photos/*) >/dev/null 2>&1 ||
        echec "parallel: status $?"
    for f in "$d"/photos/*; do
        nom=$(basename "$f")
        (cd "$d" && timeout 60 "$batch" "photos/$nom" "direct/${nom%.*}.pgm" median=3) >/dev/null 2>&1 ||
            echec "$nom: direct run failed"
        cmp -s "$d/out/${nom%.*}.pgm" "$d/direct/${nom%.*}.pgm" || echec "$nom: not the direct run's image"
    done
    [ "$(ls "$d/out" | wc -l)" = 4 ] || echec "out: $(ls "$d/out")"
}

cas_paquets() {
    "$source_dir/scripts/verifier-paquets" $batch_sans_affichage "$build_dir" "$rep/paquets" || echec "scripts/verifier-paquets failed"
}

case $cas in
pages | options | seize-bits | installation | bureau | paquets | parallele) "cas_${cas//-/_}" ;;
*)
    echo "unknown case: $cas"
    exit 2
    ;;
esac
[ $statut = 0 ] && echo "$cas: ok"
exit $statut
