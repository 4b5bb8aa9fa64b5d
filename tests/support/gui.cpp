// GUI harness: Xvfb, the program under test, xdotool and window captures.
// Processes are started with fork and exec (no shell, except for the one
// xwd | xwdtopnm pipe) and every wait on them is bounded.
#include "gui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support.h"

extern char **environ;

namespace gui {

namespace {

using Horloge = std::chrono::steady_clock;

const std::chrono::milliseconds PAS_ATTENTE(50);

// The bound is measured on the steady clock, so a change of the system's time neither shortens nor
// lengthens a wait. The cast turns fractional seconds into the clock's whole ticks: 0.5 gives half
// a second from now.
Horloge::time_point echeance(double secondes)
{
    return Horloge::now() + std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(secondes));
}

// Milliseconds left before `fin`, at least 0, for poll().
int reste_ms(Horloge::time_point fin)
{
    // The cast drops fractions of a millisecond, so less than 1 ms left gives 0. poll() then
    // returns at once, but still reports data that is already there.
    auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now()).count();
    return reste > 0 ? (int)reste : 0;
}

// The test's environment with DISPLAY set to `affichage`.
std::vector<std::string> environnement(const std::string &affichage)
{
    std::vector<std::string> env;
    // An inherited DISPLAY is left out rather than followed by a second one, since a lookup would
    // normally find the first and reach the wrong server.
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "DISPLAY=", 8) != 0)
            env.push_back(*e);
    env.push_back("DISPLAY=" + affichage);
    return env;
}

// Builds the null-terminated array that exec expects. The pointers lead into the strings of `v`,
// so `v` must outlive the result and must not be changed while it is in use.
std::vector<char *> pointeurs(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (auto &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Where a child's standard output and error go: a file descriptor, or -1
// for /dev/null. Its standard input is always /dev/null.
struct Flux {
    int sortie = -1, erreurs = -1;
};

// Starts argv[0] (looked up in PATH) with the environment `env`, in the
// directory `repertoire` when it is not empty. `garder` is one more
// descriptor the child keeps open under number 3 (-1: none). The child is
// the leader of a process group of its own, so that no signal meant for
// the test reaches it and it can be stopped alone, and it is stopped if
// the test process dies.
pid_t lancer(std::vector<std::string> argv, std::vector<std::string> env, const std::string &repertoire,
             Flux flux, int garder = -1)
{
    // `argv` and `env` are taken by value, so these pointers lead into copies that last as long as
    // this call, which in the child means until exec.
    std::vector<char *> a = pointeurs(argv), e = pointeurs(env);
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are made.
    const char *rep = repertoire.empty() ? nullptr : repertoire.c_str();
    // The parent leaves here with the child's pid, or -1 if fork failed. A program that cannot be
    // executed is not reported here: it shows later as exit status 126 or 127.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    // A test process that dies (a timeout) takes its Xvfb and program along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Descriptor 3 first, so that /dev/null cannot be opened under it.
    if (garder >= 0) {
        // dup2 of a descriptor onto itself changes nothing and would leave close-on-exec set, so
        // the flag is cleared by hand. In the other case the copy made by dup2 starts without the
        // flag, while the original keeps its own.
        if (garder == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(garder, 3);
    }
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(flux.sortie >= 0 ? flux.sortie : nul, 1);
    dup2(flux.erreurs >= 0 ? flux.erreurs : nul, 2);
    if (rep != nullptr && chdir(rep) != 0)
        _exit(126);
    execvpe(a[0], a.data(), e.data());
    // Reached only when exec failed, with the shell's number for it. _exit, unlike exit, does not
    // run the exit handlers or flush the stdio buffers that fork copied from the test.
    _exit(127);
}

// Exit status as the shell tells it: the code, or 128 + the signal.
int code_de(int etat)
{
    // For example, a program that returns 3 gives 3, and one ended by SIGKILL (9) gives 137.
    if (WIFEXITED(etat))
        return WEXITSTATUS(etat);
    if (WIFSIGNALED(etat))
        return 128 + WTERMSIG(etat);
    return -1;
}

// Ends a child this harness started: SIGTERM, a bounded wait, then SIGKILL.
void arreter(pid_t pid)
{
    // The pid must be a positive one that has not been reaped yet: kill() gives zero and negative
    // values a wider meaning, and a reaped pid may belong to another process.
    kill(pid, SIGTERM);
    int etat;
    auto fin = echeance(5);
    // waitpid gives 0 while the child runs. Any other result ends the loop: the child has been
    // reaped, or there is none to wait for.
    while (waitpid(pid, &etat, WNOHANG) == 0) {
        if (Horloge::now() > fin) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block; it is needed to reap
            // the child.
            waitpid(pid, &etat, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// POSIX extended regular expression matching `texte` literally.
std::string litteral(const std::string &texte)
{
    // A title such as "a.pgm" becomes "a\.pgm"; without the backslash the dot would match any
    // character, and "abpgm" would be found too.
    std::string r;
    for (char c : texte) {
        if (strchr(".[]{}()\\*+?^$|", c) != nullptr)
            r += '\\';
        r += c;
    }
    return r;
}

// Reads the decimal window numbers that xdotool prints, separated by white space. Reading stops at
// the first word that is not a number, and an empty text gives an empty list.
std::vector<unsigned long> identifiants(const std::string &texte)
{
    std::vector<unsigned long> ids;
    std::istringstream in(texte);
    unsigned long id;
    while (in >> id)
        ids.push_back(id);
    return ids;
}

std::string nom_du_test()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string nom = info ? std::string(info->test_suite_name()) + "." + info->name() : "gui";
    // Parameterised tests have "/" in their names. Left in, it would be taken as a directory
    // separator when the name becomes part of a path.
    for (char &c : nom)
        if (c == '/')
            c = '_';
    return nom;
}

} // namespace

// ---------------------------------------------------------------------------
// Waiting and files

double delai()
{
#if defined(ATELIER_ASAN)
    return 30.0;
#else
    return 10.0;
#endif
}

// The condition is tested before the clock, so even a bound of 0 gives it one chance. A condition
// that is running is not interrupted: the total wait may exceed `secondes` by the time of one
// evaluation and one pause.
bool attendre(const std::function<bool()> &condition, double secondes)
{
    auto fin = echeance(secondes);
    for (;;) {
        if (condition())
            return true;
        if (Horloge::now() > fin)
            return false;
        std::this_thread::sleep_for(PAS_ATTENTE);
    }
}

// True for a file of whatever kind, directories included; false also when a directory on the way
// cannot be searched.
bool fichier_existe(const std::string &chemin)
{
    return access(chemin.c_str(), F_OK) == 0;
}

// ---------------------------------------------------------------------------
// Pixels

std::ostream &operator<<(std::ostream &o, const Rgb &c)
{
    return o << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

std::ostream &operator<<(std::ostream &o, const Rect &r)
{
    return o << r.largeur << "x" << r.hauteur << "+" << r.x << "+" << r.y;
}

// Next header field of a PPM: skips white space and "#" comments.
static bool champ_ppm(const std::string &s, size_t *pos, int *valeur)
{
    // Works on a copy of the position: `*pos` and `*valeur` change only when a number was read,
    // and `*pos` then stands just after its last digit.
    size_t i = *pos;
    for (;;) {
        while (i < s.size() && isspace((unsigned char)s[i]))
            i++;
        if (i < s.size() && s[i] == '#') {
            while (i < s.size() && s[i] != '\n')
                i++;
            // More white space or another comment may follow this one, so both are looked for
            // again.
            continue;
        }
        break;
    }
    if (i >= s.size() || !isdigit((unsigned char)s[i]))
        return false;
    long v = 0;
    // The bound on `v` stops the number at seven digits, at most 9999999. It therefore fits an
    // int, and the size computed later from width and height does not overflow 64 bits.
    while (i < s.size() && isdigit((unsigned char)s[i]) && v < 1000000)
        v = v * 10 + (s[i++] - '0');
    *valeur = (int)v;
    *pos = i;
    return true;
}

bool lire_ppm(const std::string &octets, Capture *c)
{
    *c = Capture();
    if (octets.size() < 2 || octets.compare(0, 2, "P6") != 0)
        return false;
    size_t pos = 2;
    int l, h, max;
    if (!champ_ppm(octets, &pos, &l) || !champ_ppm(octets, &pos, &h) || !champ_ppm(octets, &pos, &max))
        return false;
    // One white-space byte ends the header.
    pos++;
    // The maximum 255 means one byte per colour. The length test keeps the copy below inside
    // `octets`: a 2 x 1 picture needs 6 bytes after the header. Further bytes are ignored.
    if (max != 255 || l <= 0 || h <= 0 || octets.size() < pos + (size_t)l * h * 3)
        return false;
    c->largeur = l;
    c->hauteur = h;
    // A PPM lists its rows from the top, as Capture does, so the pixels are copied in order
    // without a flip.
    c->pixels.resize((size_t)l * h);
    const unsigned char *p = (const unsigned char *)octets.data() + pos;
    for (size_t i = 0; i < c->pixels.size(); i++)
        c->pixels[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    return true;
}

Capture image_affichee(const Image &im, int largeur, int hauteur, double zoom, long long decal_x,
                       long long decal_y)
{
    Capture c;
    c.largeur = largeur;
    c.hauteur = hauteur;
    // Everything starts white, and the loops below write only the window pixels that fall on the
    // image.
    c.pixels.assign((size_t)largeur * hauteur, BLANC);
    // The first division is on integers: a window 101 wide and an image 51 wide at zoom 1 give 50
    // - 25.5 = 24.5, truncated to 24. An image larger than the window starts at 0. The shift is
    // taken off after this clamp, so `px` may become negative.
    const double px = std::max(0.0, std::trunc(largeur / 2 - zoom * im.width * 0.5)) - decal_x;
    const double py = std::max(0.0, std::trunc(hauteur / 2 - zoom * im.height * 0.5)) - decal_y;
    if (zoom < 1) {
        // Window pixel (gx, gy) shows the mean of the k x k block of image
        // pixels from (gx - px) k, (gy - py) k, rows counted up from the
        // bottom, cut at the image's edges.
        const long long k = std::llround(1 / zoom);
        for (int gy = 0; gy < hauteur; gy++) {
            const long long d0 = ((long long)gy - (long long)py) * k;
            if (d0 < 0 || d0 >= im.height)
                continue;
            for (int gx = 0; gx < largeur; gx++) {
                // At 1:2 with px = 10, window column 12 gives c0 = 4 and covers image columns 4
                // and 5. In an image 5 wide the block is cut to column 4 alone, and the mean is
                // taken over what remains.
                const long long c0 = ((long long)gx - (long long)px) * k;
                if (c0 < 0 || c0 >= im.width)
                    continue;
                // `c0` and `d0` were checked to lie inside the image, so the block holds at least
                // one pixel and `n` is not 0 at the division.
                long long somme = 0, n = 0;
                for (long long d = d0; d < std::min<long long>(im.height, d0 + k); d++)
                    for (long long x = c0; x < std::min<long long>(im.width, c0 + k); x++, n++)
                        somme += im.data[(size_t)(im.height - 1 - d) * im.width + x] & 0xFF;
                c.pixels[(size_t)(hauteur - 1 - gy) * largeur + gx] = gris((int)(somme / n));
            }
        }
        return c;
    }
    for (int gy = 0; gy < hauteur; gy++) {
        // The 0.5 takes the centre of the window pixel. At zoom 2 with py = 10, rows 10 and 11
        // give 0.25 and 0.75, both image row 0, and row 12 gives 1.25, row 1. Row 9 gives -0.25:
        // the sign must be tested before the conversion to an integer, which would turn it into 0.
        const double v = (gy + 0.5 - py) / zoom;
        if (v < 0 || v >= im.height)
            continue;
        // Rows of the image count from the top, the window's from the bottom.
        const size_t ligne = (size_t)(im.height - 1 - (long long)v);
        for (int gx = 0; gx < largeur; gx++) {
            const double u = (gx + 0.5 - px) / zoom;
            if (u >= 0 && u < im.width)
                c.pixels[(size_t)(hauteur - 1 - gy) * largeur + gx] =
                    gris(im.data[ligne * im.width + (size_t)u] & 0xFF);
        }
    }
    return c;
}

std::string difference(const Capture &obtenu, const Capture &attendu)
{
    std::ostringstream o;
    // Sizes are compared first because the loop below indexes both pictures with the same number.
    if (obtenu.largeur != attendu.largeur || obtenu.hauteur != attendu.hauteur) {
        o << "capture " << obtenu.largeur << "x" << obtenu.hauteur << ", expected " << attendu.largeur << "x"
          << attendu.hauteur;
        return o.str();
    }
    size_t n = 0, premier = 0;
    // `n++` is evaluated only for a pixel that differs, so `n` counts them all while `premier` is
    // set at the first one alone.
    for (size_t i = 0; i < attendu.pixels.size(); i++)
        if (!(obtenu.pixels[i] == attendu.pixels[i]) && n++ == 0)
            premier = i;
    if (n == 0)
        return "";
    // Turns the index back into a column and a row: in a picture 100 wide, index 250 is (50, 2).
    const int x = (int)(premier % attendu.largeur), y = (int)(premier / attendu.largeur);
    o << n << " pixels differ; first at (" << x << ", " << y << ") from the top: " << obtenu.pixels[premier]
      << " instead of " << attendu.pixels[premier];
    return o.str();
}

int centre_entree_x(const Rect &menu)
{
    return menu.x + menu.largeur / 2;
}

int centre_entree_y(const Rect &menu, int entree)
{
    // For a menu whose top is at y = 100, entry 3 gives 100 + 2 + 75 + 12 = 189.
    return menu.y + BORD_MENU + HAUTEUR_ENTREE * entree + HAUTEUR_ENTREE / 2;
}

// ---------------------------------------------------------------------------
// The X server

ServeurX::ServeurX(int largeur, int hauteur)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    // Xvfb writes the display number it found free on descriptor 3 once it
    // accepts clients; -noreset keeps it from resetting between clients.
    const std::string ecran = std::to_string(largeur) + "x" + std::to_string(hauteur) + "x24";
    pid_ = lancer({"Xvfb", "-displayfd", "3", "-screen", "0", ecran, "-nolisten", "tcp", "-noreset"},
                  environnement(""), "", Flux(), p[1]);
    // The test must give up its own writing end: otherwise an Xvfb that dies early would not show
    // as end of file, and the loop would wait out the whole bound.
    close(p[1]);
    std::string numero;
    auto fin = echeance(delai());
    for (;;) {
        struct pollfd pf = {p[0], POLLIN, 0};
        if (poll(&pf, 1, reste_ms(fin)) <= 0)
            break;
        char c;
        // The number is read byte by byte up to its newline. A timeout, an error or an end of file
        // also leaves the loop; what was gathered in `numero` decides afterwards.
        if (read(p[0], &c, 1) != 1 || c == '\n')
            break;
        numero += c;
    }
    close(p[0]);
    if (pid_ < 0 || numero.empty()) {
        ADD_FAILURE() << "Xvfb did not start";
        if (pid_ > 0)
            arreter(pid_);
        // Set back to -1 so that the destructor does not stop the same process twice. `affichage_`
        // stays empty, which is what makes pret() false.
        pid_ = -1;
        return;
    }
    affichage_ = ":" + numero;
}

ServeurX::~ServeurX()
{
    if (pid_ > 0)
        arreter(pid_);
}

int ServeurX::executer(const std::vector<std::string> &argv, std::string *sortie) const
{
    // Cleared before anything can fail, so the caller does not take the text of an earlier command
    // for this one's.
    if (sortie != nullptr)
        sortie->clear();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    Flux flux;
    flux.sortie = p[1];
    pid_t pid = lancer(argv, environnement(affichage_), "", flux);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    // One deadline covers all the output: each poll gets what is left of it, so a client that
    // keeps writing slowly does not extend the wait.
    auto fin = echeance(delai());
    bool a_temps = true;
    char tampon[65536];
    for (;;) {
        struct pollfd pf = {p[0], POLLIN, 0};
        int r = poll(&pf, 1, reste_ms(fin));
        if (r == 0) {
            a_temps = false;
            break;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // The pipe is emptied even when the caller wants no output, since a client facing a full
        // pipe would block. A read of 0 means that no process holds the writing end any more.
        ssize_t n = read(p[0], tampon, sizeof tampon);
        if (n <= 0)
            break;
        if (sortie != nullptr)
            sortie->append(tampon, (size_t)n);
    }
    close(p[0]);
    if (!a_temps) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    int etat;
    waitpid(pid, &etat, 0);
    return code_de(etat);
}

std::vector<unsigned long> ServeurX::fenetres(const std::string &titre, bool visibles) const
{
    std::vector<std::string> argv = {"xdotool", "search"};
    if (visibles)
        argv.push_back("--onlyvisible");
    // The anchors make the pattern cover the whole title, and litteral() keeps its characters from
    // acting as operators.
    std::string motif = "^";
    motif += litteral(titre);
    motif += "$";
    argv.insert(argv.end(), {"--name", motif});
    std::string sortie;
    executer(argv, &sortie);
    // xdotool matches without regard to case: keep the exact titles.
    std::vector<unsigned long> exactes;
    for (unsigned long id : identifiants(sortie)) {
        std::string nom;
        // xdotool ends the name with a newline, hence the one added to `titre`. A window whose
        // name cannot be read, because it closed since the search for instance, is dropped.
        if (executer({"xdotool", "getwindowname", std::to_string(id)}, &nom) == 0 && nom == titre + "\n")
            exactes.push_back(id);
    }
    return exactes;
}

unsigned long ServeurX::attendre_fenetre(const std::string &titre, double secondes) const
{
    unsigned long trouvee = 0;
    attendre(
        [&] {
            auto ids = fenetres(titre, true);
            // Two windows with the same title count as none yet, and the polling goes on. The
            // assignment at each turn keeps an id from an earlier turn from being returned after a
            // timeout.
            trouvee = ids.size() == 1 ? ids[0] : 0;
            return trouvee != 0;
        },
        secondes);
    return trouvee;
}

std::vector<unsigned long> ServeurX::fenetres_visibles() const
{
    std::string sortie;
    // The pattern "." asks for at least one character, which is what leaves out untitled windows.
    executer({"xdotool", "search", "--onlyvisible", "--name", "."}, &sortie);
    return identifiants(sortie);
}

bool ServeurX::geometrie(unsigned long fenetre, Rect *r) const
{
    std::string sortie;
    if (executer({"xdotool", "getwindowgeometry", "--shell", std::to_string(fenetre)}, &sortie) != 0)
        return false;
    int trouves = 0;
    std::istringstream in(sortie);
    std::string ligne;
    while (std::getline(in, ligne)) {
        // The output is made of lines such as "WIDTH=640", split here at the sign. Keys other than
        // the four below are passed over.
        auto egal = ligne.find('=');
        if (egal == std::string::npos)
            continue;
        const std::string cle = ligne.substr(0, egal);
        const int v = atoi(ligne.c_str() + egal + 1);
        int *champ = cle == "X" ? &r->x : cle == "Y" ? &r->y : cle == "WIDTH" ? &r->largeur
                                                         : cle == "HEIGHT" ? &r->hauteur
                                                                           : nullptr;
        if (champ != nullptr) {
            *champ = v;
            trouves++;
        }
    }
    // All four values are required. When this is false, `*r` may already hold some of them.
    return trouves == 4;
}

Capture ServeurX::capturer(unsigned long fenetre) const
{
    std::string ppm;
    Capture c;
    const std::string tube = "xwd -silent -id " + std::to_string(fenetre) + " | xwdtopnm 2>/dev/null";
    // The shell returns the status of xwdtopnm, the last command of the pipe. An xwd that failed
    // is noticed by what comes out: lire_ppm refuses anything that is not a complete picture.
    if (executer({"sh", "-c", tube}, &ppm) != 0 || !lire_ppm(ppm, &c))
        return Capture();
    return c;
}

bool ServeurX::attendre_capture(unsigned long fenetre, const std::function<bool(const Capture &)> &accepte,
                                Capture *derniere, double secondes) const
{
    Capture c;
    bool ok = attendre(
        [&] {
            c = capturer(fenetre);
            // An empty capture counts as not accepted and is not passed to `accepte`, which may
            // therefore read pixels, within the size of the capture.
            return !c.vide() && accepte(c);
        },
        secondes);
    if (derniere != nullptr)
        *derniere = c;
    return ok;
}

bool ServeurX::attendre_image(unsigned long fenetre, const Capture &attendu, std::string *ecart,
                              double secondes) const
{
    Capture c;
    bool ok = attendre_capture(
        fenetre, [&](const Capture &x) { return difference(x, attendu).empty(); }, &c, secondes);
    // Computed again from the last capture, so it is "" after a success and describes the
    // remaining difference after a timeout.
    if (ecart != nullptr)
        *ecart = c.vide() ? "no capture" : difference(c, attendu);
    return ok;
}

bool ServeurX::deplacer(int x, int y) const
{
    return executer({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}) == 0;
}

bool ServeurX::cliquer(int x, int y, int bouton) const
{
    // The move and the click go in one command, which carries them out in order. Success means
    // that xdotool ended well, not that the program has reacted: callers must wait for the effect.
    return executer({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                     std::to_string(bouton)}) == 0;
}

bool ServeurX::appuyer(int x, int y, int bouton) const
{
    // The button stays down after the command ends, so a drag is appuyer(), deplacer() as often as
    // needed, then relacher().
    return executer({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown",
                     std::to_string(bouton)}) == 0;
}

bool ServeurX::relacher(int x, int y, int bouton) const
{
    return executer({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mouseup",
                     std::to_string(bouton)}) == 0;
}

bool ServeurX::touches(int x, int y, const std::string &nom, int fois) const
{
    std::vector<std::string> argv = {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "key"};
    // The name is repeated in a single command: "Right" with `fois` 3 gives "key Right Right
    // Right".
    for (int i = 0; i < fois; i++)
        argv.push_back(nom);
    return executer(argv) == 0;
}

// The geometry of the menu windows, only the mapped ones if `ouverts`.
static std::vector<Rect> menus(const ServeurX &x, bool ouverts)
{
    std::vector<Rect> r;
    for (unsigned long id : x.fenetres("freeglut menu", ouverts)) {
        Rect g;
        // A menu whose geometry cannot be read, having gone since the search for instance, is left
        // out of the list.
        if (x.geometrie(id, &g))
            r.push_back(g);
    }
    return r;
}

std::vector<Rect> ServeurX::menus_ouverts() const
{
    return menus(*this, true);
}

std::vector<Rect> ServeurX::places_menus() const
{
    return menus(*this, false);
}

bool ServeurX::ouvrir_menu(int x, int y, Rect *menu) const
{
    if (!cliquer(x, y, 3))
        return false;
    // `*menu` is written only when exactly one menu is open, so it keeps its old value when this
    // returns false.
    return attendre([&] {
        auto menus = menus_ouverts();
        if (menus.size() != 1)
            return false;
        *menu = menus[0];
        return true;
    });
}

bool ServeurX::ouvrir_sous_menu(const Rect &menu, int entree, Rect *sous_menu) const
{
    if (!deplacer(centre_entree_x(menu), centre_entree_y(menu, entree)))
        return false;
    return attendre([&] {
        auto menus = menus_ouverts();
        // Two open windows are expected, the main menu and its sub-menu. The main one is
        // recognised by its geometry, so `menu` must be the rectangle ouvrir_menu() gave,
        // unchanged.
        if (menus.size() != 2)
            return false;
        *sous_menu = menus[0] == menu ? menus[1] : menus[0];
        return true;
    });
}

bool ServeurX::choisir(const Rect &menu, int entree) const
{
    if (!cliquer(centre_entree_x(menu), centre_entree_y(menu, entree), 1))
        return false;
    // Tells that the menus have closed, not that the chosen command is finished; its result has to
    // be waited for separately.
    return attendre([&] { return menus_ouverts().empty(); });
}

bool ServeurX::commande(int x, int y, int entree, int sous_entree) const
{
    Rect menu, sous_menu;
    if (!ouvrir_menu(x, y, &menu))
        return false;
    if (sous_entree < 0)
        return choisir(menu, entree);
    // The second step runs only if the sub-menu has opened, so no click is made at a place that
    // was not measured.
    return ouvrir_sous_menu(menu, entree, &sous_menu) && choisir(sous_menu, sous_entree);
}

// ---------------------------------------------------------------------------
// Scratch directory

Repertoire::Repertoire()
{
    // The path is absolute, so it stays valid whatever the current directory becomes. mkdtemp
    // writes the final name over the X's, which is why the string is modifiable.
    std::string modele = (std::filesystem::current_path() / (nom_du_test() + "-XXXXXX")).string();
    if (mkdtemp(modele.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << modele << ": " << strerror(errno);
        return;
    }
    chemin_ = modele;
}

Repertoire::~Repertoire()
{
    if (!chemin_.empty() && !::testing::Test::HasFailure()) {
        // With an error code remove_all reports a failure there instead of throwing, which a
        // destructor must not let happen.
        std::error_code ec;
        std::filesystem::remove_all(chemin_, ec);
    }
}

// ---------------------------------------------------------------------------
// The program under test

// A new file beside `base`, for one output stream of the program; its
// descriptor, or -1.
static int fichier_journal(const std::string &base, const char *flux, std::string *chemin)
{
    // The name extends that of the scratch directory, which puts the file beside it and not
    // inside: the program does not find it among its own files. `*chemin` is set only on success,
    // and the destructor relies on this to know what to remove.
    std::string modele = base + "." + flux + "-XXXXXX";
    int fd = mkostemp(modele.data(), O_CLOEXEC);
    if (fd >= 0)
        *chemin = modele;
    return fd;
}

Programme::Programme(const ServeurX &x, const std::string &repertoire, const std::vector<std::string> &arguments)
{
    const char *bin = getenv("ATELIER_BIN");
    if (bin == nullptr || *bin == '\0') {
        ADD_FAILURE() << "ATELIER_BIN is not set";
        return;
    }
    Flux flux;
    flux.sortie = fichier_journal(repertoire, "stdout", &fichier_sortie_);
    flux.erreurs = fichier_journal(repertoire, "stderr", &fichier_erreurs_);
    if (flux.sortie < 0 || flux.erreurs < 0) {
        ADD_FAILURE() << "cannot create the output files beside " << repertoire;
    } else {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The output files were opened by the test, so the change of directory in the child does
        // not affect them. If fork fails, `pid_` is -1 and lance() is false.
        pid_ = lancer(argv, environnement(x.affichage()), repertoire, flux);
    }
    // The child has its own copies. The test closes its descriptors and later reads the files by
    // path.
    if (flux.sortie >= 0)
        close(flux.sortie);
    if (flux.erreurs >= 0)
        close(flux.erreurs);
}

Programme::~Programme()
{
    // en_cours() also reaps a program that has ended by itself, so arreter() is not called with a
    // pid already given back to the system.
    if (en_cours())
        arreter(pid_);
    if (!::testing::Test::HasFailure()) {
        if (!fichier_sortie_.empty())
            unlink(fichier_sortie_.c_str());
        if (!fichier_erreurs_.empty())
            unlink(fichier_erreurs_.c_str());
    }
}

std::string Programme::sortie() const
{
    return lire_octets(fichier_sortie_);
}

std::string Programme::erreurs() const
{
    return lire_octets(fichier_erreurs_);
}

bool Programme::attendre_sortie(const std::string &texte, double secondes) const
{
    // The whole output is searched at each turn, so a text printed before the call is found at
    // once. To wait for a second occurrence, the text must contain something new.
    return attendre([&] { return sortie().find(texte) != std::string::npos; }, secondes);
}

bool Programme::en_cours()
{
    // An ended child can be reaped only once, so after its status is stored waitpid is not called
    // again.
    if (pid_ <= 0 || statut_ >= 0)
        return false;
    int etat;
    if (waitpid(pid_, &etat, WNOHANG) != pid_)
        return true;
    // statut() just reads this field: it stays -1 after the program's end until en_cours() or
    // attendre_fin() has been called.
    statut_ = code_de(etat);
    return false;
}

bool Programme::attendre_fin(double secondes)
{
    return attendre([&] { return !en_cours(); }, secondes);
}

// ---------------------------------------------------------------------------
// Session

std::string fichier_de(const Repertoire &rep, const Image &im)
{
    // The image goes through the program's own file writer, so the result can be compared byte for
    // byte with a saved file. The scratch file is removed at once, to leave no trace among the
    // test's files.
    const std::string chemin = rep.chemin_de(".reference");
    EcrireImage(chemin.c_str(), &im);
    std::string octets = lire_octets(chemin);
    unlink(chemin.c_str());
    return octets;
}

// The members go after this body, in reverse order: the program is stopped first, then the
// directory is removed, and the display is closed last.
Session::~Session()
{
    LibererImage(&depart);
}

void Session::demarrer(const std::string &nom, Image im, const std::string &octets)
{
    // The fixture takes over the pixels of `im` here, before the first assertion, so they are
    // released even if the start fails. The caller must not free them as well.
    depart = im;
    ASSERT_TRUE(x.pret());
    if (octets.empty())
        ASSERT_EQ(EcrireImage(rep.chemin_de(nom).c_str(), &depart), 0);
    else
        ecrire_octets(rep.chemin_de(nom), octets);
    // The name is given without its directory because the program runs inside it; the main window
    // is then looked up under this same name.
    prog = std::make_unique<Programme>(x, rep.chemin(), std::vector<std::string>{nom});
    ASSERT_TRUE(prog->lance());
    fen = x.attendre_fenetre(nom);
    ASSERT_NE(fen, 0u) << "no window titled " << nom << "\n" << prog->sortie() << prog->erreurs();
    // Measured once: dedans_x(), dedans_y() and attendre_affichage() use this rectangle for the
    // whole test, so a window moved or resized later needs `geo` read again.
    ASSERT_TRUE(x.geometrie(fen, &geo));
    // The toolkit maps the windows created hidden for a moment. A warning
    // printed at start (a converted image, say) shows the Messages window
    // for good.
    ASSERT_TRUE(attendre([&] {
        std::vector<unsigned long> v = x.fenetres_visibles();
        const std::string sortie = prog->sortie();
        // The Messages window is tolerated only when the output explains it. Without such a line
        // it stays in the list, and the comparison with the main window alone fails.
        if (sortie.find("ATTENTION") != std::string::npos || sortie.find("ERREUR") != std::string::npos)
            for (unsigned long m : x.fenetres("Messages"))
                v.erase(std::remove(v.begin(), v.end(), m), v.end());
        return v == std::vector<unsigned long>{fen};
    })) << "the histogram and threshold windows do not stay hidden";
}

bool Session::commande(int entree, int sous_entree) const
{
    return x.commande(dedans_x(), dedans_y(), entree, sous_entree);
}

void Session::attendre_affichage(const Image &im, double zoom, long long decal_x, long long decal_y) const
{
    std::string ecart;
    // The expected picture is built once, before the polling. A mismatch is recorded without
    // ending the test, with the difference of the last capture.
    EXPECT_TRUE(x.attendre_image(fen, image_affichee(im, geo.largeur, geo.hauteur, zoom, decal_x, decal_y), &ecart))
        << ecart;
}

std::string Session::fichier(const std::string &nom) const
{
    return lire_octets(rep.chemin_de(nom));
}

void Session::attendre_fichier(const std::string &nom, const std::string &octets) const
{
    // The whole content is compared, so a file still being written just leads to another turn.
    EXPECT_TRUE(attendre([&] { return fichier(nom) == octets; }))
        << nom << " holds " << fichier(nom).size() << " bytes, expected " << octets.size();
}

void Session::quitter()
{
    ASSERT_TRUE(commande(QUITTER));
    // Must come before statut(): this wait is what stores the exit status.
    ASSERT_TRUE(prog->attendre_fin());
    // Under the sanitizers the leak check at exit stops the program's
    // threads from a tracer thread of its own, which on rare runs faults
    // inside the tool. Nothing was checked then: the test says so and is
    // skipped, while a leak that was found still fails it.
    const std::string erreurs = prog->erreurs();
    // Three things are needed to skip: a non-zero status, the tool's own failure and no leak
    // reported. The skip leaves the function, so the check below is not made in that case.
    if (prog->statut() != 0 && erreurs.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
        erreurs.find("ERROR: LeakSanitizer: detected memory leaks") == std::string::npos)
        GTEST_SKIP() << "the leak check failed on its own at exit:\n" << erreurs;
    EXPECT_EQ(prog->statut(), 0) << erreurs;
}

} // namespace gui

