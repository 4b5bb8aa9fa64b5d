// Writes on file systems that keep no modes: fchmod refused with ENOSYS,
// EPERM or EOPNOTSUPP. For real on a FAT image mounted through FUSE
// (fusefat), where fchmod gives ENOSYS; and with this binary's own fchmod,
// which refuses as such a file system does and so shows the note on a
// replaced file whose mode the new one lacks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "support.h"

// 0: fchmod as the system does it; else it fails with this error, the
// file's mode left as it is.
static int erreur_fchmod = 0;

// Called instead of the C library's for the whole binary, the file layer's
// calls included.
extern "C" int fchmod(int fd, mode_t mode)
{
    if (erreur_fchmod != 0) {
        errno = erreur_fchmod;
        return -1;
    }
    return (int)syscall(SYS_fchmod, fd, mode);
}

namespace {

const std::string PGM_2x1 = std::string("P5\n# width height\n2 1\n255\n") + "\x07\x09";

mode_t mode_de(const std::string &nom)
{
    struct stat st;
    return stat(nom.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// Each refusal of a file system without modes: the save and the working
// file complete, atomically; the replaced file that had 0644 gets the note,
// a new one none. Any other failure of fchmod still fails the write.
TEST(SansModes, FchmodRefuse)
{
    Image im = image_de({{7, 9}});
    const mode_t masque = umask(022);
    for (int erreur : {ENOSYS, EPERM, EOPNOTSUPP}) {
        SCOPED_TRACE(erreur);
        DossierTemporaire d;
        const std::string existant = d.fichier("existant.pgm"), nouveau = d.fichier("nouveau.pgm");
        ecrire_octets(existant, "avant");
        ASSERT_EQ(chmod(existant.c_str(), 0644), 0);
        CaptureMessages m;
        erreur_fchmod = erreur;
        EXPECT_EQ(EcrireImage(existant.c_str(), &im), 0);
        EXPECT_EQ(EcrireImage(nouveau.c_str(), &im), 0);
        EXPECT_EQ(EcrireFichierTravail(d.fichier("tmp.pgm").c_str(), &im), 0);
        EXPECT_EQ(EcrireFichierTravail(d.fichier("tmp.pgm").c_str(), &im), 0);
        erreur_fchmod = 0;
        EXPECT_EQ(m.texte(), "ATTENTION " + existant + ": permissions non conservees\n");
        for (const char *f : {"existant.pgm", "nouveau.pgm", "tmp.pgm"})
            EXPECT_EQ(lire_octets(d.fichier(f)), PGM_2x1) << f;
        EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
    }
    {
        DossierTemporaire d;
        const std::string existant = d.fichier("existant.pgm");
        ecrire_octets(existant, "avant");
        CaptureMessages m;
        erreur_fchmod = EIO;
        EXPECT_EQ(EcrireImage(existant.c_str(), &im), -1);
        erreur_fchmod = 0;
        EXPECT_EQ(m.texte(), "ERREUR fopen(" + existant + ")\n");
        EXPECT_EQ(lire_octets(existant), "avant");
        EXPECT_EQ(temporaires(d.chemin), std::vector<std::string>{});
    }
    umask(masque);
    LibererImage(&im);
}

namespace {

// A FAT image mounted through FUSE in a directory of its own, unmounted at
// the end; monte false when that cannot be done here.
struct MontageFat {
    DossierTemporaire d;
    std::string point;
    bool monte = false;
    std::string pourquoi;

    MontageFat() : point(d.fichier("fat"))
    {
        const std::string image = d.fichier("fat.img");
        std::filesystem::create_directory(point);
        int statut = 0;
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            pourquoi = "no /dev/fuse";
            return;
        }
        sortie_du_shell("command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null", &statut);
        if (statut != 0) {
            pourquoi = "mkfs.vfat or fusefat missing (dosfstools, fusefat)";
            return;
        }
        sortie_du_shell("truncate -s 8M '" + image + "' && mkfs.vfat '" + image +
                            "' >/dev/null 2>&1 && fusefat -o rw+ '" + image + "' '" + point + "' >/dev/null 2>&1",
                        &statut);
        monte = statut == 0 && sortie_du_shell("mountpoint -q '" + point + "'", &statut).empty() && statut == 0;
        if (!monte)
            pourquoi = "the FUSE mount failed";
    }
    ~MontageFat()
    {
        int statut = 0;
        if (monte)
            sortie_du_shell("fusermount -u '" + point + "' 2>/dev/null || umount '" + point + "'", &statut);
    }
    std::string fichier(const std::string &nom) const { return point + "/" + nom; }
};

} // namespace

// On FAT through FUSE, where fchmod fails with ENOSYS: a new save, a save
// over a file that cp put there, and the working file twice, each whole,
// with no temporary file left and, every file having the one mode the
// file system shows, no note.
TEST(SansModes, FatParFuse)
{
    MontageFat fat;
    if (!fat.monte)
        GTEST_SKIP() << fat.pourquoi;
    Image im = image_de({{7, 9}});
    ecrire_octets(fat.fichier("copie.pgm"), "avant");
    const mode_t mode_fat = mode_de(fat.fichier("copie.pgm"));
    CaptureMessages m;
    EXPECT_EQ(EcrireImage(fat.fichier("image.pgm").c_str(), &im), 0);
    EXPECT_EQ(EcrireImage(fat.fichier("copie.pgm").c_str(), &im), 0);
    EXPECT_EQ(EcrireFichierTravail(fat.fichier("tmp.pgm").c_str(), &im), 0);
    EXPECT_EQ(EcrireFichierTravail(fat.fichier("tmp.pgm").c_str(), &im), 0);
    EXPECT_EQ(m.texte(), "");
    for (const char *f : {"image.pgm", "copie.pgm", "tmp.pgm"}) {
        EXPECT_EQ(lire_octets(fat.fichier(f)), PGM_2x1) << f;
        EXPECT_EQ(mode_de(fat.fichier(f)), mode_fat) << f;
    }
    EXPECT_EQ(temporaires(fat.point), std::vector<std::string>{});
    Image lu = {0, 0, 0, nullptr};
    EXPECT_EQ(LireImage(fat.fichier("image.pgm").c_str(), &lu), 0);
    EXPECT_EQ(lignes_de(lu), lignes_de(im));
    LibererImage(&lu);
    LibererImage(&im);
}
