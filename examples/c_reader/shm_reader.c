/*
 * Prints the batch an OrvixRuntime publishes in shared memory, record by
 * record and field by field, read with the segment's sequence protocol.
 *
 *   shm_reader [NAME] [--tries N]     NAME defaults to orvix_shm
 *
 * Exit status: 0 printed an accepted batch (or a plain copy of a segment
 * without sequence number), 1 no such segment, one not sized yet, or one
 * that cannot be mapped,
 * 2 usage, 3 gave up after N tries (the writer seems to have died mid-batch).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvix_shm_reader.h"

enum { EXIT_NO_SEGMENT = 1, EXIT_USAGE = 2, EXIT_GAVE_UP = 3 };

static void print_text(const char *label, const char *text) {
    printf(" %s=\"%s\"", label, text);
}

static int usage(const char *program) {
    fprintf(stderr, "usage: %s [NAME] [--tries N]\n", program);
    return EXIT_USAGE;
}

int main(int argc, char **argv) {
    const char *name = "orvix_shm";
    char object[300];
    unsigned long tries = ORVIX_SHM_DEFAULT_TRIES;
    struct stat st;
    struct orvix_shm_copy copy;
    enum orvix_shm_status status;
    unsigned char *records;
    void *segment;
    size_t size, k;
    int i, fd, named = 0;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--tries") == 0 && i + 1 < argc) {
            char *end;
            tries = strtoul(argv[++i], &end, 10);
            if (*end != '\0' || tries == 0 || tries > 1000000000ul) return usage(argv[0]);
        } else if (argv[i][0] != '-' && !named) {
            name = argv[i];
            named = 1;
        } else {
            return usage(argv[0]);
        }
    }
    /* "x" and "/x" name the same object. */
    if (name[0] == '/') ++name;
    if (strlen(name) + 2 > sizeof object) {
        fprintf(stderr, "cannot open shared memory /%s: %s\n", name, strerror(ENAMETOOLONG));
        return EXIT_NO_SEGMENT;
    }
    snprintf(object, sizeof object, "/%s", name);

    fd = shm_open(object, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "cannot open shared memory %s: %s (is a runtime alive?)\n", object, strerror(errno));
        return EXIT_NO_SEGMENT;
    }
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "cannot size shared memory %s: %s\n", object, strerror(errno));
        close(fd);
        return EXIT_NO_SEGMENT;
    }
    if (orvix_shm_not_regular(st.st_mode) != NULL) {
        fprintf(stderr, "%s is %s, not a shared-memory object\n", object, orvix_shm_not_regular(st.st_mode));
        close(fd);
        return EXIT_NO_SEGMENT;
    }
    /* A writer creates the segment empty and sizes it just after. */
    if (st.st_size < (off_t)ORVIX_SHM_HEADER_SIZE) {
        fprintf(stderr, "shared memory %s is %lld bytes, not sized yet (is its writer still creating it?)\n",
                object, (long long)st.st_size);
        close(fd);
        return EXIT_NO_SEGMENT;
    }
    size = (size_t)st.st_size;
    segment = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (segment == MAP_FAILED) {
        fprintf(stderr, "cannot map shared memory %s: %s\n", object, strerror(errno));
        return EXIT_NO_SEGMENT;
    }
    records = malloc(orvix_shm_capacity(size) * ORVIX_SHM_RECORD_SIZE + 1);
    if (records == NULL) {
        munmap(segment, size);
        fprintf(stderr, "out of memory\n");
        return EXIT_NO_SEGMENT;
    }

    status = orvix_shm_read(segment, size, records, orvix_shm_capacity(size), (unsigned)tries, NULL, &copy);
    munmap(segment, size);
    if (status == ORVIX_SHM_BUSY || status == ORVIX_SHM_TOO_SMALL) {
        if (status == ORVIX_SHM_BUSY)
            fprintf(stderr, "gave up after %u tries: a batch never stood still (writer died mid-batch?)\n",
                    copy.retries);
        else
            fprintf(stderr, "shared memory %s is too small for a record count\n", object);
        free(records);
        return status == ORVIX_SHM_BUSY ? EXIT_GAVE_UP : EXIT_NO_SEGMENT;
    }

    printf("record_count=%lu sequence=%llu retries=%u%s\n", (unsigned long)copy.record_count,
           (unsigned long long)copy.sequence, copy.retries,
           status == ORVIX_SHM_UNPROTECTED ? " (no sequence number: the copy may be torn)" : "");
    for (k = 0; k < copy.records; ++k) {
        struct orvix_shm_record record;
        orvix_shm_decode(records, k, &record);
        printf("record %lu:", (unsigned long)k);
        print_text("source_id", record.source_id);
        print_text("protocol", record.protocol);
        printf(" timestamp=%.6f payload_size=%lu payload=", record.timestamp,
               (unsigned long)record.payload_size);
        fwrite(record.payload, 1, record.payload_length, stdout);
        putchar('\n');
    }
    free(records);
    return 0;
}
