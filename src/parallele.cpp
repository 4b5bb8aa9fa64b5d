// The pool of threads of the cores.
#include "parallele.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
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
    std::atomic<int> suivante{0}, arrivees{0};
    std::atomic<unsigned> faites{0};
    // Workers asleep on etat; the calling thread asleep on faites.
    std::atomic<int> ouvriers_endormis{0}, appelant_endormi{0};
    // Held by the thread whose job the workers run.
    std::atomic<bool> pris{false};
};

static Pool *pool = nullptr;
static thread_local bool dans_une_tache = false;
// Set by attendre_avancement when this thread, woken from a wait, was
// given a processor long after the wake-up: see prendre_taches.
static thread_local bool reveil_tardif = false;

// One step of a spin: a pause, and now and then the processor handed to
// another thread, which may be the very one waited for (the kernel may
// have put both on one processor). For the few steps of a job's hand-over
// alone, where no thread sleeps.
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

// The kernel's wait on a 32-bit word: sleeps while it holds vue, or until
// a signal or a spurious wake-up (the callers look again). Straight to the
// kernel, since std::atomic::wait spins and yields first, and a yield on a
// busy processor gives it away for a whole turn of the kernel's queue.
static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) && std::atomic<unsigned>::is_always_lock_free);

static void dormir(const std::atomic<unsigned> &mot, unsigned vue)
{
    syscall(SYS_futex, (const unsigned *)&mot, FUTEX_WAIT_PRIVATE, vue, nullptr, nullptr, 0);
}

static void reveiller(std::atomic<unsigned> &mot)
{
    syscall(SYS_futex, (unsigned *)&mot, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Every other wait spins a little, then sleeps in the kernel: what is
// waited for often comes within the spin (the jobs of one command follow
// one another closely, the unit ahead of a wavefront is a block of columns
// away), and a thread that waits longer gives its processor back, to the
// thread it waits for if they share one, or to the machine's other
// processes. Measured on 4096 x 4096 images at four threads, spins of 10
// to 100 microseconds give about the same elapsed times for whole
// processes and the shortest the least processor time (1.0 to 1.4 times
// one thread's, by operation), where spinning until the wait ends costs
// 1.1 to 1.9 times; and on a loaded machine a spinning thread takes the
// turn of the one it waits for.
static const std::chrono::microseconds ATTENTE_ACTIVE{10};

// A unit of a wavefront that has caught up with the one ahead waits for
// its next publication, which comes a block of columns later: tens of
// microseconds for the bands of the mean and the median (64 steps of a
// band). Asleep, it would wake later still, and the units behind it, which
// then catch up with it, sleep in turn: measured in the process on
// 4096 x 4096 at four threads, a spin of 10 microseconds leaves the
// 9 x 9 mean and median 1.2 to 1.8 times faster than one thread, one of
// 100 microseconds 3 times, for the same processor time (1.2 times one
// thread's); 300 gives no more.
static const std::chrono::microseconds ATTENTE_VAGUE{100};

// Spins until pret() holds or duree has passed; returns pret().
template <class F>
static bool attendre_en_tournant(F &&pret, std::chrono::microseconds duree = ATTENTE_ACTIVE)
{
    if (pret())
        return true;
    const auto debut = std::chrono::steady_clock::now();
    for (int k = 1;; k++) {
        if (pret())
            return true;
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        if (k % 16 == 0 && std::chrono::steady_clock::now() - debut > duree)
            return pret();
    }
}

// Whether more threads are ready to run, all over the machine, than this
// process may use processors plus the job's own threads: the machine is
// busy with other processes. The kernel's count of running threads in
// /proc/loadavg ("4 1023": the first of these two); unknown counts as busy.
static bool machine_occupee(int fils)
{
    static const int processeurs = [] {
        cpu_set_t ensemble;
        return sched_getaffinity(0, sizeof ensemble, &ensemble) == 0 ? CPU_COUNT(&ensemble) : 1;
    }();
    FILE *f = fopen("/proc/loadavg", "r");
    if (f == nullptr)
        return true;
    double a, b, c;
    int prets = 0, total = 0;
    const bool lu = fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &prets, &total) == 5;
    fclose(f);
    return !lu || prets > processeurs + fils;
}

// Tasks in increasing order until none is left. A worker woken late in a
// wavefront may share its processors with other processes: every unit it
// waits for then costs a turn of the kernel's queue (milliseconds), and a
// wavefront on several threads runs slower than on one. It then leaves
// the job's other tasks to the threads still in it once its unit is done;
// the calling thread always stays, so that every task is taken. A late
// wake-up on an idle machine (a processor that slept: more than a
// millisecond on some virtual machines, for the first wait of a job after
// the program was idle) keeps it in the job.
static void prendre_taches(Pool *p, Tache tache, void *contexte, int n, int fil)
{
    dans_une_tache = true;
    reveil_tardif = false;
    for (int i = p->suivante.fetch_add(1); i < n; i = p->suivante.fetch_add(1)) {
        tache(contexte, i, fil);
        if ((int)p->faites.fetch_add(1) + 1 == n && p->appelant_endormi.load() != 0)
            reveiller(p->faites);
        if (reveil_tardif && fil != 0) {
            if (machine_occupee(p->fils))
                break;
            reveil_tardif = false;
        }
    }
    dans_une_tache = false;
}

// The next even etat after vue: spinning first, then asleep until etat
// moves (executer_taches wakes the sleepers once the job's fields hold).
// The sleepers' count and etat are sequentially consistent on both sides:
// either this thread sees the new etat, or executer_taches sees it asleep.
static unsigned attendre_job(Pool *p, unsigned vue)
{
    unsigned e = 0;
    const auto nouveau = [&] {
        e = p->etat.load();
        return e != vue && e % 2 == 0;
    };
    if (attendre_en_tournant(nouveau))
        return e;
    p->ouvriers_endormis.fetch_add(1);
    while (!nouveau())
        dormir(p->etat, e);
    p->ouvriers_endormis.fetch_sub(1);
    return e;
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
    if (p->ouvriers_endormis.load() != 0)
        reveiller(p->etat);
    prendre_taches(p, tache, contexte, n, 0);
    // The last tasks run on the workers: a spin, then asleep until the
    // thread that finishes the last one wakes this one.
    unsigned f = 0;
    const auto finies = [&] { return (int)(f = p->faites.load()) == n; };
    if (!attendre_en_tournant(finies)) {
        p->appelant_endormi.store(1);
        while (!finies())
            dormir(p->faites, f);
        p->appelant_endormi.store(0);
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

// A thread that waits long on a count sleeps on the bell of the count's
// bucket (the counts of one wavefront lie a cache line apart, each in a
// bucket of its own), after saying so in dormeurs; a publication rings
// the bell only when someone sleeps, so that the running wavefront pays
// one load of a line that no one writes. The count's store and the dormeurs' load,
// and the sleeper's increment and its load of the count, are all
// sequentially consistent: either the sleeper sees the new count, or the
// publisher sees the sleeper and rings after the sleeper read the bell.
//
// sonnee_a holds when the bell first rang for the sleeper (steady clock,
// nanoseconds; 0 before), for the sleeper to tell how late it was given a
// processor: a hint, exact enough for prendre_taches.
struct alignas(64) Cloche {
    std::atomic<int> dormeurs{0};
    std::atomic<unsigned> sonnerie{0};
    std::atomic<long long> sonnee_a{0};
};
static const int NB_CLOCHES = 64;
static Cloche cloches[NB_CLOCHES];

// A wake-up on an idle processor takes tens of microseconds; one that
// waits for the kernel's queue, a millisecond or more.
static const long long REVEIL_TARDIF_NS = 1000000;

static Cloche &cloche_de(const std::atomic<long long> &a)
{
    return cloches[((uintptr_t)&a / 64) % NB_CLOCHES];
}

static long long maintenant_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void publier_avancement(std::atomic<long long> &a, long long valeur)
{
    a.store(valeur, std::memory_order_seq_cst);
    Cloche &c = cloche_de(a);
    if (c.dormeurs.load(std::memory_order_seq_cst) != 0) {
        long long jamais = 0;
        c.sonnee_a.compare_exchange_strong(jamais, maintenant_ns(), std::memory_order_relaxed);
        c.sonnerie.fetch_add(1, std::memory_order_seq_cst);
        reveiller(c.sonnerie);
    }
}

void attendre_avancement(const std::atomic<long long> &a, long long seuil)
{
    const auto atteint = [&] { return a.load(std::memory_order_acquire) >= seuil; };
    if (attendre_en_tournant(atteint, ATTENTE_VAGUE))
        return;
    Cloche &c = cloche_de(a);
    c.dormeurs.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const unsigned vue = c.sonnerie.load(std::memory_order_seq_cst);
        if (a.load(std::memory_order_seq_cst) >= seuil)
            break;
        c.sonnee_a.store(0, std::memory_order_relaxed);
        dormir(c.sonnerie, vue);
    }
    const long long sonnee = c.sonnee_a.load(std::memory_order_relaxed);
    if (sonnee != 0 && maintenant_ns() - sonnee > REVEIL_TARDIF_NS)
        reveil_tardif = true;
    c.dormeurs.fetch_sub(1, std::memory_order_release);
}
