// Helpers shared by the tests: images built from rows of levels, a scratch
// directory per test, whole files as byte strings, and the capture of what
// the code prints on flux_messages.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "image.h"

// An image (owning its array; release with LibererImage) from rows of
// levels, top row first.
Image image_de(const std::vector<std::vector<int>> &lignes);
// The levels of an image, row by row.
std::vector<std::vector<int>> lignes_de(const Image &im);

// An image of largeur x hauteur pixels, all at level v.
Image image_uniforme(int largeur, int hauteur, int v);
// Levels 0..255 from a fixed seed, the same on every run.
Image image_aleatoire(int largeur, int hauteur, unsigned graine);
// The same generator keeping the top `bits` bits of each draw (16: levels
// over the whole Pixel range, -32768 to 32767).
Image image_aleatoire_bits(int largeur, int hauteur, unsigned graine, int bits);
// A second image with its own array holding the same pixels.
Image copie_image(const Image &im);

// A fresh directory under the current one, removed with its content when
// the value goes out of scope.
struct DossierTemporaire {
    std::string chemin;
    DossierTemporaire();
    ~DossierTemporaire();
    DossierTemporaire(const DossierTemporaire &) = delete;
    DossierTemporaire &operator=(const DossierTemporaire &) = delete;
    // The path of nom inside the directory.
    std::string fichier(const std::string &nom) const;
};

// Runs commande with /bin/sh: what it printed on standard output, and its
// exit status in *statut (-1 when a signal ended it).
std::string sortie_du_shell(const std::string &commande, int *statut);

// Whole files as byte strings.
void ecrire_octets(const std::string &nom, const std::string &octets);
std::string lire_octets(const std::string &nom);
// The temporary files of the atomic writes (".atelier-*") left in dossier.
std::vector<std::string> temporaires(const std::string &dossier);

// While the value lives, flux_messages is a memory stream; texte() returns
// everything printed on it so far. The previous stream comes back at the
// end.
struct CaptureMessages {
    CaptureMessages();
    ~CaptureMessages();
    CaptureMessages(const CaptureMessages &) = delete;
    CaptureMessages &operator=(const CaptureMessages &) = delete;
    std::string texte();

    FILE *precedent;
    FILE *flux;
    char *tampon = nullptr;
    size_t taille = 0;
};
