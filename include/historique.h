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
// The history holds at most HISTORIQUE_ETAPES steps and HISTORIQUE_OCTETS
// bytes, the oldest steps dropped first. The bytes are the steps' pixels
// and every recipe's operations (historique_octets): the recipes of the
// working image, of the steps and of any copy share their operations, one
// chain of them, so that a step or a copy costs no operation of its own.
// A recipe whose operations alone pass the bound, with no step left to
// drop, is given up: it gets a reason and loses its operations.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

#define HISTORIQUE_ETAPES 64
#define HISTORIQUE_OCTETS ((size_t)256 << 20)

// One operation of a recipe and the ones before it; shared by every
// recipe that starts with them (src/historique.cpp).
struct NoeudRecette;

// The batch operations that rebuild the working image from the start file,
// or, when raison is not empty, why the batch tool cannot. A copy shares
// the operations; recette_plus adds one without copying them.
struct Recette {
    std::shared_ptr<NoeudRecette> fin; // the last operation, null for none
    std::string raison;

    size_t nb_operations() const;
    // The operations, first to last.
    std::vector<std::string> operations() const;
};

// The recipe of the working image.
extern Recette recette_courante;

// Empties the history (the recipe stays).
void historique_vider();
int historique_nb_etapes();
// The bytes counted against HISTORIQUE_OCTETS: the steps' pixels and
// squares, the open stroke's, and the operations of every recipe alive.
size_t historique_octets();
// The operations' share of it.
size_t historique_octets_recettes();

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
// the first square. The stroke is one operation of the recipe:
// "erase=x,y,t" while it has one square, then "stroke=t,x1,y1,x2,y2,..."
// with its squares in order; a change of side within the stroke starts
// another such operation. O(1) amortised per square: neither the recipe
// nor the stroke is copied. A stroke whose squares alone pass the bound
// empties the history and keeps no step.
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

// The shell command that rebuilds the working image, "PROGRAM START OUTPUT
// op..." with every word quoted for a POSIX shell (mot_shell), programme
// being the batch tool's word as commande_batch gives it. When that line
// could pass the system's limit on a command's arguments (see
// ligne_trop_longue), the operations come from a here-document instead:
//   PROGRAM --operations - START OUTPUT <<'ATELIER'
//   op
//   ...
//   ATELIER
// ("ATELIER" is no operation: those are lower case). Empty when the recipe
// cannot be replayed.
std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie,
                          const std::string &programme);
// The same with commande_batch().
std::string ligne_recette(const Recette &r, const std::string &depart, const std::string &sortie);
// Whether the words (the program's name first) could not be passed to
// execve: a word of 128 KiB or more (MAX_ARG_STRLEN), or the words with
// their pointers, plus this process's environment, plus a margin of
// 64 KiB for what the shell that runs it adds, passing sysconf(_SC_ARG_MAX).
bool ligne_trop_longue(const std::vector<std::string> &mots);
// The batch tool's word in a recipe: "atelier-batch" when that name on the
// PATH is the batch tool installed beside this program (or when there is
// none beside it); else the absolute path of the one beside it, quoted.
std::string commande_batch();
// A word for a POSIX shell, never taken as an option nor expanded by sh,
// bash, dash, ksh or zsh (a leading "=" or "~" included): quoted unless
// every character is a letter, a digit or one of "_./+,:@%=-" and it does
// not start with "=".
std::string mot_shell(const std::string &nom);

// Fingerprint of an image's size and levels, to tell whether the start file
// still holds the image the session started from (empreinte_depart).
unsigned long long empreinte_image(const Image *im);
extern unsigned long long empreinte_depart;
