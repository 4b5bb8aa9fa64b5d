// The file layer against what others may plant or do: links and pipes under
// the working files' names, a header on a pipe with no pixels behind it,
// files their owner keeps from the writer, signals during a write, and
// save names that lead to a working file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "support.h"

namespace {

// Runs f in a child process, given 20 seconds, so that a call that blocks
// fails the test instead of hanging it. The child's exit status, or 128 +
// the signal that ended it.
int dans_un_enfant(const std::function<int()> &f)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(f());
    }
    int etat = 0;
    waitpid(pid, &etat, 0);
    return WIFEXITED(etat) ? WEXITSTATUS(etat) : 128 + WTERMSIG(etat);
}

// Feeds octets into a pipe from a thread and reads it as the batch tool
// reads its standard input.
int lire_par_un_tube(const std::string &octets, Image *im)
{
    int t[2];
    if (pipe(t) != 0)
        return -2;
    std::thread ecrivain([&] {
        for (size_t n = 0; n < octets.size();) {
            const ssize_t k = write(t[1], octets.data() + n, octets.size() - n);
            if (k <= 0)
                break;
            n += (size_t)k;
        }
        close(t[1]);
    });
    FILE *f = fdopen(t[0], "rb");
    const int r = LireImageFlux(f, "-", im);
    fclose(f);
    ecrivain.join();
    return r;
}

// Runs the shell script with the arguments $1, $2, ..., its standard output
// and error into the files sortie and erreur. Its exit status.
int script_shell(const std::string &script, const std::vector<std::string> &args, const std::string &sortie,
                 const std::string &erreur)
{
    return dans_un_enfant([&] {
        const int o = open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = open(erreur.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            return 126;
        std::vector<char *> argv = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                    const_cast<char *>(script.c_str()), const_cast<char *>("sh")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/bin/sh", argv.data());
        return 127;
    });
}

// Exit status of a child whose setting is missing; the test is skipped.
const int ENFANT_SANS_OBJET = 77;

bool fichier_regulier(const std::string &nom)
{
    struct stat st;
    return lstat(nom.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::string PGM_2x1 = std::string("P5\n# width height\n2 1\n255\n") + "\x07\x09";

// The two writes of a working file: the empty one at start and the image.
struct EcritureTravail {
    const char *nom;
    std::function<int(const char *, const Image *)> ecrire;
    std::string octets;
};

const EcritureTravail ecritures_travail[] = {
    {"vide", [](const char *n, const Image *) { return CreerFichierTravailVide(n); }, ""},
    {"image", [](const char *n, const Image *im) { return EcrireFichierTravail(n, im); }, PGM_2x1},
};

} // namespace

// ---------------------------------------------------------------------------
// Working files

// Whatever stands under a working file's name is replaced by a regular
// file; what a link points to is never touched, and a pipe never waited on.
TEST(Travail, NomRemplaceSansEtreSuivi)
{
    const struct {
        const char *nom;
        std::function<int(const std::string &nom)> planter;
    } cas[] = {
        {"lien vers un fichier", [](const std::string &n) { return symlink("victime.pgm", n.c_str()); }},
        {"lien pendant", [](const std::string &n) { return symlink("absent.pgm", n.c_str()); }},
        {"tube nomme", [](const std::string &n) { return mkfifo(n.c_str(), 0666); }},
        {"lien vers un tube", [](const std::string &n) { return symlink("tube", n.c_str()); }},
    };
    Image im = image_de({{7, 9}});
    for (const auto &c : cas)
        for (const EcritureTravail &e : ecritures_travail) {
            SCOPED_TRACE(std::string(c.nom) + ", " + e.nom);
            DossierTemporaire d;
            const std::string tmp = d.fichier("tmp.pgm");
            ecrire_octets(d.fichier("victime.pgm"), "precieux");
            ASSERT_EQ(mkfifo(d.fichier("tube").c_str(), 0666), 0);
            ASSERT_EQ(c.planter(tmp), 0);
            EXPECT_EQ(dans_un_enfant([&] { return e.ecrire(tmp.c_str(), &im) == 0 ? 0 : 1; }), 0);
            EXPECT_EQ(lire_octets(d.fichier("victime.pgm")), "precieux");
            EXPECT_FALSE(std::filesystem::exists(d.fichier("absent.pgm")));
            EXPECT_TRUE(std::filesystem::is_fifo(d.fichier("tube")));
            ASSERT_TRUE(fichier_regulier(tmp));
            EXPECT_EQ(lire_octets(tmp), e.octets);
            EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
        }
    LibererImage(&im);
}

// Only a regular file standing under the name is read; anything else fails
// at once with the reader's message.
TEST(Travail, LectureDeCeQuiNEstPasUnFichier)
{
    const struct {
        const char *nom;
        std::function<int(const std::string &nom)> planter;
    } cas[] = {
        {"tube nomme sans ecrivain", [](const std::string &n) { return mkfifo(n.c_str(), 0666); }},
        {"lien vers une image", [](const std::string &n) { return symlink("image.pgm", n.c_str()); }},
        {"repertoire", [](const std::string &n) { return mkdir(n.c_str(), 0777); }},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire d;
        const std::string tmps = d.fichier("tmps.pgm");
        ecrire_octets(d.fichier("image.pgm"), PGM_2x1);
        ASSERT_EQ(c.planter(tmps), 0);
        EXPECT_EQ(dans_un_enfant([&] {
                      CaptureMessages m;
                      Image im = {0, 0, 0, nullptr};
                      if (LireFichierTravail(tmps.c_str(), &im) != -1)
                          return 1;
                      return m.texte() == "ERREUR fopen(" + tmps + ")\n" ? 0 : 2;
                  }),
                  0);
    }

    DossierTemporaire d;
    ecrire_octets(d.fichier("tmps.pgm"), PGM_2x1);
    Image im = {0, 0, 0, nullptr};
    ASSERT_EQ(LireFichierTravail(d.fichier("tmps.pgm").c_str(), &im), 0);
    EXPECT_EQ(lignes_de(im), (std::vector<std::vector<int>>{{7, 9}}));
    LibererImage(&im);
}

// The start names are checked through links, a link whose target does not
// exist yet included: it would lead to the working file once the program
// has made it.
TEST(Travail, FichierDeTravailATraversLesLiens)
{
    DossierTemporaire d;
    const std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(d.chemin.c_str()), 0);
    const std::string abs = std::filesystem::current_path().string();
    std::filesystem::create_directory("sous");
    ecrire_octets("image.pgm", "x");
    ASSERT_EQ(symlink("tmp.pgm", "vers_tmp"), 0);
    ASSERT_EQ(symlink("../tmps.pgm", "sous/vers_tmps"), 0);
    ASSERT_EQ(symlink("tmp.pgm", "sous/vers_sous_tmp"), 0);
    ASSERT_EQ(symlink("vers_tmp", "chaine"), 0);
    ASSERT_EQ(symlink((abs + "/tmps.pgm").c_str(), "absolu"), 0);
    ASSERT_EQ(symlink("image.pgm", "vers_image"), 0);
    ASSERT_EQ(symlink("boucle", "boucle"), 0);

    const struct {
        const char *nom;
        bool attendu;
    } cas[] = {
        {"tmp.pgm", true},
        {"./tmps.pgm", true},
        {"sous/../tmp.pgm", true},
        {"vers_tmp", true},
        {"sous/vers_tmps", true},
        {"chaine", true},
        {"absolu", true},
        {"sous/vers_sous_tmp", false},
        {"sous/tmp.pgm", false},
        {"vers_image", false},
        {"image.pgm", false},
        {"boucle", false},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(fichier_de_travail(c.nom), c.attendu);
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// ---------------------------------------------------------------------------
// A header on a pipe

// On a pipe the array grows as the pixels arrive: the same image as from a
// file, on either side of the growth steps; a pipe that ends early fails
// with one line naming it.
TEST(Tube, ImageLueCommeDUnFichier)
{
    const struct {
        int largeur, hauteur;
        size_t manquants; // bytes cut from the end
    } cas[] = {
        {1, 1, 0}, {65536, 1, 0}, {65537, 1, 0}, {700, 300, 0}, {700, 300, 1}, {700, 300, 210000},
        // Arrays of several megabytes grow on large pages, from one (1 Mi
        // pixels); the levels come in slices of 256 Ki pixels.
        {1 << 20, 1, 0}, {(1 << 20) + 1, 1, 0}, {(1 << 18) + 17, 1, 0}, {1500, 1500, 0}, {1500, 1500, 1},
    };
    DossierTemporaire d;
    for (const auto &c : cas) {
        SCOPED_TRACE(testing::Message() << c.largeur << "x" << c.hauteur << " -" << c.manquants);
        Image source = image_aleatoire(c.largeur, c.hauteur, 17);
        ASSERT_EQ(EcrireImage(d.fichier("s.pgm").c_str(), &source), 0);
        std::string octets = lire_octets(d.fichier("s.pgm"));
        octets.resize(octets.size() - c.manquants);
        Image im = {0, 0, 0, nullptr};
        CaptureMessages m;
        const int r = lire_par_un_tube(octets, &im);
        EXPECT_EQ(m.texte(), c.manquants == 0 ? std::string()
                                              : "ERREUR -: fichier tronque (image " + std::to_string(c.largeur) +
                                                    " x " + std::to_string(c.hauteur) + " incomplete)\n");
        EXPECT_EQ(im.width, c.largeur);
        EXPECT_EQ(im.height, c.hauteur);
        if (c.manquants == 0) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(lignes_de(im), lignes_de(source));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(im.data, nullptr);
        }
        LibererImage(&im);
        LibererImage(&source);
    }
}

// The batch tool given a 19-byte header that claims 2 GB of pixels, on a
// pipe, under a 500 MB address space: it fails as a short file does, with
// its one line, instead of reserving the whole array first. The sample on
// the same pipe and limit shows that the limit leaves room for real work.
TEST(Tube, EnteteSeulSousUneLimiteDeMemoire)
{
#if defined(ATELIER_ASAN)
    GTEST_SKIP() << "a limit on the address space does not combine with AddressSanitizer";
#endif
    const struct {
        const char *nom;
        const char *entree; // what the script feeds the pipe
        int statut;
        const char *sortie;
    } cas[] = {
        {"entete seul", "printf 'P5\\n2147483647 1\\n0\\n'", 1,
         "ERREUR -: fichier tronque (image 2147483647 x 1 incomplete)\n"},
        {"echantillon", "cat \"$3\"", 0, ""},
    };
    DossierTemporaire d;
    const std::string echantillon = std::string(getenv("ATELIER_SAMPLES")) + "/scene.pgm";
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        const std::string script =
            std::string("ulimit -v 500000 && ") + c.entree + " | \"$1\" - \"$2\" invert";
        const std::vector<std::string> args = {getenv("ATELIER_BATCH_BIN"), d.fichier("o.pgm"), echantillon};
        const int statut = script_shell(script, args, d.fichier("sortie"), d.fichier("erreur"));
        EXPECT_EQ(statut, c.statut);
        EXPECT_EQ(lire_octets(d.fichier("sortie")), c.sortie);
        EXPECT_EQ(lire_octets(d.fichier("erreur")), "");
        EXPECT_EQ(std::filesystem::exists(d.fichier("o.pgm")), c.statut == 0);
    }
}

// ---------------------------------------------------------------------------
// The owner's decision

const struct EcritureCible {
    const char *nom;
    const char *fichier;
    int (*ecrire)(const char *, const Image *);
} ecritures_cibles[] = {
    {"fichier de l'utilisateur", "garde.pgm", EcrireImage},
    {"fichier de travail", "tmp.pgm", EcrireFichierTravail},
};

// A file in mode 0444, in a directory open to all, written by someone who
// may not write it: refused, the file as it was. Root may write any file,
// so as root the write runs as "nobody".
TEST(Proprietaire, FichierEnLectureSeuleRefuse)
{
    Image im = image_de({{7, 9}});
    for (const EcritureCible &e : ecritures_cibles) {
        SCOPED_TRACE(e.nom);
        DossierTemporaire d;
        ASSERT_EQ(chmod(d.chemin.c_str(), 0777), 0);
        const std::string cible = d.fichier(e.fichier);
        ecrire_octets(cible, "previous\n");
        ASSERT_EQ(chmod(cible.c_str(), 0444), 0);
        const int statut = dans_un_enfant([&] {
            if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                return ENFANT_SANS_OBJET;
            // The directory itself must let the write through.
            if (access(d.chemin.c_str(), W_OK | X_OK) != 0 || access(cible.c_str(), W_OK) == 0)
                return ENFANT_SANS_OBJET;
            CaptureMessages m;
            if (e.ecrire(cible.c_str(), &im) != -1)
                return 1;
            return m.texte() == "ERREUR fopen(" + cible + ")\n" ? 0 : 2;
        });
        if (statut == ENFANT_SANS_OBJET)
            GTEST_SKIP() << "no user without the right to write the file";
        EXPECT_EQ(statut, 0);
        EXPECT_EQ(lire_octets(cible), "previous\n");
        EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
    }
    LibererImage(&im);
}

// A file that the writer may write, owned by someone else: the replacement
// keeps its owner, group and mode. Only root can give a file away to set
// this up.
TEST(Proprietaire, ProprietaireEtGroupeGardes)
{
    if (getuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs root";
    Image im = image_de({{7, 9}});
    for (const EcritureCible &e : ecritures_cibles) {
        SCOPED_TRACE(e.nom);
        DossierTemporaire d;
        const std::string cible = d.fichier(e.fichier);
        ecrire_octets(cible, "previous\n");
        ASSERT_EQ(chown(cible.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(cible.c_str(), 0640), 0);
        ASSERT_EQ(e.ecrire(cible.c_str(), &im), 0);
        struct stat st;
        ASSERT_EQ(stat(cible.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(lire_octets(cible), PGM_2x1);
    }
    LibererImage(&im);
}

// ---------------------------------------------------------------------------
// Signals

namespace {

volatile sig_atomic_t signal_a_relayer = 0;

void relayer_signal(int)
{
    raise(signal_a_relayer);
}

} // namespace

// A write ended by a hang-up, an interrupt or a termination: the process
// ends by that signal, the target as it was, and no temporary file left.
// The signal comes from inside the write, deterministically: a file-size
// limit makes the kernel send SIGXFSZ from the write call, and its handler
// raises the signal under test.
TEST(Signaux, FinPendantUneEcritureSansTemporaire)
{
    Image im = image_aleatoire(100, 100, 5);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        struct sigaction action;
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
        if (action.sa_handler == SIG_IGN) {
            // An ignored signal stays ignored: nothing to end the write.
            continue;
        }
        DossierTemporaire d;
        const std::string cible = d.fichier("garde.pgm");
        ecrire_octets(cible, "previous\n");
        const int statut = dans_un_enfant([&] {
            signal_a_relayer = sig;
            signal(SIGXFSZ, relayer_signal);
            const rlimit r = {1000, 1000};
            setrlimit(RLIMIT_FSIZE, &r);
            EcrireImage(cible.c_str(), &im);
            return 1;
        });
        EXPECT_EQ(statut, 128 + sig);
        EXPECT_EQ(lire_octets(cible), "previous\n");
        EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
    }
    LibererImage(&im);
}

// ---------------------------------------------------------------------------
// A user's files: nothing waits on what stands at the name

// A FIFO with no writer or reader, a link to it and a device, at a name the
// program reads or writes for the user: refused at once with one line, the
// FIFO left as it is; /dev/null still takes a write.
TEST(Tube, FichiersDeLUtilisateurSansAttente)
{
    DossierTemporaire d;
    const std::string tube = d.fichier("tube.pgm"), lien = d.fichier("lien.pgm");
    ASSERT_EQ(mkfifo(tube.c_str(), 0666), 0);
    ASSERT_EQ(symlink("tube.pgm", lien.c_str()), 0);
    const auto lire = [](const std::string &n) {
        Image im = {0, 0, 0, nullptr};
        const int r = LireImage(n.c_str(), &im);
        LibererImage(&im);
        return r;
    };
    const auto ecrire = [](const std::string &n) {
        Image im = image_de({{7, 9}});
        const int r = EcrireImage(n.c_str(), &im);
        LibererImage(&im);
        return r;
    };
    const struct {
        const char *nom;
        std::function<int(const std::string &)> action;
        std::string fichier;
        int statut;
        std::string message;
    } cas[] = {
        {"lecture d'un tube", lire, tube, -1, "ERREUR " + tube + ": pas un fichier ordinaire\n"},
        {"lecture par un lien", lire, lien, -1, "ERREUR " + lien + ": pas un fichier ordinaire\n"},
        {"lecture d'un peripherique", lire, "/dev/null", -1, "ERREUR /dev/null: pas un fichier ordinaire\n"},
        {"ecriture dans un tube", ecrire, tube, -1, "ERREUR " + tube + ": pas un fichier ordinaire\n"},
        {"ecriture par un lien", ecrire, lien, -1, "ERREUR " + lien + ": pas un fichier ordinaire\n"},
        {"ecriture dans /dev/null", ecrire, "/dev/null", 0, ""},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(dans_un_enfant([&] {
                      CaptureMessages m;
                      if (c.action(c.fichier) != c.statut)
                          return 1;
                      return m.texte() == c.message ? 0 : 2;
                  }),
                  0);
        EXPECT_TRUE(std::filesystem::is_fifo(tube));
        EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
    }
}

// The start argument alone is read as a stream when it is a pipe, its
// writer waited for, as "<(...)" gives it.
TEST(Tube, ArgumentDeDepartLuCommeUnFlux)
{
    DossierTemporaire d;
    const std::string tube = d.fichier("depart.pgm");
    ASSERT_EQ(mkfifo(tube.c_str(), 0666), 0);
    EXPECT_EQ(dans_un_enfant([&] {
                  std::thread ecrivain([&] { ecrire_octets(tube, PGM_2x1); });
                  Image im = {0, 0, 0, nullptr};
                  const int r = LireImageDepart(tube.c_str(), &im);
                  ecrivain.join();
                  const bool ok = r == 0 && lignes_de(im) == std::vector<std::vector<int>>{{7, 9}};
                  LibererImage(&im);
                  return ok ? 0 : 1;
              }),
              0);
}

// The batch tool given a FIFO as INPUT or OUTPUT: status 1 and the line,
// at once; "-" stays its way to a pipe.
TEST(Tube, OutilParLotsRefuseUnTube)
{
    DossierTemporaire d;
    const std::string tube = d.fichier("tube.pgm"), image = d.fichier("image.pgm");
    ASSERT_EQ(mkfifo(tube.c_str(), 0666), 0);
    ecrire_octets(image, PGM_2x1);
    const struct {
        const char *nom;
        std::string entree, sortie;
    } cas[] = {
        {"entree", tube, d.fichier("o.pgm")},
        {"sortie", image, tube},
    };
    for (const auto &c : cas) {
        SCOPED_TRACE(c.nom);
        const int statut = script_shell("timeout 10 \"$1\" \"$2\" \"$3\" invert",
                                        {getenv("ATELIER_BATCH_BIN"), c.entree, c.sortie}, d.fichier("sortie"),
                                        d.fichier("erreur"));
        EXPECT_EQ(statut, 1);
        EXPECT_EQ(lire_octets(d.fichier("sortie")), "ERREUR " + tube + ": pas un fichier ordinaire\n");
        EXPECT_EQ(lire_octets(d.fichier("erreur")), "");
        EXPECT_FALSE(std::filesystem::exists(d.fichier("o.pgm")));
    }
}
