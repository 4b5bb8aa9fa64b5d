// The readers of PNG, JPEG, TIFF and the Netpbm forms against Netpbm's own
// converters, on a regular file and on a pipe; hostile files refused in
// one line; the PNG writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "formats.h"
#include "image.h"
#include "support.h"

namespace {

// Runs commande in dir; true when it ends with status 0.
bool shell(const std::string &dir, const std::string &commande)
{
    int statut = 0;
    sortie_du_shell("cd '" + dir + "' && { " + commande + " ; } 2>/dev/null", &statut);
    return statut == 0;
}

// Sources of the fixtures, 37 x 23, made by Netpbm: a grey ramp, an alpha
// ramp and a colour image of three ramps.
const char SOURCES[] = "pgmramp -lr 37 23 > v.pgm && pgmramp -tb 37 23 > a.pgm && pgmramp -diag 37 23 > b.pgm && "
                       "rgb3toppm v.pgm a.pgm b.pgm > c.ppm && "
                       "convert -seed 3 -size 37x23 plasma: -depth 16 c16.ppm && "
                       "convert c16.ppm -colorspace gray -depth 16 g16.pgm";

struct CasFormat {
    const char *nom;
    const char *fichier;
    const char *fabrication; // makes fichier from the sources
    const char *reference;   // the same image as an 8-bit PGM, by Netpbm
    const char *note;        // the reader's line after "ATTENTION <file>: ", or ""
};

const char COULEUR[] = "couleur convertie en niveaux de gris";
const char COULEUR_16[] = "couleur convertie en niveaux de gris, niveaux 0 a 65535 ramenes a 0 a 255";
const char SEIZE[] = "niveaux 0 a 65535 ramenes a 0 a 255";
const char PBM[] = "noir et blanc converti en 0 et 255";

const CasFormat cas_formats[] = {
    {"png gris", "g.png", "pnmtopng v.pgm > g.png", "pngtopnm g.png", ""},
    {"png couleur", "c.png", "pnmtopng c.ppm > c.png", "pngtopnm c.png | ppmtopgm", COULEUR},
    {"png gris 16 bits", "g16.png", "pnmtopng g16.pgm > g16.png", "pngtopnm g16.png | pamdepth 255", SEIZE},
    {"png couleur 16 bits", "c16.png", "pnmtopng c16.ppm > c16.png", "pngtopnm c16.png | ppmtopgm | pamdepth 255",
     COULEUR_16},
    {"png palette", "p.png", "convert c16.ppm -colors 16 PNG8:p.png", "pngtopnm p.png | ppmtopgm",
     "palette developpee, couleur convertie en niveaux de gris"},
    {"png gris et alpha", "ga.png", "pnmtopng -alpha=a.pgm v.pgm > ga.png",
     "pngtopnm -mix -background=white ga.png", "transparence posee sur du blanc"},
    {"png couleur et alpha", "ca.png", "pnmtopng -alpha=b.pgm c.ppm > ca.png",
     "pngtopnm -mix -background=white ca.png | ppmtopgm",
     "transparence posee sur du blanc, couleur convertie en niveaux de gris"},
    {"png couleur et alpha 16 bits", "ca16.png", "pnmtopng -alpha=g16.pgm c16.ppm > ca16.png",
     "pngtopnm -mix -background=white ca16.png | ppmtopgm | pamdepth 255",
     "transparence posee sur du blanc, couleur convertie en niveaux de gris, niveaux 0 a 65535 ramenes a 0 a 255"},
    {"png entrelace", "i.png", "pnmtopng -interlace c.ppm > i.png", "pngtopnm i.png | ppmtopgm", COULEUR},
    {"png 2 bits", "g2.png", "pamdepth 3 v.pgm | pnmtopng > g2.png", "pngtopnm g2.png | pamdepth 255",
     ""},
    {"jpeg gris", "g.jpg", "pnmtojpeg v.pgm > g.jpg", "jpegtopnm g.jpg", ""},
    {"jpeg couleur", "c.jpg", "pnmtojpeg c.ppm > c.jpg", "jpegtopnm c.jpg | ppmtopgm", COULEUR},
    {"tiff couleur", "c.tif", "pnmtotiff c.ppm > c.tif", "tifftopnm c.tif | ppmtopgm", COULEUR},
    {"tiff gris 16 bits", "g16.tif", "pnmtotiff g16.pgm > g16.tif", "tifftopnm -byrow g16.tif | pamdepth 255",
     SEIZE},
    {"tiff couleur 16 bits", "c16.tif", "pnmtotiff c16.ppm > c16.tif",
     "tifftopnm -byrow c16.tif | ppmtopgm | pamdepth 255", COULEUR_16},
    {"tiff couleur et alpha", "ca.tif",
     "pnmtopng -alpha=b.pgm c.ppm > ca.png && convert ca.png -type TrueColorAlpha ca.tif",
     "pngtopnm -mix -background=white ca.png | ppmtopgm",
     "transparence posee sur du blanc, couleur convertie en niveaux de gris"},
    {"tiff palette", "p.tif", "convert c16.ppm -colors 16 -type Palette -depth 8 p.tif",
     "tifftopnm p.tif | ppmtopgm", "palette developpee, couleur convertie en niveaux de gris"},
    {"P1", "p1.pbm", "pgmtopbm -threshold v.pgm | pnmtopnm -plain > p1.pbm", "pamdepth 255 p1.pbm | pamtopnm", PBM},
    {"P2", "p2.pgm", "pnmtopnm -plain v.pgm > p2.pgm", "cat v.pgm", ""},
    {"P2 16 bits", "p2_16.pgm", "pnmtopnm -plain g16.pgm > p2_16.pgm", "pamdepth 255 g16.pgm", SEIZE},
    {"P3", "p3.ppm", "pnmtopnm -plain c.ppm > p3.ppm", "ppmtopgm c.ppm", COULEUR},
    {"P3 16 bits", "p3_16.ppm", "pnmtopnm -plain c16.ppm > p3_16.ppm", "ppmtopgm c16.ppm | pamdepth 255",
     COULEUR_16},
    {"P4", "p4.pbm", "pgmtopbm -threshold v.pgm > p4.pbm", "pamdepth 255 p4.pbm | pamtopnm", PBM},
    {"P5 16 bits", "g16.pgm", "true", "pamdepth 255 g16.pgm", SEIZE},
    {"P5 maximum 1000", "m1000.pgm", "pamdepth 1000 g16.pgm > m1000.pgm", "pamdepth 255 m1000.pgm",
     "niveaux 0 a 1000 ramenes a 0 a 255"},
    {"P6", "c.ppm", "true", "ppmtopgm c.ppm", COULEUR},
    {"P6 16 bits", "c16.ppm", "true", "ppmtopgm c16.ppm | pamdepth 255", COULEUR_16},
    {"P6 maximum 15", "c15.ppm", "pamdepth 15 c.ppm > c15.ppm", "ppmtopgm c15.ppm | pamdepth 255",
     "couleur convertie en niveaux de gris, niveaux 0 a 15 ramenes a 0 a 255"},
    {"PAM gris", "g.pam", "pamtopam < v.pgm > g.pam", "cat v.pgm", ""},
    {"PAM couleur", "c.pam", "pamtopam < c.ppm > c.pam", "ppmtopgm c.ppm", COULEUR},
    {"PAM couleur et alpha", "ca.pam", "pnmtopng -alpha=b.pgm c.ppm | pngtopam -alphapam > ca.pam",
     "pnmtopng -alpha=b.pgm c.ppm | pngtopnm -mix -background=white | ppmtopgm",
     "transparence posee sur du blanc, couleur convertie en niveaux de gris"},
};

void PrintTo(const CasFormat &c, std::ostream *o)
{
    *o << c.nom;
}

class Formats : public ::testing::TestWithParam<CasFormat> {};

// The same pixels as Netpbm's converters give, from the file and from a
// pipe, after the one line (none when nothing is converted).
TEST_P(Formats, CommeNetpbm)
{
    const CasFormat &c = GetParam();
    DossierTemporaire d;
    ASSERT_TRUE(shell(d.chemin, SOURCES)) << "Netpbm or ImageMagick missing";
    ASSERT_TRUE(shell(d.chemin, c.fabrication));
    ASSERT_TRUE(shell(d.chemin, std::string("{ ") + c.reference + "; } > reference.pgm"));
    Image attendu = {0, 0, 0, nullptr};
    {
        CaptureMessages m;
        ASSERT_EQ(LireImage(d.fichier("reference.pgm").c_str(), &attendu), 0);
    }
    const std::string nom = d.fichier(c.fichier);
    Image im = {0, 0, 0, nullptr};
    CaptureMessages m;
    ASSERT_EQ(LireImage(nom.c_str(), &im), 0) << m.texte();
    EXPECT_EQ(m.texte(), *c.note ? "ATTENTION " + nom + ": " + c.note + "\n" : "");
    EXPECT_EQ(lignes_de(im), lignes_de(attendu));
    LibererImage(&im);

    FILE *tube = popen(("cat '" + nom + "'").c_str(), "r");
    ASSERT_NE(tube, nullptr);
    CaptureMessages m2;
    ASSERT_EQ(LireImageFlux(tube, "-", &im), 0) << m2.texte();
    pclose(tube);
    EXPECT_EQ(m2.texte(), *c.note ? std::string("ATTENTION -: ") + c.note + "\n" : "");
    EXPECT_EQ(lignes_de(im), lignes_de(attendu));
    LibererImage(&im);
    LibererImage(&attendu);
}

INSTANTIATE_TEST_SUITE_P(Lecture, Formats, ::testing::ValuesIn(cas_formats), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.nom; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

// ---------------------------------------------------------------------------
// Hostile files

uint32_t crc_png(const std::string &octets)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char o : octets) {
        c ^= o;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
}

std::string grand_boutiste(uint32_t v, int n)
{
    std::string s;
    for (int k = n - 1; k >= 0; k--)
        s += (char)((v >> (8 * k)) & 0xFF);
    return s;
}

// The PNG with its header's width and height replaced, CRC mended.
std::string png_dimensions(std::string png, uint32_t w, uint32_t h)
{
    png.replace(16, 8, grand_boutiste(w, 4) + grand_boutiste(h, 4));
    png.replace(29, 4, grand_boutiste(crc_png(png.substr(12, 17)), 4));
    return png;
}

// The JPEG with its frame's height and width replaced.
std::string jpeg_dimensions(std::string jpeg, uint16_t w, uint16_t h)
{
    const size_t sof = jpeg.find("\xff\xc0");
    jpeg.replace(sof + 5, 4, grand_boutiste(h, 2) + grand_boutiste(w, 2));
    return jpeg;
}

// A little-endian TIFF of one 8-bit grey strip: the header claims w x h,
// the strip holds `pixels`.
std::string tiff_gris(uint32_t w, uint32_t h, const std::string &pixels)
{
    auto petit = [](uint32_t v, int n) {
        std::string s;
        for (int k = 0; k < n; k++)
            s += (char)((v >> (8 * k)) & 0xFF);
        return s;
    };
    const uint16_t n = 8;
    const uint32_t donnees = 8 + 2 + n * 12 + 4;
    std::string t = std::string("II*\0", 4) + petit(8, 4) + petit(n, 2);
    auto champ = [&](uint16_t tag, uint16_t type, uint32_t v) {
        t += petit(tag, 2) + petit(type, 2) + petit(1, 4) + petit(v, 4);
    };
    champ(256, 4, w);
    champ(257, 4, h);
    champ(258, 3, 8);
    champ(259, 3, 1);
    champ(262, 3, 1);
    champ(273, 4, donnees);
    champ(278, 4, h);
    champ(279, 4, (uint32_t)pixels.size());
    return t + petit(0, 4) + pixels;
}

// A seed of the fuzz corpus, one of the inputs the fuzzers found.
std::string graine(const std::string &nom)
{
    return lire_octets(std::string(getenv("ATELIER_CORPUS")) + "/" + nom);
}

struct CasHostile {
    const char *nom;
    std::string octets;
    const char *debut; // the message after "ERREUR <file>: "
};

// Each refused with -1 and one line naming the file; nothing is left in
// the record.
TEST(FormatsHostiles, RefusEnUneLigne)
{
    DossierTemporaire d;
    ASSERT_TRUE(shell(d.chemin, std::string(SOURCES) + " && pnmtopng c.ppm > c.png && pnmtojpeg c.ppm > c.jpg && "
                                                       "pnmtotiff c.ppm > c.tif"));
    const std::string png = lire_octets(d.fichier("c.png")), jpeg = lire_octets(d.fichier("c.jpg"));
    const std::string tiff = lire_octets(d.fichier("c.tif"));
    std::string png_crc = png;
    png_crc[png.find("IDAT") + 10] ^= 0x55;
    std::string jpeg_segment = jpeg;
    jpeg_segment[jpeg.find("\xff\xdb") + 3] = 3; // a quantisation table 3 bytes long
    std::string tiff_ifd = tiff;
    tiff_ifd.replace(4, 4, std::string("\xff\xff\xff\x0f", 4));
    const CasHostile cas[] = {
        {"png tronque", png.substr(0, png.size() / 2), "fichier PNG illisible ("},
        {"png sans donnees", png.substr(0, 33), "fichier PNG illisible ("},
        {"png crc faux", png_crc, "fichier PNG illisible ("},
        {"png 100000 x 100000", png_dimensions(png, 100000, 100000), "dimensions invalides (100000 x 100000)"},
        {"png bombe 40000 x 40000", png_dimensions(png, 40000, 40000),
         "image de 40000 x 40000 trop grande pour un fichier de "},
        {"jpeg tronque", jpeg.substr(0, jpeg.size() / 2), "fichier JPEG illisible ("},
        {"jpeg segment faux", jpeg_segment, "fichier JPEG illisible ("},
        {"jpeg 65500 x 65500", jpeg_dimensions(jpeg, 65500, 65500), "dimensions invalides (65500 x 65500)"},
        {"jpeg bombe 60000 x 30000", jpeg_dimensions(jpeg, 60000, 30000),
         "image de 60000 x 30000 trop grande pour un fichier de "},
        // Arithmetic coding, which decodes 24584 x 54278 pixels from 230 bytes.
        {"jpeg bombe arithmetique", graine("jpeg/bombe-arithmetique"),
         "image de 24584 x 54278 trop grande pour un fichier de 230 octets\n"},
        {"tiff tronque", tiff.substr(0, tiff.size() / 2), "fichier TIFF illisible ("},
        {"tiff repertoire hors du fichier", tiff_ifd, "fichier TIFF illisible ("},
        {"tiff 100000 x 100000", tiff_gris(100000, 100000, "ab"), "dimensions invalides (100000 x 100000)"},
        {"tiff bombe 40000 x 40000", tiff_gris(40000, 40000, "ab"),
         "image de 40000 x 40000 trop grande pour un fichier de "},
        // Grey of one 16-bit sample per pixel, which its extra samples call
        // alpha: no sample is left for the grey.
        {"tiff alpha sans echantillon", graine("tiff/alpha-sans-echantillon"),
         "fichier TIFF illisible (alpha annonce sans son echantillon)\n"},
        {"P6 100000 x 100000", "P6\n100000 100000\n255\n", "dimensions invalides (100000 x 100000)"},
        {"P6 tronque", "P6\n2 2\n255\nabcdefghi", "fichier tronque (image 2 x 2 incomplete)"},
        {"P2 tronque", "P2\n2 2\n255\n1 2 3", "fichier tronque (image 2 x 2 incomplete)"},
        {"P3 maximum 0", "P3\n1 1\n0\n0 0 0", "valeur maximale 0 hors de 1 a 65535"},
        {"PAM sans ENDHDR", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n", "entete PAM illisible"},
        {"P5 16 bits tronque", "P5\n2 2\n65535\nabcdef", "fichier tronque (image 2 x 2 incomplete)"},
    };
    for (const CasHostile &c : cas) {
        SCOPED_TRACE(c.nom);
        const std::string nom = d.fichier("hostile");
        ecrire_octets(nom, c.octets);
        Image im = {5, 6, 30, nullptr};
        CaptureMessages m;
        EXPECT_EQ(LireImage(nom.c_str(), &im), -1);
        const std::string t = m.texte(), attendu = "ERREUR " + nom + ": " + c.debut;
        EXPECT_EQ(t.substr(0, attendu.size()), attendu) << t;
        EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
        EXPECT_EQ(im.data, nullptr);
        EXPECT_EQ(im.width, 5);
    }
}

// A file that claims 1.3 to 1.8 thousand million pixels and holds a few
// hundred bytes is refused from its header by the batch tool under an
// address space of 300 MB, from a pipe as from a file: its size bounds the
// image.
TEST(FormatsHostiles, BombeSousUneLimiteDeMemoire)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "a limit on the address space does not combine with AddressSanitizer";
#endif
    DossierTemporaire d;
    ASSERT_TRUE(shell(d.chemin, std::string(SOURCES) + " && pnmtopng c.ppm > c.png && pnmtojpeg c.ppm > c.jpg"));
    ecrire_octets(d.fichier("bombe.png"), png_dimensions(lire_octets(d.fichier("c.png")), 40000, 40000));
    ecrire_octets(d.fichier("bombe.jpg"), jpeg_dimensions(lire_octets(d.fichier("c.jpg")), 60000, 30000));
    ecrire_octets(d.fichier("bombe.tif"), tiff_gris(40000, 40000, std::string(4096, 'x')));
    ecrire_octets(d.fichier("arithmetique.jpg"), graine("jpeg/bombe-arithmetique"));
    for (const char *f : {"bombe.png", "bombe.jpg", "bombe.tif", "arithmetique.jpg"}) {
        const std::string batch = getenv("ATELIER_BATCH_BIN");
        const std::string commandes[] = {std::string("cat ") + f + " | '" + batch + "' -", "'" + batch + "' " + f};
        for (const std::string &commande : commandes) {
            SCOPED_TRACE(commande);
            const std::string nom = commande[0] == 'c' ? "-" : f;
            int statut = 0;
            const std::string sortie =
                sortie_du_shell("cd '" + d.chemin + "' && ulimit -v 300000 && " + commande + " o.pgm 2>&1", &statut);
            EXPECT_EQ(statut, 1);
            EXPECT_NE(access(d.fichier("o.pgm").c_str(), F_OK), 0) << "o.pgm written";
            EXPECT_EQ(sortie.rfind("ERREUR " + nom + ": image de ", 0), 0u) << sortie;
            EXPECT_EQ(std::count(sortie.begin(), sortie.end(), '\n'), 1) << sortie;
        }
    }
}

// A real image past 16 Mi pixels whose file is small but within its
// format's ratio is read, from the file and from a pipe: 20 million grey
// pixels as a 1-bit palette PNG (2.5 MB of samples in 2.5 KB, near
// deflate's most), a baseline JPEG (85 pixels per byte) and an LZW TIFF.
TEST(FormatsLimites, GrandeImageDansLeRapportLue)
{
    DossierTemporaire d;
    ASSERT_TRUE(shell(d.chemin, "pgmmake 0.5 5000 4000 > u.pgm && pnmtopng u.pgm > u.png && "
                                "pnmtojpeg u.pgm > u.jpg && pnmtotiff -lzw u.pgm > u.tif"));
    for (const char *f : {"u.png", "u.jpg", "u.tif"}) {
        SCOPED_TRACE(f);
        Image im = {0, 0, 0, nullptr};
        CaptureMessages m;
        ASSERT_EQ(LireImage(d.fichier(f).c_str(), &im), 0) << m.texte();
        EXPECT_EQ(im.width, 5000);
        EXPECT_EQ(im.height, 4000);
        LibererImage(&im);
        FILE *tube = popen(("cat '" + d.fichier(f) + "'").c_str(), "r");
        ASSERT_NE(tube, nullptr);
        ASSERT_EQ(LireImageFlux(tube, "-", &im), 0) << m.texte();
        pclose(tube);
        EXPECT_EQ(im.width, 5000);
        EXPECT_EQ(im.height, 4000);
        LibererImage(&im);
    }
}

// ---------------------------------------------------------------------------
// The PNG writer

// The batch tool writes an 8-bit grey PNG for a name ending in ".png" in any
// case, which Netpbm reads back as the PGM it writes otherwise; "-" stays
// PGM.
TEST(EcriturePNG, LueParNetpbmCommeLePGM)
{
    DossierTemporaire d;
    const std::string batch = getenv("ATELIER_BATCH_BIN");
    const std::string s = std::string(getenv("ATELIER_SAMPLES")) + "/scene.pgm";
    ASSERT_TRUE(shell(d.chemin, "'" + batch + "' '" + s + "' o.pgm median=3 && '" + batch + "' '" + s +
                                    "' o.png median=3 && '" + batch + "' '" + s + "' O.PNG median=3 && '" +
                                    batch + "' '" + s + "' - median=3 > tiret.pgm && pngtopnm o.png > o_png.pgm && "
                                    "pngtopnm O.PNG > O_PNG.pgm"));
    const std::string pgm = lire_octets(d.fichier("o.pgm"));
    EXPECT_EQ(lire_octets(d.fichier("tiret.pgm")), pgm);
    for (const char *f : {"o_png.pgm", "O_PNG.pgm"}) {
        Image a = {0, 0, 0, nullptr}, b = {0, 0, 0, nullptr};
        ASSERT_EQ(LireImage(d.fichier("o.pgm").c_str(), &a), 0);
        ASSERT_EQ(LireImage(d.fichier(f).c_str(), &b), 0);
        EXPECT_EQ(lignes_de(a), lignes_de(b)) << f;
        LibererImage(&a);
        LibererImage(&b);
    }
    int statut = 0;
    EXPECT_EQ(sortie_du_shell("file -b '" + d.fichier("o.png") + "'", &statut).substr(0, 34),
              "PNG image data, 320 x 240, 8-bit g");
}

// The PNG writer's failures are the PGM writer's: nothing replaces the
// previous file.
TEST(EcriturePNG, EchecGardeLAncienFichier)
{
    DossierTemporaire d;
    const std::string cible = d.fichier("o.png");
    ecrire_octets(cible, "precedent");
    Image vide = {0, 3, 0, nullptr};
    CaptureMessages m;
    EXPECT_EQ(EcrireImagePNG(cible.c_str(), &vide), -1);
    EXPECT_EQ(m.texte(), "ERREUR fwrite()\n");
    EXPECT_EQ(lire_octets(cible), "precedent");
    EXPECT_EQ(nom_png("a.Png"), true);
    EXPECT_EQ(nom_png("a.png.pgm"), false);
}

} // namespace
