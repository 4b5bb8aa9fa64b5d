/*
 * Image builders allocate with CreerImage and fill one row-major array, which the caller then
 * owns. The two structs tie a resource to a scope: a scratch directory, and the global
 * flux_messages redirected to memory. Their constructors throw when setup fails, so a test never
 * runs on a half-made fixture.
 */
#include "support.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "formats.h"

#ifdef ATELIER_MODULE_FORMATS
// The tests run from their own directories, where no module stands beside
// them: those that read PNG, JPEG or TIFF themselves load the tree's.
static const bool module_du_build = (chemin_module_formats = ATELIER_MODULE_FORMATS, true);
#endif

Image image_de(const std::vector<std::vector<int>> &lignes)
{
    Image im;
    // The first row sets the width, so the other rows must be at least as long. No rows at all
    // gives 0 x 0 without touching lignes[0].
    const int h = (int)lignes.size(), w = h ? (int)lignes[0].size() : 0;
    CreerImage(&im, w, h);
    // With w = 3, the level at x = 1, y = 2 lands at index 2 * 3 + 1 = 7.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            im.data[y * w + x] = (Pixel)lignes[y][x];
    return im;
}

std::vector<std::vector<int>> lignes_de(const Image &im)
{
    std::vector<std::vector<int>> r(im.height, std::vector<int>(im.width));
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++)
            r[y][x] = im.data[y * im.width + x];
    return r;
}

Image image_uniforme(int largeur, int hauteur, int v)
{
    Image im;
    CreerImage(&im, largeur, hauteur);
    for (int i = 0; i < im.size; i++)
        im.data[i] = (Pixel)v;
    return im;
}

Image image_aleatoire(int largeur, int hauteur, unsigned graine)
{
    return image_aleatoire_bits(largeur, hauteur, graine, 8);
}

Image image_aleatoire_bits(int largeur, int hauteur, unsigned graine, int bits)
{
    Image im;
    CreerImage(&im, largeur, hauteur);
    // A linear congruential generator: the fixtures must not depend on the
    // library's rand().
    uint32_t x = graine * 2654435761u + 1u;
    for (int i = 0; i < im.size; i++) {
        x = x * 1664525u + 1013904223u;
        // Keeps the high bits, since the low bits of such a generator repeat quickly. bits must be
        // from 1 to 32; with 16, a draw of 40000 is stored as 40000 - 65536 = -25536.
        im.data[i] = (Pixel)(x >> (32 - bits));
    }
    return im;
}

Image copie_image(const Image &im)
{
    Image c;
    CreerImage(&c, im.width, im.height);
    for (int i = 0; i < im.size; i++)
        c.data[i] = im.data[i];
    return c;
}

DossierTemporaire::DossierTemporaire()
{
    std::string modele = (std::filesystem::current_path() / "tmp-XXXXXX").string();
    // mkdtemp replaces the X's in place, so modele holds the real path only after this call.
    if (mkdtemp(modele.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + modele);
    chemin = modele;
}

DossierTemporaire::~DossierTemporaire()
{
    std::error_code ec;
    // A test may have removed the owner's rights on the directory, which would block the removal.
    // Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(chemin, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(chemin, ec);
}

std::string DossierTemporaire::fichier(const std::string &nom) const
{
    return chemin + "/" + nom;
}

void ecrire_octets(const std::string &nom, const std::string &octets)
{
    std::ofstream f(nom, std::ios::binary | std::ios::trunc);
    f.write(octets.data(), (std::streamsize)octets.size());
    if (!f)
        throw std::runtime_error("ecriture de " + nom);
}

std::string lire_octets(const std::string &nom)
{
    std::ifstream f(nom, std::ios::binary);
    // A file that cannot be opened reads as an empty string, with no error.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

CaptureMessages::CaptureMessages() : precedent(flux_messages)
{
    flux = open_memstream(&tampon, &taille);
    if (flux == nullptr)
        throw std::runtime_error("open_memstream");
    flux_messages = flux;
}

CaptureMessages::~CaptureMessages()
{
    // The global is restored before fclose, so nothing can print on a closed stream. Nested
    // captures must end in reverse order.
    flux_messages = precedent;
    fclose(flux);
    free(tampon);
}

std::string CaptureMessages::texte()
{
    // The memory stream updates tampon and taille only on a flush or close.
    fflush(flux);
    return std::string(tampon, taille);
}

std::string sortie_du_shell(const std::string &commande, int *statut)
{
    FILE *p = popen(commande.c_str(), "r");
    std::string s;
    if (p == nullptr) {
        *statut = -1;
        return s;
    }
    char tampon[4096];
    size_t n;
    // Reads to the end before pclose, so the command cannot block on a full pipe.
    while ((n = fread(tampon, 1, sizeof tampon, p)) > 0)
        s.append(tampon, n);
    const int r = pclose(p);
    *statut = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return s;
}

std::vector<std::string> temporaires(const std::string &dossier)
{
    std::vector<std::string> r;
    // The order of the names is unspecified, and a missing dossier throws.
    for (const auto &e : std::filesystem::directory_iterator(dossier))
        if (e.path().filename().string().rfind(".atelier-", 0) == 0)
            r.push_back(e.path().filename().string());
    return r;
}
