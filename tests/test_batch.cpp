// atelier-batch run as a real process: its bytes and lines against the
// program's own functions run in-process, both output streams, pipelines
// with the Netpbm tools, usage errors, and failed reads and writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "filtre.h"
#include "histogramme.h"
#include "image.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> mots(const std::string &s)
{
    std::istringstream in(s);
    return std::vector<std::string>(std::istream_iterator<std::string>(in),
                                    std::istream_iterator<std::string>());
}

std::string echantillon()
{
    return std::string(getenv("ATELIER_SAMPLES")) + "/scene.pgm";
}

// The bytes of a file as the tool writes it, from rows of levels.
std::string pgm_de(const std::vector<std::vector<int>> &lignes)
{
    std::string s = "P5\n# width height\n" + std::to_string(lignes[0].size()) + " " +
                    std::to_string(lignes.size()) + "\n255\n";
    for (const auto &ligne : lignes)
        for (int v : ligne)
            s += (char)v;
    return s;
}

// ---------------------------------------------------------------------------
// Running the tool

struct Resultat {
    int statut; // exit status, -1 when the process did not exit
    std::string sortie;
    std::string erreur;
};

// A run's setting: bytes on standard input, standard output sent to a file
// instead of the pipe, a limit on the size of the files it writes (0: none).
struct Reglage {
    std::string entree;
    const char *sortie_vers = nullptr;
    rlim_t limite_fichier = 0;
};

const char *batch()
{
    const char *b = getenv("ATELIER_BATCH_BIN");
    return b != nullptr ? b : "atelier-batch";
}

[[noreturn]] void executer(const std::vector<std::string> &args, const Reglage &r, int in,
                           int out, int err)
{
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (r.sortie_vers != nullptr) {
        const int fd = open(r.sortie_vers, O_WRONLY);
        if (fd >= 0)
            dup2(fd, 1);
    }
    if (r.limite_fichier > 0) {
        const rlimit l = {r.limite_fichier, r.limite_fichier};
        setrlimit(RLIMIT_FSIZE, &l);
        signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    }
    signal(SIGPIPE, SIG_DFL);
    std::vector<char *> argv = {const_cast<char *>(batch())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(batch(), argv.data());
    _exit(127);
}

// Runs the tool with args, feeding standard input and reading both output
// streams at once, so that no full pipe can block it.
Resultat lancer(const std::vector<std::string> &args, const Reglage &r = {})
{
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {-1, "", "pipe2"};
    const pid_t pid = fork();
    if (pid == 0)
        executer(args, r, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Resultat res = {-1, "", ""};
    int fd_entree = in[1];
    size_t envoyes = 0;
    if (r.entree.empty()) {
        close(fd_entree);
        fd_entree = -1;
    }
    int lecture[2] = {out[0], err[0]};
    std::string *cible[2] = {&res.sortie, &res.erreur};
    while (lecture[0] >= 0 || lecture[1] >= 0) {
        pollfd p[3] = {{lecture[0], POLLIN, 0}, {lecture[1], POLLIN, 0}, {fd_entree, POLLOUT, 0}};
        if (poll(p, 3, 120000) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].revents == 0)
                continue;
            char tampon[65536];
            const ssize_t n = read(lecture[i], tampon, sizeof tampon);
            if (n > 0) {
                cible[i]->append(tampon, (size_t)n);
            } else {
                close(lecture[i]);
                lecture[i] = -1;
            }
        }
        if (fd_entree >= 0 && p[2].revents != 0) {
            const ssize_t n = write(fd_entree, r.entree.data() + envoyes, r.entree.size() - envoyes);
            if (n > 0)
                envoyes += (size_t)n;
            if (n <= 0 || envoyes == r.entree.size()) {
                close(fd_entree);
                fd_entree = -1;
            }
        }
    }
    for (int fd : {lecture[0], lecture[1], fd_entree})
        if (fd >= 0)
            close(fd);
    int etat = 0;
    waitpid(pid, &etat, 0);
    res.statut = WIFEXITED(etat) ? WEXITSTATUS(etat) : -1;
    return res;
}

std::vector<std::string> arguments(std::vector<std::string> debut, const std::string &operations)
{
    for (const std::string &m : mots(operations))
        debut.push_back(m);
    return debut;
}

// ---------------------------------------------------------------------------
// What the program's own functions give

struct Attendu {
    std::string pgm;    // the saved file's bytes
    std::string traces; // the commands' lines
    std::string hist;   // the histogram window's two lines, each ended
};

// The program's way: the start image read, the commands' functions, and
// "Enregistrer".
Attendu reference(const std::string &fichier, const std::function<void(Image *)> &programme)
{
    Attendu a;
    Image im = {0, 0, 0, nullptr};
    EXPECT_EQ(LireImage(fichier.c_str(), &im), 0);
    {
        CaptureMessages capture;
        programme(&im);
        a.traces = capture.texte();
    }
    DossierTemporaire d;
    EXPECT_EQ(EcrireImage(d.fichier("attendu.pgm").c_str(), &im), 0);
    a.pgm = lire_octets(d.fichier("attendu.pgm"));
    char ligne1[200], ligne2[200];
    Hist hist;
    calculer_histogramme(&im, &hist);
    lignes_Parametre_Image(&hist, ligne1, ligne2);
    a.hist = std::string(ligne1) + "\n" + ligne2 + "\n";
    LibererImage(&im);
    return a;
}

// "Expansion Dynamique" after the refresh sequence of the previous
// command, which left the image's histogram in h.
void expansion_du_programme(Image *im)
{
    int amin, amax;
    CalculHisto(im);
    transfAffine(&amin, &amax);
    transformation_Expansion(im, amin, amax);
}

// "Image Contour" as the program runs it: the contour stored in
// "tmps.pgm", read back and thresholded in place by the cycle, and the
// result round-tripped through "tmp.pgm" into the working image.
void contour_du_programme(Image *im, Pixel sb, Pixel sh)
{
    DossierTemporaire d;
    const std::string tmps = d.fichier("tmps.pgm"), tmp = d.fichier("tmp.pgm");
    ASSERT_EQ(commande_Contour(im), 0);
    Image lu, relu;
    ASSERT_EQ(EcrireImage(tmps.c_str(), im), 0);
    ASSERT_EQ(LireImage(tmps.c_str(), &lu), 0);
    ASSERT_EQ(commande_Seuillage(&lu, sb, sh), 0);
    ASSERT_EQ(EcrireImage(tmp.c_str(), &lu), 0);
    ASSERT_EQ(LireImage(tmp.c_str(), &relu), 0);
    std::copy(relu.data, relu.data + relu.size, im->data);
    LibererImage(&lu);
    LibererImage(&relu);
}

// The fixtures: the sample scene, a small random image (erase=20,15,9 runs
// past its edges) and a small uniform one (the square starts outside it).
std::vector<std::string> fixtures(const DossierTemporaire &d)
{
    Image alea = image_aleatoire(23, 17, 2024), uniforme = image_uniforme(8, 6, 100);
    EXPECT_EQ(EcrireImage(d.fichier("alea.pgm").c_str(), &alea), 0);
    EXPECT_EQ(EcrireImage(d.fichier("uniforme.pgm").c_str(), &uniforme), 0);
    LibererImage(&alea);
    LibererImage(&uniforme);
    return {echantillon(), d.fichier("alea.pgm"), d.fichier("uniforme.pgm")};
}

// ---------------------------------------------------------------------------
// Every operation, alone and in chains, on every fixture

struct Cas_operation {
    const char *operations;
    std::function<void(Image *)> programme; // the same by the menu commands' functions
};

void PrintTo(const Cas_operation &c, std::ostream *os)
{
    *os << c.operations;
}

const Cas_operation cas_operations[] = {
    {"mean=1", [](Image *im) { commande_Lineaire(im, 1); }},
    {"mean=3", [](Image *im) { commande_Lineaire(im, 3); }},
    {"mean=9", [](Image *im) { commande_Lineaire(im, 9); }},
    {"median=3", [](Image *im) { filtreMedian(im, im, 3); }},
    {"median=9", [](Image *im) { filtreMedian(im, im, 9); }},
    {"nagao", [](Image *im) { filtre_de_Nagao(im, im); }},
    {"sobel", [](Image *im) { commande_Sobel(im); }},
    {"invert", [](Image *im) { inverser(im); }},
    {"expand", expansion_du_programme},
    {"contour=20,60", [](Image *im) { contour_du_programme(im, 20, 60); }},
    {"contour=50,50", [](Image *im) { contour_du_programme(im, 50, 50); }},
    {"erase=2,3,5", [](Image *im) { peindre_carre(im, 2, 3, 1.0, 5); }},
    {"erase=20,15,9", [](Image *im) { peindre_carre(im, 20, 15, 1.0, 9); }},
    {"stroke=9,20,15", [](Image *im) { peindre_carre(im, 20, 15, 1.0, 9); }},
    {"stroke=5,2,3,20,15,4,4",
     [](Image *im) {
         for (auto [x, y] : {std::pair{2, 3}, {20, 15}, {4, 4}})
             peindre_carre(im, x, y, 1.0, 5);
     }},
    {"median=3 sobel",
     [](Image *im) {
         filtreMedian(im, im, 3);
         commande_Sobel(im);
     }},
    {"expand contour=20,60",
     [](Image *im) {
         expansion_du_programme(im);
         contour_du_programme(im, 20, 60);
     }},
};

class Operations : public testing::TestWithParam<Cas_operation> {};

// A file run writes the image and prints the lines on standard output; a
// pipe run, "-" in and out, gives the same image alone on standard output
// and the lines, --hist's included, on standard error.
TEST_P(Operations, MemesOctetsEtLignesQueLesCommandes)
{
    DossierTemporaire d;
    const std::string sortie = d.fichier("sortie.pgm");
    for (const std::string &image : fixtures(d)) {
        SCOPED_TRACE(image);
        const Attendu a = reference(image, GetParam().programme);

        Resultat r = lancer(arguments({image, sortie}, GetParam().operations));
        EXPECT_EQ(r.statut, 0);
        EXPECT_EQ(r.sortie, a.traces);
        EXPECT_EQ(r.erreur, "");
        EXPECT_TRUE(lire_octets(sortie) == a.pgm);

        r = lancer(arguments({"--hist", "-", "-"}, GetParam().operations), {lire_octets(image)});
        EXPECT_EQ(r.statut, 0);
        EXPECT_TRUE(r.sortie == a.pgm);
        EXPECT_EQ(r.erreur, a.traces + a.hist);
    }
}

INSTANTIATE_TEST_SUITE_P(Batch, Operations, testing::ValuesIn(cas_operations),
                         [](const testing::TestParamInfo<Cas_operation> &info) {
                             std::string nom = info.param.operations;
                             for (char &c : nom)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return nom;
                         });

// ---------------------------------------------------------------------------
// Lines and bytes worked out by hand

struct Cas_litteral {
    std::vector<std::string> options, operations;
    std::vector<std::vector<int>> image, resultat;
    const char *lignes;
};

const std::vector<int> bord_0_255 = {0, 0, 0, 255, 255, 255};
const std::vector<int> bord_sobel = {255, 255, 0, 0, 255, 255};

const Cas_litteral cas_litteraux[] = {
    {{"--hist"},
     {"expand"},
     {{10, 105, 200}},
     {{1, 127, 253}},
     "alpha:1.325521, beta:-11.429688\n"
     "ClasseMax: 1      Max: 1.0      NbPixels: 3\n"
     "amin:0   amax:254\n"},
    {{},
     {"sobel"},
     std::vector<std::vector<int>>(5, bord_0_255),
     std::vector<std::vector<int>>(5, bord_sobel),
     "max 1020, min 0\nalpha:0.249510, beta:0.500000\nnorme max:255.000000\n"},
    {{"--hist"},
     {"sobel"},
     std::vector<std::vector<int>>(4, std::vector<int>(4, 100)),
     std::vector<std::vector<int>>(4, std::vector<int>(4, 255)),
     "max 0, min 0\nalpha:0.000000, beta:0.500000\nnorme max:0.000000\n"
     "ClasseMax: 255      Max: 16.0      NbPixels: 16\n"
     "amin:254   amax:255\n"},
};

std::vector<std::string> ligne_de_commande(const Cas_litteral &c, const std::string &entree,
                                           const std::string &sortie)
{
    std::vector<std::string> args = c.options;
    args.push_back(entree);
    args.push_back(sortie);
    args.insert(args.end(), c.operations.begin(), c.operations.end());
    return args;
}

TEST(Batch, LignesExactesSurLesDeuxFlux)
{
    DossierTemporaire d;
    const std::string entree = d.fichier("entree.pgm"), sortie = d.fichier("sortie.pgm");
    for (const Cas_litteral &c : cas_litteraux) {
        SCOPED_TRACE(c.lignes);
        ecrire_octets(entree, pgm_de(c.image));
        Resultat r = lancer(ligne_de_commande(c, entree, sortie));
        EXPECT_EQ(r.statut, 0);
        EXPECT_EQ(r.sortie, c.lignes);
        EXPECT_EQ(r.erreur, "");
        EXPECT_EQ(lire_octets(sortie), pgm_de(c.resultat));

        r = lancer(ligne_de_commande(c, "-", "-"), {pgm_de(c.image)});
        EXPECT_EQ(r.statut, 0);
        EXPECT_EQ(r.sortie, pgm_de(c.resultat));
        EXPECT_EQ(r.erreur, c.lignes);
    }
}

// ---------------------------------------------------------------------------
// Pipelines with the Netpbm tools

std::string cite(const std::string &mot)
{
    std::string s = "'";
    s += mot;
    s += "'";
    return s;
}

std::string shell(const std::string &commande)
{
    int statut;
    std::string s = sortie_du_shell(commande, &statut);
    EXPECT_EQ(statut, 0) << commande;
    return s;
}

TEST(Batch, PipelinesNetpbm)
{
    DossierTemporaire d;
    const std::string b = cite(batch());
    const std::string rampe = cite(d.fichier("rampe.pgm")), sortie = cite(d.fichier("sortie.pgm"));
    // Through pipes both ways, against Netpbm's own negative.
    EXPECT_EQ(shell("pgmramp -lr 64 32 | " + b + " - - invert | pamtopnm -plain"),
              shell("pgmramp -lr 64 32 | pnminvert | pamtopnm -plain"));

    // A file Netpbm wrote (no comment line) holds the same levels for the
    // tool as for Netpbm, and Netpbm accepts what the tool writes.
    shell("pgmramp -tb 16 40 > " + rampe);
    shell(b + " " + rampe + " " + sortie);
    EXPECT_EQ(shell("pamtopnm -plain " + sortie), shell("pamtopnm -plain " + rampe));
    EXPECT_EQ(shell("pamfile < " + sortie), "stdin:\tPGM raw, 16 by 40  maxval 255\n");
}

// ---------------------------------------------------------------------------
// Usage errors: status 2, one line, nothing read or written

const std::vector<std::string> erreurs_usage[] = {
    {},
    {"IN"},
    {"--hist", "IN"},
    {"--bogus", "IN", "OUT"},
    {"-x", "IN", "OUT"},
    {"IN", "OUT", "blur"},
    {"IN", "OUT", "Mean=3"},
    {"IN", "OUT", "mean=4"},
    {"IN", "OUT", "median=0"},
    {"IN", "OUT", "mean=101"},
    {"IN", "OUT", "median=99999999999999999999"},
    {"IN", "OUT", "median=3x"},
    {"IN", "OUT", "mean=+3"},
    {"IN", "OUT", "mean=-3"},
    {"IN", "OUT", "mean= 3"},
    {"IN", "OUT", "mean="},
    {"IN", "OUT", "mean"},
    {"IN", "OUT", "median=3,3"},
    {"IN", "OUT", "contour=60,20"},
    {"IN", "OUT", "contour=20,256"},
    {"IN", "OUT", "contour=-1,60"},
    {"IN", "OUT", "contour=20"},
    {"IN", "OUT", "contour=20,60,1"},
    {"IN", "OUT", "contour=20,,60"},
    {"IN", "OUT", "erase=1,2,0"},
    {"IN", "OUT", "erase=1,2,10"},
    {"IN", "OUT", "erase=-1,2,3"},
    {"IN", "OUT", "erase=1,2"},
    {"IN", "OUT", "erase=1,2,3,"},
    {"IN", "OUT", "erase=99999999999,0,3"},
    {"IN", "OUT", "nagao=3"},
    {"IN", "OUT", "sobel="},
    {"IN", "OUT", "median=3", "sobel", "mean=2"},
    {"-", "-", "invert", "median=2"},
    {"IN", "OUT", "stroke=5"},
    {"IN", "OUT", "stroke=5,1"},
    {"IN", "OUT", "stroke=5,1,2,3"},
    {"IN", "OUT", "stroke=0,1,2"},
    {"IN", "OUT", "stroke=10,1,2"},
    {"IN", "OUT", "stroke=3,1,99999999999"},
    {"IN", "OUT", "stroke=3,1,2,"},
    {"IN", "OUT", "stroke"},
    {"IN", "OUT", "--operations"},
    {"--operations", "-", "-", "OUT"},
    {"--operations", "/nonexistent/operations", "IN", "OUT"},
    {"--operations", "-", "--operations", "-", "IN", "OUT"},
    // Standard input holds the image's bytes, not operations.
    {"--operations", "-", "IN", "OUT"},
};

// Each case runs with the input present, then absent: a tool that read it
// before finding the error would fail with status 1 the second time.
TEST(Batch, ErreursDUsage)
{
    DossierTemporaire d;
    const std::string entree = d.fichier("in.pgm"), sortie = d.fichier("out.pgm");
    for (const bool present : {true, false}) {
        if (present)
            ecrire_octets(entree, pgm_de({{1, 2, 3}}));
        else
            fs::remove(entree);
        for (std::vector<std::string> args : erreurs_usage) {
            std::string nom;
            for (std::string &a : args) {
                nom += a + " ";
                a = a == "IN" ? entree : a == "OUT" ? sortie : a;
            }
            SCOPED_TRACE(nom + (present ? "(input present)" : "(input absent)"));
            const Resultat r = lancer(args, {pgm_de({{1, 2, 3}})});
            EXPECT_EQ(r.statut, 2);
            EXPECT_EQ(r.sortie, "");
            EXPECT_EQ(r.erreur.rfind("atelier-batch: ", 0), 0u) << r.erreur;
            EXPECT_EQ(std::count(r.erreur.begin(), r.erreur.end(), '\n'), 1) << r.erreur;
            EXPECT_EQ(r.erreur.back(), '\n');
            EXPECT_FALSE(fs::exists(sortie));
        }
    }
}

TEST(Batch, AideSurLaSortieStandard)
{
    const Resultat r = lancer({"--help"});
    EXPECT_EQ(r.statut, 0);
    EXPECT_EQ(r.sortie.rfind("usage: atelier-batch [--hist] INPUT OUTPUT [OPERATION ...]\n", 0), 0u);
    EXPECT_EQ(r.erreur, "");
}

// --operations: the words of a file or of standard input, separated by
// any white space, after those of the command line; the same bytes and
// lines as the same operations given as arguments.
TEST(Batch, OperationsDUnFichierOuDeLEntree)
{
    DossierTemporaire d;
    const std::string image = fixtures(d)[1], sortie = d.fichier("sortie.pgm");
    std::string ops = "median=3\t sobel\n";
    std::vector<std::string> args = {image, sortie, "invert", "median=3", "sobel"};
    for (int i = 0; i < 300; i++) {
        const std::string e = "erase=" + std::to_string(i % 23) + "," + std::to_string(i / 23) + ",2";
        ops += e + (i % 7 == 0 ? "\n\n" : " ");
        args.push_back(e);
    }
    ops += "contour=20,60\n";
    args.push_back("contour=20,60");
    const Resultat attendu = lancer(args);
    ASSERT_EQ(attendu.statut, 0);
    const std::string pgm = lire_octets(sortie);
    fs::remove(sortie);

    Resultat r = lancer({"--operations", "-", image, sortie, "invert"}, {ops});
    EXPECT_EQ(r.statut, 0);
    EXPECT_EQ(r.sortie, attendu.sortie);
    EXPECT_EQ(r.erreur, "");
    EXPECT_TRUE(lire_octets(sortie) == pgm);

    ecrire_octets(d.fichier("ops.txt"), ops);
    r = lancer({"-", "-", "invert", "--operations", d.fichier("ops.txt")}, {lire_octets(image)});
    EXPECT_EQ(r.statut, 0);
    EXPECT_TRUE(r.sortie == pgm);
    EXPECT_EQ(r.erreur, attendu.sortie);
}

// ---------------------------------------------------------------------------
// Failed reads and writes: status 1, the reader's or the writer's line, and
// the previous output file as it was

struct Cas_echec {
    std::vector<std::string> args;
    const char *sortie_vers; // standard output, when not the pipe
    rlim_t limite_fichier;
    std::string sortie, erreur;
};

TEST(Batch, EchecsDeLectureEtDEcriture)
{
    DossierTemporaire d;
    const std::string absent = d.fichier("absent.pgm"), court = d.fichier("court.pgm");
    const std::string sortie = d.fichier("sortie.pgm"), scene = echantillon();
    const std::string fopen_absent = "ERREUR fopen(" + absent + ")\n";
    // Cut inside the pixel rows: the reader fails with one line naming it.
    ecrire_octets(court, pgm_de({{1, 2, 3}, {4, 5, 6}}).substr(0, 29));
    const std::string tronque = "ERREUR " + court + ": fichier tronque (image 3 x 2 incomplete)\n";
    const Cas_echec cas[] = {
        {{absent, sortie}, nullptr, 0, fopen_absent, ""},
        {{absent, "-"}, nullptr, 0, "", fopen_absent},
        {{court, sortie, "invert"}, nullptr, 0, tronque, ""},
        {{scene, "/dev/full"}, nullptr, 0, "ERREUR fwrite()\n", ""},
        {{scene, "-"}, "/dev/full", 0, "", "ERREUR fwrite()\n"},
        {{scene, sortie, "invert"}, nullptr, 1000, "ERREUR fwrite()\n", ""},
    };
    for (const Cas_echec &c : cas) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ecrire_octets(sortie, "previous\n");
        const Resultat r = lancer(c.args, {"", c.sortie_vers, c.limite_fichier});
        EXPECT_EQ(r.statut, 1);
        EXPECT_EQ(r.sortie, c.sortie);
        EXPECT_EQ(r.erreur, c.erreur);
        EXPECT_EQ(lire_octets(sortie), "previous\n");
        // No temporary file is left beside the target.
        for (const auto &f : fs::directory_iterator(d.chemin))
            EXPECT_NE(f.path().filename().string().rfind(".atelier-", 0), 0u) << f.path();
    }
}

} // namespace
