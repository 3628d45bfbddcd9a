/* The anchor of the Modbus benchmark: libmodbus's own client reading 10
 * holding registers back to back, as a plain C program would.
 *
 *   modbus_client_loop PORT N     prints "<seconds> <cpu seconds>" for N reads */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT N\n", argv[0]);
        return 2;
    }
    const long reads = atol(argv[2]);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (ctx == NULL || modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, 1);
    uint16_t registers[10];
    const double start = now();
    const double cpu_start = cpu_seconds();
    for (long i = 0; i < reads; ++i) {
        if (modbus_read_registers(ctx, 0, 10, registers) != 10 || registers[9] != 9) {
            fprintf(stderr, "read %ld: %s\n", i, modbus_strerror(errno));
            return 1;
        }
    }
    printf("%.6f %.6f\n", now() - start, cpu_seconds() - cpu_start);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
