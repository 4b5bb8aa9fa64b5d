// Undo and redo history of the working image, and its recipe.
#include "historique.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "operations.h"
#include "parallele.h"

Recette recette_courante;
unsigned long long empreinte_depart = 0;

// The bytes of every node alive, wherever its recipe is held.
static size_t octets_noeuds = 0;

struct NoeudRecette {
    std::shared_ptr<NoeudRecette> precedent;
    size_t rang; // operations up to this one
    std::string op;
    size_t compte = 0; // what octets_noeuds has of this node

    NoeudRecette(std::shared_ptr<NoeudRecette> p, std::string o)
        : precedent(std::move(p)), rang(precedent ? precedent->rang + 1 : 1), op(std::move(o))
    {
        recompter();
    }
    void recompter()
    {
        octets_noeuds -= compte;
        compte = sizeof(NoeudRecette) + op.capacity() + 16; // the control block
        octets_noeuds += compte;
    }
    // The chain let go one node at a time: a recipe of a million
    // operations must not take a million nested destructors.
    ~NoeudRecette()
    {
        octets_noeuds -= compte;
        std::shared_ptr<NoeudRecette> p = std::move(precedent);
        while (p && p.use_count() == 1) {
            std::shared_ptr<NoeudRecette> q = std::move(p->precedent);
            p = std::move(q);
        }
    }
};

size_t Recette::nb_operations() const
{
    return fin ? fin->rang : 0;
}

std::vector<std::string> Recette::operations() const
{
    std::vector<std::string> ops(nb_operations());
    size_t i = ops.size();
    for (const NoeudRecette *n = fin.get(); n != nullptr; n = n->precedent.get())
        ops[--i] = n->op;
    return ops;
}

// A square of an eraser stroke: its place, cut at the image's edges; its
// pixels that the working image does not show are the stroke's, from
// debut on.
struct Carre {
    int x, y, largeur, hauteur;
    size_t debut;
};

// One step: either a whole image (image.data set) or the squares of a
// stroke; and the recipe of the state it holds.
struct Etape {
    Image image;
    std::vector<Carre> carres;
    std::vector<Pixel> pixels;
    Recette recette;
    size_t octets;
};

// Steps [0, curseur) can be undone, [curseur, size) redone.
static std::deque<Etape> etapes;
static size_t curseur = 0;
static size_t octets_total = 0;

// The stroke in progress, until the left button is released: its squares
// (none kept once they alone pass the bound: trait_perdu), and the
// operation of the recipe that it extends, with its side and first square.
static bool trait_ouvert = false;
static bool trait_perdu = false;
static Etape trait;
static NoeudRecette *noeud_trait = nullptr;
static int cote_trait = 0, x_trait = 0, y_trait = 0;

static void liberer_etape(Etape *e)
{
    LibererImage(&e->image);
    octets_total -= e->octets;
}

void historique_vider()
{
    for (Etape &e : etapes)
        liberer_etape(&e);
    etapes.clear();
    curseur = 0;
    trait_ouvert = false;
    trait_perdu = false;
    trait = Etape{};
    noeud_trait = nullptr;
}

int historique_nb_etapes()
{
    return (int)etapes.size();
}

size_t historique_octets()
{
    return octets_total + trait.octets + octets_noeuds;
}

size_t historique_octets_recettes()
{
    return octets_noeuds;
}

// The oldest steps dropped while the history is over either bound; a
// recipe over it alone is given up.
static void tenir_bornes()
{
    while (!etapes.empty() && (etapes.size() > HISTORIQUE_ETAPES || historique_octets() > HISTORIQUE_OCTETS)) {
        liberer_etape(&etapes.front());
        etapes.pop_front();
        if (curseur > 0)
            curseur--;
    }
    if (historique_octets() > HISTORIQUE_OCTETS && recette_courante.fin) {
        recette_courante.fin.reset();
        recette_courante.raison = "la recette depasse la memoire de l'historique";
        noeud_trait = nullptr;
    }
}

// A new step drops the steps that could be redone, then the oldest ones
// while the history is over either bound. O(dropped steps).
static void ajouter_etape(Etape e)
{
    while (etapes.size() > curseur) {
        liberer_etape(&etapes.back());
        etapes.pop_back();
    }
    octets_total += e.octets;
    etapes.push_back(std::move(e));
    curseur = etapes.size();
    tenir_bornes();
}

static void fermer_trait()
{
    if (!trait_ouvert)
        return;
    trait_ouvert = false;
    noeud_trait = nullptr;
    Etape e = std::move(trait);
    trait = Etape{};
    if (!trait_perdu && !e.carres.empty())
        ajouter_etape(std::move(e));
    trait_perdu = false;
}

Image tableau_pour_resultat(const Image *im)
{
    Image t = {im->width, im->height, im->size, nullptr};
    const size_t octets = (size_t)im->size * sizeof(Pixel);
    // Silent: the command runs on without a step.
    if (octets <= HISTORIQUE_OCTETS)
        t.data = allouer_pixels(octets);
    if (t.data == nullptr)
        historique_vider();
    return t;
}

Image copie_pour_historique(const Image *im)
{
    Image copie = tableau_pour_resultat(im);
    if (copie.data != nullptr)
        copier_en_parallele(copie.data, im->data, (size_t)im->size * sizeof(Pixel));
    return copie;
}

void historique_image(Image avant, const Recette &apres)
{
    fermer_trait();
    if (avant.data == nullptr) {
        historique_vider();
        recette_courante = apres;
        return;
    }
    Etape e;
    e.image = avant;
    e.recette = std::move(recette_courante);
    e.octets = (size_t)avant.size * sizeof(Pixel);
    recette_courante = apres;
    ajouter_etape(std::move(e));
}

// The stroke's operation gets square (x, y): "erase=x,y,t" for its first,
// "stroke=..." from its second. Text is added to the operation in place
// when no other recipe holds it; else the operation is copied once.
static void recette_carre(int x, int y, int t)
{
    const std::string xy = std::to_string(x) + "," + std::to_string(y);
    NoeudRecette *n = recette_courante.fin.get();
    if (!recette_courante.raison.empty())
        return;
    if (n == nullptr || n != noeud_trait || t != cote_trait) {
        recette_courante = recette_plus(recette_courante, texte_operation({OP_GOMME, {x, y, t}}));
        noeud_trait = recette_courante.fin.get();
        cote_trait = t;
        x_trait = x;
        y_trait = y;
        return;
    }
    if (recette_courante.fin.use_count() > 1) {
        recette_courante.fin = std::make_shared<NoeudRecette>(n->precedent, n->op);
        n = noeud_trait = recette_courante.fin.get();
    }
    if (n->op[0] == 'e')
        n->op = texte_operation({OP_TRAIT, {t, x_trait, y_trait}});
    n->op += ",";
    n->op += xy;
    n->recompter();
}

void historique_carre(const Image *im, int x, int y, int t)
{
    if (x >= im->width || y >= im->height)
        return;
    if (!trait_ouvert) {
        // The stroke will be a step: the steps that could be redone go now,
        // so that only old steps are dropped while it grows.
        while (etapes.size() > curseur) {
            liberer_etape(&etapes.back());
            etapes.pop_back();
        }
        trait = Etape{};
        trait.image = {0, 0, 0, nullptr};
        trait.recette = recette_courante;
        trait.octets = 0;
        trait_ouvert = true;
        trait_perdu = false;
        noeud_trait = nullptr;
    }
    recette_carre(x, y, t);
    if (trait_perdu)
        return;
    Carre c;
    c.x = x;
    c.y = y;
    c.largeur = t < im->width - x ? t : im->width - x;
    c.hauteur = t < im->height - y ? t : im->height - y;
    c.debut = trait.pixels.size();
    for (int i = 0; i < c.hauteur; i++) {
        const Pixel *ligne = im->data + (size_t)(y + i) * im->width + x;
        trait.pixels.insert(trait.pixels.end(), ligne, ligne + c.largeur);
    }
    trait.carres.push_back(c);
    trait.octets = trait.pixels.capacity() * sizeof(Pixel) + trait.carres.capacity() * sizeof(Carre);
    if (historique_octets() <= HISTORIQUE_OCTETS)
        return;
    // The older steps go first; a stroke over the bound alone cannot be
    // undone, nor can anything before it.
    tenir_bornes();
    if (historique_octets() > HISTORIQUE_OCTETS) {
        const bool ouvert = trait_ouvert;
        NoeudRecette *n = noeud_trait;
        const int ct = cote_trait, xt = x_trait, yt = y_trait;
        historique_vider();
        trait_ouvert = ouvert;
        trait_perdu = true;
        noeud_trait = n;
        cote_trait = ct;
        x_trait = xt;
        y_trait = yt;
        tenir_bornes();
    }
}

void historique_fin_trait()
{
    fermer_trait();
}

static void echanger_carre(Image *im, const Carre *c, Pixel *pixels)
{
    size_t k = c->debut;
    for (int i = 0; i < c->hauteur; i++) {
        Pixel *ligne = im->data + (size_t)(c->y + i) * im->width + c->x;
        for (int j = 0; j < c->largeur; j++, k++)
            std::swap(ligne[j], pixels[k]);
    }
}

// Exchanges the step's state with *travail. Squares overlap: undo puts
// them back from the last painted, redo from the first.
static void echanger(Etape *e, Image *travail, bool en_arriere)
{
    if (e->image.data != nullptr) {
        std::swap(*travail, e->image);
    } else if (en_arriere) {
        for (size_t i = e->carres.size(); i-- > 0;)
            echanger_carre(travail, &e->carres[i], e->pixels.data());
    } else {
        for (const Carre &c : e->carres)
            echanger_carre(travail, &c, e->pixels.data());
    }
    std::swap(recette_courante, e->recette);
}

int historique_defaire(Image *travail)
{
    fermer_trait();
    if (curseur == 0)
        return 0;
    curseur--;
    echanger(&etapes[curseur], travail, true);
    return 1;
}

int historique_refaire(Image *travail)
{
    fermer_trait();
    if (curseur == etapes.size())
        return 0;
    echanger(&etapes[curseur], travail, false);
    curseur++;
    return 1;
}

Recette recette_plus(const Recette &r, const std::string &op)
{
    // A recipe that cannot be replayed needs no operation.
    if (!r.raison.empty())
        return r;
    Recette s;
    s.fin = std::make_shared<NoeudRecette>(r.fin, op);
    return s;
}

std::string mot_shell(const std::string &nom)
{
    // "-" alone is standard input to the batch tool, and a leading "-" an
    // option: "./" keeps the same file.
    std::string mot = (!nom.empty() && nom[0] == '-') ? "./" + nom : nom;
    // zsh replaces a leading "=" with a command's path; the other
    // characters of the set mean nothing to any of these shells.
    bool simple = !mot.empty() && mot[0] != '=';
    for (char c : mot)
        simple = simple && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            (c != '\0' && strchr("_./+,:@%=-", c) != nullptr));
    if (simple)
        return mot;
    std::string r = "'";
    for (char c : mot)
        r += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Linux's limit on one argument or environment string, its null included.
static const size_t MOT_MAX = (size_t)32 * 4096;
// What the shell that runs the line may add to its environment.
static const size_t MARGE_ARGUMENTS = (size_t)64 << 10;

bool ligne_trop_longue(const std::vector<std::string> &mots)
{
    const long arg_max = sysconf(_SC_ARG_MAX);
    if (arg_max <= 0)
        return false;
    size_t total = MARGE_ARGUMENTS;
    for (char **e = environ; *e != nullptr; e++)
        total += strlen(*e) + 1 + sizeof(char *);
    for (const std::string &m : mots) {
        if (m.size() + 1 > MOT_MAX)
            return true;
        total += m.size() + 1 + sizeof(char *);
    }
    return total + sizeof(char *) > (size_t)arg_max;
}

// The resolved path of nom, or "" when it does not exist.
static std::string chemin_reel(const std::string &nom)
{
    char *r = realpath(nom.c_str(), nullptr);
    if (r == nullptr)
        return "";
    std::string s = r;
    free(r);
    return s;
}

// The first executable "atelier-batch" on the PATH, resolved, or "".
static std::string batch_sur_path()
{
    const char *path = getenv("PATH");
    if (path == nullptr)
        return "";
    const std::string p = path;
    for (size_t d = 0;;) {
        const size_t f = p.find(':', d);
        const std::string rep = p.substr(d, f == std::string::npos ? std::string::npos : f - d);
        const std::string candidat = (rep.empty() ? std::string(".") : rep) + "/atelier-batch";
        struct stat st;
        if (stat(candidat.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidat.c_str(), X_OK) == 0)
            return chemin_reel(candidat);
        if (f == std::string::npos)
            return "";
        d = f + 1;
    }
}

std::string commande_batch()
{
    const std::string programme = chemin_reel("/proc/self/exe");
    const size_t barre = programme.rfind('/');
    if (barre == std::string::npos)
        return "atelier-batch";
    const std::string a_cote = programme.substr(0, barre + 1) + "atelier-batch";
    if (access(a_cote.c_str(), X_OK) != 0)
        return "atelier-batch";
    const std::string reel = chemin_reel(a_cote);
    if (!reel.empty() && batch_sur_path() == reel)
        return "atelier-batch";
    return mot_shell(a_cote);
}

std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie,
                          const std::string &programme)
{
    if (!r.raison.empty())
        return "";
    const std::vector<std::string> ops = r.operations();
    std::vector<std::string> mots = {programme, mot_shell(depart), mot_shell(sortie)};
    mots.insert(mots.end(), ops.begin(), ops.end());
    std::string ligne;
    if (!ligne_trop_longue(mots)) {
        for (const std::string &m : mots)
            ligne += (ligne.empty() ? "" : " ") + m;
        return ligne;
    }
    ligne = programme + " --operations - " + mots[1] + " " + mots[2] + " <<'ATELIER'\n";
    for (const std::string &op : ops)
        ligne += op + "\n";
    return ligne + "ATELIER";
}

std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie)
{
    // Found once: neither the program nor, in practice, the PATH moves.
    static const std::string programme = commande_batch();
    return ligne_recette(r, depart, sortie, programme);
}

unsigned long long empreinte_image(const Image *im)
{
    // FNV-1a over the size and the levels' low bytes.
    unsigned long long e = 14695981039346656037ull;
    auto ajouter = [&e](unsigned v) {
        e ^= v;
        e *= 1099511628211ull;
    };
    ajouter((unsigned)im->width);
    ajouter((unsigned)im->height);
    for (int i = 0; i < im->size; i++)
        ajouter((unsigned)(im->data[i] & 0xFF));
    return e;
}
