// The histogram window: the bars of h and its two lines of figures.
#include <GL/glut.h>

#include "histogramme_fenetre.h"
#include "image_fenetre.h"

void CreerHisto()
{
    win_histogramme = creer_annexe("Histogramme", 50, 300, 256, affichageHisto, redimHisto);
}

void redimHisto(int large, int haut)
{
    projection_pixels(large, haut);
}

void affichageHisto()
{
    histogramme_a_jour();
    glClear(GL_COLOR_BUFFER_BIT);
    affiche_Histogramme();
    glColor3f(0, 0, 0);
    ecrire_Parametre_Image();
    glFlush();
}

void affiche_Histogramme()
{
    glColor3f(0, 0, 0);
    glLineWidth(1);
    glBegin(GL_LINE_LOOP);
    glVertex2i(10, 35);
    glVertex2i(265, 35);
    glVertex2i(265, 5);
    glVertex2i(10, 5);
    glEnd();

    glColor3f(0, 0, 1);
    glLineWidth(1);
    // An image without pixels has no highest count to scale by: no bars.
    if (h.Max > 0) {
        glBegin(GL_LINES);
        for (int v = 0; v < NBNIVGRIS; v++) {
            int haut = (int)(h.t[v] * 200 / h.Max + 40);
            glVertex2i(10 + v, 40);
            glVertex2i(10 + v, haut);
        }
        glEnd();
    }
    glFlush();
}

void ecrire_Parametre_Image()
{
    char s1[200], s2[200];
    lignes_Parametre_Image(&h, s1, s2);
    // The raster colour is fixed when the position is set.
    glColor3f(0, 0, 0);
    texte_bitmap(15, 25, s1);
    texte_bitmap(15, 10, s2);
}
