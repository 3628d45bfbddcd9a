// The ceiling for serial ingest: the least a reader can do with a line
// stream. It waits in poll(), reads whatever is waiting and counts line
// feeds; no parsing, no records. Run by serial_ingest.py as one of its
// variants, with the same protocol as its Python children:
//   line_count_reader <report fd> <port> <lines>
// It writes {"ready": true} on the report descriptor once the port is raw,
// then {"wall": s, "cpu": s, "count": n, "problems": [...]} when `lines` line
// feeds have arrived.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <report fd> <port> <lines>\n", argv[0]);
        return 2;
    }
    const int report = std::atoi(argv[1]);
    const long lines = std::atol(argv[3]);
    const int fd = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tty{};
    if (fd < 0 || tcgetattr(fd, &tty) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    cfmakeraw(&tty);
    tcsetattr(fd, TCSANOW, &tty);
    dprintf(report, "{\"ready\": true}\n");

    const double cpu0 = cpu_seconds(), t0 = now();
    static char buf[32 * 1024];
    long count = 0;
    while (count < lines) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;  // nothing for 10 s: the writer is gone
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        for (const char* at = buf; (at = static_cast<const char*>(std::memchr(at, '\n', buf + n - at))); ++at)
            ++count;
    }
    const double wall = now() - t0, cpu = cpu_seconds() - cpu0;
    dprintf(report, "{\"wall\": %.6f, \"cpu\": %.6f, \"count\": %ld, \"problems\": [%s]}\n", wall, cpu, count,
            count == lines ? "" : "\"not every line arrived\"");
    return 0;
}
