/*
 * Follows the record stream of an OrvixRuntime configured with "stream",
 * printing every record it reads, in order, and the records it lost.
 *
 *   stream_follow [NAME] [--from-oldest] [--count N] [--quiet]
 *
 * NAME defaults to orvix_shm_stream (the stream of the runtime whose segment
 * is orvix_shm). Once attached it says "following /NAME from record A" on
 * standard error. Records go to standard output, one line each:
 *   record 42: source_id="s" protocol="serial" timestamp=... payload_size=9 payload=...
 * A header that the slots do not bear out (written over) is said once as
 * "the header disagrees with the records; going on with the newest".
 * Losses go to standard error as "missed K records before record N", and a
 * last line "followed S records from record A, missed M" when it stops
 * (A: where it began, so A + S + M records were written by then): after N records
 * read or missed (--count), once the writer is gone and everything it left
 * has been read, or on SIGINT/SIGTERM. --quiet prints only that last line.
 *
 * The writer is gone when its object has been removed (the runtime was
 * released) or it no longer holds the object's writer lock (killed): the
 * runtime keeps a shared open-file-description lock on it, which the kernel
 * drops with its last descriptor. Where the system has no such locks, the
 * pid in the header is looked up instead (within one PID namespace).
 *
 * Another process may truncate the object under the follower (any process
 * of the writer's user can). Reading the mapping past the new end is a
 * SIGBUS; the follower takes it (see on_sigbus) and ends with "stream /NAME
 * was truncated by another process" and status 1, as it does for an object
 * found truncated when it starts.
 *
 * Exit status: 0 followed until one of those ends, 1 no stream (or one not
 * ready, not mappable or truncated), 2 usage, 3 a stream of another layout.
 */
#define _GNU_SOURCE /* syscall() for the futex wait, F_OFD_GETLK, kill() */

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvix_stream_reader.h"

enum { EXIT_NO_STREAM = 1, EXIT_USAGE = 2, EXIT_LAYOUT = 3 };
enum { BATCH = 4096 };

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

/* The truncation guard. The mapping is [guarded_lo, guarded_hi); a SIGBUS
 * on it jumps back to follow_guarded()'s sigsetjmp, out of whatever read it
 * hit (reads hold nothing that needs undoing). Every other SIGBUS goes to
 * the handler that was there before, as if this one were not there. */
static sigjmp_buf truncated;
static uintptr_t guarded_lo, guarded_hi;
static struct sigaction earlier_sigbus;

static void on_sigbus(int sig, siginfo_t *info, void *context) {
    const uintptr_t at = (uintptr_t)info->si_addr;
    if (info->si_code > 0 && at >= guarded_lo && at < guarded_hi) siglongjmp(truncated, 1);
    if (earlier_sigbus.sa_handler != SIG_DFL && earlier_sigbus.sa_handler != SIG_IGN) {
        if (earlier_sigbus.sa_flags & SA_SIGINFO)
            earlier_sigbus.sa_sigaction(sig, info, context);
        else
            earlier_sigbus.sa_handler(sig);
        return;
    }
    if (earlier_sigbus.sa_handler == SIG_IGN && info->si_code <= 0) return; /* sent, and ignored */
    signal(sig, SIG_DFL); /* a fault repeats on return and ends the process; a sent signal is sent again */
    if (info->si_code <= 0) raise(sig);
}

static void guard_mapping(const void *mapping, size_t size) {
    struct sigaction sa;
    guarded_lo = (uintptr_t)mapping;
    guarded_hi = guarded_lo + size;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &earlier_sigbus);
}

static int usage(const char *program) {
    fprintf(stderr, "usage: %s [NAME] [--from-oldest] [--count N] [--quiet]\n", program);
    return EXIT_USAGE;
}

/* Removed by its writer, or no writer holds it any more. */
static int writer_gone(int fd, const struct orvix_stream *s) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0) return 1;
#ifdef F_OFD_GETLK
    {
        struct flock probe;
        memset(&probe, 0, sizeof probe);
        probe.l_type = F_WRLCK; /* asked, not taken: what would stand in its way */
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type == F_UNLCK;
    }
#endif
    return kill((pid_t)s->writer_pid, 0) != 0 && errno == ESRCH;
}

static void print_record(const unsigned char *records, size_t k, uint64_t number) {
    struct orvix_shm_record r;
    orvix_shm_decode(records, k, &r);
    printf("record %llu: source_id=\"%s\" protocol=\"%s\" timestamp=%.6f payload_size=%lu payload=",
           (unsigned long long)number, r.source_id, r.protocol, r.timestamp, (unsigned long)r.payload_size);
    fwrite(r.payload, 1, r.payload_length, stdout);
    putchar('\n');
}

/* Attaches to the stream mapped at `mapping` and follows it until it ends
 * (see the top); returns the exit status. */
static int follow(const char *object, int fd, void *mapping, size_t size, int from_oldest, int quiet,
                  unsigned long long count) {
    unsigned long long seen = 0, missed = 0;
    uint64_t resyncs = 0, seen_next;
    uint64_t start, numbers[BATCH];
    static unsigned char records[BATCH * ORVIX_SHM_RECORD_SIZE];
    struct orvix_stream s;
    struct sigaction sa;
    enum orvix_stream_status status;

    status = orvix_stream_attach(&s, mapping, size, from_oldest);
    if (status != ORVIX_STREAM_OK) {
        fprintf(stderr, "stream %s %s\n", object,
                status == ORVIX_STREAM_NOT_READY ? "is not ready yet (is its writer still creating it?)"
                : status == ORVIX_STREAM_TRUNCATED ? "was truncated by another process"
                                                   : "has a layout this reader does not know");
        return status == ORVIX_STREAM_BAD_LAYOUT ? EXIT_LAYOUT : EXIT_NO_STREAM;
    }

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal; /* no SA_RESTART: the futex wait returns at once */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    start = s.cursor;
    fprintf(stderr, "following %s from record %llu\n", object, (unsigned long long)start);
    while (!stopping) {
        const uint64_t before = s.cursor;
        uint64_t lost = 0, room = BATCH;
        size_t n, k;
        if (count && count - (s.cursor - start) < room) room = count - (s.cursor - start);
        n = orvix_stream_read(&s, records, numbers, (size_t)room, &lost, NULL);
        if (s.resyncs != resyncs) {
            resyncs = s.resyncs;
            fprintf(stderr, "the header disagrees with the records; going on with the newest\n");
        }
        if (lost) {
            missed += lost;
            fprintf(stderr, "missed %llu records before record %llu\n", (unsigned long long)lost,
                    (unsigned long long)(n ? numbers[0] : s.cursor));
        }
        seen += n;
        if (!quiet)
            for (k = 0; k < n; ++k) print_record(records, k, numbers[k]);
        if (count && s.cursor - start >= count) break;
        if (s.cursor != before) continue;
        /* Nothing new: wait, and stop once the writer is gone and a last
         * look after that found nothing either. */
        seen_next = s.disagreeing_ ? orvix_stream_next(&s) : s.cursor; /* a header off the slots: its change */
        if (orvix_stream_wait(&s, seen_next, 100000000u) == seen_next && writer_gone(fd, &s) &&
            orvix_stream_next(&s) == seen_next)
            break;
    }
    fflush(stdout);
    fprintf(stderr, "followed %llu records from record %llu, missed %llu\n", seen, (unsigned long long)start,
            missed);
    return 0;
}

/* follow() under the truncation guard: a SIGBUS on the mapping comes back
 * here, out of the read it hit. */
static int follow_guarded(const char *object, int fd, void *mapping, size_t size, int from_oldest, int quiet,
                          unsigned long long count) {
    guard_mapping(mapping, size);
    if (sigsetjmp(truncated, 0) != 0) {
        /* What was read before the fault is printed; the rest is gone. */
        fflush(stdout);
        fprintf(stderr, "stream %s was truncated by another process\n", object);
        return EXIT_NO_STREAM;
    }
    return follow(object, fd, mapping, size, from_oldest, quiet, count);
}

int main(int argc, char **argv) {
    const char *name = "orvix_shm_stream";
    char object[300];
    int from_oldest = 0, quiet = 0, named = 0, fd, i, status;
    unsigned long long count = 0; /* 0: no limit */
    struct stat st;
    void *mapping;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--from-oldest") == 0) {
            from_oldest = 1;
        } else if (strcmp(argv[i], "--quiet") == 0) {
            quiet = 1;
        } else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            char *end;
            count = strtoull(argv[++i], &end, 10);
            if (*end != '\0' || count == 0) return usage(argv[0]);
        } else if (argv[i][0] != '-' && !named) {
            name = argv[i];
            named = 1;
        } else {
            return usage(argv[0]);
        }
    }
    if (name[0] == '/') ++name; /* "x" and "/x" name the same object */
    if (strlen(name) + 2 > sizeof object) {
        fprintf(stderr, "cannot open stream /%s: %s\n", name, strerror(ENAMETOOLONG));
        return EXIT_NO_STREAM;
    }
    snprintf(object, sizeof object, "/%s", name);

    fd = shm_open(object, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "cannot open stream %s: %s (is a runtime with \"stream\" alive?)\n", object,
                strerror(errno));
        return EXIT_NO_STREAM;
    }
    if (fstat(fd, &st) == 0 && orvix_shm_not_regular(st.st_mode) != NULL) {
        fprintf(stderr, "%s is %s, not a shared-memory object\n", object, orvix_shm_not_regular(st.st_mode));
        close(fd);
        return EXIT_NO_STREAM;
    }
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        fprintf(stderr, "stream %s is not ready yet (is its writer still creating it?)\n", object);
        close(fd);
        return EXIT_NO_STREAM;
    }
    mapping = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        fprintf(stderr, "cannot map stream %s: %s\n", object, strerror(errno));
        close(fd);
        return EXIT_NO_STREAM;
    }
    status = follow_guarded(object, fd, mapping, (size_t)st.st_size, from_oldest, quiet, count);
    munmap(mapping, (size_t)st.st_size);
    close(fd);
    return status;
}
