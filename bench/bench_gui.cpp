// The program itself, under its own Xvfb: the time from the left click on a
// menu entry to the first change of the main window's pixels on the
// screen, for every command on a 4096 x 4096 scene, "Annuler" between two
// runs; and, after "Image Contour", the time from the release of the
// threshold window's high cursor to the new image (the re-thresholding
// cycle), the cursor moved between two thresholds. The clicks go to the X
// server through its XTest extension from this process, so no process
// start is counted. Run by hand, e.g.
//   export ATELIER_BIN=build/atelier
//   ATELIER_THREADS=1 taskset -c 0-3 build/bench/atelier-bench-gui
//   ATELIER_THREADS=4 taskset -c 0-3 build/bench/atelier-bench-gui
// ATELIER_BIN names the program and has no default: without it every run
// fails at once ("ATELIER_BIN is not set"). RUNS (default 5) runs of each
// command, medians printed. The window's
// place and size are read from the screen, whatever zoom it opens at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui.h"
#include "peers/scene.h"
#include "support.h"

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace {

using Horloge = std::chrono::steady_clock;

// Small squares of the screen, read straight from the X server: far
// cheaper than a capture of the whole window, so that the poll sees the
// change within a millisecond.
struct Sonde {
    Display *d;
    std::vector<std::pair<int, int>> coins;
    int cote = 8;
    std::vector<unsigned long> lire() const
    {
        std::vector<unsigned long> v;
        for (auto [x, y] : coins) {
            XImage *im = XGetImage(d, DefaultRootWindow(d), x, y, cote, cote, AllPlanes, ZPixmap);
            for (int j = 0; im != nullptr && j < cote; j++)
                for (int i = 0; i < cote; i++)
                    v.push_back(XGetPixel(im, i, j));
            if (im != nullptr)
                XDestroyImage(im);
        }
        return v;
    }
};

// The harness's poll sleeps 50 ms between two looks: this one looks every
// millisecond.
bool guetter(const std::function<bool()> &condition, double secondes)
{
    const auto fin = Horloge::now() + std::chrono::duration<double>(secondes);
    while (!condition()) {
        if (Horloge::now() > fin)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A left click at (px, py), as the pointer would give it, sent at once.
void cliquer(Display *d, int px, int py)
{
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

double mediane(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Entree {
    const char *nom;
    int entree, sous_entree;
};

const Entree commandes[] = {
    {"Expansion Dynamique", gui::EXPANSION_DYNAMIQUE, -1},
    {"Filtre Lineaire 3x3", gui::FILTRE_LINEAIRE, 1},
    {"Filtre Lineaire 9x9", gui::FILTRE_LINEAIRE, 2},
    {"Filtre Median 3x3", gui::FILTRE_MEDIAN, 1},
    {"Filtre Median 9x9", gui::FILTRE_MEDIAN, 2},
    {"Filtre de Nagao", gui::FILTRE_NAGAO, -1},
    {"Filtre de Sobel", gui::FILTRE_SOBEL, -1},
    {"Image Contour", gui::IMAGE_CONTOUR, -1},
    {"Inverser", gui::INVERSER, -1},
};

class BancGui : public gui::Session {
protected:
    // The scene of side n opened and "Image Contour" run, its picture on
    // the screen: the display *d, the main window's probe, the threshold
    // window's place.
    void ouvrir_contour(int n, Display **d, Sonde *sonde, gui::Rect *s);
};

// The scene, its levels brought into 20..235 so that the expansion changes
// them too.
Image scene_bornee(int n)
{
    const std::vector<unsigned char> p = scene_contour(n);
    Image im;
    if (CreerImage(&im, n, n) != 0)
        abort();
    for (size_t i = 0; i < p.size(); i++)
        im.data[i] = (Pixel)(20 + p[i] * 215 / 255);
    return im;
}

TEST_F(BancGui, CliqueJusquALaNouvelleImage)
{
    const int n = 4096, runs = getenv("RUNS") ? atoi(getenv("RUNS")) : 5;
    demarrer("scene.pgm", scene_bornee(n));
    Display *d = XOpenDisplay(x.affichage().c_str());
    ASSERT_NE(d, nullptr);
    // The visible part of the window; the menu opens at its centre, the
    // probes lie above and left of it, where no menu covers them.
    const int ecran_l = DisplayWidth(d, 0), ecran_h = DisplayHeight(d, 0);
    const int vl = std::min(geo.largeur, ecran_l - geo.x), vh = std::min(geo.hauteur, ecran_h - geo.y);
    const int mx = geo.x + vl / 2, my = geo.y + vh / 2;
    Sonde sonde = {d, {}};
    for (int j = 1; j <= 4; j++)
        for (int i = 1; i <= 4; i++)
            sonde.coins.push_back({geo.x + (mx - geo.x - 16) * i / 5, geo.y + (my - geo.y - 16) * j / 5});
    // The start image as "Annuler" shows it, once the screen is still:
    // what each run goes back to.
    ASSERT_TRUE(x.commande(mx, my, gui::ANNULER));
    std::vector<unsigned long> origine;
    ASSERT_TRUE(gui::attendre([&] {
        const std::vector<unsigned long> a = sonde.lire();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        origine = sonde.lire();
        return a == origine;
    }, 30.0));

    int evenement, erreur, majeure, mineure;
    ASSERT_TRUE(XTestQueryExtension(d, &evenement, &erreur, &majeure, &mineure));
    printf("window %dx%d at %d,%d; ATELIER_THREADS=%s\n", geo.largeur, geo.hauteur, geo.x, geo.y,
           getenv("ATELIER_THREADS") ? getenv("ATELIER_THREADS") : "(unset)");
    for (const Entree &c : commandes) {
        std::vector<double> temps;
        for (int r = 0; r < runs; r++) {
            gui::Rect menu, sous_menu, cible;
            ASSERT_TRUE(x.ouvrir_menu(mx, my, &menu));
            cible = menu;
            int entree = c.entree;
            if (c.sous_entree >= 0) {
                ASSERT_TRUE(x.ouvrir_sous_menu(menu, c.entree, &sous_menu));
                cible = sous_menu;
                entree = c.sous_entree;
            }
            const std::vector<unsigned long> avant = sonde.lire();
            const auto debut = Horloge::now();
            cliquer(d, gui::centre_entree_x(cible), gui::centre_entree_y(cible, entree));
            ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0)) << c.nom;
            temps.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
            // Back to the start image.
            ASSERT_TRUE(x.commande(mx, my, gui::ANNULER));
            ASSERT_TRUE(gui::attendre([&] { return sonde.lire() == origine; }, 30.0));
        }
        printf("  %-22s %8.1f ms (median of %d)\n", c.nom, mediane(temps), runs);
        fflush(stdout);
    }
    XCloseDisplay(d);
}

// Four squares of 64 pixels over the main window's visible part, above
// and left of its centre, where neither the menu nor the side windows
// cover them: thin contour lines change there at any zoom.
Sonde sonde_principale(Display *d, const gui::Rect &geo)
{
    const int vl = std::min(geo.largeur, DisplayWidth(d, 0) - geo.x);
    const int vh = std::min(geo.hauteur, DisplayHeight(d, 0) - geo.y);
    const int mx = geo.x + vl / 2, my = geo.y + vh / 2;
    Sonde sonde = {d, {}, 64};
    for (int j = 1; j <= 2; j++)
        for (int i = 1; i <= 2; i++)
            sonde.coins.push_back({geo.x + (mx - geo.x - 64) * i / 3, geo.y + (my - geo.y - 64) * j / 3});
    return sonde;
}

void BancGui::ouvrir_contour(int n, Display **d, Sonde *sonde, gui::Rect *s)
{
    demarrer("scene.pgm", scene_bornee(n));
    *d = XOpenDisplay(x.affichage().c_str());
    ASSERT_NE(*d, nullptr);
    *sonde = sonde_principale(*d, geo);
    const std::vector<unsigned long> origine = sonde->lire();
    ASSERT_TRUE(commande(gui::IMAGE_CONTOUR));
    const unsigned long fen_slide = x.attendre_fenetre("seuil d'hysteresis");
    ASSERT_NE(fen_slide, 0u);
    ASSERT_TRUE(x.geometrie(fen_slide, s));
    ASSERT_TRUE(guetter([&] { return sonde->lire() != origine; }, 30.0));
}

// The high cursor of the threshold window: its grip at threshold sh, in
// the window's pointer coordinates (the window is 130 pixels high, the
// cursor's track 100 .. 120 from the bottom).
int grip_haut_x(int sh)
{
    return sh + 24;
}
const int GRIP_HAUT_Y = 130 - 110;

TEST_F(BancGui, CycleDeSeuillage)
{
    const int n = 4096, runs = getenv("RUNS") ? atoi(getenv("RUNS")) : 5;
    Display *d;
    Sonde sonde;
    gui::Rect s;
    ASSERT_NO_FATAL_FAILURE(ouvrir_contour(n, &d, &sonde, &s));
    printf("window %dx%d at %d,%d, threshold window at %d,%d; ATELIER_THREADS=%s\n", geo.largeur, geo.hauteur,
           geo.x, geo.y, s.x, s.y, getenv("ATELIER_THREADS") ? getenv("ATELIER_THREADS") : "(unset)");
    // The high threshold goes from 50 to 200 and back, one cycle per
    // release.
    int sh = 50;
    std::vector<double> temps;
    for (int r = 0; r < runs; r++) {
        const int vers = sh == 50 ? 200 : 50;
        ASSERT_TRUE(x.appuyer(s.x + grip_haut_x(sh), s.y + GRIP_HAUT_Y, 1));
        ASSERT_TRUE(x.deplacer(s.x + grip_haut_x(vers), s.y + GRIP_HAUT_Y));
        const std::vector<unsigned long> avant = sonde.lire();
        const auto debut = Horloge::now();
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0)) << "threshold " << vers;
        temps.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
        sh = vers;
    }
    printf("  %-22s %8.1f ms (median of %d)\n", "Seuillage (cycle)", mediane(temps), runs);
    fflush(stdout);
    XCloseDisplay(d);
}

// The program's resident memory, from /proc: VmRSS or VmHWM in bytes.
long long memoire(pid_t pid, const char *champ)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    char ligne[256];
    long long kio = -1;
    while (f != nullptr && fgets(ligne, sizeof ligne, f) != nullptr)
        if (strncmp(ligne, champ, strlen(champ)) == 0)
            kio = atoll(ligne + strlen(champ) + 1);
    if (f != nullptr)
        fclose(f);
    return kio * 1024;
}

// Starts counting the peak of the resident memory again.
void remettre_pic(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (f != nullptr) {
        fputs("5", f);
        fclose(f);
    }
}

// How many arrays of the scene's size (32 MiB of levels) each command
// holds at once beyond what the program held before it: the peak of the
// resident memory during the command over the memory before, for
// "Inverser" (its undo copy, and what the redisplay takes), "Filtre de
// Sobel", "Image Contour" and one re-thresholding cycle. The working image
// is one more.
TEST_F(BancGui, ImagesVivantesParCommande)
{
    const int n = 4096;
    demarrer("scene.pgm", scene_bornee(n));
    Display *d = XOpenDisplay(x.affichage().c_str());
    ASSERT_NE(d, nullptr);
    const Sonde sonde = sonde_principale(d, geo);
    const double image = (double)n * n * sizeof(Pixel);
    const pid_t pid = prog->pid();
    auto mesurer = [&](const char *nom, const std::function<bool()> &lancer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<unsigned long> avant = sonde.lire();
        remettre_pic(pid);
        const long long rss = memoire(pid, "VmRSS:");
        ASSERT_TRUE(lancer());
        ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0)) << nom;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        printf("  %-22s %5.2f images over the %5.2f before (peak %.0f MiB)\n", nom,
               (memoire(pid, "VmHWM:") - rss) / image, rss / image, memoire(pid, "VmHWM:") / 1048576.0);
        fflush(stdout);
    };
    mesurer("Inverser", [&] { return commande(gui::INVERSER); });
    mesurer("Filtre de Sobel", [&] { return commande(gui::FILTRE_SOBEL); });
    ASSERT_TRUE(commande(gui::ANNULER));
    mesurer("Image Contour", [&] { return commande(gui::IMAGE_CONTOUR); });
    const unsigned long fen_slide = x.attendre_fenetre("seuil d'hysteresis");
    gui::Rect s;
    ASSERT_TRUE(fen_slide != 0 && x.geometrie(fen_slide, &s));
    mesurer("Seuillage (cycle)", [&] {
        return x.appuyer(s.x + grip_haut_x(50), s.y + GRIP_HAUT_Y, 1) &&
               x.deplacer(s.x + grip_haut_x(200), s.y + GRIP_HAUT_Y) &&
               x.relacher(s.x + grip_haut_x(200), s.y + GRIP_HAUT_Y, 1);
    });
    XCloseDisplay(d);
}

// Sends a motion event to (px, py), as the pointer would give it, at once.
void bouger(Display *d, int px, int py)
{
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XFlush(d);
}

// The eraser on the scene: a 2 s drag at 125 motion events a second across
// the view (the window at 1:4), then the release. The time from the last
// motion event, sent to a place no earlier square touched, to the change
// of the screen there; then "tmp.pgm" once the program is idle, against
// the squares of every event painted one at a time. RUNS drags, each on
// rows of its own.
TEST_F(BancGui, GommeQuiSuit)
{
    const int n = 4096, runs = getenv("RUNS") ? atoi(getenv("RUNS")) : 5;
    Image depart_scene = scene_bornee(n);
    Image attendu = copie_image(depart_scene);
    demarrer("scene.pgm", depart_scene);
    Display *d = XOpenDisplay(x.affichage().c_str());
    ASSERT_NE(d, nullptr);
    const Vue v = {geo.largeur, geo.hauteur, (double)geo.largeur / n, n, n, 0, 0};
    printf("window %dx%d at %d,%d, zoom %g; ATELIER_THREADS=%s\n", geo.largeur, geo.hauteur, geo.x, geo.y, v.zoom,
           getenv("ATELIER_THREADS") ? getenv("ATELIER_THREADS") : "(unset)");
    auto peindre = [&](int wx, int wy) {
        int c, r;
        if (pixel_sous_pointeur(&v, wx, wy, &c, &r))
            commande_Gomme(&attendu, c, r, 5);
    };
    std::vector<double> retards;
    for (int run = 0; run < runs; run++) {
        const int y0 = 40 + run * 120;
        XTestFakeMotionEvent(d, -1, geo.x + 20, geo.y + y0, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XFlush(d);
        peindre(20, y0);
        // 249 events along a wave, 8 ms apart, then the last one 60 pixels
        // below the wave's lowest point.
        const auto debut = Horloge::now();
        for (int i = 1; i < 250; i++) {
            std::this_thread::sleep_until(debut + std::chrono::microseconds(8000 * i));
            const int wx = 20 + i * 3, wy = y0 + (i % 10) * 2;
            bouger(d, geo.x + wx, geo.y + wy);
            peindre(wx, wy);
        }
        const int lx = 400, ly = y0 + 80;
        Sonde sonde = {d, {{geo.x + lx, geo.y + ly}}, 2};
        const std::vector<unsigned long> avant = sonde.lire();
        std::this_thread::sleep_until(debut + std::chrono::microseconds(8000 * 250));
        const auto dernier = Horloge::now();
        bouger(d, geo.x + lx, geo.y + ly);
        peindre(lx, ly);
        ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0)) << "run " << run;
        retards.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - dernier).count());
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
    }
    const std::string octets = fichier_de(rep, attendu);
    EXPECT_TRUE(gui::attendre([&] { return fichier("tmp.pgm") == octets; }, 30.0))
        << "tmp.pgm is not the squares painted one event at a time";
    printf("  %-22s %8.1f ms (median of %d), tmp.pgm %s\n", "Gomme: dernier carre", mediane(retards), runs,
           fichier("tmp.pgm") == octets ? "as one event at a time" : "DIFFERS");
    fflush(stdout);
    LibererImage(&attendu);
    XCloseDisplay(d);
}

// The threshold window's live preview: the high cursor held and moved
// between two thresholds, one motion event at a time; the time from the
// event to the preview's change of the main window. Its inverse bounds the
// previews a second a drag gets. N (default 4096) is the scene's side.
TEST_F(BancGui, ApercuDesSeuils)
{
    const int n = getenv("N") ? atoi(getenv("N")) : 4096, runs = getenv("RUNS") ? atoi(getenv("RUNS")) : 9;
    Display *d;
    Sonde sonde;
    gui::Rect s;
    ASSERT_NO_FATAL_FAILURE(ouvrir_contour(n, &d, &sonde, &s));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printf("scene %dx%d, window %dx%d; ATELIER_THREADS=%s\n", n, n, geo.largeur, geo.hauteur,
           getenv("ATELIER_THREADS") ? getenv("ATELIER_THREADS") : "(unset)");
    XTestFakeMotionEvent(d, -1, s.x + grip_haut_x(50), s.y + GRIP_HAUT_Y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    int sh = 50;
    std::vector<double> temps;
    for (int r = 0; r < runs; r++) {
        const int vers = sh == 200 ? 50 : 200;
        const std::vector<unsigned long> avant = sonde.lire();
        const auto debut = Horloge::now();
        bouger(d, s.x + grip_haut_x(vers), s.y + GRIP_HAUT_Y);
        ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0)) << "threshold " << vers;
        temps.push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
        sh = vers;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    const double m = mediane(temps);
    printf("  %-22s %8.1f ms (median of %d): %.0f previews a second\n", "Apercu des seuils", m, runs, 1000 / m);
    fflush(stdout);
    XCloseDisplay(d);
}

// A zoomed-out view drawn anew: "-" and "+" (the keypad's) in turn between
// 1:4 and 1:8, the pointer over the main window; the time from the key to
// the change of the main window, which is the repaint's: the reduced
// buffer made for the new factor and drawn, and the picture's way to the
// X server.
TEST_F(BancGui, VueReduite)
{
    const int n = 4096, runs = getenv("RUNS") ? atoi(getenv("RUNS")) : 9;
    demarrer("scene.pgm", scene_bornee(n));
    Display *d = XOpenDisplay(x.affichage().c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(geo.largeur, n / 4) << "the scene should open at 1:4";
    const Sonde sonde = sonde_principale(d, geo);
    XTestFakeMotionEvent(d, -1, geo.x + geo.largeur / 2, geo.y + geo.hauteur / 2, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const KeyCode moins = XKeysymToKeycode(d, XK_KP_Subtract), plus = XKeysymToKeycode(d, XK_KP_Add);
    std::vector<double> temps[2];
    for (int r = 0; r < 2 * runs; r++) {
        const std::vector<unsigned long> avant = sonde.lire();
        const auto debut = Horloge::now();
        XTestFakeKeyEvent(d, r % 2 == 0 ? moins : plus, True, CurrentTime);
        XTestFakeKeyEvent(d, r % 2 == 0 ? moins : plus, False, CurrentTime);
        XFlush(d);
        ASSERT_TRUE(guetter([&] { return sonde.lire() != avant; }, 30.0));
        temps[r % 2].push_back(std::chrono::duration<double, std::milli>(Horloge::now() - debut).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("  %-22s %8.1f ms (median of %d)\n", "Vue 1:8", mediane(temps[0]), runs);
    printf("  %-22s %8.1f ms (median of %d)\n", "Vue 1:4", mediane(temps[1]), runs);
    fflush(stdout);
    XCloseDisplay(d);
}

} // namespace
