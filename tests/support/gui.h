// GUI harness: an Xvfb of the test's own, the real program, xdotool, and
// window captures read back as pixels.
//
// A GUI test drives the workbench as a user would. It owns, in this order:
//
//   gui::ServeurX x;        // Xvfb -displayfd, 1280x1024x24 (or another size), no TCP
//   gui::Repertoire rep;    // scratch directory (removed unless the test failed)
//   ... write fixtures into rep with EcrireImage(rep.chemin_de("a.pgm").c_str(), ...)
//   gui::Programme prog(x, rep.chemin(), {"a.pgm"});   // $ATELIER_BIN a.pgm
//   unsigned long w = x.attendre_fenetre("a.pgm");      // mapped, or 0
//   x.commande(60, 60, gui::ZOOM, gui::ZOOM_2_1);       // right click, "Zoom" > "2:1"
//   gui::Capture c;
//   EXPECT_TRUE(x.attendre_capture(w, [&](const gui::Capture &c) { ... }, &c));
//   EXPECT_TRUE(prog.attendre_fin()); EXPECT_EQ(prog.statut(), 0);
//
// No window manager runs: windows sit at the position they ask for, have no
// frame, and closing one from outside is not possible. freeglut maps every
// window it creates, even one hidden at once: right after start-up the
// hidden windows are visible for a moment. Screen coordinates
// are X's (origin at the top-left of the screen); a Capture is indexed the
// X way (row 0 at the top) by pixel() and the OpenGL way (row 0 at the
// bottom) by pixel_gl().
//
// Waiting: nothing here sleeps blindly. Every wait is a poll, every 50 ms,
// bounded by delai() (10 s, 30 s under the sanitizers); a wait that runs
// out returns false (or 0), and the test says what it waited for. A single-
// buffered GL window under Xvfb may be captured in the middle of a redraw:
// poll the capture until the expected picture appears (attendre_capture).
//
// The pop-up menu (freeglut): it opens with its top-left corner at the
// pointer on a right click; entries are HAUTEUR_ENTREE pixels high below a
// BORD_MENU-pixel border; a sub-menu opens at the menu's right edge, its
// top level with the entry's top, while the pointer rests on the entry; a
// left click on an entry chooses it and closes every menu. A right click
// on the window's first row or column opens no menu, so a main window must
// be at least 2 x 2 to reach its menu; a click outside every window of the
// program does not close an open menu, a click in its window does. The test
// test_gui_base checks these rules against the real toolkit.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "operations.h"

namespace gui {

// Bound of every wait, in seconds.
double delai();

// Polls condition every 50 ms until it holds or `secondes` have passed;
// returns whether it held. The condition is evaluated at least once.
bool attendre(const std::function<bool()> &condition, double secondes = delai());

bool fichier_existe(const std::string &chemin);

// ---------------------------------------------------------------------------
// Pixels

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &) const = default;
};

inline constexpr Rgb BLANC = {255, 255, 255};
inline constexpr Rgb NOIR = {0, 0, 0};
inline constexpr Rgb BLEU = {0, 0, 255};
inline Rgb gris(int v)
{
    return {v, v, v};
}
std::ostream &operator<<(std::ostream &o, const Rgb &c);

// The pixels of a window (or an expected picture), rows top to bottom.
struct Capture {
    int largeur = 0, hauteur = 0;
    std::vector<Rgb> pixels;

    bool vide() const { return pixels.empty(); }
    // x from the left, y from the top (X, xwd).
    Rgb pixel(int x, int y) const { return pixels[(size_t)y * largeur + x]; }
    // x from the left, y from the bottom (OpenGL window units).
    Rgb pixel_gl(int x, int y) const { return pixel(x, hauteur - 1 - y); }
};

// Parses a binary PPM ("P6", maximum 255). False if it is not one.
bool lire_ppm(const std::string &octets, Capture *c);

// What the main window shows for the image `im` in a window of the given
// size at a zoom of the menu, with the view moved by the arrow keys: the
// lower-left corner at the centring rule's place (px = max(0,
// trunc(largeur / 2 - zoom * width * 0.5)), py likewise) moved decal_x
// pixels left and decal_y down; from zoom 1 up each window pixel shows the
// image pixel whose zoomed area holds its centre, white where there is
// none; below zoom 1, at 1:k, the mean of the k x k block of image pixels
// it covers (blocks from the image's lower-left corner, cut at its edges:
// the sum of the low bytes over their number, truncated).
Capture image_affichee(const Image &im, int largeur, int hauteur, double zoom, long long decal_x = 0,
                       long long decal_y = 0);

// "" when the two pictures are equal; otherwise the sizes, the number of
// differing pixels and the first of them (X coordinates), for a message.
std::string difference(const Capture &obtenu, const Capture &attendu);

// ---------------------------------------------------------------------------
// Menus

inline constexpr int HAUTEUR_ENTREE = 25;
inline constexpr int BORD_MENU = 2;

// The main menu's entries, by position (0 is the top entry), from the
// table of the program's menu (operations.h).
constexpr int position_operation(Genre_operation g)
{
    return position_menu(OPERATIONS[g].menu);
}
enum EntreeMenu {
    GOMME = position_menu("Gomme"),
    ZOOM = position_menu("Zoom"),
    HISTOGRAMME = position_menu("Histogramme"),
    EXPANSION_DYNAMIQUE = position_operation(OP_EXPANSION),
    FILTRE_LINEAIRE = position_operation(OP_MOYENNE),
    FILTRE_MEDIAN = position_operation(OP_MEDIAN),
    FILTRE_NAGAO = position_operation(OP_NAGAO),
    FILTRE_SOBEL = position_operation(OP_SOBEL),
    IMAGE_CONTOUR = position_operation(OP_CONTOUR),
    INVERSER = position_operation(OP_INVERSER),
    ENREGISTRER = position_menu("Enregistrer"),
    ANNULER = position_menu("Annuler"),
    QUITTER = position_menu("Quitter"),
    NB_ENTREES_MENU = NB_MENU_PRINCIPAL
};
// Positions in the sub-menus: "Gomme" side n is n - 1; "Zoom" value v
// (11 for "16:1" ... 19 for "1:16") is v - 11, so "2:1" is 3 and "1:1<" 4;
// the filter sub-menus list "1x1", "3x3<", "9x9" at 0, 1, 2.
inline constexpr int ZOOM_2_1 = 3;
inline constexpr int ZOOM_1_1 = 4;

// A window's place on the screen and its size.
struct Rect {
    int x = 0, y = 0, largeur = 0, hauteur = 0;
    bool operator==(const Rect &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Rect &r);

// Centre of entry `entree` of the menu at `menu`, in screen coordinates.
int centre_entree_x(const Rect &menu);
int centre_entree_y(const Rect &menu, int entree);

// ---------------------------------------------------------------------------
// The X server

class ServeurX {
public:
    // Starts Xvfb on a free display, its screen `largeur` x `hauteur`, and
    // waits (bounded) until it accepts clients. On failure pret() is false
    // and the test has a failure.
    explicit ServeurX(int largeur = 1280, int hauteur = 1024);
    ~ServeurX();
    ServeurX(const ServeurX &) = delete;
    ServeurX &operator=(const ServeurX &) = delete;

    bool pret() const { return !affichage_.empty(); }
    // ":N", the value of DISPLAY for this server.
    const std::string &affichage() const { return affichage_; }

    // Runs an X client (argv[0] looked up in PATH) on this display, with a
    // bounded wait; stores its standard output. Returns its exit status,
    // or -1 if it could not run or was stopped at the bound.
    int executer(const std::vector<std::string> &argv, std::string *sortie = nullptr) const;

    // Windows whose title is exactly `titre`; only the mapped ones when
    // `visibles` is true.
    std::vector<unsigned long> fenetres(const std::string &titre, bool visibles = true) const;
    // The single mapped window titled `titre`, once there is one; 0 after
    // the bound.
    unsigned long attendre_fenetre(const std::string &titre, double secondes = delai()) const;
    // Every mapped top-level window with a title (freeglut's menus included).
    std::vector<unsigned long> fenetres_visibles() const;
    bool geometrie(unsigned long fenetre, Rect *r) const;

    // The window's pixels as they are on the screen (overlapping windows
    // included). An empty Capture if xwd or xwdtopnm failed.
    Capture capturer(unsigned long fenetre) const;
    // Captures until `accepte` holds (bounded); *derniere gets the last
    // capture, for the failure message.
    bool attendre_capture(unsigned long fenetre, const std::function<bool(const Capture &)> &accepte,
                          Capture *derniere = nullptr, double secondes = delai()) const;
    // Captures until the window shows exactly `attendu`; *ecart gets
    // difference() of the last capture.
    bool attendre_image(unsigned long fenetre, const Capture &attendu, std::string *ecart = nullptr,
                        double secondes = delai()) const;

    // Pointer, in screen coordinates; buttons 1 left, 2 middle, 3 right.
    bool deplacer(int x, int y) const;
    bool cliquer(int x, int y, int bouton) const;
    bool appuyer(int x, int y, int bouton) const;  // press and hold (drags)
    bool relacher(int x, int y, int bouton) const; // release at (x, y)
    // Keys typed with the pointer at (x, y): without a window manager the
    // keyboard goes to the window under the pointer. Names as xdotool's
    // ("Right", "Home"), each `fois` times.
    bool touches(int x, int y, const std::string &nom, int fois = 1) const;

    // The geometry of every open menu window.
    std::vector<Rect> menus_ouverts() const;
    // The geometry of every menu window, open or not: a closed one stays
    // where it was last opened, so this tells where menus have opened.
    std::vector<Rect> places_menus() const;
    // Right click at (x, y), then waits until exactly one menu is open;
    // *menu gets its geometry.
    bool ouvrir_menu(int x, int y, Rect *menu) const;
    // Rests the pointer on entry `entree` of the open `menu` and waits for
    // the sub-menu that opens beside it; *sous_menu gets its geometry.
    bool ouvrir_sous_menu(const Rect &menu, int entree, Rect *sous_menu) const;
    // Left click on entry `entree` of the open `menu`, then waits until
    // every menu has closed.
    bool choisir(const Rect &menu, int entree) const;
    // The whole gesture: right click at (x, y), then the main-menu entry
    // `entree`, or its sub-menu's entry `sous_entree` when it is >= 0.
    bool commande(int x, int y, int entree, int sous_entree = -1) const;

private:
    pid_t pid_ = -1;
    std::string affichage_;
};

// ---------------------------------------------------------------------------
// Scratch directory

// Like DossierTemporaire (support.h), but named after the running test and
// kept when the test failed, beside the program's output files.
class Repertoire {
public:
    // A new directory under the current one, named after the running test.
    Repertoire();
    // Removed with its content, unless the test failed (kept to look at).
    ~Repertoire();
    Repertoire(const Repertoire &) = delete;
    Repertoire &operator=(const Repertoire &) = delete;

    const std::string &chemin() const { return chemin_; }
    std::string chemin_de(const std::string &nom) const { return chemin_ + "/" + nom; }

private:
    std::string chemin_;
};

// ---------------------------------------------------------------------------
// The program under test

class Programme {
public:
    // Starts $ATELIER_BIN with `arguments` in `repertoire`, on the display
    // of `x`, its standard output and error going to files of their own.
    // The environment is the test's (the sanitizer options included).
    Programme(const ServeurX &x, const std::string &repertoire, const std::vector<std::string> &arguments);
    // Kills the program if it still runs; removes the output files unless
    // the test failed.
    ~Programme();
    Programme(const Programme &) = delete;
    Programme &operator=(const Programme &) = delete;

    bool lance() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What the program has written so far.
    std::string sortie() const;
    std::string erreurs() const;
    // Waits until standard output contains `texte`.
    bool attendre_sortie(const std::string &texte, double secondes = delai()) const;
    // Waits until the program has ended (bounded).
    bool attendre_fin(double secondes = delai());
    bool en_cours();
    // Exit status once it has ended; 128 + signal if a signal ended it;
    // -1 while it runs.
    int statut() const { return statut_; }

private:
    pid_t pid_ = -1;
    int statut_ = -1;
    std::string fichier_sortie_, fichier_erreurs_;
};

// ---------------------------------------------------------------------------
// One run of the program on a start image

// What EcrireImage writes for `im` (through a scratch file in `rep`).
std::string fichier_de(const Repertoire &rep, const Image &im);

// Fixture: the display, the scratch directory, the program started on one
// image and its main window.
class Session : public ::testing::Test {
protected:
    // The display's screen is 1280 x 1024 unless a fixture asks for another.
    explicit Session(int ecran_x = 1280, int ecran_y = 1024) : x(ecran_x, ecran_y) {}

    ServeurX x;
    Repertoire rep;
    std::unique_ptr<Programme> prog;
    unsigned long fen = 0;
    Rect geo;
    Image depart = {0, 0, 0, nullptr};

    ~Session() override;

    // Writes `im` (kept as `depart`) under `nom` and starts the program
    // on it, unless `octets` gives the file's bytes; waits for the main
    // window and for the other windows to be hidden.
    void demarrer(const std::string &nom, Image im, const std::string &octets = "");

    // A point inside the main window, where the menu is opened (freeglut
    // opens none from the window's first row or column).
    int dedans_x() const { return geo.x + geo.largeur / 2; }
    int dedans_y() const { return geo.y + geo.hauteur / 2; }
    bool commande(int entree, int sous_entree = -1) const;
    // Keys typed in the main window.
    bool taper(const std::string &touches) const { return x.touches(dedans_x(), dedans_y(), touches); }

    // Waits until the main window shows `im` at `zoom` in the window's size,
    // the view moved by (decal_x, decal_y) (image_affichee).
    void attendre_affichage(const Image &im, double zoom = 1, long long decal_x = 0, long long decal_y = 0) const;

    // The bytes of the file `nom` in the scratch directory ("" if none).
    std::string fichier(const std::string &nom) const;
    // Waits until the file `nom` holds exactly `octets`.
    void attendre_fichier(const std::string &nom, const std::string &octets) const;

    // "Quitter": status 0, which under the sanitizers also means no memory
    // error and no leak during the whole run.
    void quitter();
};

} // namespace gui
