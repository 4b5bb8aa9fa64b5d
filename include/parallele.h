// The cores' threads: one pool of workers, made at the first command that
// splits its work and kept for the life of the process. A core hands it n
// tasks; the calling thread runs tasks too, so a pool of one thread is the
// calling thread alone and no worker is ever made.
//
// The number of threads is, in order: the last fixer_nombre_fils (the batch
// tool's --threads, the tests); the environment variable ATELIER_THREADS, a
// plain decimal number from 1 to 256 (1: every core runs on the calling
// thread alone; any other value but an empty one prints one line and is
// ignored); else the
// processors this process may run on (its affinity, so that a run under
// taskset -c 0 uses one thread), at most 256.
//
// A thread that waits (a worker for the next job, the calling thread for
// the workers' last tasks, a unit of a wavefront for the one ahead) spins
// for some 10 microseconds (100 in a wavefront, whose next publication is
// often that far), then sleeps in the kernel (a futex) until it is woken:
// a thread that waits long gives its processor back. A worker that
// is given a processor late after a wake-up in a wavefront (the machine
// is busy with other processes) leaves the rest of that job to the other
// threads once its task is done.
//
// Workers block SIGHUP, SIGINT and SIGTERM, so that the file layer's
// handler for them always runs on the thread that was writing. No
// exception leaves these functions: when a worker cannot be made, the
// tasks run on the threads there are.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#define MAX_FILS 256

int nombre_fils();
void fixer_nombre_fils(int n);

// Runs tache(contexte, i, fil) once for every i from 0 to n - 1, on at most
// fils threads at once, and returns when all have returned. Tasks are taken
// in increasing order of i, so that task i may wait for task i - 1 (a
// wavefront): every task it waits for has been taken already by a running
// thread. fil, from 0 to fils - 1, tells the running threads apart (for
// their scratch memory); the calling thread is fil 0. Called from inside a
// task, everything runs on the calling thread.
typedef void (*Tache)(void *contexte, int i, int fil);
void executer_taches(int n, int fils, Tache tache, void *contexte);

// The same with a callable f(i, fil).
template <class F>
void en_parallele(int n, int fils, F &&f)
{
    executer_taches(
        n, fils, [](void *c, int i, int fil) { (*(F *)c)(i, fil); }, (void *)&f);
}

// Threads worth using for work that would keep `unites` threads busy
// enough to pay for waking them: from 1 to nombre_fils().
int fils_pour(long long unites);

// For the tests: every split uses nombre_fils() threads however small its
// work, so that small images take the threaded paths too.
extern bool fils_sans_seuil;

// A pass over n items that splits freely, `unites` of work as fils_pour
// counts it: f(debut, fin, i, fil) for slices i of [0, n), a few per
// thread, in order. Returns the number of slices, at most 4 MAX_FILS.
template <class F>
int par_tranches(size_t n, long long unites, F &&f)
{
    const int fils = fils_pour(unites);
    const int tranches = fils == 1 ? 1 : 4 * fils;
    en_parallele(tranches, fils, [&](int i, int fil) { f(n * i / tranches, n * (i + 1) / tranches, i, fil); });
    return tranches;
}

// A thread of its own for work beside the calling thread's (an image
// computed while a file is written), made with the end signals blocked
// like the workers, and joined by the caller. Its jobs share the pool: the
// thread that asks first has it, the other runs its job alone. False, and
// nothing started, when no thread can be made.
bool lancer_a_cote(std::thread *t, std::function<void()> f);

// memcpy in slices on the threads: a fresh array's pages are mapped at
// their first write, and in slices their faults are served side by side.
void copier_en_parallele(void *destination, const void *source, size_t octets);

// The progress of one unit of a wavefront, as a growing count:
// publier stores it for the units that wait on it (release) and wakes
// those that sleep on it, attendre returns once it reaches at least seuil
// (acquire), spinning first, then asleep in the kernel.
void publier_avancement(std::atomic<long long> &a, long long valeur);
void attendre_avancement(const std::atomic<long long> &a, long long seuil);
