// The table of operations: every command that changes the working image,
// by its batch name, its parameters and their rule, its menu label and
// value where it has one, and the one function that runs it. The batch
// tool's parser, usage text and dispatch, the menus' handlers and labels,
// the recipe's text, the tests and the scripts (through
// `atelier-batch --list-operations`) all read this table.
//
// Adding an operation: its core, a line of the table (with its genre in
// Genre_operation and a case in appliquer_operation's switch), its place in
// the main menu if it has one, its tests and its documentation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image.h"

enum Genre_operation {
    OP_MOYENNE,
    OP_MEDIAN,
    OP_NAGAO,
    OP_SOBEL,
    OP_INVERSER,
    OP_EXPANSION,
    OP_CONTOUR,
    OP_GOMME,
    OP_TRAIT,
    NB_OPERATIONS
};

// How the parameters are written and checked; each rule is the core's own.
enum Regle_parametres {
    SANS_PARAMETRE,
    COTE_FILTRE, // N: a filter side, odd, 1 to 99
    SEUILS,      // SB,SH: 0 <= SB <= SH <= 255
    CARRE,       // X,Y,T: an eraser square, X and Y >= 0, side T 1 to 9
    TRAIT,       // T,X1,Y1[,X2,Y2...]: squares of side T at each corner
};

// An entry of an operation's sub-menu: its label and the parameter it
// gives (the menu value is the operation's valeur_menu plus it).
struct Entree_sous_menu {
    const char *libelle;
    int parametre;
};

inline constexpr Entree_sous_menu COTES_MENU[] = {{"1x1", 1}, {"3x3<", 3}, {"9x9", 9}};

struct Description_operation {
    Genre_operation genre;
    const char *nom;   // batch name
    const char *forme; // as the usage text and its errors show it
    Regle_parametres regle;
    // The usage text's description; "\n" continues it on the next line.
    const char *aide;
    // Whether the core may print (trace lines, messages): the batch tool's
    // progress line is blanked first.
    bool ecrit;
    // The main menu's label, or null; its value, or for a sub-menu the
    // base its entries' parameters are added to.
    const char *menu;
    int valeur_menu;
    const Entree_sous_menu *sous_menu; // null: a command of the main menu
    int nb_sous_menu;
    // Sample operations, separated by spaces, for the tests and scripts
    // that run every operation.
    const char *exemples;
};

inline constexpr Description_operation OPERATIONS[NB_OPERATIONS] = {
    {OP_MOYENNE, "mean", "mean=N", COTE_FILTRE, "mean filter of side N (odd, 1 to 99), in place", true,
     "Filtre Lineaire", 50, COTES_MENU, 3, "mean=3 mean=9"},
    {OP_MEDIAN, "median", "median=N", COTE_FILTRE, "median filter of side N (odd, 1 to 99)", false,
     "Filtre Median", 60, COTES_MENU, 3, "median=3 median=5 median=9"},
    {OP_NAGAO, "nagao", "nagao", SANS_PARAMETRE, "Nagao filter", false, "Filtre de Nagao", 70, nullptr, 0,
     "nagao"},
    {OP_SOBEL, "sobel", "sobel", SANS_PARAMETRE, "Sobel gradient norm, stretched and inverted", true,
     "Filtre de Sobel", 90, nullptr, 0, "sobel"},
    {OP_INVERSER, "invert", "invert", SANS_PARAMETRE, "negative", false, "Inverser", 110, nullptr, 0,
     "invert"},
    {OP_EXPANSION, "expand", "expand", SANS_PARAMETRE, "dynamic expansion with the current image's histogram",
     true, "Expansion Dynamique", 40, nullptr, 0, "expand"},
    {OP_CONTOUR, "contour", "contour=SB,SH", SEUILS, "contour image, then hysteresis, 0 <= SB <= SH <= 255",
     true, "Image Contour", 100, nullptr, 0, "contour=20,60 contour=50,50"},
    {OP_GOMME, "erase", "erase=X,Y,T", CARRE,
     "white square of side T (1 to 9), top-left corner at\ncolumn X, row Y, cut at the image's edges", false,
     nullptr, 0, nullptr, 0, "erase=0,0,5 erase=10,3,9"},
    {OP_TRAIT, "stroke", "stroke=T,X1,Y1[,X2,Y2...]", TRAIT,
     "eraser stroke: the squares erase=Xi,Yi,T, in order", false, nullptr, 0, nullptr, 0,
     "stroke=3,0,0 stroke=5,1,1,4,2,30,20"},
};

// The main menu, top to bottom: the shell's own entries (a sub-menu of
// its own, or a command with its value) and the operations' entries.
struct Entree_menu {
    const char *libelle;
    int valeur;          // a command's value; 0 for a sub-menu
    int nb_sous_entrees; // 0 for a command
    int operation;       // Genre_operation, or -1 for the shell's entries
};

constexpr Entree_menu entree_operation(Genre_operation g)
{
    return {OPERATIONS[g].menu, OPERATIONS[g].sous_menu ? 0 : OPERATIONS[g].valeur_menu,
            OPERATIONS[g].nb_sous_menu, g};
}

// clang-format off
inline constexpr Entree_menu MENU_PRINCIPAL[] = {
    {"Gomme", 0, 9, -1},
    {"Zoom", 0, 9, -1},
    {"Histogramme", 30, 0, -1},
    entree_operation(OP_EXPANSION),
    entree_operation(OP_MOYENNE),
    entree_operation(OP_MEDIAN),
    entree_operation(OP_NAGAO),
    entree_operation(OP_SOBEL),
    entree_operation(OP_CONTOUR),
    entree_operation(OP_INVERSER),
    {"Enregistrer", 10, 0, -1},
    {"Annuler", 80, 0, -1},
    {"Quitter", 20, 0, -1},
};
// clang-format on
inline constexpr int NB_MENU_PRINCIPAL = (int)(sizeof MENU_PRINCIPAL / sizeof MENU_PRINCIPAL[0]);

// The position of the main menu's entry labelled libelle (0 at the top),
// or -1.
constexpr int position_menu(const char *libelle)
{
    for (int i = 0; i < NB_MENU_PRINCIPAL; i++) {
        const char *a = MENU_PRINCIPAL[i].libelle, *b = libelle;
        while (*a != '\0' && *a == *b)
            a++, b++;
        if (*a == *b)
            return i;
    }
    return -1;
}

// An operation with its parameters, as written in the batch syntax.
struct Operation {
    Genre_operation genre;
    std::vector<int> parametres;
};

// One batch word ("median=3") into *op. Returns true, or false with the
// reason in *erreur, one line without its end ("unknown operation 'x'").
// Parameters are plain decimal digits separated by commas.
bool lire_operation(const char *texte, Operation *op, std::string *erreur);
// The batch word of op, which lire_operation reads back into op.
std::string texte_operation(const Operation &op);

// The operation that the menu value valeur runs, with the parameter of a
// sub-menu's entry; false when no operation has that value.
bool operation_du_menu(int valeur, Operation *op);

// Runs op on *im in place with its core, exactly as its menu command
// transforms the working image. Returns 0, or -1 after the core's one
// message with the image as it was. Contour is the contour image followed
// by the hysteresis with SB and SH.
int appliquer_operation(const Operation &op, Image *im);
