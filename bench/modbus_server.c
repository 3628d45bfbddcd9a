/* The benchmark's Modbus TCP server on libmodbus: 100 holding registers
 * (register i holds i), one client at a time, answers until the client
 * goes, then takes the next; ends on SIGTERM.
 *
 *   modbus_server PORT        prints "ready" once it listens */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
    if (ctx == NULL || map == NULL) {
        fprintf(stderr, "modbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < 100; ++i) map->tab_registers[i] = (uint16_t)i;
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0) {
        fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0) return 1;
        for (;;) {
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map);
            } else if (n < 0) {
                break; /* the client went */
            }
        }
        modbus_close(ctx);
    }
}
