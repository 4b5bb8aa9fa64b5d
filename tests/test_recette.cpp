// A recipe longer than the system lets a command's arguments be, replayed
// for real: the history makes it (eraser strokes, one of them a single
// operation longer than one argument may be, and menu commands), "r"'s
// line feeds its operations to the batch tool through a here-document, and
// each shell found runs it to exactly the image made in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filtre.h"
#include "historique.h"
#include "image.h"
#include "support.h"

namespace {

std::string batch()
{
    return getenv("ATELIER_BATCH_BIN");
}

// Whether the batch tool takes its operations from standard input and
// knows "stroke=", which such a recipe needs.
bool batch_a_jour(const DossierTemporaire &d)
{
    Image un = image_uniforme(1, 1, 3);
    EXPECT_EQ(EcrireImage(d.fichier("un.pgm").c_str(), &un), 0);
    LibererImage(&un);
    int statut = 0;
    sortie_du_shell("printf 'invert\\nstroke=1,0,0\\n' | " + mot_shell(batch()) + " --operations - " +
                        mot_shell(d.fichier("un.pgm")) + " /dev/null >/dev/null 2>&1",
                    &statut);
    return statut == 0;
}

} // namespace

TEST(Recette, AuDelaDeLaLimiteRejoueeALIdentique)
{
    const long arg_max = sysconf(_SC_ARG_MAX);
    if (arg_max <= 0 || arg_max > (64L << 20))
        GTEST_SKIP() << "argument limit " << arg_max << " too large to pass here";
    DossierTemporaire d;
    if (!batch_a_jour(d))
        GTEST_SKIP() << "this batch tool has no --operations option or no stroke= operation";
    CaptureMessages silence;
    // A start name that every shell would expand if it were left bare.
    const std::string nom = "=depart ~$x.pgm";
    Image travail = image_aleatoire(64, 48, 11);
    ASSERT_EQ(EcrireImage(d.fichier(nom).c_str(), &travail), 0);
    historique_vider();
    recette_courante = Recette{};

    unsigned alea = 77;
    size_t texte = 0;
    const auto trait = [&](int carres, int t) {
        for (int k = 0; k < carres; k++) {
            alea = alea * 1103515245u + 12345u;
            const int x = (int)(alea >> 8) % 64, y = (int)(alea >> 18) % 48;
            historique_carre(&travail, x, y, t);
            ASSERT_EQ(commande_Gomme(&travail, x, y, t), 0);
            texte += std::to_string(x).size() + std::to_string(y).size() + 2;
        }
        historique_fin_trait();
    };
    // One operation past 128 KiB, then strokes and inversions until the
    // operations alone pass the limit.
    trait(30000, 3);
    ASSERT_GT(recette_courante.operations().back().size(), (size_t)128 << 10);
    for (int n = 0; texte <= (size_t)arg_max; n++) {
        trait(1 + n % 200, 1 + n % 9);
        if (n % 50 == 0) {
            Image avant = copie_pour_historique(&travail);
            ASSERT_EQ(commande_Inverser(&travail), 0);
            historique_image(avant, recette_plus(recette_courante, "invert"));
        }
    }
    size_t octets = 0;
    for (const std::string &op : recette_courante.operations())
        octets += op.size() + 1;
    ASSERT_GT(octets, (size_t)arg_max);
    const std::string ligne = ligne_recette(recette_courante, nom, nom + ".pgm", mot_shell(batch()));
    const std::string debut = mot_shell(batch()) + " --operations - " + mot_shell(nom) + " " + mot_shell(nom + ".pgm") +
                              " <<'ATELIER'\n";
    ASSERT_EQ(ligne.compare(0, debut.size(), debut), 0) << ligne.substr(0, 200);
    ecrire_octets(d.fichier("recette.sh"), ligne + "\n");
    ASSERT_EQ(EcrireImage(d.fichier("attendu.pgm").c_str(), &travail), 0);
    const std::string attendu = lire_octets(d.fichier("attendu.pgm"));

    int shells = 0;
    for (const char *shell : {"sh", "bash", "dash", "ksh", "mksh", "zsh"}) {
        int statut = 0;
        sortie_du_shell(std::string("command -v ") + shell + " >/dev/null", &statut);
        if (statut != 0)
            continue;
        SCOPED_TRACE(shell);
        shells++;
        unlink(d.fichier(nom + ".pgm").c_str());
        sortie_du_shell("cd " + mot_shell(d.chemin) + " && env -i PATH=/usr/bin:/bin " + shell +
                            " recette.sh >/dev/null 2>&1",
                        &statut);
        EXPECT_EQ(statut, 0);
        EXPECT_TRUE(lire_octets(d.fichier(nom + ".pgm")) == attendu);
    }
    EXPECT_GT(shells, 0);
    historique_vider();
    recette_courante = Recette{};
    LibererImage(&travail);
}
