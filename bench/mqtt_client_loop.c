#define _POSIX_C_SOURCE 200809L
/* The anchor of the MQTT benchmark: libmosquitto's own client publishing
 * lines as a plain C program (mosquitto_pub -l) would, with the library's
 * thread (mosquitto_loop_start) doing the network.
 *
 *   mqtt_client_loop PORT QOS RATE TOPIC < lines
 *
 * Reads every line first (start-up), connects, then publishes each line
 * (without its newline) to TOPIC at RATE lines a second, in bursts every
 * 2 ms, at most 1000 not yet acknowledged (QoS 1: PUBACK; QoS 0: written),
 * and waits until all are. Prints "<seconds> <cpu seconds> <lines>" of the
 * publishing, from the first publish to the last acknowledgement. */
#include <mosquitto.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

enum { WINDOW = 1000 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static long acknowledged = 0;
static int connected = 0;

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

static void sleep_until(double when) {
    double left = when - now();
    if (left <= 0) return;
    struct timespec t = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
    nanosleep(&t, NULL);
}

static void on_connect(struct mosquitto* m, void* u, int rc) {
    (void)m;
    (void)u;
    pthread_mutex_lock(&lock);
    connected = rc == 0 ? 1 : -1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void on_publish(struct mosquitto* m, void* u, int mid) {
    (void)m;
    (void)u;
    (void)mid;
    pthread_mutex_lock(&lock);
    ++acknowledged;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT QOS RATE TOPIC < lines\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const int qos = atoi(argv[2]);
    const double rate = atof(argv[3]);
    const char* topic = argv[4];

    size_t capacity = 1 << 16, count = 0;
    char** lines = malloc(capacity * sizeof *lines);
    size_t* sizes = malloc(capacity * sizeof *sizes);
    char* line = NULL;
    size_t room = 0;
    ssize_t n;
    while ((n = getline(&line, &room, stdin)) > 0) {
        if (line[n - 1] == '\n') --n;
        if (count == capacity) {
            capacity *= 2;
            lines = realloc(lines, capacity * sizeof *lines);
            sizes = realloc(sizes, capacity * sizeof *sizes);
        }
        lines[count] = malloc((size_t)n);
        memcpy(lines[count], line, (size_t)n);
        sizes[count++] = (size_t)n;
    }

    mosquitto_lib_init();
    struct mosquitto* mosq = mosquitto_new(NULL, true, NULL);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq, WINDOW);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_publish_callback_set(mosq, on_publish);
    if (mosquitto_connect_async(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect to 127.0.0.1:%d\n", port);
        return 1;
    }
    pthread_mutex_lock(&lock);
    while (connected == 0) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    if (connected < 0) {
        fprintf(stderr, "the broker refused the connection\n");
        return 1;
    }

    const size_t burst = rate * 0.002 < 1 ? 1 : (size_t)(rate * 0.002);
    const double start = now();
    const double cpu_start = cpu_seconds();
    for (size_t i = 0; i < count; ++i) {
        if (i % burst == 0) sleep_until(start + (double)i / rate);
        pthread_mutex_lock(&lock);
        while ((long)i - acknowledged >= WINDOW) pthread_cond_wait(&changed, &lock);
        pthread_mutex_unlock(&lock);
        if (mosquitto_publish(mosq, NULL, topic, (int)sizes[i], lines[i], qos, false) != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "publish %zu failed\n", i);
            return 1;
        }
    }
    pthread_mutex_lock(&lock);
    while (acknowledged < (long)count) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    printf("%.6f %.6f %zu\n", now() - start, cpu_seconds() - cpu_start, count);
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    return 0;
}
