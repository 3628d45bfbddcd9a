/*
 * The C reader's protocol on crafted segments: each case plays the writer at
 * an exact point through the reader's hooks, so no case depends on timing.
 * Exit status 0 when every check held.
 */
#define _XOPEN_SOURCE 700 /* the S_IF* file-type bits */
#include <stdalign.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "orvix_shm_reader.h"

#define SIZE 65536u
#define SEQ_AT 65528u

/* Aligned to 8 so that the number at offset 65528, itself a multiple of 8, sits on an 8-byte
   boundary. */
static alignas(8) unsigned char segment[SIZE];
/* Room for 105 records and no more. One case below passes 500 as the room, so it depends on the
   reader stopping at the segment's own capacity. */
static unsigned char out[105 * ORVIX_SHM_RECORD_SIZE];
static int failures;

/* Counts a failure and carries on, so one run can report several. The do/while makes it a single
   statement, which lets it follow a for without braces. */
#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, \
                    current, #cond);                                             \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static const char *current = "";

static void set_sequence(uint64_t value) { memcpy(segment + SEQ_AT, &value, 8); }

/* Clearing the record first ends both strings with zeros and removes a longer payload left there
   before. source_id must stay under 64 bytes, where the protocol starts, and the payload within
   the 512 bytes from 104 to its size at 616. */
static void put_record(size_t k, const char *source_id, double timestamp, const char *payload) {
    unsigned char *raw = segment + ORVIX_SHM_HEADER_SIZE + k * ORVIX_SHM_RECORD_SIZE;
    uint32_t size = (uint32_t)strlen(payload);
    memset(raw, 0, ORVIX_SHM_RECORD_SIZE);
    memcpy(raw, source_id, strlen(source_id));
    memcpy(raw + 64, "serial", 6);
    memcpy(raw + 96, &timestamp, 8);
    memcpy(raw + 104, payload, size);
    memcpy(raw + 616, &size, 4);
}

/* A batch of `count` records whose payloads name `tag`, complete: sequence `seq`. */
static void publish(uint32_t count, const char *tag, uint64_t seq) {
    uint32_t k;
    char payload[64];
    /* Records past count keep their old bytes: after five "old" records, a batch of two leaves
       three stale ones that only the count hides. */
    for (k = 0; k < count; ++k) {
        snprintf(payload, sizeof payload, "{\"%s\":%u}", tag, (unsigned)k);
        put_record(k, tag, 1000.0 + k, payload);
    }
    memcpy(segment, &count, 4);
    set_sequence(seq);
}

/* Shared by both hooks through ctx. The cases fill it by position, so {0, 0, 3, 0} sets
   finish_at_pause and {0, 0, 0, 2} sets overlap_copy; the field order matters. */
struct writer {
    unsigned pauses;          /* how often the reader paused */
    unsigned copies;          /* how many copies it made */
    unsigned finish_at_pause; /* complete the batch at this pause (0: never) */
    unsigned overlap_copy;    /* rewrite during copy number this+1 (0: never) */
};

static void on_pause(void *ctx, unsigned attempt) {
    struct writer *w = ctx;
    ++w->pauses;
    /* attempt counts from 1, so 3 means the third pause. The 12 is even, which marks the batch as
       complete. */
    if (w->finish_at_pause != 0 && attempt == w->finish_at_pause) publish(2, "new", 12);
}

static void on_copied(void *ctx, unsigned attempt) {
    struct writer *w = ctx;
    /* Counted before the comparison, so the first copy is number 1. With overlap_copy 2, copies 1
       and 2 are overtaken by batches 14 and 16 and the third is left alone. */
    ++w->copies;
    (void)attempt;
    /* A whole batch written between the reader's copy and its check. */
    if (w->overlap_copy != 0 && w->copies <= w->overlap_copy) publish(1, "late", 12 + 2 * w->copies);
}

static struct orvix_shm_record record_at(size_t k) {
    struct orvix_shm_record r;
    orvix_shm_decode(out, k, &r);
    return r;
}

int main(void) {
    struct orvix_shm_copy copy;
    enum orvix_shm_status status;

    current = "a standing batch is accepted at once and decoded field by field";
    {
        struct writer w = {0, 0, 0, 0};
        struct orvix_shm_hooks hooks = {on_pause, on_copied, &w};
        struct orvix_shm_record r;
        memset(segment, 0, SIZE);
        publish(3, "abc", 6);
        status = orvix_shm_read(segment, SIZE, out, 105, 10, &hooks, &copy);
        CHECK(status == ORVIX_SHM_OK);
        CHECK(copy.record_count == 3 && copy.records == 3 && copy.sequence == 6 && copy.retries == 0);
        CHECK(w.pauses == 0 && w.copies == 1);
        r = record_at(2);
        CHECK(strcmp(r.source_id, "abc") == 0 && strcmp(r.protocol, "serial") == 0);
        CHECK(r.timestamp == 1002.0 && r.payload_size == 9 && r.payload_length == 9);
        CHECK(memcmp(r.payload, "{\"abc\":2}", 9) == 0);
    }

    current = "an odd number is retried until the batch is complete";
    {
        struct writer w = {0, 0, 3, 0};
        struct orvix_shm_hooks hooks = {on_pause, on_copied, &w};
        memset(segment, 0, SIZE);
        publish(5, "old", 10);
        /* Five records named "old" stay in place under the odd number, so a reader that ignored it
           would return them. */
        set_sequence(11); /* a batch is being written */
        status = orvix_shm_read(segment, SIZE, out, 105, 10, &hooks, &copy);
        CHECK(status == ORVIX_SHM_OK);
        /* Tries 1 to 3 see 11; the third pause publishes 12 and the fourth try succeeds. */
        CHECK(copy.retries == 3 && w.pauses == 3);
        CHECK(w.copies == 1); /* nothing is copied while the number is odd */
        CHECK(copy.sequence == 12 && copy.record_count == 2 && copy.records == 2);
        CHECK(strcmp(record_at(1).source_id, "new") == 0);
    }

    current = "a number that changes during the copy rejects it";
    {
        struct writer w = {0, 0, 0, 2};
        struct orvix_shm_hooks hooks = {on_pause, on_copied, &w};
        struct orvix_shm_record r;
        memset(segment, 0, SIZE);
        publish(4, "first", 10);
        status = orvix_shm_read(segment, SIZE, out, 105, 10, &hooks, &copy);
        CHECK(status == ORVIX_SHM_OK);
        /* The first copy starts at 10 and ends at 14, the second starts at 14 and ends at 16, and
           the third finds 16 both times. */
        CHECK(w.copies == 3 && copy.retries == 2);
        CHECK(copy.sequence == 16 && copy.record_count == 1 && copy.records == 1);
        r = record_at(0);
        CHECK(strcmp(r.source_id, "late") == 0 && r.timestamp == 1000.0);
    }

    current = "the try limit ends the read with ORVIX_SHM_BUSY";
    {
        struct writer w = {0, 0, 0, 0};
        struct orvix_shm_hooks hooks = {on_pause, on_copied, &w};
        memset(segment, 0, SIZE);
        publish(2, "dead", 20);
        set_sequence(21); /* the writer died mid-batch */
        status = orvix_shm_read(segment, SIZE, out, 105, 7, &hooks, &copy);
        CHECK(status == ORVIX_SHM_BUSY);
        /* Seven tries have six pauses between them: none follows the last try. */
        CHECK(copy.retries == 7 && w.pauses == 6 && w.copies == 0);
        /* The case before left copy.records at 1, so the failed read must have set this 0 itself. */
        CHECK(copy.records == 0);
        /* The default pauses (yield, then 1 ms sleeps) end as well. */
        status = orvix_shm_read(segment, SIZE, out, 105, 20, NULL, &copy);
        CHECK(status == ORVIX_SHM_BUSY && copy.retries == 20);
    }

    current = "a count beyond the capacity or the caller's room is clamped";
    {
        uint32_t huge = 4000000000u;
        memset(segment, 0, SIZE);
        publish(105, "full", 2);
        memcpy(segment, &huge, 4);
        status = orvix_shm_read(segment, SIZE, out, 500, 3, NULL, &copy);
        /* record_count passes on the number as written, while records is the smallest of count,
           capacity and room: 105 here, 10 in the next read. */
        CHECK(status == ORVIX_SHM_OK && copy.record_count == huge && copy.records == 105);
        status = orvix_shm_read(segment, SIZE, out, 10, 3, NULL, &copy);
        CHECK(status == ORVIX_SHM_OK && copy.records == 10);
    }

    current = "zero is no batch yet, and a segment without a slot is read plainly";
    {
        memset(segment, 0, SIZE);
        status = orvix_shm_read(segment, SIZE, out, 105, 3, NULL, &copy);
        CHECK(status == ORVIX_SHM_OK && copy.sequence == 0 && copy.record_count == 0 && copy.records == 0);
        CHECK(orvix_shm_sequence_offset(SIZE) == SEQ_AT);
        /* An offset of 0 means that the size has no number slot; a 16-byte segment keeps the
           number in its last eight bytes. */
        CHECK(orvix_shm_sequence_offset(65531) == 0 && orvix_shm_sequence_offset(16) == 8);
        publish(1, "plain", 0);
        segment[65530] = 1; /* would be odd, but this size has no number */
        status = orvix_shm_read(segment, 65531, out, 105, 3, NULL, &copy);
        /* Without a number there is nothing to check the copy against, so the records come back
           under a status of their own. */
        CHECK(status == ORVIX_SHM_UNPROTECTED && copy.records == 1);
        status = orvix_shm_read(segment, 3, out, 105, 3, NULL, &copy);
        CHECK(status == ORVIX_SHM_TOO_SMALL);
    }

    current = "anything but a regular file is named for the line that refuses it";
    {
        static const struct {
            mode_t mode;
            const char *kind;
        } kinds[] = {
            {S_IFREG | 0644, NULL},           {S_IFIFO | 0600, "a FIFO"},
            {S_IFDIR | 0755, "a directory"},  {S_IFCHR | 0666, "a character device"},
            {S_IFBLK | 0660, "a block device"}, {S_IFSOCK | 0755, "a socket"},
        };
        size_t k;
        for (k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
            const char *got = orvix_shm_not_regular(kinds[k].mode);
            /* Reads as a choice between two conditions: a NULL kind wants NULL back, and otherwise
               got is tested for NULL before strcmp uses it. */
            CHECK(kinds[k].kind == NULL ? got == NULL : got != NULL && strcmp(got, kinds[k].kind) == 0);
        }
    }

    if (failures == 0) printf("all reader checks passed\n");
    /* A fixed 1, since an exit status keeps only the low eight bits and 256 failures would read as
       0. */
    return failures == 0 ? 0 : 1;
}
