// The in-place median's band loops for side 11: the bitwise selection
// over the window (mediane_vague.h), portable and AVX2. A file per side:
// these bodies are the largest of the fast paths, and apart they compile
// side by side.
#include "mediane_vague.h"

void bande_selection11_portable(const VagueMediane &v, int y0, int n, Vagues &vagues, int unite)
{
    bande_mediane_impl<Selection<11, 2, u8x16>>(v, y0, n, vagues, unite);
}

#if defined(__x86_64__)
CIBLE_AVX2 __attribute__((flatten)) void bande_selection11_avx2(const VagueMediane &v, int y0, int n,
                                                                Vagues &vagues, int unite)
{
    bande_mediane_impl<Selection<11, 2, u8x32>>(v, y0, n, vagues, unite);
}
#endif
