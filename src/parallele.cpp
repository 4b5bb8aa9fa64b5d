// The pool of threads of the cores.
#include "parallele.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "message.h"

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
// (after one line when it is set to anything else but the empty string).
static int fils_environnement()
{
    const char *s = getenv("ATELIER_THREADS");
    if (s == nullptr || *s == '\0')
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

bool fils_sans_seuil = false;

int fils_pour(long long unites)
{
    const int n = nombre_fils();
    if (fils_sans_seuil)
        return n;
    if (unites < 1)
        return 1;
    return unites < n ? (int)unites : n;
}

// ---------------------------------------------------------------------------
// The pool

// Waking a sleeping thread costs tens of microseconds, more in a virtual
// machine: workers spin a while on the job counter after each job (the
// jobs of one command follow one another closely), and only then sleep.
//
// One job at a time: the thread that takes the pool (pris) runs its job on
// the workers, and a job asked for meanwhile by another thread runs on that
// thread alone. The job's fields are published like a sequence lock: etat
// is odd while they are written and even once they hold a job, and a
// worker that counts itself in (dedans) checks that etat has not moved, so
// that no worker reads fields while they change.
struct Pool {
    std::vector<std::thread> ouvriers;
    std::atomic<unsigned> etat{0};
    std::atomic<int> dedans{0};
    Tache tache = nullptr;
    void *contexte = nullptr;
    int n = 0, fils = 0;
    std::atomic<int> suivante{0}, arrivees{0}, faites{0};
    // Held by the thread whose job the workers run.
    std::atomic<bool> pris{false};
};

static Pool *pool = nullptr;
static thread_local bool dans_une_tache = false;

// One step of a spin: a pause, and now and then the processor handed to
// another thread, which may be the very one waited for (the kernel may
// have put both on one processor).
static inline void pause_processeur(int k)
{
    if (k % 64 == 63) {
        sched_yield();
        return;
    }
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Tasks in increasing order until none is left.
static void prendre_taches(Pool *p, Tache tache, void *contexte, int n, int fil)
{
    dans_une_tache = true;
    for (int i = p->suivante.fetch_add(1); i < n; i = p->suivante.fetch_add(1)) {
        tache(contexte, i, fil);
        if (p->faites.fetch_add(1) + 1 == n)
            p->faites.notify_all();
    }
    dans_une_tache = false;
}

// The next even etat after vue: spinning first, then asleep.
static unsigned attendre_job(Pool *p, unsigned vue)
{
    for (int k = 0;; k++) {
        const unsigned e = p->etat.load();
        if (e != vue && e % 2 == 0)
            return e;
        if (k < 20000)
            pause_processeur(k);
        else
            p->etat.wait(e);
    }
}

static void ouvrier(Pool *p)
{
    unsigned vue = 0;
    for (;;) {
        const unsigned e = attendre_job(p, vue);
        p->dedans.fetch_add(1);
        if (p->etat.load() != e) {
            p->dedans.fetch_sub(1);
            continue;
        }
        vue = e;
        const int fil = p->arrivees.fetch_add(1);
        if (fil < p->fils)
            prendre_taches(p, p->tache, p->contexte, p->n, fil);
        p->dedans.fetch_sub(1);
    }
}

// The calling thread's mask with the end signals blocked, so that the
// threads it makes inherit it; the old mask goes to *avant.
static void bloquer_fin(sigset_t *avant)
{
    sigset_t fin;
    sigemptyset(&fin);
    sigaddset(&fin, SIGHUP);
    sigaddset(&fin, SIGINT);
    sigaddset(&fin, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &fin, avant);
}

// Workers up to voulus, made with the end signals blocked. A worker that
// cannot be made leaves the pool smaller.
static void agrandir(Pool *p, int voulus)
{
    if ((int)p->ouvriers.size() >= voulus)
        return;
    sigset_t avant;
    bloquer_fin(&avant);
    try {
        while ((int)p->ouvriers.size() < voulus)
            p->ouvriers.emplace_back(ouvrier, p);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &avant, nullptr);
}

bool lancer_a_cote(std::thread *t, std::function<void()> f)
{
    sigset_t avant;
    bloquer_fin(&avant);
    bool lance = true;
    try {
        *t = std::thread(std::move(f));
    } catch (...) {
        lance = false;
    }
    pthread_sigmask(SIG_SETMASK, &avant, nullptr);
    return lance;
}

static Pool *le_pool()
{
    static std::mutex fait;
    std::lock_guard<std::mutex> verrou(fait);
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
    // A job asked for while another thread's runs (work beside the
    // program's thread, see lancer_a_cote) runs on its own thread.
    if (p != nullptr && p->pris.exchange(true, std::memory_order_acquire))
        p = nullptr;
    if (p != nullptr)
        agrandir(p, (fils < MAX_FILS ? fils : MAX_FILS) - 1);
    if (p == nullptr || p->ouvriers.empty()) {
        if (p != nullptr)
            p->pris.store(false, std::memory_order_release);
        for (int i = 0; i < n; i++)
            tache(contexte, i, 0);
        return;
    }
    // Odd: the fields change. Workers still in the last job (taking no
    // task) or counting themselves in leave first.
    p->etat.fetch_add(1);
    for (int k = 0; p->dedans.load() != 0; k++)
        pause_processeur(k);
    p->tache = tache;
    p->contexte = contexte;
    p->n = n;
    p->fils = fils;
    p->suivante.store(0);
    p->arrivees.store(1);
    p->faites.store(0);
    p->etat.fetch_add(1);
    p->etat.notify_all();
    prendre_taches(p, tache, contexte, n, 0);
    for (int k = 0;; k++) {
        const int f = p->faites.load();
        if (f == n)
            break;
        if (k < 20000)
            pause_processeur(k);
        else
            p->faites.wait(f);
    }
    p->pris.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Copies

void copier_en_parallele(void *destination, const void *source, size_t octets)
{
    par_tranches(octets, (long long)(octets >> 21), [&](size_t debut, size_t fin, int, int) {
        memcpy((char *)destination + debut, (const char *)source + debut, fin - debut);
    });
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
    // The unit waited for is usually a block of columns ahead, running on
    // another processor: a spin, handing the processor over now and then
    // in case both threads share it. No sleep in the kernel, whose wake-up
    // costs more than a block and may put the two threads on one
    // processor.
    for (int k = 0; a.load(std::memory_order_acquire) < seuil; k++)
        pause_processeur(k);
}
