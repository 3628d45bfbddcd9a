/*
 * The C stream reader's protocol on crafted streams: each case sets the
 * header and slots up as a writer would have left them, or plays the writer
 * at an exact point through the reader's hook, so no case depends on timing.
 * Exit status 0 when every check held.
 */
#define _DEFAULT_SOURCE /* the futex wait */

#include <stdalign.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "orvix_stream_reader.h"

#define SLOTS 1024u
#define SIZE (64u + SLOTS * 640u)

static alignas(64) unsigned char stream[SIZE];
static unsigned char out[SLOTS * ORVIX_SHM_RECORD_SIZE];
static uint64_t numbers[SLOTS];
static int failures;
static const char *current = "";

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, \
                    current, #cond);                                             \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static void put_u32(size_t at, uint32_t v) { memcpy(stream + at, &v, 4); }
static void put_u64(size_t at, uint64_t v) { memcpy(stream + at, &v, 8); }

static void header(uint32_t version, uint32_t record_size, uint32_t slots, uint32_t slot_size) {
    memset(stream, 0, SIZE);
    memcpy(stream, "ORVXSTR1", 8);
    put_u32(8, version);
    put_u32(12, record_size);
    put_u32(16, slots);
    put_u32(20, slot_size);
    put_u32(24, 4242);
    put_u64(48, 777);
}

static unsigned char *slot_of(uint64_t n) { return stream + 64 + (size_t)(n % SLOTS) * 640; }

/* Record n as the writer leaves it: its number, then a record whose
 * payload names n. */
static void write_record(uint64_t n) {
    unsigned char *slot = slot_of(n);
    char payload[32];
    uint32_t size = (uint32_t)snprintf(payload, sizeof payload, "{\"n\":%llu}", (unsigned long long)n);
    memset(slot, 0, 640);
    memcpy(slot, &n, 8);
    memcpy(slot + 16, "src", 3);
    memcpy(slot + 16 + 64, "serial", 6);
    memcpy(slot + 16 + 104, payload, size);
    memcpy(slot + 16 + 616, &size, 4);
}

static void write_up_to(uint64_t from, uint64_t next) {
    uint64_t n;
    for (n = from; n < next; ++n) write_record(n);
    put_u64(32, next);
}

/* The payload of raw record k of `out` names number n. */
static int holds(size_t k, uint64_t n) {
    struct orvix_shm_record r;
    char want[32];
    snprintf(want, sizeof want, "{\"n\":%llu}", (unsigned long long)n);
    orvix_shm_decode(out, k, &r);
    return r.payload_length == strlen(want) && memcmp(r.payload, want, r.payload_length) == 0;
}

static void attach_checks(void) {
    struct orvix_stream s;
    current = "attach";
    memset(stream, 0, SIZE);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_NOT_READY);
    CHECK(orvix_stream_attach(&s, stream, 0, 0) == ORVIX_STREAM_NOT_READY);
    /* Its writer sizes it whole at once: a part of a header was cut short. */
    CHECK(orvix_stream_attach(&s, stream, 63, 0) == ORVIX_STREAM_TRUNCATED);
    header(2, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_BAD_LAYOUT);
    header(1, 600, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_BAD_LAYOUT);
    header(1, 624, 1000, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_BAD_LAYOUT);
    header(1, 624, SLOTS, 512);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_BAD_LAYOUT);
    header(1, 624, 2 * SLOTS, 640); /* more slots than the mapping holds: cut short */
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_TRUNCATED);
    header(2, 624, 2 * SLOTS, 640); /* a layout it does not know says so first */
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_BAD_LAYOUT);

    header(1, 624, SLOTS, 640);
    put_u64(32, 5000);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    CHECK(s.cursor == 5000 && s.slots == SLOTS && s.writer_pid == 4242 && s.created_ns == 777);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 1) == ORVIX_STREAM_OK);
    CHECK(s.cursor == 5000 - SLOTS);
    put_u64(32, 10);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 1) == ORVIX_STREAM_OK);
    CHECK(s.cursor == 0);
}

static void in_order_checks(void) {
    struct orvix_stream s;
    uint64_t missed = 0;
    size_t n, k;
    current = "in order, a batch at a time";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    CHECK(orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL) == 0);
    write_up_to(0, 300);
    n = orvix_stream_read(&s, out, numbers, 100, &missed, NULL);
    CHECK(n == 100 && s.cursor == 100);
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL);
    CHECK(n == 200 && s.cursor == 300 && missed == 0);
    for (k = 0; k < n; ++k) CHECK(numbers[k] == 100 + k && holds(k, 100 + k));
    CHECK(orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL) == 0);
}

static void lapped_checks(void) {
    struct orvix_stream s;
    uint64_t missed = 0;
    size_t n, k;
    current = "lapped";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    write_up_to(0, 5000);
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL);
    CHECK(missed == 5000 - SLOTS);
    CHECK(n == SLOTS && s.cursor == 5000);
    for (k = 0; k < n; ++k) CHECK(numbers[k] == 5000 - SLOTS + k && holds(k, numbers[k]));

    /* Behind by exactly one ring: nothing lost. */
    current = "one ring behind";
    s.cursor = 5000;
    missed = 0;
    write_up_to(5000, 5000 + SLOTS);
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL);
    CHECK(n == SLOTS && missed == 0);
}

struct rewrite {
    uint64_t at;      /* rewrite the slot of this record during its copy */
    uint64_t number;  /* what its number reads afterwards */
};

static void rewrite_during_copy(void *ctx, uint64_t number) {
    struct rewrite *w = (struct rewrite *)ctx;
    if (number != w->at) return;
    memcpy(slot_of(number), &w->number, 8);
    memset(slot_of(number) + 16 + 104, 'x', 8);
}

/* After the copy of record 50, the writer goes three rings further. */
static void lap_during_copy(void *ctx, uint64_t number) {
    (void)ctx;
    if (number == 50) write_up_to(100, 3 * SLOTS + 100);
}

static void rewritten_checks(void) {
    struct orvix_stream s;
    struct rewrite w;
    struct orvix_stream_hooks hooks;
    uint64_t missed = 0, marker = ORVIX_STREAM_REWRITING;
    size_t n, k;

    /* The writer marks the slot while the reader copies it: that copy is
     * thrown away and counted, the rest are read. */
    current = "marked during the copy";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    write_up_to(0, 10);
    w.at = 4;
    w.number = ORVIX_STREAM_REWRITING;
    hooks.after_copy = rewrite_during_copy;
    hooks.ctx = &w;
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, &hooks);
    CHECK(n == 9 && missed == 1 && s.cursor == 10);
    for (k = 0; k < n; ++k) CHECK(numbers[k] == (k < 4 ? k : k + 1) && holds(k, numbers[k]));

    /* ... or has already rewritten it for a later record. */
    current = "rewritten during the copy";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    write_up_to(0, 10);
    missed = 0;
    w.at = 0;
    w.number = SLOTS;
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, &hooks);
    CHECK(n == 9 && missed == 1 && numbers[0] == 1);

    /* Found marked before the copy: counted without copying. */
    current = "marked before the copy";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    write_up_to(0, 3);
    memcpy(slot_of(1), &marker, 8);
    missed = 0;
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, NULL);
    CHECK(n == 2 && missed == 1 && numbers[0] == 0 && numbers[1] == 2);

    /* The writer laps the reader in the middle of a read: the copy under
     * way is counted, and so is the rest of the lap, at once. */
    current = "lapped while reading";
    header(1, 624, SLOTS, 640);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    write_up_to(0, 100);
    missed = 0;
    hooks.after_copy = lap_during_copy;
    hooks.ctx = NULL;
    n = orvix_stream_read(&s, out, numbers, SLOTS, &missed, &hooks);
    CHECK(missed == 1 + (3 * SLOTS + 100 - SLOTS - 51));
    CHECK(n == SLOTS && numbers[49] == 49 && numbers[50] == 2 * SLOTS + 100);
    CHECK(holds(50, 2 * SLOTS + 100) && holds(SLOTS - 1, 3 * SLOTS + 100 - 51));
}

static void wait_checks(void) {
    struct orvix_stream s;
    current = "wait";
    header(1, 624, SLOTS, 640);
    put_u64(32, 7);
    CHECK(orvix_stream_attach(&s, stream, SIZE, 0) == ORVIX_STREAM_OK);
    CHECK(orvix_stream_wait(&s, 3, 60000000000u) == 7); /* changed already: no sleep (else the hang guard) */
    CHECK(orvix_stream_wait(&s, 7, 20000000u) == 7);    /* nothing comes: back after the timeout */
    CHECK(ORVIX_STREAM_FUTEX == 1);
}

int main(void) {
    attach_checks();
    in_order_checks();
    lapped_checks();
    rewritten_checks();
    wait_checks();
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
