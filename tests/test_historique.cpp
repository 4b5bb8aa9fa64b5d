// The undo history and the recipe, in-process: sequences of steps as the
// program's handlers make them, with the working image and the recipe
// checked after each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <string>
#include <vector>

#include "filtre.h"
#include "historique.h"
#include "image.h"
#include "memoire.h"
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
         {{"trait", &peint, {"stroke=5,3,4,5,6,20,15"}},
          {"defaire", &s0, {}},
          {"refaire", &peint, {"stroke=5,3,4,5,6,20,15"}}}},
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
            EXPECT_EQ(recette_courante.operations(), p.recette);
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
        EXPECT_EQ(recette_courante.nb_operations(), 100u - HISTORIQUE_ETAPES);
    }
    {
        Seance s(image_uniforme(3000, 3000, 7));
        for (int i = 0; i < 20; i++) {
            s.commande(commande_Inverser, "invert");
            EXPECT_LE(historique_octets(), HISTORIQUE_OCTETS);
        }
        EXPECT_EQ(historique_nb_etapes(), 14);
        EXPECT_EQ(historique_octets(), 14u * 3000 * 3000 * sizeof(Pixel) + historique_octets_recettes());
    }
    {
        // A step larger than the whole bound is not kept, and empties the
        // history: an undo then does nothing.
        Seance s(image_uniforme(12000, 12000, 7));
        s.commande(commande_Inverser, "invert");
        EXPECT_EQ(historique_nb_etapes(), 0);
        EXPECT_EQ(historique_defaire(&s.travail), 0);
        EXPECT_EQ(recette_courante.operations(), Operations{"invert"});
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
        // zsh's "=" expansion, the tilde, and what any shell expands.
        {"=ls", "'=ls'"},
        {"=", "'='"},
        {"a=b.pgm", "a=b.pgm"},
        {"~", "'~'"},
        {"~root/a.pgm", "'~root/a.pgm'"},
        {"a~b", "'a~b'"},
        {"$(id)`id`", "'$(id)`id`'"},
        {"a{b,c}", "'a{b,c}'"},
        {"[ab]?.pgm", "'[ab]?.pgm'"},
        {"!x#y", "'!x#y'"},
        {"fin\n", "'fin\n'"},
        {"ligne\n", "'ligne\n'"},
        {"image.pgm\n", "'image.pgm\n'"},
        {"\xc3\xa9t\xc3\xa9.pgm", "'\xc3\xa9t\xc3\xa9.pgm'"},
        {"-\n", "'./-\n'"},
    };
    for (const auto &c : cas)
        EXPECT_EQ(mot_shell(c.nom), c.mot) << c.nom;

    Recette r;
    EXPECT_EQ(ligne_recette(r, "a b.pgm", "a b.pgm.pgm", "atelier-batch"), "atelier-batch 'a b.pgm' 'a b.pgm.pgm'");
    EXPECT_EQ(ligne_recette(r, "=x", "=x.pgm", "'/o u/atelier-batch'"), "'/o u/atelier-batch' '=x' '=x.pgm'");
    r = recette_plus(recette_plus(r, "median=9"), "contour=10,60");
    EXPECT_EQ(ligne_recette(r, "a.pgm", "a.pgm.pgm", "atelier-batch"),
              "atelier-batch a.pgm a.pgm.pgm median=9 contour=10,60");
    r.raison = "pas rejouable";
    EXPECT_EQ(ligne_recette(r, "a.pgm", "a.pgm.pgm", "atelier-batch"), "");
}

// Past the argument limit, or with a word longer than one argument may be,
// the operations go one a line into a here-document of the batch tool.
TEST(Recette, AuDelaDeLaLimiteDesArguments)
{
    const size_t limite = (size_t)sysconf(_SC_ARG_MAX);
    Recette r = recette_plus(Recette{}, "median=3");
    const std::vector<std::string> court = {"atelier-batch", "a.pgm", "b.pgm", "median=3"};
    EXPECT_FALSE(ligne_trop_longue(court));
    EXPECT_EQ(ligne_recette(r, "a.pgm", "b.pgm", "atelier-batch"), "atelier-batch a.pgm b.pgm median=3");

    // The operations' words alone fill the limit.
    std::string attendu = "atelier-batch --operations - a.pgm 'b c.pgm' <<'ATELIER'\nmedian=3\n";
    std::vector<std::string> mots = court;
    for (size_t n = 0; n < limite / (7 + sizeof(char *)); n++) {
        mots.push_back("invert");
        r = recette_plus(r, "invert");
        attendu += "invert\n";
    }
    EXPECT_TRUE(ligne_trop_longue(mots));
    EXPECT_EQ(ligne_recette(r, "a.pgm", "b c.pgm", "atelier-batch"), attendu + "ATELIER");

    const std::string mot(32 * 4096, 'x');
    EXPECT_TRUE(ligne_trop_longue({"atelier-batch", mot}));
    EXPECT_FALSE(ligne_trop_longue({"atelier-batch", mot.substr(1)}));
}


// A stroke is one operation: "erase=" for a single square, "stroke=" with
// its squares in order for more; a change of side within a press starts
// another operation. Copies of the recipe share its operations, so that a
// later square of the stroke does not change them.
TEST(Historique, UnTraitUneOperation)
{
    Seance s(image_aleatoire(30, 20, 4));
    s.trait({{1, 2}}, 3);
    s.trait({{4, 5}, {6, 7}, {8, 9}}, 2);
    historique_carre(&s.travail, 10, 11, 2);
    const Recette copie = recette_courante;
    historique_carre(&s.travail, 12, 13, 2);
    historique_carre(&s.travail, 14, 15, 4);
    historique_fin_trait();
    EXPECT_EQ(copie.operations(), (Operations{"erase=1,2,3", "stroke=2,4,5,6,7,8,9", "erase=10,11,2"}));
    EXPECT_EQ(recette_courante.operations(),
              (Operations{"erase=1,2,3", "stroke=2,4,5,6,7,8,9", "stroke=2,10,11,12,13", "erase=14,15,4"}));
    ASSERT_EQ(historique_defaire(&s.travail), 1);
    EXPECT_EQ(recette_courante.operations(), (Operations{"erase=1,2,3", "stroke=2,4,5,6,7,8,9"}));
}

// 200,000 eraser squares on a 128 x 128 image, in strokes of 50 between
// menu commands, undone and redone in part: the recipe's operations are
// counted in the bound and cost about their text, shared by every step,
// and the process's memory grows by far less than the bound.
TEST(Historique, RecetteLongueBornee)
{
    CaptureMessages silence;
    Seance s(image_aleatoire(128, 128, 9));
    const long long rss_avant = memoire_residente();
    size_t texte = 0;
    unsigned alea = 12345;
    for (int trait = 0; trait < 4000; trait++) {
        for (int k = 0; k < 50; k++) {
            alea = alea * 1103515245u + 12345u;
            const int x = (int)(alea >> 8) % 128, y = (int)(alea >> 18) % 128;
            historique_carre(&s.travail, x, y, 9);
            ASSERT_EQ(commande_Gomme(&s.travail, x, y, 9), 0);
        }
        historique_fin_trait();
        if (trait % 100 == 99) {
            s.commande(commande_Inverser, "invert");
            historique_defaire(&s.travail);
            historique_defaire(&s.travail);
            historique_refaire(&s.travail);
            historique_refaire(&s.travail);
        }
        ASSERT_LE(historique_octets(), HISTORIQUE_OCTETS);
    }
    const Operations ops = recette_courante.operations();
    ASSERT_EQ(ops.size(), 4000u + 40u);
    for (const std::string &op : ops)
        texte += op.size();
    EXPECT_GE(historique_octets_recettes(), texte);
    EXPECT_LE(historique_octets_recettes(), 2 * texte + ops.size() * 128);
    EXPECT_EQ(historique_nb_etapes(), HISTORIQUE_ETAPES);
#if defined(ATELIER_ASAN)
    // Freed blocks wait in the sanitizer's quarantine: the bound only.
    EXPECT_LE(memoire_residente() - rss_avant, (long long)HISTORIQUE_OCTETS);
#else
    EXPECT_LE(memoire_residente() - rss_avant, (long long)32 << 20);
#endif
}

// A recipe whose operations alone pass the bound is given up, with its
// reason, and stops growing.
TEST(Historique, RecetteAuDelaDeLaBorne)
{
    Seance s(image_uniforme(4, 4, 7));
    const std::string op(1 << 20, 'x');
    while (recette_courante.raison.empty() && recette_courante.nb_operations() < 400)
        recette_courante = recette_plus(recette_courante, op);
    historique_carre(&s.travail, 0, 0, 1);
    historique_fin_trait();
    EXPECT_EQ(recette_courante.raison, "la recette depasse la memoire de l'historique");
    EXPECT_EQ(recette_courante.nb_operations(), 0u);
    EXPECT_LE(historique_octets(), HISTORIQUE_OCTETS);
    EXPECT_EQ(ligne_recette(recette_courante, "a.pgm", "a.pgm.pgm"), "");
}
