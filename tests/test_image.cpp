// PGM reading and writing, the display buffer, the centring rule and the
// eraser's mapping.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image.h"
#include "support.h"

namespace {

// The record's four fields, for comparisons of whole records.
void attendre_meme_record(const Image &a, const Image &b)
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.data, b.data);
}

// A working image that a failed read must leave as it is.
struct ImtmpTemoin {
    Image avant;
    ImtmpTemoin() : avant(image_de({{1, 2}, {3, 4}, {5, 6}})) { Imtmp = avant; }
    ~ImtmpTemoin() { LibererImage(&avant); }
    void verifier() const { attendre_meme_record(Imtmp, avant); }
};

// The one line that a refused header prints.
void attendre_une_ligne_erreur(const std::string &messages)
{
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.rfind("ERREUR", 0), 0u) << messages;
    EXPECT_EQ(messages.find('\n'), messages.size() - 1) << messages;
}

std::vector<std::string> entrees(const std::string &dossier)
{
    std::vector<std::string> r;
    for (const auto &e : std::filesystem::directory_iterator(dossier))
        r.push_back(e.path().filename().string());
    return r;
}

// A stream of the header, then zero bytes without end: on a stream the
// reader's array grows with the pixels that arrive.
struct FluxSansFin {
    std::string entete;
    size_t lus;
};

ssize_t lire_sans_fin(void *c, char *tampon, size_t n)
{
    FluxSansFin *flux = (FluxSansFin *)c;
    size_t k = 0;
    for (; k < n && flux->lus < flux->entete.size(); k++)
        tampon[k] = flux->entete[flux->lus++];
    memset(tampon + k, 0, n - k);
    return (ssize_t)n;
}

// Child of a death test: reads a 40000 x 40000 image from a stream with the
// address space limited below the 3.2 GB that its pixels need. Exits 0 when
// the failure is the allocator's, the record telling the new size.
void lire_sans_memoire()
{
    dup2(2, 1);
    struct rlimit r = {2ull << 30, 2ull << 30};
    setrlimit(RLIMIT_AS, &r);
    FluxSansFin flux = {"P5\n40000 40000\n255\n", 0};
    FILE *f = fopencookie(&flux, "rb", cookie_io_functions_t{lire_sans_fin, nullptr, nullptr, nullptr});
    ImtmpTemoin temoin;
    Image cible = {0, 0, 0, nullptr};
    const bool ok = LireImageFlux(f, "flux", &cible) == -1 && cible.data == nullptr &&
                    cible.width == 40000 && cible.height == 40000 && Imtmp.data == temoin.avant.data;
    _exit(ok ? 0 : 2);
}

// Child of a death test: writes im under a file-size limit of 1000 bytes,
// which holds for root too. Exits 0 when the write reports its failure.
void ecrire_sous_limite(const std::string &cible, const Image &im)
{
    dup2(2, 1);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &r);
    _exit(EcrireImage(cible.c_str(), &im) == -1 ? 0 : 2);
}

const std::string ENTETE_2x1 = "P5\n# width height\n2 1\n255\n";

} // namespace

// ---------------------------------------------------------------------------
// Reading and writing

TEST(Fichiers, AllerRetourRestaureChampsEtPixels)
{
    DossierTemporaire d;
    Image im;
    ASSERT_EQ(CreerImage(&im, 16, 16), 0);
    for (int i = 0; i < 256; i++)
        im.data[i] = (Pixel)i;
    ASSERT_EQ(EcrireImage(d.fichier("a.pgm").c_str(), &im), 0);

    // The reader fills only the record it is given.
    ImtmpTemoin temoin;
    Image lue = {0, 0, 0, nullptr};
    ASSERT_EQ(LireImage(d.fichier("a.pgm").c_str(), &lue), 0);
    EXPECT_EQ(lue.width, 16);
    EXPECT_EQ(lue.height, 16);
    EXPECT_EQ(lue.size, 256);
    EXPECT_EQ(lignes_de(lue), lignes_de(im));
    temoin.verifier();
    LibererImage(&im);
    LibererImage(&lue);
}

TEST(Fichiers, ImageDe3000ColonnesFaitLAllerRetour)
{
    DossierTemporaire d;
    Image im = image_aleatoire(3000, 3, 11);
    ASSERT_EQ(EcrireImage(d.fichier("large.pgm").c_str(), &im), 0);
    Image lue = {0, 0, 0, nullptr};
    ASSERT_EQ(LireImage(d.fichier("large.pgm").c_str(), &lue), 0);
    EXPECT_EQ(lignes_de(lue), lignes_de(im));
    LibererImage(&im);
    LibererImage(&lue);
}

TEST(Fichiers, OctetsEcritsEtBits8Bas)
{
    DossierTemporaire d;
    Image im = image_de({{256, 300, -1}, {0, 7, 255}});
    CaptureMessages c;
    ASSERT_EQ(EcrireImage(d.fichier("o.pgm").c_str(), &im), 0);
    EXPECT_EQ(c.texte(), "");
    EXPECT_EQ(lire_octets(d.fichier("o.pgm")),
              std::string("P5\n# width height\n3 2\n255\n") + std::string("\x00\x2c\xff\x00\x07\xff", 6));
    LibererImage(&im);
}

// Headers the reader accepts, and the pixels it then takes.
struct CasLecture {
    const char *nom;
    std::string octets;
    std::vector<std::vector<int>> attendu;
};

TEST(Fichiers, LecteurAccepteLesVariantesDEntete)
{
    const CasLecture cas[] = {
        {"commentaires avant la taille", "P5\n#a\n#\n# c\n2 1\n255\nAB", {{65, 66}}},
        {"commentaires avant le maximum", "P5\n2 1\n#x\n#y\n#z\n255\nAB", {{65, 66}}},
        {"commentaires aux deux places", "P5\n# w h\n2 1\n# m\n255\nAB", {{65, 66}}},
        {"commentaire apres le maximum pris comme pixels", "P5\n3 1\n255\n#ab", {{35, 97, 98}}},
        {"taille sur la premiere ligne ignoree", "P5 7 7 255\n2 1\n255\nAB", {{65, 66}}},
        // The magic line is read in pieces of 255 characters; the second
        // piece is taken as the size line.
        {"ligne magique de plus de 255 caracteres", "P5" + std::string(253, ' ') + "2 1\n255\nAB", {{65, 66}}},
        {"octets 0 et 255", "P5\n2 1\n255\n" + std::string("\x00\xff", 2), {{0, 255}}},
    };
    DossierTemporaire d;
    for (const CasLecture &c : cas) {
        SCOPED_TRACE(c.nom);
        ecrire_octets(d.fichier("l.pgm"), c.octets);
        Image im = {0, 0, 0, nullptr};
        ImtmpTemoin temoin;
        CaptureMessages m;
        ASSERT_EQ(LireImage(d.fichier("l.pgm").c_str(), &im), 0);
        EXPECT_EQ(m.texte(), "");
        EXPECT_EQ(lignes_de(im), c.attendu);
        EXPECT_EQ(im.size, im.width * im.height);
        temoin.verifier();
        LibererImage(&im);
    }
}

// A maximum of 256 to 65535 means two bytes per sample, high byte first,
// scaled to 0 .. 255 as pamdepth 255 does, (v 255 + M/2) / M, with one line
// naming the file; a maximum of 255 stays one byte per sample, silently.
TEST(Fichiers, LecteurLitDeuxOctetsParEchantillonAuDelaDe255)
{
    const struct {
        int maximum;
        std::string echantillons;
        std::vector<std::vector<int>> attendu;
    } cas[] = {
        {255, std::string("\x00\x01\xfe\xff", 4), {{0, 1}, {254, 255}}},
        {256, std::string("\x00\x00\x00\x01\x00\xff\x01\x00", 8), {{0, 1}, {254, 255}}},
        {1000, std::string("\x00\x01\x00\x02\x01\xf4\x03\xe8", 8), {{0, 1}, {128, 255}}},
        {65535, std::string("\x00\x80\x01\x01\x80\x80\xff\xff", 8), {{0, 1}, {128, 255}}},
    };
    DossierTemporaire d;
    const std::string nom = d.fichier("m.pgm");
    for (const auto &c : cas) {
        SCOPED_TRACE(c.maximum);
        const std::string m = std::to_string(c.maximum);
        ecrire_octets(nom, "P5\n2 2\n" + m + "\n" + c.echantillons);
        Image im = {0, 0, 0, nullptr};
        CaptureMessages capture;
        ASSERT_EQ(LireImage(nom.c_str(), &im), 0);
        EXPECT_EQ(capture.texte(), c.maximum == 255 ? ""
                                                    : "ATTENTION " + nom + ": niveaux 0 a " + m +
                                                          " ramenes a 0 a 255\n");
        EXPECT_EQ(lignes_de(im), c.attendu);
        LibererImage(&im);
    }
}

// Files the reader refuses with one message; the target and the working
// image stay as they were.
struct CasRefus {
    const char *nom;
    std::string octets;
    const char *message_exact; // null: any one line starting "ERREUR"; "@" is the file's name
};

// The exact message with the file's name in place of "@".
static std::string avec_nom(const char *modele, const std::string &nom)
{
    std::string s = modele;
    const size_t i = s.find('@');
    return i == std::string::npos ? s : s.replace(i, 1, nom);
}

static const char INCONNU[] =
    "ERREUR @: format d'image inconnu (formats lus: PNG, JPEG, TIFF, PGM, PPM, PBM, PAM)\n";

TEST(Fichiers, LecteurRefuseLesEntetesInvalides)
{
    const CasRefus cas[] = {
        {"P6 tronque", "P6\n2 1\n255\nAB", "ERREUR @: fichier tronque (image 2 x 1 incomplete)\n"},
        {"fichier vide", "", INCONNU},
        {"magie en minuscules", "p5\n2 1\n255\nAB", INCONNU},
        {"magie P8", "P8\n2 1\n255\nAB", INCONNU},
        {"GIF", "GIF89a\x01\x00\x01\x00", INCONNU},
        {"maximum 65536", "P5\n2 1\n65536\nABCD", "ERREUR @: valeur maximale 65536 hors de 1 a 65535\n"},
        {"largeur 0", "P5\n0 3\n255\n", nullptr},
        {"hauteur 0", "P5\n3 0\n255\n", nullptr},
        {"100000 x 100000", "P5\n100000 100000\n255\n" + std::string(64, 'x'), nullptr},
        {"largeur negative", "P5\n-2 3\n255\nABCDEF", nullptr},
        {"hauteur negative", "P5\n2 -3\n255\nABCDEF", nullptr},
        {"taille illisible", "P5\nab cd\n255\nAB", nullptr},
        {"taille sur deux lignes", "P5\n2\n1\n255\nAB", nullptr},
        {"maximum illisible", "P5\n2 1\nxyz\nAB", nullptr},
        {"fin apres la magie", "P5\n", nullptr},
        {"fin apres la taille", "P5\n2 1\n", nullptr},
        {"fin dans les commentaires avant la taille", "P5\n# a\n# b", nullptr},
        {"fin dans les commentaires avant le maximum", "P5\n2 1\n#c\n#d\n", nullptr},
    };
    DossierTemporaire d;
    for (const CasRefus &c : cas) {
        SCOPED_TRACE(c.nom);
        ecrire_octets(d.fichier("r.pgm"), c.octets);
        ImtmpTemoin temoin;
        Image cible = {5, 6, 30, nullptr};
        CaptureMessages m;
        EXPECT_EQ(LireImage(d.fichier("r.pgm").c_str(), &cible), -1);
        if (c.message_exact != nullptr)
            EXPECT_EQ(m.texte(), avec_nom(c.message_exact, d.fichier("r.pgm")));
        else
            attendre_une_ligne_erreur(m.texte());
        temoin.verifier();
        attendre_meme_record(cible, Image{5, 6, 30, nullptr});
    }
}

TEST(Fichiers, FichierIntrouvable)
{
    ImtmpTemoin temoin;
    Image cible = {0, 0, 0, nullptr};
    CaptureMessages m;
    EXPECT_EQ(LireImage("absent/rien.pgm", &cible), -1);
    EXPECT_EQ(m.texte(), "ERREUR fopen(absent/rien.pgm)\n");
    temoin.verifier();
}

// A regular file shorter than its header claims fails with one line naming
// it, before allocating: the target record is not touched, even when the
// header asks for more than a gigabyte.
TEST(Fichiers, FichierCourtEchoueEnUneLigneAvantDAllouer)
{
    const std::pair<const char *, std::string> cas[] = {
        {"une ligne sur deux", "P5\n4 2\n255\nABCD"},
        {"un octet de moins", "P5\n4 2\n255\nABCDEFG"},
        {"sans pixels", "P5\n4 2\n255\n"},
        {"entete de 40000 x 40000", "P5\n40000 40000\n255\nABCD"},
    };
    DossierTemporaire d;
    for (const auto &[nom, octets] : cas) {
        SCOPED_TRACE(nom);
        ecrire_octets(d.fichier("c.pgm"), octets);
        ImtmpTemoin temoin;
        Image cible = {5, 6, 30, nullptr};
        CaptureMessages m;
        EXPECT_EQ(LireImage(d.fichier("c.pgm").c_str(), &cible), -1);
        const std::string taille = nom == std::string("entete de 40000 x 40000") ? "40000 x 40000" : "4 x 2";
        EXPECT_EQ(m.texte(), "ERREUR " + d.fichier("c.pgm") + ": fichier tronque (image " + taille + " incomplete)\n");
        temoin.verifier();
        attendre_meme_record(cible, Image{5, 6, 30, nullptr});
    }
}

// On a stream whose length is not known, the short read is found in the
// rows: one line naming the stream, and the working image is still the previous one.
TEST(Fichiers, FluxCourtEchoueDansLesLignesEnUneLigne)
{
    std::string octets = "P5\n4 2\n255\nABCDEF";
    FILE *f = fmemopen(octets.data(), octets.size(), "rb");
    ASSERT_NE(f, nullptr);
    ImtmpTemoin temoin;
    Image cible = {0, 0, 0, nullptr};
    CaptureMessages m;
    EXPECT_EQ(LireImageFlux(f, "flux", &cible), -1);
    fclose(f);
    EXPECT_EQ(m.texte(), "ERREUR flux: fichier tronque (image 4 x 2 incomplete)\n");
    temoin.verifier();
    EXPECT_EQ(cible.width, 4);
    EXPECT_EQ(cible.height, 2);
    LibererImage(&cible);
}

// The allocator's failure, provoked with a limit on the address space in a
// child process. AddressSanitizer reserves more address space than any
// such limit allows, so the check runs in the plain build only.
TEST(FichiersMort, AllocationImpossible)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "a limit on the address space does not combine with AddressSanitizer";
#endif
    EXPECT_EXIT(lire_sans_memoire(), testing::ExitedWithCode(0), "^ERREUR malloc \\(3200000000\\)\n$");
}

// ---------------------------------------------------------------------------
// Writer failures and the safe replacement

TEST(Fichiers, LargeurNulleNeSEcritPasEtGardeLAncienFichier)
{
    DossierTemporaire d;
    const std::string cible = d.fichier("ancien.pgm");
    ecrire_octets(cible, "contenu precedent");
    Image im;
    ASSERT_EQ(CreerImage(&im, 0, 3), 0);
    CaptureMessages m;
    EXPECT_EQ(EcrireImage(cible.c_str(), &im), -1);
    EXPECT_EQ(m.texte(), "ERREUR fwrite()\n");
    EXPECT_EQ(lire_octets(cible), "contenu precedent");
    EXPECT_EQ(entrees(d.chemin), std::vector<std::string>{"ancien.pgm"});
    LibererImage(&im);
}

TEST(Fichiers, HauteurNulleSEcritEnEnteteSeul)
{
    DossierTemporaire d;
    Image im;
    ASSERT_EQ(CreerImage(&im, 3, 0), 0);
    CaptureMessages m;
    EXPECT_EQ(EcrireImage(d.fichier("h0.pgm").c_str(), &im), 0);
    EXPECT_EQ(m.texte(), "");
    EXPECT_EQ(lire_octets(d.fichier("h0.pgm")), "P5\n# width height\n3 0\n255\n");
    LibererImage(&im);
}

// /dev/full takes the bytes into the buffer and fails when they reach it:
// at the close for a small image, inside the rows for a large one.
TEST(Fichiers, PeripheriquePleinEchoueAvecUnMessage)
{
    for (int hauteur : {1, 64}) {
        SCOPED_TRACE(hauteur);
        Image im = image_aleatoire(2048, hauteur, 3);
        CaptureMessages m;
        EXPECT_EQ(EcrireImage("/dev/full", &im), -1);
        EXPECT_EQ(m.texte(), "ERREUR fwrite()\n");
        LibererImage(&im);
    }
}

// A write that fails half way (a file-size limit, which holds for root
// too) leaves the previous file byte for byte and no temporary file.
TEST(FichiersMort, EchecEnCoursDEcritureGardeLAncienFichier)
{
    DossierTemporaire d;
    const std::string cible = d.fichier("garde.pgm");
    const std::string ancien = ENTETE_2x1 + "AB";
    ecrire_octets(cible, ancien);
    Image im = image_aleatoire(100, 100, 5);
    EXPECT_EXIT(ecrire_sous_limite(cible, im), testing::ExitedWithCode(0), "^ERREUR fwrite\\(\\)\n$");
    EXPECT_EQ(lire_octets(cible), ancien);
    EXPECT_EQ(entrees(d.chemin), std::vector<std::string>{"garde.pgm"});
    LibererImage(&im);
}

TEST(Fichiers, DossierInexistantEchoueSurLaCible)
{
    DossierTemporaire d;
    const std::string cible = d.fichier("manque/x.pgm");
    Image im = image_de({{1, 2}});
    CaptureMessages m;
    EXPECT_EQ(EcrireImage(cible.c_str(), &im), -1);
    EXPECT_EQ(m.texte(), "ERREUR fopen(" + cible + ")\n");
    LibererImage(&im);
}

TEST(Fichiers, ModeDuFichierEcrit)
{
    DossierTemporaire d;
    Image im = image_de({{1, 2}});
    const mode_t masque_initial = umask(077);

    // An existing target keeps its own mode, whatever the mask.
    const std::string existant = d.fichier("existant.pgm");
    ecrire_octets(existant, "x");
    ASSERT_EQ(chmod(existant.c_str(), 0640), 0);
    EXPECT_EQ(EcrireImage(existant.c_str(), &im), 0);
    struct stat st;
    ASSERT_EQ(stat(existant.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(lire_octets(existant), ENTETE_2x1 + "\x01\x02");

    // A new one gets what fopen(name, "wb") would give it.
    for (mode_t masque : {077, 022, 002}) {
        SCOPED_TRACE(masque);
        umask(masque);
        const std::string nouveau = d.fichier("nouveau" + std::to_string(masque) + ".pgm");
        EXPECT_EQ(EcrireImage(nouveau.c_str(), &im), 0);
        ASSERT_EQ(stat(nouveau.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~masque);
    }
    umask(masque_initial);
    LibererImage(&im);
}

TEST(Fichiers, FichierVideCree)
{
    DossierTemporaire d;
    const std::string nom = d.fichier("tmp.pgm");
    ecrire_octets(nom, "ancien contenu");
    EXPECT_EQ(CreerFichierTravailVide(nom.c_str()), 0);
    EXPECT_EQ(lire_octets(nom), "");
    EXPECT_EQ(entrees(d.chemin), std::vector<std::string>{"tmp.pgm"});
}

// ---------------------------------------------------------------------------
// Same file

TEST(Fichiers, MemeFichier)
{
    DossierTemporaire d;
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(d.chemin.c_str()), 0);
    const std::string abs = std::filesystem::current_path().string();
    ecrire_octets("x", "1");
    ecrire_octets("y", "2");
    std::filesystem::create_directory("sous");
    ASSERT_EQ(link("x", "lien_dur"), 0);
    ASSERT_EQ(symlink("x", "lien_symbolique"), 0);

    struct {
        const char *a;
        std::string b;
        bool attendu;
    } cas[] = {
        {"x", "./x", true},
        {"x", abs + "/x", true},
        {"x", "sous/../x", true},
        {"x", "lien_dur", true},
        {"x", "lien_symbolique", true},
        {"x", "y", false},
        {"absent", "./absent", true},
        {"absent", abs + "/absent", true},
        {"absent", "sous/../absent", true},
        {"absent", "sous/absent", false},
        {"absent", "x", false},
        {"absent", "autre_absent", false},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(meme_fichier(c.a, c.b), c.attendu);
        EXPECT_EQ(meme_fichier(c.b, c.a), c.attendu);
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Display buffer

TEST(Affichage, BasculeLignesDuBasEnPremierEtBits8Bas)
{
    const struct {
        std::vector<std::vector<int>> lignes;
        std::vector<int> octets;
    } cas[] = {
        {{{1, 2}, {3, 4}}, {3, 4, 1, 2}},
        {{{300, -1, 256}}, {44, 255, 0}},
        {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {7, 8, 9, 4, 5, 6, 1, 2, 3}},
        {{{1}, {2}, {3}}, {3, 2, 1}},
    };
    for (const auto &c : cas) {
        Image im = image_de(c.lignes);
        std::vector<unsigned char> tampon(c.octets.size() + 1, 0xAA);
        BasculeImage(&im, tampon.data());
        EXPECT_EQ(std::vector<int>(tampon.begin(), tampon.end() - 1), c.octets);
        EXPECT_EQ(tampon.back(), 0xAA);
        EXPECT_EQ(Itmp, tampon.data());
        LibererImage(&im);
    }
}

TEST(Affichage, ImageSansPixelsNeRemplitRien)
{
    for (auto [w, hh] : {std::pair{0, 3}, std::pair{3, 0}}) {
        Image im;
        ASSERT_EQ(CreerImage(&im, w, hh), 0);
        unsigned char tampon[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        Itmp = nullptr;
        BasculeImage(&im, tampon);
        EXPECT_EQ(Itmp, tampon);
        for (unsigned char o : tampon)
            EXPECT_EQ(o, 0xAA);
        LibererImage(&im);
    }
}

// The message goes to standard output; the child sends that to its
// standard error, which the death test reads.
TEST(AffichageMort, ImageSansTableauTermineLeProgramme)
{
    for (auto [w, hh] : {std::pair{2, 2}, std::pair{0, 2}, std::pair{2, 0}}) {
        Image vide = {w, hh, w * hh, nullptr};
        unsigned char tampon[4];
        EXPECT_EXIT(
            {
                dup2(2, 1);
                BasculeImage(&vide, tampon);
            },
            testing::ExitedWithCode(1), "^Erreur: impossible de Basculer l'image\n$");
    }
}

TEST(Affichage, TamponGranditEtItmpSuit)
{
    Itmp = nullptr;
    Image petite = image_uniforme(2, 2, 9);
    unsigned char *a = TamponAffichage(&petite);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Itmp, a);

    Image grande = image_aleatoire(64, 48, 1);
    unsigned char *b = TamponAffichage(&grande);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Itmp, b);
    // The sanitizer build checks that the grown buffer holds the image.
    BasculeImage(&grande, b);
    EXPECT_EQ(b[0], (unsigned char)grande.data[47 * 64]);
    EXPECT_EQ(b[64 * 48 - 1], (unsigned char)grande.data[63]);

    // A smaller image fits the buffer already there.
    EXPECT_TRUE(TamponSuffit(&petite));
    EXPECT_TRUE(TamponSuffit(&grande));
    Image plus_grande = image_uniforme(65, 48, 0);
    EXPECT_FALSE(TamponSuffit(&plus_grande));
    LibererImage(&plus_grande);
    EXPECT_EQ(TamponAffichage(&petite), b);
    EXPECT_EQ(Itmp, b);
    LibererImage(&petite);
    LibererImage(&grande);
}

// A large array released is taken again by the next array of about its
// size, not by one of half its size or less.
TEST(Affichage, TableauLibereRepris)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "released arrays go to AddressSanitizer's quarantine";
#endif
    Image a, b, c;
    ASSERT_EQ(CreerImage(&a, 2048, 1024), 0);
    Pixel *p = a.data;
    LibererImage(&a);
    EXPECT_EQ(a.data, nullptr);
    ASSERT_EQ(CreerImage(&b, 1024, 1024), 0);
    EXPECT_NE(b.data, p);
    ASSERT_EQ(CreerImage(&c, 2000, 1024), 0);
    EXPECT_EQ(c.data, p);
    c.data[2000 * 1024 - 1] = 7;
    LibererImage(&b);
    LibererImage(&c);
}

// The pages of the n bytes at p that are in memory, in bytes (n when all
// are).
size_t octets_en_memoire(const void *p, size_t n)
{
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t debut = (uintptr_t)p & ~(page - 1), fin = (uintptr_t)p + n;
    std::vector<unsigned char> v((fin - debut + page - 1) / page);
    if (mincore((void *)debut, fin - debut, v.data()) != 0)
        return 0;
    size_t k = 0;
    for (unsigned char c : v)
        k += c & 1;
    return k == v.size() ? n : k * page;
}

// With no array kept, one is made with its pages in memory, and the next
// array of its size takes it; one kept that fits already stays, and one
// of another size gives way.
TEST(Affichage, ReservePreparee)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "released arrays go to AddressSanitizer's quarantine";
#endif
    const size_t octets = (size_t)2048 * 2048 * sizeof(Pixel);
    Image a;
    ASSERT_EQ(CreerImage(&a, 2048, 2048), 0);
    preparer_reserve(octets);
    Image b;
    ASSERT_EQ(CreerImage(&b, 2048, 2048), 0);
    EXPECT_EQ(octets_en_memoire(b.data, octets), octets);
    Pixel *p = b.data;
    LibererImage(&b);
    preparer_reserve(octets);
    ASSERT_EQ(CreerImage(&b, 2048, 2048), 0);
    EXPECT_EQ(b.data, p);
    LibererImage(&b);
    preparer_reserve(octets / 4);
    ASSERT_EQ(CreerImage(&b, 1024, 1024), 0);
    EXPECT_EQ(octets_en_memoire(b.data, octets / 4), octets / 4);
    LibererImage(&a);
    LibererImage(&b);
}

// Kept messages: in the buffer, in order and whole however long, nothing
// on the stream; and only those of the thread that keeps them.
TEST(Messages, GardesPuisRendus)
{
    CaptureMessages c;
    std::string gardes, autre;
    garder_messages(&gardes);
    message("un %d\n", 1);
    std::thread t([&] { message("d'un autre fil\n"); });
    t.join();
    const std::string long_texte(5000, 'x');
    message("%s|\n", long_texte.c_str());
    garder_messages(nullptr);
    message("apres\n");
    EXPECT_EQ(gardes, "un 1\n" + long_texte + "|\n");
    EXPECT_EQ(c.texte(), "d'un autre fil\napres\n");
}

// ---------------------------------------------------------------------------
// Centring rule and eraser mapping

TEST(Placement, RegleDeCentrage)
{
    const struct {
        int fen_x, fen_y;
        double z;
        int largeur, hauteur;
        int px, py;
    } cas[] = {
        {101, 101, 1.0, 101, 101, 0, 0},   // 50 - 50.5, truncated
        {400, 300, 2.0, 100, 50, 100, 100},
        {99, 11, 1.0, 11, 11, 43, 0},      // 49 - 5.5: halving the window first
        {100, 100, 2.0, 100, 100, 0, 0},   // -50, clamped
        {100, 100, 0.0625, 100, 100, 46, 46},
        {300, 200, 0.5, 101, 51, 124, 87}, // 150 - 25.25, 100 - 12.75
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << c.fen_x << "x" << c.fen_y << " z" << c.z);
        int px = -1, py = -1;
        position_image(c.fen_x, c.fen_y, c.z, c.largeur, c.hauteur, &px, &py);
        EXPECT_EQ(px, c.px);
        EXPECT_EQ(py, c.py);
    }
}

// One eraser step at window position (x, y), as the main window does it.
TEST(Placement, CorrespondanceDeLaGomme)
{
    struct Rect {
        int r0, r1, c0, c1; // painted rows and columns; r0 < 0: nothing
    };
    const struct {
        const char *nom;
        int fen_x, fen_y;
        double z;
        int largeur, hauteur, t, x, y;
        Rect peint;
    } cas[] = {
        {"zoom 1, x = px", 20, 20, 1.0, 10, 10, 1, 5, 5, {0, 0, 0, 0}},
        {"zoom 1, x = px + largeur", 20, 20, 1.0, 10, 10, 5, 15, 5, {-1, 0, 0, 0}},
        {"zoom 1, y = py + hauteur", 20, 20, 1.0, 10, 10, 5, 5, 15, {-1, 0, 0, 0}},
        {"zoom 1, au-dessus", 20, 20, 1.0, 10, 10, 5, 7, 4, {-1, 0, 0, 0}},
        {"zoom 2, decalage (7, 3)", 40, 40, 2.0, 20, 20, 5, 7, 3, {1, 5, 3, 7}},
        {"zoom 0.5, decalage (7, 3)", 40, 40, 0.5, 20, 20, 5, 22, 18, {6, 10, 14, 18}},
        {"pixel en bas a droite, cote 9", 10, 10, 1.0, 10, 10, 9, 9, 9, {9, 9, 9, 9}},
        {"coupe au bord droit", 10, 10, 1.0, 10, 10, 5, 7, 2, {2, 6, 7, 9}},
        {"coupe au bord bas", 10, 10, 1.0, 10, 10, 5, 2, 8, {8, 9, 2, 6}},
        {"cote 1", 10, 10, 1.0, 10, 10, 1, 3, 4, {4, 4, 3, 3}},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        Image im = image_uniforme(c.largeur, c.hauteur, 0);
        int px, py;
        position_image(c.fen_x, c.fen_y, c.z, c.largeur, c.hauteur, &px, &py);
        const bool dessus = sur_image(c.x, c.y, px, py, c.z, c.largeur, c.hauteur);
        EXPECT_EQ(dessus, c.peint.r0 >= 0);
        if (dessus)
            peindre_carre(&im, c.x - px, c.y - py, c.z, c.t);
        for (int r = 0; r < c.hauteur; r++)
            for (int k = 0; k < c.largeur; k++) {
                const bool dedans =
                    c.peint.r0 >= 0 && r >= c.peint.r0 && r <= c.peint.r1 && k >= c.peint.c0 && k <= c.peint.c1;
                EXPECT_EQ(im.data[r * c.largeur + k], dedans ? 255 : 0) << "row " << r << " col " << k;
            }
        LibererImage(&im);
    }
}
