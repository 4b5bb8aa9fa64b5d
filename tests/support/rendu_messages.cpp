// Test tool: the messages window's picture for given lines and status line,
// drawn by the program's own drawing in a window of this tool's, read back
// and written on standard output as a binary PPM, rows top to bottom. The
// GUI tests compare it with a capture of the program's messages window.
//
//   rendu_messages LARGEUR HAUTEUR X Y ETAT [LIGNE ...]
#include <GL/glut.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_fenetre.h"
#include "messages_fenetre.h"

static int largeur, hauteur;
static std::string etat;
static std::vector<std::string> lignes_donnees;

static void afficher()
{
    projection_pixels(largeur, hauteur);
    dessiner_messages(lignes_donnees, etat, largeur, hauteur);
    glFinish();
    std::vector<unsigned char> p((size_t)largeur * hauteur * 3);
    glReadBuffer(GL_FRONT);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, largeur, hauteur, GL_RGB, GL_UNSIGNED_BYTE, p.data());
    printf("P6\n%d %d\n255\n", largeur, hauteur);
    for (int y = hauteur - 1; y >= 0; y--)
        fwrite(&p[(size_t)y * largeur * 3], 1, (size_t)largeur * 3, stdout);
    fflush(stdout);
    // No teardown of the toolkit and the driver: only the picture counts.
    _exit(0);
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: rendu_messages LARGEUR HAUTEUR X Y ETAT [LIGNE ...]\n");
        return 2;
    }
    largeur = atoi(argv[1]);
    hauteur = atoi(argv[2]);
    etat = argv[5];
    for (int i = 6; i < argc; i++)
        lignes_donnees.push_back(argv[i]);
    const int x = atoi(argv[3]), y = atoi(argv[4]);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_SINGLE);
    glutInitWindowPosition(x, y);
    glutInitWindowSize(largeur, hauteur);
    glutCreateWindow("rendu_messages");
    glClearColor(1, 1, 1, 1);
    glutDisplayFunc(afficher);
    glutMainLoop();
    return 1;
}
