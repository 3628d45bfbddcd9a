/*
 * One consistent copy of the batch an OrvixRuntime publishes in shared
 * memory. Header only, C11 (atomics and threads.h); no dependency on the
 * runtime's code.
 *
 * Segment (native byte order; offsets for the runtime's 65536 bytes):
 *   0                   uint32 record_count
 *   4 + 624 * k         record k (k < capacity = (size - 4) / 624 = 105):
 *                         0 source_id[64]  zero-terminated UTF-8
 *                        64 protocol[32]   zero-terminated UTF-8
 *                        96 timestamp      double, seconds since the epoch
 *                       104 payload[512]   compact JSON, payload_size bytes
 *                       616 payload_size   uint32
 *                       620 4 bytes of padding
 *   size - 8, rounded   uint64 sequence number (65528): the last 8-byte-aligned
 *   down to 8           8 bytes behind the records; absent if there is no room
 *
 * The writer makes the number odd before it changes the count or a record
 * and even again when the batch is complete (0: no batch yet). A copy is
 * accepted only if the number was even before it and unchanged after it;
 * the fences below make that exact on any memory ordering. One writer per
 * segment name is assumed.
 */
#ifndef ORVIX_SHM_READER_H
#define ORVIX_SHM_READER_H

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <threads.h>

#define ORVIX_SHM_HEADER_SIZE 4u
#define ORVIX_SHM_RECORD_SIZE 624u
#define ORVIX_SHM_DEFAULT_TRIES 1000u

enum orvix_shm_status {
    ORVIX_SHM_OK = 0,        /* an accepted, consistent copy */
    ORVIX_SHM_UNPROTECTED,   /* the segment has no sequence number: a plain copy, maybe torn */
    ORVIX_SHM_BUSY,          /* gave up: the number stayed odd or kept changing (a writer that
                                died mid-batch leaves it odd for good) */
    ORVIX_SHM_TOO_SMALL      /* not even a record count fits */
};

/* What orvix_shm_read found. `records` raw records were copied to `out`. */
struct orvix_shm_copy {
    uint32_t record_count; /* the count as the segment holds it */
    size_t records;        /* min(record_count, capacity, room in out) */
    uint64_t sequence;     /* the accepted (even) number; 0 without one */
    unsigned retries;      /* tries before the accepted one; after ORVIX_SHM_BUSY, all made */
};

/* Optional hooks: `pause` runs before every try after the first (default: a
 * yield, then 1 ms sleeps), `after_copy` between a copy and its check. Tests
 * use them to play a writer at exact points; NULL for the defaults. */
struct orvix_shm_hooks {
    void (*pause)(void *ctx, unsigned attempt);
    void (*after_copy)(void *ctx, unsigned attempt);
    void *ctx;
};

/* One record, field by field. */
struct orvix_shm_record {
    char source_id[65];
    char protocol[33];
    double timestamp;
    uint32_t payload_size;     /* as stored; the payload holds at most 512 */
    size_t payload_length;     /* bytes of payload that carry data */
    unsigned char payload[512];
};

static inline size_t orvix_shm_capacity(size_t size) {
    return size < ORVIX_SHM_HEADER_SIZE ? 0 : (size - ORVIX_SHM_HEADER_SIZE) / ORVIX_SHM_RECORD_SIZE;
}

/* Offset of the sequence number in a segment of `size` bytes, or 0 if it has none. */
static inline size_t orvix_shm_sequence_offset(size_t size) {
    size_t tail, at;
    if (size < 12) return 0;
    tail = ORVIX_SHM_HEADER_SIZE + orvix_shm_capacity(size) * ORVIX_SHM_RECORD_SIZE;
    at = (size - 8) & ~(size_t)7;
    return at < tail ? 0 : at;
}

static inline void orvix_shm_default_pause(unsigned attempt) {
    /* A batch takes microseconds, but its writer may lose the processor in
     * the middle of one: yield first, then sleep, so that about a second of
     * tries passes before orvix_shm_read gives up. */
    if (attempt < 16) {
        thrd_yield();
    } else {
        struct timespec ms = {0, 1000000};
        thrd_sleep(&ms, NULL);
    }
}

/*
 * Copies the count and up to `out_records` records of the segment mapped at
 * `segment` (`size` bytes, 8-byte aligned as any mapping is) into `out`,
 * trying at most `max_tries` times. Decode the records only after
 * ORVIX_SHM_OK: a rejected copy may hold anything.
 */
static inline enum orvix_shm_status orvix_shm_read(const void *segment, size_t size, void *out,
                                                   size_t out_records, unsigned max_tries,
                                                   const struct orvix_shm_hooks *hooks,
                                                   struct orvix_shm_copy *copy) {
    const unsigned char *base = (const unsigned char *)segment;
    const size_t capacity = orvix_shm_capacity(size);
    const size_t at = orvix_shm_sequence_offset(size);
    /* The number is only ever stored atomically (C++ atomic_ref on a plain
     * uint64_t), which has the layout of an _Atomic uint64_t where it is lock
     * free. The cast drops const: C11 atomic loads take a non-const pointer. */
    _Atomic uint64_t *sequence = at ? (_Atomic uint64_t *)(uintptr_t)(base + at) : NULL;
    unsigned attempt;

    memset(copy, 0, sizeof *copy);
    if (size < ORVIX_SHM_HEADER_SIZE) return ORVIX_SHM_TOO_SMALL;
    if (out_records > capacity) out_records = capacity;
    if (max_tries == 0) max_tries = 1;

    for (attempt = 0; sequence == NULL || attempt < max_tries; ++attempt) {
        uint64_t before = 0, after = 0;
        uint32_t count;
        size_t n;
        if (attempt > 0) {
            if (hooks && hooks->pause) hooks->pause(hooks->ctx, attempt);
            else orvix_shm_default_pause(attempt);
        }
        if (sequence) {
            before = atomic_load_explicit(sequence, memory_order_acquire);
            if (before & 1u) continue; /* a batch is being written */
        }
        /* Plain copies that may race with the writer: whatever they got is
         * thrown away below unless the number proves nothing changed. */
        memcpy(&count, base, sizeof count);
        n = count < out_records ? count : out_records;
        memcpy(out, base + ORVIX_SHM_HEADER_SIZE, n * ORVIX_SHM_RECORD_SIZE);
        if (hooks && hooks->after_copy) hooks->after_copy(hooks->ctx, attempt);
        if (sequence) {
            /* Keeps the copies above before the second load of the number. */
            atomic_thread_fence(memory_order_acquire);
            after = atomic_load_explicit(sequence, memory_order_relaxed);
            if (after != before) continue;
        }
        copy->record_count = count;
        copy->records = n;
        copy->sequence = before;
        copy->retries = attempt;
        return sequence ? ORVIX_SHM_OK : ORVIX_SHM_UNPROTECTED;
    }
    copy->retries = attempt;
    return ORVIX_SHM_BUSY;
}

/* Decodes raw record `k` of an accepted copy. */
static inline void orvix_shm_decode(const void *records, size_t k, struct orvix_shm_record *record) {
    const unsigned char *raw = (const unsigned char *)records + k * ORVIX_SHM_RECORD_SIZE;
    memcpy(record->source_id, raw, 64);
    record->source_id[64] = '\0';
    memcpy(record->protocol, raw + 64, 32);
    record->protocol[32] = '\0';
    memcpy(&record->timestamp, raw + 96, sizeof record->timestamp); /* unaligned in the segment */
    memcpy(record->payload, raw + 104, 512);
    memcpy(&record->payload_size, raw + 616, sizeof record->payload_size);
    record->payload_length = record->payload_size < 512 ? record->payload_size : 512;
}

/* What the file behind an opened name is when it is not a regular file, the
 * only kind a shared-memory object (segment or stream) can be: "a FIFO", "a
 * directory", "a character device", ...; NULL for a regular file. /dev/shm is
 * writable by every local user, so anyone can put something else under a
 * name. Open it with O_NONBLOCK before asking (opening a FIFO without it
 * waits for a writer for ever) and refuse it before mapping or reading. */
static inline const char *orvix_shm_not_regular(mode_t mode) {
    if (S_ISREG(mode)) return NULL;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
#ifdef S_ISSOCK /* not in every feature set a strict C11 build selects */
    if (S_ISSOCK(mode)) return "a socket";
#endif
    return "not a regular file";
}

#endif /* ORVIX_SHM_READER_H */
