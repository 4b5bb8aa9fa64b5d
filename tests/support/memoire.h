// Resident memory of a process, for the tests and the benchmarks that
// watch it grow: header-only, so that the benchmarks need no GoogleTest.
#pragma once

#include <cstdio>

// The resident memory in bytes that a /proc status file gives (this
// process's by default), or -1 when it cannot be read.
inline long long memoire_residente(const char *etat = "/proc/self/status")
{
    FILE *f = fopen(etat, "r");
    if (f == nullptr)
        return -1;
    char ligne[256];
    long long ko = -1;
    while (fgets(ligne, sizeof ligne, f) != nullptr)
        if (sscanf(ligne, "VmRSS: %lld kB", &ko) == 1)
            break;
    fclose(f);
    return ko < 0 ? -1 : ko * 1024;
}
