// The decoders of PNG, JPEG and TIFF and the PNG writer, on libpng,
// libjpeg and libtiff: the code of the module atelier-formats.so
// (src/module_formats.cpp), which the programs load at the first such
// file. The rules and the limits are in formats.h.
//
// libpng and libjpeg report errors by longjmp: each decoder keeps its state
// in a plain record owned by its caller, and the function that calls
// setjmp holds no object with a destructor, so that the jump skips nothing
// that needed running.
#include "formats.h"

// libjpeg's header needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <setjmp.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats_sortie.h"
#include "message.h"

// ---------------------------------------------------------------------------
// PNG

struct EtatPNG {
    FILE *f;
    long long taille; // the file's bytes, -1 on a pipe
    const char *nom;
    png_structp png;
    png_infop info;
    // Allocated in decoder_png and freed in LirePNG, so an error jump between the two loses
    // nothing.
    unsigned char *ligne; // one row, or the whole image when interlaced
    Sortie sortie;
    char erreur[200];
};

// libpng requires that this handler not return. The text is copied into the record, cut to 199
// characters, because decoder_png prints it only after the jump.
static void erreur_png(png_structp png, png_const_charp texte)
{
    EtatPNG *e = (EtatPNG *)png_get_error_ptr(png);
    snprintf(e->erreur, sizeof e->erreur, "%s", texte);
    png_longjmp(png, 1);
}

static void avertissement_png(png_structp, png_const_charp)
{
}

// libpng expects exactly n bytes and has no notion of a short read, so a missing byte becomes an
// error. png_error does not return: it goes through erreur_png to the setjmp in decoder_png.
static void lire_png(png_structp png, png_bytep dst, png_size_t n)
{
    EtatPNG *e = (EtatPNG *)png_get_io_ptr(png);
    if (fread(dst, 1, n, e->f) != n)
        png_error(png, "fichier tronque");
}

// The decoding proper, in the scope of the setjmp: only e's fields change.
static int decoder_png(EtatPNG *e, Image *image)
{
    // Every libpng error raised below lands here, so this must precede the first call that can
    // fail. The locals set after it are not read on this path, since their values would be
    // indeterminate after the jump.
    if (setjmp(png_jmpbuf(e->png))) {
        message("ERREUR %s: fichier PNG illisible (%s)\n", e->nom, e->erreur);
        return -1;
    }
    png_set_read_fn(e->png, e, lire_png);
    // lire_autre_format has already consumed the eight signature bytes; without this call libpng
    // would look for them again and refuse the file.
    png_set_sig_bytes(e->png, 8);
    // libpng's own default stops at one million pixels a side; raising it leaves the decision on
    // size to taille_acceptee.
    png_set_user_limits(e->png, 0x7fffffff, 0x7fffffff);
    // Text and profile chunks, decompressed included, stay small.
    png_set_chunk_malloc_max(e->png, (png_alloc_size_t)16 << 20);
    // Bounds how many ancillary chunks libpng will keep, as the line above bounds the memory of
    // each.
    png_set_chunk_cache_max(e->png, 1000);
    png_read_info(e->png, e->info);
    png_uint_32 w, h;
    int profondeur, type, entrelacement;
    png_get_IHDR(e->png, e->info, &w, &h, &profondeur, &type, &entrelacement, nullptr, nullptr);
    // Both checks run on the header alone, before any buffer is sized from it. The product is in
    // long double so that it cannot overflow: 1000 x 500 in 8-bit RGB gives 1500000 bytes.
    if (!taille_acceptee(e->nom, w, h) ||
        !image_plausible(e->nom, w, h, (long double)w * h * png_get_channels(e->png, e->info) * profondeur / 8,
                         e->taille, RAPPORT_PNG))
        return -1;
    bool palette = false;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(e->png);
        palette = true;
    }
    // The samples are scaled as well as widened: a 2-bit 2 becomes 170. The maximum of 255 given
    // to commencer below therefore holds for these files too.
    if (type == PNG_COLOR_TYPE_GRAY && profondeur < 8)
        png_set_expand_gray_1_2_4_to_8(e->png);
    // Transparency adds a channel: a palette image with tRNS comes out with four, a grey one with
    // two.
    if (png_get_valid(e->png, e->info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(e->png);
    // Gives 7 for an interlaced file and 1 otherwise. Like the transformations above, it must be
    // requested before png_read_update_info.
    const int passes = png_set_interlace_handling(e->png);
    // From here on the info record describes the converted rows, so channels, depth and row size
    // are read again instead of being taken from the header.
    png_read_update_info(e->png, e->info);
    const int canaux = png_get_channels(e->png, e->info);
    const int octets = png_get_bit_depth(e->png, e->info) == 16 ? 2 : 1;
    const size_t par_ligne = png_get_rowbytes(e->png, e->info);
    commencer(&e->sortie, e->nom, (int)w, (int)h, canaux, octets == 2 ? 65535 : 255);
    e->sortie.palette = palette;
    // A row of an interlaced image is complete only after the last pass, so all rows must stay in
    // memory until then; otherwise one row is reused.
    const size_t lignes = passes > 1 ? (size_t)h : 1;
    if (!allocation_plausible(&e->sortie, e->taille, (long double)par_ligne * lignes, RAPPORT_PNG))
        return -1;
    // The equality guarantees that ajouter_octets, which counts in pixels, finds exactly w of them
    // in a row. The allocation is attempted only when it holds.
    if (par_ligne != (size_t)w * canaux * octets ||
        (e->ligne = (unsigned char *)malloc(par_ligne * lignes)) == nullptr) {
        message("ERREUR malloc (%zu)\n", par_ligne * lignes);
        return -1;
    }
    for (int p = 0; p < passes; p++)
        for (png_uint_32 y = 0; y < h; y++) {
            unsigned char *ligne = e->ligne + (passes > 1 ? (size_t)y * par_ligne : 0);
            // Each pass writes only its own pixels into the row and leaves the others, so the same
            // buffer has to come back at every pass.
            png_read_row(e->png, ligne, nullptr);
            // Without interlacing the row is final and is handed on before the next one overwrites
            // it.
            if (passes == 1 && ajouter_octets(&e->sortie, ligne, w, octets) != 0)
                return -1;
        }
    if (passes > 1 && ajouter_octets(&e->sortie, e->ligne, total(&e->sortie), octets) != 0)
        return -1;
    return terminer(&e->sortie, image);
}

// Expects f just past the signature. It owns everything decoder_png fills in, and the release
// below is the same after a success, a refusal or an error jump.
int LirePNG(FILE *f, const char *nom, Image *image)
{
    EtatPNG e;
    // Zeroed so that the release at the end works whatever point was reached: a row never
    // allocated is a null pointer, which free accepts.
    memset(&e, 0, sizeof e);
    Copie copie;
    // The stream to read may differ from f, which is why fermer_mesure receives both, even after a
    // failure.
    e.f = flux_mesure(f, nom, &copie, &e.taille);
    if (e.f == nullptr) {
        fermer_mesure(f, e.f, &copie);
        return -1;
    }
    e.nom = nom;
    e.taille += 8;
    e.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &e, erreur_png, avertissement_png);
    e.info = e.png != nullptr ? png_create_info_struct(e.png) : nullptr;
    int r = -1;
    if (e.info == nullptr)
        message("ERREUR malloc (%zu)\n", sizeof(EtatPNG));
    else
        r = decoder_png(&e, image);
    png_destroy_read_struct(&e.png, &e.info, nullptr);
    free(e.ligne);
    liberer(&e.sortie);
    fermer_mesure(f, e.f, &copie);
    return r;
}

// ---------------------------------------------------------------------------
// JPEG

// libjpeg's errors and warnings come here: a warning means corrupt or
// missing data, and the file is refused like one in error (message_jpeg).
struct EtatJPEG {
    // Moving this field would break etat_jpeg, which takes its address for that of the whole
    // record.
    jpeg_error_mgr erreurs;
    jmp_buf saut;
    char texte[JMSG_LENGTH_MAX];
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr source;
    FILE *f;
    const char *nom;
    long long taille; // the file's bytes, -1 on a pipe
    JOCTET tampon[1 << 14]; // begins with the two signature bytes
    bool debut;
    unsigned char *ligne;
    Sortie sortie;
};

// The error manager is the record's first field.
static EtatJPEG *etat_jpeg(j_common_ptr c)
{
    return (EtatJPEG *)(void *)c->err;
}

// libjpeg requires that this handler not return; its default one ends the process. The message is
// formatted before the jump, while the error's parameters are still in place.
static void erreur_jpeg(j_common_ptr c)
{
    EtatJPEG *e = etat_jpeg(c);
    (*c->err->format_message)(c, e->texte);
    longjmp(e->saut, 1);
}

// A warning is taken as an error, except for stray bytes between two
// markers, which many cameras leave and which damage no pixel.
static void message_jpeg(j_common_ptr c, int niveau)
{
    // Warnings come with level -1 and traces with 0 or more, so traces pass silently. For a
    // refused warning, erreur_jpeg jumps and this function does not return.
    if (niveau < 0 && c->err->msg_code != JWRN_EXTRANEOUS_DATA)
        erreur_jpeg(c);
}

// Replaces libjpeg's default, which prints to stderr.
static void rien_jpeg(j_common_ptr)
{
}

// Nothing to prepare: decoder_jpeg sets the buffer pointers itself before the header is read.
static void source_debut(j_decompress_ptr)
{
}

// Called when the buffer is used up, and overwrites it. It does not return FALSE, which libjpeg
// would take as a request to suspend; the end of the file jumps to decoder_jpeg's setjmp instead.
static boolean source_remplir(j_decompress_ptr c)
{
    EtatJPEG *e = etat_jpeg((j_common_ptr)c);
    const size_t n = fread(e->tampon, 1, sizeof e->tampon, e->f);
    if (n == 0) {
        snprintf(e->texte, sizeof e->texte, "fichier tronque");
        longjmp(e->saut, 1);
    }
    e->source.next_input_byte = e->tampon;
    e->source.bytes_in_buffer = n;
    return TRUE;
}

// A skip may be longer than what is buffered. With 100 bytes left and n = 20000, 19900 remain; a
// full refill of 16384 leaves 3516, and after the next one the pointer advances by 3516. Skipping
// past the end of the file is an error, through source_remplir.
static void source_sauter(j_decompress_ptr c, long n)
{
    EtatJPEG *e = etat_jpeg((j_common_ptr)c);
    while (n > (long)e->source.bytes_in_buffer) {
        n -= (long)e->source.bytes_in_buffer;
        source_remplir(c);
    }
    if (n > 0) {
        e->source.next_input_byte += n;
        e->source.bytes_in_buffer -= (size_t)n;
    }
}

// The stream is not closed here; LireJPEG does it after the decompressor is destroyed.
static void source_fin(j_decompress_ptr)
{
}

static int decoder_jpeg(EtatJPEG *e, Image *image)
{
    // Set before jpeg_create_decompress, which can already report an error. What LireJPEG must
    // release is in the record on the heap, so its values survive the jump.
    if (setjmp(e->saut)) {
        message("ERREUR %s: fichier JPEG illisible (%s)\n", e->nom, e->texte);
        return -1;
    }
    jpeg_create_decompress(&e->cinfo);
    e->source.init_source = source_debut;
    e->source.fill_input_buffer = source_remplir;
    e->source.skip_input_data = source_sauter;
    e->source.resync_to_restart = jpeg_resync_to_restart;
    e->source.term_source = source_fin;
    e->source.next_input_byte = e->tampon;
    // The two signature bytes that LireJPEG put back in the buffer are served first, so libjpeg
    // sees the file from its start; the first refill then continues from the stream.
    e->source.bytes_in_buffer = 2;
    e->cinfo.src = &e->source;
    jpeg_read_header(&e->cinfo, TRUE);
    const long long w = e->cinfo.image_width, h = e->cinfo.image_height;
    if (!taille_acceptee(e->nom, w, h) || !image_plausible(e->nom, w, h, (long double)w * h, e->taille, RAPPORT_JPEG))
        return -1;
    int canaux = 1;
    // The output space is chosen between the header and jpeg_start_decompress, which fixes it. It
    // also makes the samples per pixel agree with canaux.
    if (e->cinfo.jpeg_color_space == JCS_GRAYSCALE) {
        e->cinfo.out_color_space = JCS_GRAYSCALE;
    } else if (e->cinfo.jpeg_color_space == JCS_YCbCr || e->cinfo.jpeg_color_space == JCS_RGB) {
        e->cinfo.out_color_space = JCS_RGB;
        canaux = 3;
    } else {
        message("ERREUR %s: fichier JPEG illisible (espace de couleurs CMJN non pris en charge)\n", e->nom);
        return -1;
    }
    // The coefficients of a progressive file take 2 bytes per sample.
    long long memoire = 8 * w * h + ((long long)16 << 20);
    // Three components at full resolution need 6 bytes per pixel, within the 8 counted above. The
    // cap ties the limit to the file's size as well, so that a small file announcing huge
    // dimensions does not obtain memory in proportion to them.
    if (e->taille >= 0 && memoire > ((long long)64 << 20) + RAPPORT_TIFF * e->taille)
        memoire = ((long long)64 << 20) + RAPPORT_TIFF * e->taille;
    // Must be set before jpeg_start_decompress, where libjpeg allocates its large arrays and
    // consults this limit.
    e->cinfo.mem->max_memory_to_use = (long)memoire;
    jpeg_start_decompress(&e->cinfo);
    commencer(&e->sortie, e->nom, (int)w, (int)h, canaux, 255);
    // No scaling is requested, so output_width equals w and the row holds w pixels of canaux
    // bytes.
    const size_t par_ligne = (size_t)e->cinfo.output_width * e->cinfo.output_components;
    if ((e->ligne = (unsigned char *)malloc(par_ligne)) == nullptr) {
        message("ERREUR malloc (%zu)\n", par_ligne);
        return -1;
    }
    while (e->cinfo.output_scanline < e->cinfo.output_height) {
        JSAMPROW l = e->ligne;
        if (jpeg_read_scanlines(&e->cinfo, &l, 1) != 1)
            break;
        if (ajouter_octets(&e->sortie, e->ligne, (size_t)w, 1) != 0)
            return -1;
    }
    // Reads on to the end marker, and raises an error if rows are missing. Coming before terminer,
    // it lets a file damaged at its tail be refused before an image is delivered.
    jpeg_finish_decompress(&e->cinfo);
    return terminer(&e->sortie, image);
}

// Expects f just past FF D8. The record is on the heap, since it carries a 16 KiB buffer, and
// zeroed, so that the release below is valid from any point of failure.
int LireJPEG(FILE *f, const char *nom, Image *image)
{
    EtatJPEG *e = (EtatJPEG *)calloc(1, sizeof(EtatJPEG));
    if (e == nullptr) {
        message("ERREUR malloc (%zu)\n", sizeof(EtatJPEG));
        return -1;
    }
    Copie copie;
    e->f = flux_mesure(f, nom, &copie, &e->taille);
    if (e->f == nullptr) {
        fermer_mesure(f, e->f, &copie);
        free(e);
        return -1;
    }
    e->nom = nom;
    e->taille += 2;
    e->tampon[0] = 0xFF;
    e->tampon[1] = 0xD8;
    // The error manager must be in place before jpeg_create_decompress, which keeps this pointer
    // while clearing the rest. The three handlers are replaced after jpeg_std_error, which would
    // overwrite them.
    e->cinfo.err = jpeg_std_error(&e->erreurs);
    e->erreurs.error_exit = erreur_jpeg;
    e->erreurs.emit_message = message_jpeg;
    e->erreurs.output_message = rien_jpeg;
    const int r = decoder_jpeg(e, image);
    jpeg_destroy_decompress(&e->cinfo);
    free(e->ligne);
    liberer(&e->sortie);
    fermer_mesure(f, e->f, &copie);
    free(e);
    return r;
}

// ---------------------------------------------------------------------------
// TIFF

// libtiff seeks in its file: the stream is read whole into memory, and
// libtiff reads from there.
struct EtatTIFF {
    const char *nom;
    unsigned char *octets;
    // pos may lie beyond n after a seek; tiff_lire then returns no bytes.
    size_t n, pos;
    // Holds the first error only; empty means that none was reported.
    char erreur[200];
};

// Returns fewer bytes than asked at the end: with 100 bytes and pos at 90, a request for 20 gives
// 10. libtiff itself treats the short count as an error where it matters.
static tmsize_t tiff_lire(thandle_t h, void *dst, tmsize_t n)
{
    EtatTIFF *e = (EtatTIFF *)h;
    const size_t k = e->pos < e->n ? std::min((size_t)n, e->n - e->pos) : 0;
    memcpy(dst, e->octets + e->pos, k);
    e->pos += k;
    return (tmsize_t)k;
}

static tmsize_t tiff_ecrire(thandle_t, void *, tmsize_t)
{
    return 0;
}

// An offset backwards arrives as a large unsigned number, and the addition wraps to the right
// place: -8 from the end of 100 bytes gives 92. A position past the end is accepted here.
static toff_t tiff_placer(thandle_t h, toff_t pos, int depuis)
{
    EtatTIFF *e = (EtatTIFF *)h;
    const uint64_t base = depuis == SEEK_CUR ? e->pos : depuis == SEEK_END ? e->n : 0;
    e->pos = (size_t)(base + pos);
    return e->pos;
}

// The bytes belong to LireTIFF, which frees them after TIFFClose.
static int tiff_fermer(thandle_t)
{
    return 0;
}

static toff_t tiff_taille(thandle_t h)
{
    return ((EtatTIFF *)h)->n;
}

// Zero means that no mapping is available, so libtiff goes through tiff_lire.
static int tiff_projeter(thandle_t, void **, toff_t *)
{
    return 0;
}

static void tiff_deprojeter(thandle_t, void *, toff_t)
{
}

// Later errors are often consequences of the first, so only that one is kept for LireTIFF to
// print. Returning 1 tells libtiff that the message is handled and goes to no global handler.
static int tiff_erreur(TIFF *, void *donnees, const char *module, const char *format, va_list ap)
{
    EtatTIFF *e = (EtatTIFF *)donnees;
    if (e->erreur[0] == '\0') {
        char texte[160];
        vsnprintf(texte, sizeof texte, format, ap);
        snprintf(e->erreur, sizeof e->erreur, "%s%s%s", module ? module : "", module ? ": " : "", texte);
    }
    return 1;
}

// Unlike a JPEG warning, a TIFF one does not refuse the file; it is dropped.
static int tiff_avertissement(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// The first page's rows through TIFFReadScanline: 8 or 16-bit grey or RGB,
// samples side by side, in strips; alpha as the one extra sample.
static int tiff_lignes(TIFF *t, Sortie *s, long long octets_fichier, int par_pixel, int bits, bool inverse)
{
    const tmsize_t taille = TIFFScanlineSize(t);
    // A row of 100 pixels takes 400 bytes in 8-bit RGBA and 600 in 16-bit RGB. A shorter scanline
    // would let the loop below read past the buffer.
    const size_t attendu = (size_t)s->largeur * par_pixel * (bits / 8);
    if (taille <= 0 || (size_t)taille < attendu)
        return -1;
    const long double octets = (long double)taille + (long double)s->largeur * s->canaux * sizeof(uint16_t);
    if (!allocation_plausible(s, octets_fichier, octets, RAPPORT_TIFF))
        return -2;
    std::vector<unsigned char> ligne;
    std::vector<uint16_t> e;
    // Caught here because an exception leaving this function would skip the TIFFClose and the free
    // in LireTIFF.
    try {
        ligne.resize((size_t)taille);
        e.resize((size_t)s->largeur * s->canaux);
    } catch (const std::bad_alloc &) {
        message("ERREUR malloc (%zu)\n", (size_t)octets);
        return -2;
    }
    for (int y = 0; y < s->hauteur; y++) {
        // Rows are requested in increasing order, which compressed strips need in order to be
        // decoded only once.
        if (TIFFReadScanline(t, ligne.data(), (uint32_t)y, 0) < 0)
            return -1;
        for (size_t x = 0; x < (size_t)s->largeur; x++)
            for (int k = 0; k < s->canaux; k++) {
                // The input advances by the file's samples and the output by the channels kept, so
                // surplus samples are dropped. With 5 samples and 4 channels, pixel 2 starts at 10
                // in ligne and at 8 in e.
                const size_t i = x * par_pixel + k;
                uint16_t v = bits == 16 ? ((const uint16_t *)ligne.data())[i] : ligne[i];
                // Only grey is inverted, since this is set for files where 0 is white: an 8-bit 10
                // becomes 245. Alpha, at k = 1, keeps its value.
                if (inverse && k == 0)
                    v = (uint16_t)(s->maximum - v);
                e[x * s->canaux + k] = v;
            }
        if (ajouter(s, e.data(), (size_t)s->largeur) != 0)
            return -2;
    }
    return 0;
}

// The other forms (palette, bilevel, tiles, YCbCr, CMYK...) through
// libtiff's RGBA interface: 8 bits per sample.
static int tiff_rgba(TIFF *t, Sortie *s, long long octets_fichier, bool gris)
{
    // This interface delivers the whole image at once, 4 bytes per pixel, hence a check on the
    // total and not on a row.
    if (!allocation_plausible(s, octets_fichier, (long double)total(s) * sizeof(uint32_t), RAPPORT_TIFF))
        return -2;
    std::vector<uint32_t> raster;
    try {
        raster.resize(total(s));
    } catch (const std::bad_alloc &) {
        message("ERREUR malloc (%zu)\n", total(s) * sizeof(uint32_t));
        return -2;
    }
    // The orientation puts the top row first, where the plain call would start from the bottom.
    // The final 1 stops at the first error instead of returning a partly filled image.
    if (!TIFFReadRGBAImageOriented(t, (uint32_t)s->largeur, (uint32_t)s->hauteur, raster.data(),
                                   ORIENTATION_TOPLEFT, 1))
        return -1;
    std::vector<uint16_t> e(BLOC_PIXELS * 4);
    for (size_t fait = 0; fait < total(s);) {
        const size_t k = std::min(BLOC_PIXELS, total(s) - fait);
        for (size_t i = 0; i < k; i++) {
            const uint32_t p = raster[fait + i];
            uint16_t *d = &e[i * s->canaux];
            const uint16_t c[4] = {(uint16_t)TIFFGetR(p), (uint16_t)TIFFGetG(p), (uint16_t)TIFFGetB(p),
                                   (uint16_t)TIFFGetA(p)};
            // In a grey image red, green and blue are equal, so red stands for the grey; alpha
            // then moves from fourth place to second.
            if (gris) {
                d[0] = c[0];
                if (s->canaux == 2)
                    d[1] = c[3];
            } else {
                for (int j = 0; j < s->canaux; j++)
                    d[j] = c[j];
            }
        }
        if (ajouter(s, e.data(), k) != 0)
            return -2;
        fait += k;
    }
    return 0;
}

// Chooses between the two readers and returns 0, -1 or -2: LireTIFF prints its line for -1 only,
// so -2 is for failures that must not be reported a second time.
static int decoder_tiff(TIFF *t, EtatTIFF *etat, Image *image)
{
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bits = 1, photo = PHOTOMETRIC_MINISBLACK, plan = PLANARCONFIG_CONTIG;
    uint16_t n_extra = 0, *extra = nullptr;
    // These two tags have no default; a file without them is unreadable.
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return -1;
    if (!taille_acceptee(etat->nom, w, h))
        return -2;
    // The defaulted form supplies the standard's values when a tag is absent, such as one sample
    // of one bit. The extra array belongs to libtiff and is not freed here.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &plan);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &n_extra, &extra);
    if (!image_plausible(etat->nom, w, h, (long double)w * h * spp * bits / 8, (long long)etat->n, RAPPORT_TIFF))
        return -2;
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo))
        photo = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    const bool gris = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
    const int couleurs = gris ? 1 : 3;
    // An extra sample of unspecified meaning is not taken for alpha, and is left out of the
    // output.
    const bool alpha = n_extra >= 1 && extra != nullptr &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    // The direct reader keeps 16-bit samples, so it is used wherever its layout fits. With
    // separate planes a scanline holds a single colour, hence the condition on plan; a tiled
    // 16-bit file goes through RGBA and comes out in 8 bits.
    const bool lignes = !TIFFIsTiled(t) && (bits == 8 || bits == 16) && (plan == PLANARCONFIG_CONTIG || spp == 1) &&
                        (gris || photo == PHOTOMETRIC_RGB) && spp >= couleurs;
    // Read by rows, alpha is the sample after the colours: libtiff lets a
    // file count its extra samples among its samples per pixel, so that a
    // grey file of one sample may say it is alpha, and no colour is left.
    if (lignes && spp < couleurs + (alpha ? 1 : 0)) {
        snprintf(etat->erreur, sizeof etat->erreur, "alpha annonce sans son echantillon");
        return -1;
    }
    Sortie s;
    commencer(&s, etat->nom, (int)w, (int)h, couleurs + (alpha ? 1 : 0), lignes && bits == 16 ? 65535 : 255);
    s.palette = photo == PHOTOMETRIC_PALETTE;
    // libtiff's RGBA interface hands alpha over premultiplied, whatever the file held.
    s.premultiplie = alpha && (extra[0] == EXTRASAMPLE_ASSOCALPHA || !lignes);
    int r;
    if (lignes) {
        r = tiff_lignes(t, &s, (long long)etat->n, spp, bits, photo == PHOTOMETRIC_MINISWHITE);
    } else {
        char raison[1024];
        // libtiff writes its reason into a buffer that it expects to be 1024 bytes long.
        if (!TIFFRGBAImageOK(t, raison)) {
            snprintf(etat->erreur, sizeof etat->erreur, "%.150s", raison);
            return -1;
        }
        // The interface inverts a bilevel or grey file itself.
        r = tiff_rgba(t, &s, (long long)etat->n, gris);
        s.noir_et_blanc = false;
    }
    if (r == 0)
        r = terminer(&s, image) == 0 ? 0 : -2;
    liberer(&s);
    return r;
}

// The four signature bytes have already left the stream; they are passed to lire_tout so that the
// copy in memory starts at the file's first byte, to which TIFF offsets refer.
int LireTIFF(FILE *f, const char *nom, const unsigned char *signature, Image *image)
{
    static bool silence = false;
    if (!silence) {
        // Messages that libtiff sends without a file go nowhere either.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        silence = true;
    }
    EtatTIFF e;
    memset(&e, 0, sizeof e);
    e.nom = nom;
    Copie copie;
    memset(&copie, 0, sizeof copie);
    const int lu = lire_tout(f, nom, signature, 4, &copie);
    // The bytes now belong to this function, which frees them on each path, including a failed
    // read that may have left a partial copy.
    e.octets = copie.octets;
    e.n = copie.n;
    if (lu != 0) {
        free(e.octets);
        return -1;
    }
    TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
    // One allocation of libtiff's own (a strip, a tile, a table) is at most
    // the file's size and 64 MiB.
    TIFFOpenOptionsSetMaxSingleMemAlloc(o, (tmsize_t)(e.n + ((size_t)64 << 20)));
    // These handlers are attached to this one file and receive e, so the error text reaches the
    // right record; the global ones silenced above have no such pointer.
    TIFFOpenOptionsSetErrorHandlerExtR(o, tiff_erreur, &e);
    TIFFOpenOptionsSetWarningHandlerExtR(o, tiff_avertissement, &e);
    // The opening already reads the header through the callbacks, so e must be complete by now.
    // The m in the mode turns memory mapping off.
    TIFF *t = TIFFClientOpenExt(nom, "rm", (thandle_t)&e, tiff_lire, tiff_ecrire, tiff_placer, tiff_fermer,
                                tiff_taille, tiff_projeter, tiff_deprojeter, o);
    int r = t != nullptr ? decoder_tiff(t, &e, image) : -1;
    if (r == -1)
        message("ERREUR %s: fichier TIFF illisible (%s)\n", nom, e.erreur[0] ? e.erreur : "donnees incompletes");
    // Closed before the bytes are freed, since libtiff's callbacks work on them.
    if (t != nullptr)
        TIFFClose(t);
    TIFFOpenOptionsFree(o);
    free(e.octets);
    return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// PNG writer

struct EcriturePNG {
    png_structp png;
    png_infop info;
    unsigned char *ligne;
};

// The text is dropped: CoderPNG prints one line of its own for any failure.
static void erreur_ecriture_png(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

static void ecrire_png(png_structp png, png_bytep o, png_size_t n)
{
    if (fwrite(o, 1, n, (FILE *)png_get_io_ptr(png)) != n)
        png_error(png, "fwrite");
}

// No flush takes place, so a success means that the bytes were handed to the stream, not that they
// are on disk.
static void vider_png(png_structp)
{
}

static int coder_png(EcriturePNG *e, FILE *f, const Image *image)
{
    // Write errors from ecrire_png arrive here as well as libpng's own; CoderPNG then frees the
    // row and the structures.
    if (setjmp(png_jmpbuf(e->png)))
        return -1;
    png_set_write_fn(e->png, f, ecrire_png, vider_png);
    png_set_IHDR(e->png, e->info, (png_uint_32)image->width, (png_uint_32)image->height, 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(e->png, e->info);
    const size_t w = (size_t)image->width;
    for (int y = 0; y < image->height; y++) {
        // Rows follow one another without padding. Only the low byte of each pixel is written, so
        // values are expected within 0 to 255: 300 would come out as 44.
        const Pixel *src = image->data + (size_t)y * w;
        for (size_t x = 0; x < w; x++)
            e->ligne[x] = (unsigned char)(src[x] & 0xFF);
        png_write_row(e->png, e->ligne);
    }
    // Finishes the compressed data and writes the closing chunk, without which the file would be
    // incomplete.
    png_write_end(e->png, nullptr);
    return 0;
}

// An empty image or one without data is refused before libpng is involved. Failures share the
// single message at the end, and f stays open for the caller.
int CoderPNG(FILE *f, const Image *image)
{
    EcriturePNG e;
    memset(&e, 0, sizeof e);
    int r = -1;
    if (image->width > 0 && image->height > 0 && image->data != nullptr) {
        e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, erreur_ecriture_png, avertissement_png);
        e.info = e.png != nullptr ? png_create_info_struct(e.png) : nullptr;
        e.ligne = (unsigned char *)malloc((size_t)image->width);
        // Both allocations are tested together, because the release that follows accepts null
        // pointers.
        if (e.info != nullptr && e.ligne != nullptr)
            r = coder_png(&e, f, image);
        png_destroy_write_struct(&e.png, &e.info);
        free(e.ligne);
    }
    if (r != 0)
        message("ERREUR fwrite()\n");
    return r;
}
