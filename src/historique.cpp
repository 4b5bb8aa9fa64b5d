// Undo and redo history of the working image, and its recipe.
#include "historique.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "operations.h"
#include "parallele.h"

Recette recette_courante;
unsigned long long empreinte_depart = 0;

// A square of an eraser stroke: its place, cut at the image's edges, and
// the pixels that the working image does not show there.
struct Carre {
    int x, y, largeur, hauteur;
    std::vector<Pixel> pixels;
};

// One step: either a whole image (image.data set) or the squares of a
// stroke; and the recipe of the state it holds.
struct Etape {
    Image image;
    std::vector<Carre> carres;
    Recette recette;
    size_t octets;
};

// Steps [0, curseur) can be undone, [curseur, size) redone.
static std::deque<Etape> etapes;
static size_t curseur = 0;
static size_t octets_total = 0;

// The stroke in progress, until the left button is released.
static bool trait_ouvert = false;
static Etape trait;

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
    trait = Etape{};
}

int historique_nb_etapes()
{
    return (int)etapes.size();
}

size_t historique_octets()
{
    return octets_total;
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
    while (!etapes.empty() && (etapes.size() > HISTORIQUE_ETAPES || octets_total > HISTORIQUE_OCTETS)) {
        liberer_etape(&etapes.front());
        etapes.pop_front();
    }
    curseur = etapes.size();
}

static void fermer_trait()
{
    if (!trait_ouvert)
        return;
    trait_ouvert = false;
    if (!trait.carres.empty())
        ajouter_etape(std::move(trait));
    trait = Etape{};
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

void historique_carre(const Image *im, int x, int y, int t)
{
    if (x >= im->width || y >= im->height)
        return;
    if (!trait_ouvert) {
        trait = Etape{};
        trait.image = {0, 0, 0, nullptr};
        trait.recette = recette_courante;
        trait.octets = 0;
        trait_ouvert = true;
    }
    Carre c;
    c.x = x;
    c.y = y;
    c.largeur = t < im->width - x ? t : im->width - x;
    c.hauteur = t < im->height - y ? t : im->height - y;
    for (int i = 0; i < c.hauteur; i++) {
        const Pixel *ligne = im->data + (size_t)(y + i) * im->width + x;
        c.pixels.insert(c.pixels.end(), ligne, ligne + c.largeur);
    }
    trait.octets += c.pixels.size() * sizeof(Pixel);
    trait.carres.push_back(std::move(c));
    recette_courante = recette_plus(recette_courante, texte_operation({OP_GOMME, {x, y, t}}));
}

void historique_fin_trait()
{
    fermer_trait();
}

static void echanger_carre(Image *im, Carre *c)
{
    size_t k = 0;
    for (int i = 0; i < c->hauteur; i++) {
        Pixel *ligne = im->data + (size_t)(c->y + i) * im->width + c->x;
        for (int j = 0; j < c->largeur; j++, k++)
            std::swap(ligne[j], c->pixels[k]);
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
            echanger_carre(travail, &e->carres[i]);
    } else {
        for (Carre &c : e->carres)
            echanger_carre(travail, &c);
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
    Recette s = r;
    s.operations.push_back(op);
    return s;
}

std::string mot_shell(const std::string &nom)
{
    // "-" alone is standard input to the batch tool, and a leading "-" an
    // option: "./" keeps the same file.
    std::string mot = (!nom.empty() && nom[0] == '-') ? "./" + nom : nom;
    bool simple = !mot.empty();
    for (char c : mot)
        simple = simple && (isalnum((unsigned char)c) || strchr("_./+,:@%=-", c) != nullptr);
    if (simple)
        return mot;
    std::string r = "'";
    for (char c : mot)
        r += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie)
{
    if (!r.raison.empty())
        return "";
    std::string ligne = "atelier-batch " + mot_shell(depart) + " " + mot_shell(sortie);
    for (const std::string &op : r.operations)
        ligne += " " + op;
    return ligne;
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
