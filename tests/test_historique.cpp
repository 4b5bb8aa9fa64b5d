// The undo history and the recipe, in-process: sequences of steps as the
// program's handlers make them, with the working image and the recipe
// checked after each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "filtre.h"
#include "historique.h"
#include "image.h"
#include "support.h"

namespace {

// The working image of a session and the steps the handlers would make.
struct Seance {
    Image travail;
    explicit Seance(Image depart) : travail(depart)
    {
        historique_vider();
        recette_courante = Recette{};
    }
    ~Seance()
    {
        historique_vider();
        LibererImage(&travail);
    }

    // An in-place menu command: the copy, the core, the step.
    void commande(const std::function<int(Image *)> &coeur, const std::string &op)
    {
        Image avant = copie_pour_historique(&travail);
        ASSERT_EQ(coeur(&travail), 0);
        historique_image(avant, recette_plus(recette_courante, op));
    }
    // One stroke of squares (x, y), side t.
    void trait(const std::vector<std::pair<int, int>> &carres, int t)
    {
        for (auto [x, y] : carres) {
            historique_carre(&travail, x, y, t);
            ASSERT_EQ(commande_Gomme(&travail, x, y, t), 0);
        }
        historique_fin_trait();
    }
    // "Annuler" onto the image lu (the history takes the previous array).
    void annuler(Image lu)
    {
        Image ancienne = travail;
        travail = lu;
        historique_image(ancienne, Recette{});
    }
};

Image apres(const Image &im, const std::function<int(Image *)> &coeur)
{
    Image r = copie_image(im);
    CaptureMessages silence;
    EXPECT_EQ(coeur(&r), 0);
    return r;
}

int median3(Image *im) { return commande_Median(im, 3); }

using Operations = std::vector<std::string>;

// One action of a sequence, then the image and recipe expected after it.
struct Pas {
    std::string action;
    const Image *attendu;
    Operations recette;
};

} // namespace

TEST(Historique, SequencesDefaireRefaire)
{
    CaptureMessages silence;
    Image s0 = image_aleatoire(23, 17, 5);
    Image s1 = apres(s0, median3);
    Image s2 = apres(s1, commande_Inverser);
    Image peint = copie_image(s0);
    commande_Gomme(&peint, 3, 4, 5);
    commande_Gomme(&peint, 5, 6, 5);
    commande_Gomme(&peint, 20, 15, 5);
    Image autre = image_aleatoire(9, 30, 8);
    Image s1_median = apres(s1, median3);

    struct Cas {
        const char *nom;
        std::vector<Pas> pas;
    };
    const std::vector<Cas> cas = {
        {"filtre, filtre, defaire, defaire, refaire",
         {{"median", &s1, {"median=3"}},
          {"invert", &s2, {"median=3", "invert"}},
          {"defaire", &s1, {"median=3"}},
          {"defaire", &s0, {}},
          {"refaire", &s1, {"median=3"}},
          {"refaire", &s2, {"median=3", "invert"}},
          {"refaire", &s2, {"median=3", "invert"}}}},
        {"un trait de gomme, puis defaire et refaire",
         {{"trait", &peint, {"erase=3,4,5", "erase=5,6,5", "erase=20,15,5"}},
          {"defaire", &s0, {}},
          {"refaire", &peint, {"erase=3,4,5", "erase=5,6,5", "erase=20,15,5"}}}},
        {"Annuler puis defaire",
         {{"median", &s1, {"median=3"}},
          {"annuler", &autre, {}},
          {"defaire", &s1, {"median=3"}},
          {"refaire", &autre, {}}}},
        {"defaire au-dela de la premiere etape", {{"defaire", &s0, {}}, {"refaire", &s0, {}}}},
        {"un changement apres defaire abandonne refaire",
         {{"median", &s1, {"median=3"}},
          {"invert", &s2, {"median=3", "invert"}},
          {"defaire", &s1, {"median=3"}},
          {"median", &s1_median, {"median=3", "median=3"}},
          {"refaire", &s1_median, {"median=3", "median=3"}},
          {"defaire", &s1, {"median=3"}}}},
    };
    for (const Cas &c : cas) {
        SCOPED_TRACE(c.nom);
        Seance s(copie_image(s0));
        for (const Pas &p : c.pas) {
            SCOPED_TRACE(p.action);
            if (p.action == "median")
                s.commande(median3, "median=3");
            else if (p.action == "invert")
                s.commande(commande_Inverser, "invert");
            else if (p.action == "trait")
                s.trait({{3, 4}, {5, 6}, {20, 15}}, 5);
            else if (p.action == "annuler")
                s.annuler(copie_image(autre));
            else if (p.action == "defaire")
                historique_defaire(&s.travail);
            else if (p.action == "refaire")
                historique_refaire(&s.travail);
            EXPECT_EQ(lignes_de(s.travail), lignes_de(*p.attendu));
            EXPECT_EQ(recette_courante.operations, p.recette);
        }
    }
    for (Image *im : {&s0, &s1, &s2, &peint, &autre, &s1_median})
        LibererImage(im);
}

// Nothing to undo or redo: 0, and nothing changes.
TEST(Historique, RienAFaireRendZero)
{
    Seance s(image_aleatoire(5, 4, 2));
    const Pixel *avant = s.travail.data;
    EXPECT_EQ(historique_defaire(&s.travail), 0);
    EXPECT_EQ(historique_refaire(&s.travail), 0);
    EXPECT_EQ(s.travail.data, avant);
    // A press and a release that paint nothing make no step.
    historique_fin_trait();
    EXPECT_EQ(historique_nb_etapes(), 0);
}

// The bounds: at most 64 steps, and at most 256 MiB of pixels on a large
// image (18 MB a step: 14 steps), the oldest dropped first, so that only
// the latest steps can be undone.
TEST(Historique, BornesEtapesEtOctets)
{
    {
        Seance s(image_aleatoire(8, 8, 1));
        for (int i = 0; i < 100; i++)
            s.commande(commande_Inverser, "invert");
        EXPECT_EQ(historique_nb_etapes(), HISTORIQUE_ETAPES);
        int defaits = 0;
        while (historique_defaire(&s.travail) == 1)
            defaits++;
        EXPECT_EQ(defaits, HISTORIQUE_ETAPES);
        EXPECT_EQ(recette_courante.operations.size(), 100u - HISTORIQUE_ETAPES);
    }
    {
        Seance s(image_uniforme(3000, 3000, 7));
        for (int i = 0; i < 20; i++) {
            s.commande(commande_Inverser, "invert");
            EXPECT_LE(historique_octets(), HISTORIQUE_OCTETS);
        }
        EXPECT_EQ(historique_nb_etapes(), 14);
        EXPECT_EQ(historique_octets(), 14u * 3000 * 3000 * sizeof(Pixel));
    }
    {
        // A step larger than the whole bound is not kept, and empties the
        // history: an undo then does nothing.
        Seance s(image_uniforme(12000, 12000, 7));
        s.commande(commande_Inverser, "invert");
        EXPECT_EQ(historique_nb_etapes(), 0);
        EXPECT_EQ(historique_defaire(&s.travail), 0);
        EXPECT_EQ(recette_courante.operations, Operations{"invert"});
    }
}

TEST(Recette, MotsShellEtLigne)
{
    const struct {
        const char *nom, *mot;
    } cas[] = {
        {"a.pgm", "a.pgm"},
        {"dir/sous-dossier/x_1.pgm", "dir/sous-dossier/x_1.pgm"},
        {"avec espace.pgm", "'avec espace.pgm'"},
        {"l'image.pgm", "'l'\\''image.pgm'"},
        {"$HOME;rm -rf x", "'$HOME;rm -rf x'"},
        {"-", "./-"},
        {"-x.pgm", "./-x.pgm"},
        {"*", "'*'"},
        {"", "''"},
    };
    for (const auto &c : cas)
        EXPECT_EQ(mot_shell(c.nom), c.mot) << c.nom;

    Recette r;
    EXPECT_EQ(ligne_recette(r, "a b.pgm", "a b.pgm.pgm"), "atelier-batch 'a b.pgm' 'a b.pgm.pgm'");
    r = recette_plus(recette_plus(r, "median=9"), "contour=10,60");
    EXPECT_EQ(ligne_recette(r, "a.pgm", "a.pgm.pgm"), "atelier-batch a.pgm a.pgm.pgm median=9 contour=10,60");
    r.raison = "pas rejouable";
    EXPECT_EQ(ligne_recette(r, "a.pgm", "a.pgm.pgm"), "");
}
