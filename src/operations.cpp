// The table of operations' functions: the batch syntax read and written,
// the menu values looked up, and the one switch that runs each core.
#include "operations.h"

#include <climits>
#include <cstring>

#include "filtre.h"
#include "histogramme.h"

// The comma-separated fields of s as plain decimal numbers into *v.
// Returns false when a field is empty or holds anything but digits. Values
// above INT_MAX are stored as INT_MAX + 1, so that every range check
// refuses them without an overflow.
static bool lire_parametres(const char *s, std::vector<long long> *v)
{
    for (;;) {
        if (*s < '0' || *s > '9')
            return false;
        long long x = 0;
        for (; *s >= '0' && *s <= '9'; s++)
            x = x > INT_MAX ? x : x * 10 + (*s - '0');
        v->push_back(x > INT_MAX ? (long long)INT_MAX + 1 : x);
        if (*s == '\0')
            return true;
        if (*s != ',')
            return false;
        s++;
    }
}

// Whether n parameters are the count that rule r takes.
static bool nombre_valide(Regle_parametres r, size_t n)
{
    switch (r) {
    case SANS_PARAMETRE:
        return n == 0;
    case COTE_FILTRE:
        return n == 1;
    case SEUILS:
        return n == 2;
    case CARRE:
        return n == 3;
    case TRAIT:
        return n >= 3 && n % 2 == 1;
    }
    return false;
}

// The range rule of rule r, the cores' own; null when the values hold.
static const char *erreur_parametres(Regle_parametres r, const std::vector<long long> &v)
{
    switch (r) {
    case SANS_PARAMETRE:
        return nullptr;
    case COTE_FILTRE:
        return cote_filtre_valide(v[0]) ? nullptr : "the side must be odd, from 1 to 99";
    case SEUILS:
        return seuils_valides(v[0], v[1]) ? nullptr : "the thresholds must satisfy 0 <= SB <= SH <= 255";
    case CARRE:
        if (v[0] > INT_MAX || v[1] > INT_MAX)
            return "X and Y must be at most 2147483647";
        return carre_gomme_valide(v[0], v[1], v[2]) ? nullptr : "the side T must be from 1 to 9";
    case TRAIT:
        for (size_t i = 1; i < v.size(); i++)
            if (v[i] > INT_MAX)
                return "X and Y must be at most 2147483647";
        return carre_gomme_valide(0, 0, v[0]) ? nullptr : "the side T must be from 1 to 9";
    }
    return nullptr;
}

bool lire_operation(const char *texte, Operation *op, std::string *erreur)
{
    const char *egal = strchr(texte, '=');
    const size_t long_nom = egal ? (size_t)(egal - texte) : strlen(texte);
    const Description_operation *d = nullptr;
    for (const Description_operation &candidat : OPERATIONS)
        if (strlen(candidat.nom) == long_nom && strncmp(candidat.nom, texte, long_nom) == 0)
            d = &candidat;
    if (d == nullptr) {
        *erreur = std::string("unknown operation '") + texte + "'";
        return false;
    }
    std::vector<long long> v;
    const bool lus = egal == nullptr || lire_parametres(egal + 1, &v);
    if (!lus || !nombre_valide(d->regle, v.size())) {
        if (d->regle == SANS_PARAMETRE)
            *erreur = std::string("bad operation '") + texte + "': " + d->nom + " takes no parameter";
        else
            *erreur = std::string("bad operation '") + texte + "': expected " + d->forme +
                      ", in plain decimal digits";
        return false;
    }
    const char *raison = erreur_parametres(d->regle, v);
    if (raison != nullptr) {
        *erreur = std::string("bad operation '") + texte + "': " + raison;
        return false;
    }
    op->genre = d->genre;
    op->parametres.assign(v.begin(), v.end());
    return true;
}

std::string texte_operation(const Operation &op)
{
    std::string t = OPERATIONS[op.genre].nom;
    for (size_t i = 0; i < op.parametres.size(); i++) {
        t += i == 0 ? '=' : ',';
        t += std::to_string(op.parametres[i]);
    }
    return t;
}

bool operation_du_menu(int valeur, Operation *op)
{
    for (const Description_operation &d : OPERATIONS) {
        if (d.menu == nullptr)
            continue;
        if (d.sous_menu == nullptr && d.valeur_menu == valeur) {
            *op = {d.genre, {}};
            return true;
        }
        for (int i = 0; i < d.nb_sous_menu; i++)
            if (d.valeur_menu + d.sous_menu[i].parametre == valeur) {
                *op = {d.genre, {d.sous_menu[i].parametre}};
                return true;
            }
    }
    return false;
}

int appliquer_operation(const Operation &op, Image *im)
{
    const std::vector<int> &p = op.parametres;
    switch (op.genre) {
    case OP_MOYENNE:
        return commande_Lineaire(im, p[0]);
    case OP_MEDIAN:
        return commande_Median(im, p[0]);
    case OP_NAGAO:
        return commande_Nagao(im);
    case OP_SOBEL:
        return commande_Sobel(im);
    case OP_INVERSER:
        return commande_Inverser(im);
    case OP_EXPANSION:
        return commande_Expansion(im);
    case OP_CONTOUR:
        // The program's cycle writes the contour to "tmps.pgm" and reads it
        // back; its levels are 0 to 255, so the round trip changes nothing.
        if (commande_Contour(im) != 0)
            return -1;
        return commande_Seuillage(im, p[0], p[1]);
    case OP_GOMME:
        return commande_Gomme(im, p[0], p[1], p[2]);
    case OP_TRAIT:
        return commande_Trait(im, p[0], p.data() + 1, (p.size() - 1) / 2);
    case NB_OPERATIONS:
        break;
    }
    return -1;
}
