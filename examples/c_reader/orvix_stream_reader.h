/*
 * Follows the record stream an OrvixRuntime writes with "stream" in its
 * configuration: every record taken from the runtime, in order, with what
 * the reader lost counted exactly. Header only, C11; no dependency on the
 * runtime's code.
 *
 * Stream (little-endian): a 64-byte header, then `slots` slots of 640 bytes.
 *   0   magic "ORVXSTR1" (written last at creation)
 *   8   u32 layout version (1)      12  u32 record size (624)
 *   16  u32 slot count (2^k)        20  u32 slot size (640)
 *   24  u32 writer pid              28  4 bytes zero
 *   32  u64 next: records ever written; its low 32 bits are a futex word
 *   40  u64 heartbeat_ns (CLOCK_REALTIME of the last batch)
 *   48  u64 created_ns (CLOCK_REALTIME at creation)   56  8 bytes zero
 *   64 + 640 * k: slot k, holding record n where k = n mod slots:
 *       u64 record number (all ones while rewritten), 8 bytes zero, then
 *       the 624-byte record laid out as in orvix_shm_reader.h.
 *
 * The reader keeps its own cursor. Record c is taken only if the slot's
 * number reads c before the copy and, after an acquire fence, again after
 * it; anything else means the writer rewrote the slot meanwhile and the
 * record is counted missed. A reader more than `slots` records behind is
 * lapped: it counts what it skipped and goes on from the oldest record
 * still there. Every record number below `next` is thus either read or
 * counted, once. The fences make this exact on any memory ordering.
 *
 * Waiting: orvix_stream_wait() sleeps on the futex word where it can (Linux,
 * with _DEFAULT_SOURCE or _GNU_SOURCE defined before the first include, for
 * syscall()); otherwise it sleeps a short while. The writer wakes every
 * waiter after each batch.
 *
 * Truncation: any process of the writer's user may ftruncate the object
 * (/dev/shm/NAME is an ordinary file to it), and a read of the mapping past
 * the new end is a SIGBUS, which ends the reader unless it takes the signal.
 * A size check first does not help: the object can shrink right after it.
 * orvix_stream_attach() says ORVIX_STREAM_TRUNCATED for an object already
 * shorter than its header says; for one cut short later, stream_follow.c
 * shows the guard: a SIGBUS handler that leaves the read (siglongjmp) when
 * the fault lies in the mapping and hands every other SIGBUS to the handler
 * it replaced.
 */
#ifndef ORVIX_STREAM_READER_H
#define ORVIX_STREAM_READER_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <threads.h>
#include <time.h>

#include "orvix_shm_reader.h" /* the record layout and orvix_shm_decode() */

#if defined(__linux__) && (defined(_DEFAULT_SOURCE) || defined(_GNU_SOURCE))
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#define ORVIX_STREAM_FUTEX 1
#else
#define ORVIX_STREAM_FUTEX 0
#endif

#define ORVIX_STREAM_HEADER_SIZE 64u
#define ORVIX_STREAM_SLOT_SIZE 640u
#define ORVIX_STREAM_RECORD_OFFSET 16u
#define ORVIX_STREAM_VERSION 1u
#define ORVIX_STREAM_REWRITING UINT64_MAX

enum orvix_stream_status {
    ORVIX_STREAM_OK = 0,
    ORVIX_STREAM_NOT_READY,  /* empty, or no magic yet: its writer is still creating it */
    ORVIX_STREAM_BAD_LAYOUT, /* another version, record size or slot size than this reader's */
    ORVIX_STREAM_TRUNCATED   /* shorter than its header says: another process truncated it */
};

struct orvix_stream {
    const unsigned char *base;
    size_t size;
    uint32_t slots;      /* a power of two */
    uint32_t writer_pid; /* as the writer stored it */
    uint64_t created_ns; /* tells a new writer from an old one whose pid came back */
    uint64_t cursor;     /* number of the next record to read */
    uint64_t resyncs;    /* times the header's `next` disagreed with the slots (see orvix_stream_read) */
    int disagreeing_;    /* while it still does */
};

/* Optional hook: `after_copy` runs between the copy of record `number` and
 * its check. Tests use it to play the writer at that exact point; NULL for
 * none. */
struct orvix_stream_hooks {
    void (*after_copy)(void *ctx, uint64_t number);
    void *ctx;
};

static inline _Atomic uint64_t *orvix_stream_u64_(const struct orvix_stream *s, size_t offset) {
    /* Stored by the writer through C++ atomic_ref on an aligned uint64_t,
     * which has the layout of an _Atomic uint64_t where it is lock free.
     * The cast drops const: C11 atomic loads take a non-const pointer. */
    return (_Atomic uint64_t *)(uintptr_t)(s->base + offset);
}

static inline uint32_t orvix_stream_u32_(const unsigned char *at) {
    uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

/* Records ever written (acquire): the cursor may go up to this. */
static inline uint64_t orvix_stream_next(const struct orvix_stream *s) {
    return atomic_load_explicit(orvix_stream_u64_(s, 32), memory_order_acquire);
}

/* CLOCK_REALTIME nanoseconds of the last batch written (or of creation). An
 * old heartbeat means an idle writer as much as a dead one. */
static inline uint64_t orvix_stream_heartbeat_ns(const struct orvix_stream *s) {
    return atomic_load_explicit(orvix_stream_u64_(s, 40), memory_order_acquire);
}

/*
 * Checks the header of a stream mapped at `mapping` (`size` bytes: the
 * object's size when it was mapped) and sets `s` up to read from the next
 * record written, or with `from_oldest` from the oldest one still held. Its
 * writer makes the object empty and sizes it whole at once, so an object of
 * 1 to 63 bytes, or one shorter than its header's slots need, was truncated.
 */
static inline enum orvix_stream_status orvix_stream_attach(struct orvix_stream *s, const void *mapping,
                                                           size_t size, int from_oldest) {
    const unsigned char *base = (const unsigned char *)mapping;
    uint32_t slots;
    uint64_t next;
    memset(s, 0, sizeof *s);
    if (size == 0) return ORVIX_STREAM_NOT_READY;
    if (size < ORVIX_STREAM_HEADER_SIZE) return ORVIX_STREAM_TRUNCATED;
    if (memcmp(base, "ORVXSTR1", 8) != 0) return ORVIX_STREAM_NOT_READY;
    /* The writer stores the magic last, after a release fence. */
    atomic_thread_fence(memory_order_acquire);
    slots = orvix_stream_u32_(base + 16);
    if (orvix_stream_u32_(base + 8) != ORVIX_STREAM_VERSION ||
        orvix_stream_u32_(base + 12) != ORVIX_SHM_RECORD_SIZE ||
        orvix_stream_u32_(base + 20) != ORVIX_STREAM_SLOT_SIZE || slots == 0 || (slots & (slots - 1)) != 0)
        return ORVIX_STREAM_BAD_LAYOUT;
    if (size < ORVIX_STREAM_HEADER_SIZE + (size_t)slots * ORVIX_STREAM_SLOT_SIZE) return ORVIX_STREAM_TRUNCATED;
    s->base = base;
    s->size = size;
    s->slots = slots;
    s->writer_pid = orvix_stream_u32_(base + 24);
    memcpy(&s->created_ns, base + 48, sizeof s->created_ns);
    next = orvix_stream_next(s);
    s->cursor = !from_oldest ? next : next > slots ? next - slots : 0;
    return ORVIX_STREAM_OK;
}

/* The number in the slot of record `n` (acquire). */
static inline uint64_t orvix_stream_slot_number_(const struct orvix_stream *s, uint64_t n) {
    const size_t k = (size_t)(n & ((uint64_t)s->slots - 1));
    return atomic_load_explicit(orvix_stream_u64_(s, ORVIX_STREAM_HEADER_SIZE + k * ORVIX_STREAM_SLOT_SIZE),
                                memory_order_acquire);
}

/* Whether the slots bear out that records up to n - 1 were written: the
 * slot of record n - 1 holds that number, a later one, or is being
 * rewritten. Slot numbers only ever grow. */
static inline int orvix_stream_backed_(const struct orvix_stream *s, uint64_t n) {
    uint64_t number;
    if (n == 0) return 1;
    number = orvix_stream_slot_number_(s, n - 1);
    return number == UINT64_MAX || number >= n - 1;
}

/* `next` as the header says it when the slots (and the cursor) bear it out.
 * Otherwise something wrote over the header: the newest record the slots
 * hold decides (a cursor beyond it goes back to it), and `resyncs` counts
 * the episode once. */
static inline uint64_t orvix_stream_checked_next_(struct orvix_stream *s, uint64_t next) {
    uint64_t newest = 0, k;
    if (orvix_stream_backed_(s, next) && (s->cursor <= next || orvix_stream_backed_(s, s->cursor))) {
        s->disagreeing_ = 0;
        return next;
    }
    if (!s->disagreeing_) {
        s->disagreeing_ = 1;
        ++s->resyncs;
    }
    for (k = 0; k < s->slots; ++k) {
        const uint64_t number = orvix_stream_slot_number_(s, k);
        if (number != UINT64_MAX && number + 1 > newest) newest = number + 1;
    }
    if (s->cursor > newest) s->cursor = newest;
    return newest;
}

/*
 * Reads up to `max` records from the cursor on: their raw 624-byte records
 * to `out` (room for `max`), their numbers to `numbers` (NULL: not wanted).
 * Returns how many; adds the records lost since the last call (lapped, or
 * rewritten while copied) to `*missed`. A header whose `next` the slots do
 * not bear out is not followed (see orvix_stream_checked_next_). Decode with orvix_shm_decode(out, k,
 * ...).
 */
static inline size_t orvix_stream_read(struct orvix_stream *s, void *out, uint64_t *numbers, size_t max,
                                       uint64_t *missed, const struct orvix_stream_hooks *hooks) {
    const uint64_t mask = (uint64_t)s->slots - 1;
    unsigned char *to = (unsigned char *)out;
    uint64_t next = orvix_stream_checked_next_(s, orvix_stream_next(s));
    size_t n = 0;
    while (n < max && s->cursor < next) {
        const uint64_t c = s->cursor;
        const unsigned char *slot;
        _Atomic uint64_t *number;
        uint64_t before, after;
        if (next - c > s->slots) { /* lapped: the oldest still held is next - slots */
            *missed += next - s->slots - c;
            s->cursor = next - s->slots;
            continue;
        }
        slot = s->base + ORVIX_STREAM_HEADER_SIZE + (size_t)(c & mask) * ORVIX_STREAM_SLOT_SIZE;
        number = (_Atomic uint64_t *)(uintptr_t)slot;
        before = atomic_load_explicit(number, memory_order_acquire);
        if (before != c) {
            /* Rewritten for a later record: see how far the writer got, so a
             * reader lapped by much skips the lot at once. */
            const uint64_t now = orvix_stream_checked_next_(s, orvix_stream_next(s));
            if (s->cursor != c || now - c > s->slots) { /* lapped, or the cursor went back */
                next = now;
                continue;
            }
            ++*missed;
            ++s->cursor;
            continue;
        }
        memcpy(to + n * ORVIX_SHM_RECORD_SIZE, slot + ORVIX_STREAM_RECORD_OFFSET, ORVIX_SHM_RECORD_SIZE);
        if (hooks && hooks->after_copy) hooks->after_copy(hooks->ctx, c);
        /* Keeps the copy above before the second load of the number. */
        atomic_thread_fence(memory_order_acquire);
        after = atomic_load_explicit(number, memory_order_relaxed);
        ++s->cursor;
        if (after != c) {
            ++*missed;
            continue;
        }
        if (numbers) numbers[n] = c;
        ++n;
    }
    return n;
}

/*
 * Sleeps until `next` is no longer `seen` or `timeout_ns` has passed, and
 * returns the value it then has. Spurious returns are possible.
 */
static inline uint64_t orvix_stream_wait(const struct orvix_stream *s, uint64_t seen, uint64_t timeout_ns) {
    uint64_t now = orvix_stream_next(s);
    if (now != seen) return now;
#if ORVIX_STREAM_FUTEX
    {
        struct timespec timeout;
        timeout.tv_sec = (time_t)(timeout_ns / 1000000000u);
        timeout.tv_nsec = (long)(timeout_ns % 1000000000u);
        /* Shared (no FUTEX_PRIVATE_FLAG): the writer is another process. The
         * kernel sleeps only if the word still holds what we saw. */
        syscall(SYS_futex, (const void *)(s->base + 32), FUTEX_WAIT, (uint32_t)seen, &timeout, NULL, 0);
    }
#else
    {
        struct timespec pause = {0, 1000000};
        if (timeout_ns < 1000000u) pause.tv_nsec = (long)timeout_ns;
        thrd_sleep(&pause, NULL);
    }
#endif
    return orvix_stream_next(s);
}

#endif /* ORVIX_STREAM_READER_H */
