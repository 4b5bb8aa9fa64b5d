// The messages window (src/messages_fenetre.cpp): the last lines the
// program printed, newest at the bottom, the notes that only the window
// shows, and a status line below them (the image's size, the zoom, the
// eraser's side, the pixel under the pointer and its level, unsaved
// changes). Standard output keeps every line as it is printed, and gets
// nothing of what the window adds. Window program only.
#pragma once

#ifdef ATELIER_NOYAU
#error "messages_fenetre.h is the window program's: the core library may not include it"
#endif

#include <string>
#include <vector>

extern int win_messages;

// From now on every printed text is also kept for the window, from the
// thread that calls this (the program's) or, queued, from any other.
// Called before anything is printed, windows or not.
void installer_messages();
// The window, created hidden, and shown at once when an error or a warning
// was printed before it existed. Leaves it current.
void CreerMessages();
void affichageMessages();
void redimMessages(int large, int haut);
// The key "m" (in the main window, or in this one): shows the window, or
// hides it when it is shown.
void basculer_messages();
// A line for the window only (a save's confirmation).
void note_messages(const std::string &ligne);

// What the status line shows has changed: the window's redisplay. The
// working image changed (the refreshes), was saved; the pointer moved over
// the main window at (x, y), pointer coordinates, or left it.
void etat_messages_change();
void image_changee_messages();
void image_enregistree_messages();
void pointeur_messages(int x, int y);
void pointeur_sorti_messages();

// The status line as the window shows it now.
std::string ligne_etat();
// Whether a printed line is an error or a warning, which shows the window.
bool ligne_alerte(const std::string &ligne);
// The window's picture, in a window of large x haut made current with the
// pixel projection: the lines, newest at the bottom, wrapped at the
// window's width, over the status line `etat`.
void dessiner_messages(const std::vector<std::string> &lignes, const std::string &etat, int large, int haut);
