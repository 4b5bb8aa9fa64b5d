// Undo and redo of the working image, and the recipe that rebuilds it with
// the batch tool. No display: the program's window half calls these around
// its commands and runs the one refresh after an undo or a redo.
//
// Each step holds the state that the working image does not show: before
// an undo, the state before the step; after it, the state after. Undo and
// redo exchange that state with the working image, so that neither copies
// an image: a command that makes a new array (the cancel, the
// re-thresholding cycle) hands its previous array to the step, one that
// works in place hands a copy made before it ran, and an eraser stroke
// keeps only the squares it painted.
//
// The history holds at most HISTORIQUE_ETAPES steps and
// HISTORIQUE_OCTETS bytes of pixels, the oldest dropped first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image.h"

#define HISTORIQUE_ETAPES 64
#define HISTORIQUE_OCTETS ((size_t)256 << 20)

// The batch operations that rebuild the working image from the start file,
// or, when raison is not empty, why the batch tool cannot.
struct Recette {
    std::vector<std::string> operations;
    std::string raison;
};

// The recipe of the working image.
extern Recette recette_courante;

// Empties the history (the recipe stays).
void historique_vider();
int historique_nb_etapes();
size_t historique_octets();

// A copy of im for a step, made before a command that works in place. When
// the history could not hold it (too large, or no memory), the history is
// emptied and the copy has no array: the command then runs without a step.
Image copie_pour_historique(const Image *im);
// For a command that writes its result into an array of its own, so that
// the working image itself becomes the step: that array, its pixels not
// set, or none (the history emptied) on the same terms as
// copie_pour_historique; the command then runs in place without a step.
Image tableau_pour_resultat(const Image *im);

// Records the step just made: avant is the working image before it (the
// history now owns its array; none: no step, the history emptied) and apres
// the recipe of the image after it.
void historique_image(Image avant, const Recette &apres);

// An eraser square about to be painted at column x, row y with side t on
// im: its pixels (cut at the image's edges) join the open stroke, opened by
// the first square, and "erase=x,y,t" joins the recipe.
void historique_carre(const Image *im, int x, int y, int t);
// The end of the stroke (the left button released): its squares become one
// step. Nothing when no square was painted.
void historique_fin_trait();

// Undo, redo: *travail becomes the image before the last step, or after the
// last undone one, and the recipe follows. Returns 0 when there is nothing
// to undo or redo; 1 when *travail changed (possibly to another array,
// which the caller then refreshes: on a failure of its own it reverses with
// the other function).
int historique_defaire(Image *travail);
int historique_refaire(Image *travail);

// The recipe after operation op.
Recette recette_plus(const Recette &r, const std::string &op);

// The command line that rebuilds the working image: "atelier-batch START
// OUTPUT op..." with both names quoted for a POSIX shell. Empty when the
// recipe cannot be replayed.
std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie);
// A file name as one word for a POSIX shell, never taken as an option.
std::string mot_shell(const std::string &nom);

// Fingerprint of an image's size and levels, to tell whether the start file
// still holds the image the session started from (empreinte_depart).
unsigned long long empreinte_image(const Image *im);
extern unsigned long long empreinte_depart;
