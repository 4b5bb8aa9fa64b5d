// The pool of threads of the cores.
#include "parallele.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image.h"

static int fils_choisis = 0; // 0: not chosen yet

// The processors this process may run on; the machine's count when the
// affinity cannot be read.
static int processeurs()
{
    cpu_set_t ensemble;
    if (sched_getaffinity(0, sizeof ensemble, &ensemble) == 0) {
        const int n = CPU_COUNT(&ensemble);
        if (n > 0)
            return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

// ATELIER_THREADS when it holds a plain number from 1 to MAX_FILS, else 0
// (after one line when it is set to anything else).
static int fils_environnement()
{
    const char *s = getenv("ATELIER_THREADS");
    if (s == nullptr)
        return 0;
    long long n = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9' && n <= MAX_FILS; p++)
        n = n * 10 + (*p - '0');
    if (p == s || *p != '\0' || n < 1 || n > MAX_FILS) {
        message("ATTENTION ATELIER_THREADS=%s ignore: un nombre de 1 a %d est attendu\n", s, MAX_FILS);
        return 0;
    }
    return (int)n;
}

int nombre_fils()
{
    if (fils_choisis == 0) {
        int n = fils_environnement();
        if (n == 0)
            n = processeurs() < MAX_FILS ? processeurs() : MAX_FILS;
        fils_choisis = n;
    }
    return fils_choisis;
}

void fixer_nombre_fils(int n)
{
    fils_choisis = n < 1 ? 1 : (n > MAX_FILS ? MAX_FILS : n);
}

// A task's share of the work must pay for waking a thread: some tens of
// microseconds, a few hundred thousand pixels' worth of the lightest pass.
int fils_pour(long long unites)
{
    const int n = nombre_fils();
    if (unites < 1)
        return 1;
    return unites < n ? (int)unites : n;
}

// ---------------------------------------------------------------------------
// The pool

// One job at a time: the cores run on the program's one thread. Every
// worker takes part in every job (those beyond its fils take no task), so
// that the job's fields are not changed under one still reading them.
struct Pool {
    std::mutex verrou;
    std::condition_variable travail, fini;
    std::vector<std::thread> ouvriers;
    unsigned long long generation = 0;
    // The job, set under verrou.
    Tache tache = nullptr;
    void *contexte = nullptr;
    int n = 0, fils = 0;
    int absents = 0; // workers that have not left the current job
    std::atomic<int> suivante{0}, arrivees{0};
};

static Pool *pool = nullptr;
static thread_local bool dans_une_tache = false;

// Tasks in increasing order until none is left.
static void prendre_taches(Pool *p, Tache tache, void *contexte, int n, int fil)
{
    dans_une_tache = true;
    for (int i = p->suivante.fetch_add(1); i < n; i = p->suivante.fetch_add(1))
        tache(contexte, i, fil);
    dans_une_tache = false;
}

static void ouvrier(Pool *p)
{
    unsigned long long vue = 0;
    std::unique_lock<std::mutex> l(p->verrou);
    for (;;) {
        p->travail.wait(l, [&] { return p->generation != vue; });
        vue = p->generation;
        const Tache tache = p->tache;
        void *const contexte = p->contexte;
        const int n = p->n, fils = p->fils;
        l.unlock();
        const int fil = p->arrivees.fetch_add(1);
        if (fil < fils)
            prendre_taches(p, tache, contexte, n, fil);
        l.lock();
        if (--p->absents == 0)
            p->fini.notify_one();
    }
}

// Workers up to voulus, made with the end signals blocked (they inherit
// the mask). A worker that cannot be made leaves the pool smaller.
static void agrandir(Pool *p, int voulus)
{
    if ((int)p->ouvriers.size() >= voulus)
        return;
    sigset_t fin, avant;
    sigemptyset(&fin);
    sigaddset(&fin, SIGHUP);
    sigaddset(&fin, SIGINT);
    sigaddset(&fin, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &fin, &avant);
    try {
        while ((int)p->ouvriers.size() < voulus)
            p->ouvriers.emplace_back(ouvrier, p);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &avant, nullptr);
}

static Pool *le_pool()
{
    if (pool == nullptr) {
        try {
            pool = new Pool;
        } catch (...) {
            return nullptr;
        }
    }
    return pool;
}

void executer_taches(int n, int fils, Tache tache, void *contexte)
{
    if (n <= 0)
        return;
    Pool *p = (fils > 1 && n > 1 && !dans_une_tache) ? le_pool() : nullptr;
    if (p != nullptr)
        agrandir(p, (fils < MAX_FILS ? fils : MAX_FILS) - 1);
    if (p == nullptr || p->ouvriers.empty()) {
        for (int i = 0; i < n; i++)
            tache(contexte, i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> l(p->verrou);
        p->tache = tache;
        p->contexte = contexte;
        p->n = n;
        p->fils = fils;
        p->suivante.store(0);
        p->arrivees.store(1);
        p->absents = (int)p->ouvriers.size();
        p->generation++;
    }
    p->travail.notify_all();
    prendre_taches(p, tache, contexte, n, 0);
    std::unique_lock<std::mutex> l(p->verrou);
    p->fini.wait(l, [&] { return p->absents == 0; });
}

// ---------------------------------------------------------------------------
// Wavefront progress

void publier_avancement(std::atomic<long long> &a, long long valeur)
{
    a.store(valeur, std::memory_order_release);
    a.notify_all();
}

void attendre_avancement(const std::atomic<long long> &a, long long seuil)
{
    // A short spin first: the unit waited for is usually a few columns
    // ahead, on another processor.
    for (int k = 0; k < 64; k++) {
        if (a.load(std::memory_order_acquire) >= seuil)
            return;
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        const long long v = a.load(std::memory_order_acquire);
        if (v >= seuil)
            return;
        a.wait(v, std::memory_order_acquire);
    }
}
