// The file layer against what others may plant or do: a header on a pipe
// with no pixels behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

} // namespace

// ---------------------------------------------------------------------------
// A header on a pipe

// On a pipe the array grows as the pixels arrive: the same image as from a
// file, on either side of the growth steps; a pipe that ends early fails
// without a message.
TEST(Tube, ImageLueCommeDUnFichier)
{
    const struct {
        int largeur, hauteur;
        size_t manquants; // bytes cut from the end
    } cas[] = {
        {1, 1, 0}, {65536, 1, 0}, {65537, 1, 0}, {700, 300, 0}, {700, 300, 1}, {700, 300, 210000},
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
        EXPECT_EQ(m.texte(), "");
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
// no message, instead of reserving the whole array first. The sample on
// the same pipe and limit shows that the limit leaves room for real work.
TEST(Tube, EnteteSeulSousUneLimiteDeMemoire)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a limit on the address space does not combine with AddressSanitizer";
#endif
    const struct {
        const char *nom;
        const char *entree; // what the script feeds the pipe
        int statut;
    } cas[] = {
        {"entete seul", "printf 'P5\\n2147483647 1\\n0\\n'", 1},
        {"echantillon", "cat \"$3\"", 0},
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
        EXPECT_EQ(lire_octets(d.fichier("sortie")), "");
        EXPECT_EQ(lire_octets(d.fichier("erreur")), "");
        EXPECT_EQ(std::filesystem::exists(d.fichier("o.pgm")), c.statut == 0);
    }
}
