/* Preloaded into `semhost live` by its tests and its benchmark: wraps the
 * JACK process callback it sets, and counts every call of an allocator, a
 * lock, a wait, a sleep or a system call's wrapper made inside it, on the
 * thread the callback runs on. At exit it writes the counts to the file
 * CALLBACK_WATCH_REPORT names and, where CALLBACK_WATCH_TIMES names one, each
 * callback's time in nanoseconds and the events its first MIDI port read
 * held, one callback a line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Defines functions under the libraries' own names, so that the dynamic linker binds the program's
   calls here first and each wrapper passes them on to the real one. Registering a process callback
   puts watching in its place; watching raises a per-thread flag around the real callback, and the
   wrappers add to their counters only while that flag is up on their own thread. Counters and
   per-callback records sit in fixed static arrays, so recording needs no allocation or lock inside
   the callback. A destructor turns them into text when the process exits. */
static __thread int inCallback __attribute__((tls_model("initial-exec")));
/* Minus one until the running callback first asks for an event count, then that count. The
   initial-exec model reads both thread-locals at a fixed offset from the thread pointer; the
   general model may allocate a thread's block on first access, which would call malloc from inside
   the malloc wrapper. */
static __thread int eventsRead __attribute__((tls_model("initial-exec")));

/* Each value indexes both names and counts, so a new entry must go at the same position here and
   in names. COUNTED stays last because it sizes both arrays. */
enum {
    MALLOC,
    CALLOC,
    REALLOC,
    FREE,
    MEMALIGN,
    MUTEX_LOCK,
    MUTEX_TRYLOCK,
    MUTEX_TIMEDLOCK,
    RWLOCK_RD,
    RWLOCK_WR,
    COND_WAIT,
    COND_TIMEDWAIT,
    COND_SIGNAL,
    COND_BROADCAST,
    SEM_WAIT,
    SEM_TIMEDWAIT,
    SEM_POST,
    NANOSLEEP,
    CLOCK_NANOSLEEP,
    USLEEP,
    SLEEP,
    SCHED_YIELD,
    READ,
    WRITE,
    OPEN,
    OPENAT,
    CLOSE,
    POLL,
    PPOLL,
    SELECT,
    SEND,
    SENDTO,
    SENDMSG,
    RECV,
    RECVFROM,
    RECVMSG,
    FOPEN,
    FWRITE,
    FFLUSH,
    COUNTED
};
/* The labels written to the report, in enum order. A label missing at the end would leave a null
   pointer for writeReport to print. */
static const char* const names[COUNTED] = {"malloc",
                                           "calloc",
                                           "realloc",
                                           "free",
                                           "memalign",
                                           "pthread_mutex_lock",
                                           "pthread_mutex_trylock",
                                           "pthread_mutex_timedlock",
                                           "pthread_rwlock_rdlock",
                                           "pthread_rwlock_wrlock",
                                           "pthread_cond_wait",
                                           "pthread_cond_timedwait",
                                           "pthread_cond_signal",
                                           "pthread_cond_broadcast",
                                           "sem_wait",
                                           "sem_timedwait",
                                           "sem_post",
                                           "nanosleep",
                                           "clock_nanosleep",
                                           "usleep",
                                           "sleep",
                                           "sched_yield",
                                           "read",
                                           "write",
                                           "open",
                                           "openat",
                                           "close",
                                           "poll",
                                           "ppoll",
                                           "select",
                                           "send",
                                           "sendto",
                                           "sendmsg",
                                           "recv",
                                           "recvfrom",
                                           "recvmsg",
                                           "fopen",
                                           "fwrite",
                                           "fflush"};
/* Atomic because the thread that writes the report need not be the one that ran the callbacks.
   Static storage starts them at zero. */
static atomic_ulong counts[COUNTED];
static atomic_ulong callbacks;

/* 2097152 callbacks. At 48000 frames a second and 128 frames a callback, 375 run each second, so
   the arrays fill after about 93 minutes; later callbacks are still counted but leave no time. */
#define TIMES_KEPT (1u << 21)
static unsigned times[TIMES_KEPT];
static unsigned short events[TIMES_KEPT];

/* Tests the calling thread's flag, so calls on other threads cost one read and change nothing. The
   do-while makes the macro a single statement that takes its own semicolon. */
#define COUNT(which)                                         \
    do {                                                     \
        if (inCallback) atomic_fetch_add(&counts[which], 1); \
    } while (0)

/* glibc's allocator under its own names: no lookup, so no recursion. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    COUNT(MALLOC);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    COUNT(CALLOC);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    COUNT(REALLOC);
    return __libc_realloc(block, size);
}
/* Counted before the block is looked at, so freeing a null pointer counts too. */
void free(void* block) {
    COUNT(FREE);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
    COUNT(MEMALIGN);
    return __libc_memalign(alignment, size);
}
/* Shares its counter with memalign and posix_memalign; the report shows the sum of the three as
   memalign. */
void* aligned_alloc(size_t alignment, size_t size) {
    COUNT(MEMALIGN);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
    COUNT(MEMALIGN);
    *block = __libc_memalign(alignment, size);
    /* This interface returns its error number instead of setting errno; 12 is ENOMEM on Linux. */
    return *block ? 0 : 12;
}

/* Defines one wrapper: name is both the function defined and the symbol looked up, and arguments
   is a parenthesised list pasted after real to form the call. RTLD_NEXT finds the definition after
   this library in search order; a plain lookup could find the wrapper itself and recurse without
   end. The count comes before the call, so a call that fails or blocks is still counted. */
#define FORWARD(result, name, which, parameters, arguments)  \
    result name parameters {                                 \
        static result(*real) parameters;                     \
        COUNT(which);                                        \
        if (!real) *(void**)&real = dlsym(RTLD_NEXT, #name); \
        return real arguments;                               \
    }

FORWARD(int, pthread_mutex_lock, MUTEX_LOCK, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_mutex_trylock, MUTEX_TRYLOCK, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_mutex_timedlock, MUTEX_TIMEDLOCK, (pthread_mutex_t * m, const struct timespec* t), (m, t))
FORWARD(int, pthread_rwlock_rdlock, RWLOCK_RD, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_rwlock_wrlock, RWLOCK_WR, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_cond_wait, COND_WAIT, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
FORWARD(int, pthread_cond_timedwait, COND_TIMEDWAIT, (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t),
        (c, m, t))
FORWARD(int, pthread_cond_signal, COND_SIGNAL, (pthread_cond_t * c), (c))
FORWARD(int, pthread_cond_broadcast, COND_BROADCAST, (pthread_cond_t * c), (c))
FORWARD(int, sem_wait, SEM_WAIT, (sem_t * s), (s))
FORWARD(int, sem_timedwait, SEM_TIMEDWAIT, (sem_t * s, const struct timespec* t), (s, t))
FORWARD(int, sem_post, SEM_POST, (sem_t * s), (s))
FORWARD(int, nanosleep, NANOSLEEP, (const struct timespec* t, struct timespec* r), (t, r))
FORWARD(int, clock_nanosleep, CLOCK_NANOSLEEP, (clockid_t c, int f, const struct timespec* t, struct timespec* r),
        (c, f, t, r))
FORWARD(int, usleep, USLEEP, (useconds_t u), (u))
FORWARD(unsigned, sleep, SLEEP, (unsigned s), (s))
FORWARD(int, sched_yield, SCHED_YIELD, (void), ())
FORWARD(ssize_t, read, READ, (int d, void* b, size_t n), (d, b, n))
FORWARD(ssize_t, write, WRITE, (int d, const void* b, size_t n), (d, b, n))
FORWARD(int, close, CLOSE, (int d), (d))
FORWARD(int, poll, POLL, (struct pollfd * f, nfds_t n, int t), (f, n, t))
FORWARD(int, ppoll, PPOLL, (struct pollfd * f, nfds_t n, const struct timespec* t, const sigset_t* s), (f, n, t, s))
FORWARD(int, select, SELECT, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
FORWARD(ssize_t, send, SEND, (int d, const void* b, size_t n, int f), (d, b, n, f))
FORWARD(ssize_t, sendto, SENDTO, (int d, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l),
        (d, b, n, f, a, l))
FORWARD(ssize_t, sendmsg, SENDMSG, (int d, const struct msghdr* m, int f), (d, m, f))
FORWARD(ssize_t, recv, RECV, (int d, void* b, size_t n, int f), (d, b, n, f))
FORWARD(ssize_t, recvfrom, RECVFROM, (int d, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l),
        (d, b, n, f, a, l))
FORWARD(ssize_t, recvmsg, RECVMSG, (int d, struct msghdr* m, int f), (d, m, f))
FORWARD(FILE*, fopen, FOPEN, (const char* p, const char* m), (p, m))
FORWARD(size_t, fwrite, FWRITE, (const void* b, size_t s, size_t n, FILE* f), (b, s, n, f))
FORWARD(int, fflush, FFLUSH, (FILE * f), (f))

/* open and openat take a mode only with O_CREAT; passing one always is harmless. */
int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    COUNT(OPEN);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "open");
    return real(path, flags, 0644);
}
int openat(int directory, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    COUNT(OPENAT);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "openat");
    return real(directory, path, flags, 0644);
}

/* One slot for the whole process: registering again, even for another client, replaces the
   callback that watching runs. */
static JackProcessCallback watchedCallback;

/* Monotonic time, so setting the system clock can't distort a duration. The seconds are widened
   before the multiplication: 2 s and 5 ns give 2000000005. */
static unsigned long long nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
}

uint32_t jack_midi_get_event_count(void* buffer) {
    static uint32_t (*real)(void*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "jack_midi_get_event_count");
    const uint32_t count = real(buffer);
    /* Only the first count in a callback is kept: reads of 3 and then 5 leave 3. A first count of
       0 is kept as well, since it is no longer negative. */
    if (inCallback && eventsRead < 0) eventsRead = (int)count;
    return count;
}

/* Runs on JACK's process thread in place of the program's callback and returns its result
   unchanged. Both clock readings lie outside the flagged stretch, so the watcher's own work is not
   counted. */
static int watching(jack_nframes_t frames, void* argument) {
    const unsigned long long started = nanoseconds();
    /* Must be reset before each run, or the count of the previous callback would stand for this
       one. */
    eventsRead = -1;
    inCallback = 1;
    const int result = watchedCallback(frames, argument);
    inCallback = 0;
    const unsigned long long took = nanoseconds() - started;
    /* The addition returns the old value, so the first callback gets slot 0 and each later one a
       slot of its own. */
    const unsigned long done = atomic_fetch_add(&callbacks, 1);
    if (done < TIMES_KEPT) {
        /* Held at the largest 32-bit value, about 4.29 seconds, rather than wrapping round to a
           small time. */
        times[done] = took > 0xFFFFFFFFull ? 0xFFFFFFFFu : (unsigned)took;
        /* A callback that never asked is stored as 0, the same as one whose first port held no
           events. Counts above 65535 are stored as 65535. */
        events[done] = (unsigned short)(eventsRead < 0 ? 0 : eventsRead > 65535 ? 65535 : eventsRead);
    }
    return result;
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* argument) {
    static int (*real)(jack_client_t*, JackProcessCallback, void*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "jack_set_process_callback");
    /* Set before the real registration, so that watching has a callback to run from its first
       call. The argument needs no copy here: JACK hands it back to watching. */
    watchedCallback = callback;
    return real(client, watching, argument);
}

/* Runs on a normal exit, but not after _exit or a fatal signal, which leave no report. The two
   files are independent: either variable may be unset, and a file that can't be opened is skipped
   silently. */
__attribute__((destructor)) static void writeReport(void) {
    const char* path = getenv("CALLBACK_WATCH_REPORT");
    if (path) {
        FILE* report = fopen(path, "w");
        if (report) {
            fprintf(report, "callbacks %lu\n", atomic_load(&callbacks));
            /* Writes counters that are zero too, so a reader finds each name whether or not it was
               called. */
            for (int i = 0; i < COUNTED; ++i) fprintf(report, "%s %lu\n", names[i], atomic_load(&counts[i]));
            fclose(report);
        }
    }
    const char* timesPath = getenv("CALLBACK_WATCH_TIMES");
    if (timesPath) {
        FILE* out = fopen(timesPath, "w");
        if (out) {
            unsigned long kept = atomic_load(&callbacks);
            /* The callback total goes on rising after the arrays are full, so it is cut to their
               size before it bounds the loop. */
            if (kept > TIMES_KEPT) kept = TIMES_KEPT;
            for (unsigned long i = 0; i < kept; ++i) fprintf(out, "%u %u\n", times[i], events[i]);
            fclose(out);
        }
    }
}
