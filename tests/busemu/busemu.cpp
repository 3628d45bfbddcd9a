// Fake i2c-dev and spidev devices behind the libc calls a bus driver makes.
// See busemu.h for the behaviour and the control API.

#include "busemu.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Entry points that glibc's headers declare only in some configurations
// (fortified builds); a caller compiled that way reaches these instead.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
}

namespace {

constexpr std::size_t kI2cMessageMax = 8192;  // the kernel's limits
constexpr std::size_t kSpiMessageMax = 4096;  // spidev's default bufsiz

// One chip on an I2C bus: its registers and the register pointer that a write sets and later reads
// go on from. The pointer is an unsigned char, so it wraps from 255 to 0 and cannot leave the
// array.
struct Chip {
    std::array<unsigned char, 256> regs{};
    unsigned char pointer = 0;
};

// One struct serves both kinds of device; `spi` is fixed when the path is first added and decides
// which handler gets its requests. All of it is read and changed under State::mutex.
struct Device {
    bool spi = false;
    // I2C bus
    std::map<unsigned, Chip> chips;
    // SPI device
    std::uint32_t mode = 0;
    std::uint8_t bits_per_word = 8;
    std::uint32_t speed_hz = 500000;
    std::uint8_t lsb_first = 0;
    std::vector<std::vector<unsigned char>> frames;
    // Keeps counting past the end of `frames`; spi_message() clamps it when it picks a frame.
    std::size_t next_frame = 0;
    // injected failures
    unsigned fail_count = 0;
    // 0 stands for the bus's own default: EREMOTEIO on I2C, EIO on SPI.
    int fail_err = 0;
    // Request code -> the errno it fails with. Entries survive busemu_plug() and go away with
    // busemu_reset().
    std::map<unsigned long, int> refused;
    bool unplugged = false;  // opens fail with ENOENT
    // records
    long opens = 0;
    long open_now = 0;
    int open_flags = 0;
    long transfers = 0;
    // Goes on counting after `ops` has reached BUSEMU_MAX_OPS, and `last` goes on being updated.
    long op_total = 0;
    std::vector<busemu_op> ops;
    busemu_op last{};
};

struct State {
    std::mutex mutex;
    std::map<std::string, Device> devices;
    std::map<int, std::string> fds;  // fake descriptor -> device path
    std::map<int, int> dead;         // descriptors of an unplugged device -> their errno
};

// Built on first use and never destroyed: open() and close() can be called
// before this library's constructors run and after its destructors would.
State& state() {
    static State* s = new State;
    return *s;
}

// Fake descriptors open now. While there are none, ioctl() and close() go
// straight on without taking the lock.
std::atomic<long> fake_fds{0};

// A path only has to begin with the prefix. Whether a device was added under it is checked in
// open_fake(), so an unknown path with the prefix fails with ENOENT instead of reaching the real
// file system.
bool is_fake(const char* path) {
    return path != nullptr && std::strncmp(path, BUSEMU_PREFIX, sizeof BUSEMU_PREFIX - 1) == 0;
}

// RTLD_NEXT searches the libraries that come after this one, so the result is the function this
// library's own definition hides, not that definition again.
template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// Each use expands to a lambda with its own static, so a symbol is looked up once per call site,
// when first needed. That also works for a call made before this library's constructors have run.
#define BUSEMU_NEXT(type, name)                                       \
    ([] {                                                             \
        static const type fn = next_definition<type>(name);           \
        return fn;                                                    \
    }())

// open_fake() must clean up through this and not through close(): it holds the state mutex, and
// the close() below locks the same mutex whenever a fake descriptor is open.
int real_close(int fd) { return BUSEMU_NEXT(CloseFn, "close")(fd); }

// O_TMPFILE includes the O_DIRECTORY bit, so it is compared as a whole. A plain O_DIRECTORY open
// passes no mode, and reading an argument that was not passed is undefined.
bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// A fake device's descriptor is a real one on /dev/null, so numbers are
// unique in the process and tools that track descriptors stay consistent.
int open_fake(const char* path, int flags) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.devices.find(path);
    if (it == s.devices.end() || it->second.unplugged) {
        errno = ENOENT;
        return -1;
    }
    // Opened read-write whatever the caller asked for; of its flags just O_CLOEXEC is passed on.
    // The flags as requested are kept in open_flags.
    const int fd = BUSEMU_NEXT(OpenFn, "open")("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
    // The counters below change only after this insert has succeeded, so an open that runs out of
    // memory leaves neither a descriptor nor a count behind.
    try {
        s.fds[fd] = path;
    } catch (const std::bad_alloc&) {
        real_close(fd);
        errno = ENOMEM;
        return -1;
    }
    ++fake_fds;
    it->second.opens += 1;
    it->second.open_now += 1;
    it->second.open_flags = flags;
    return fd;
}

// What an ioctl returns and the errno that goes with it. Handlers hand both back instead of
// setting errno, so that fake_ioctl() can put them in the record first.
struct Outcome {
    int result;
    int error;
};

Outcome fail(int err) { return {-1, err}; }

// The arguments are checked and described in `op` before an injected failure is applied. A
// malformed request therefore does not use up a programmed failure, and a request that fails by
// injection still shows its addresses and register.
Outcome i2c_rdwr(Device& d, void* arg, busemu_op& op) {
    auto* data = static_cast<i2c_rdwr_ioctl_data*>(arg);
    if (data == nullptr || data->msgs == nullptr) return fail(EFAULT);
    op.count = data->nmsgs;
    // The record has details of the first two messages at most, enough for a register write
    // followed by a read; `count` keeps the full number.
    for (unsigned i = 0; i < std::min(data->nmsgs, 2u); ++i) {
        op.addr[i] = data->msgs[i].addr;
        op.flags[i] = data->msgs[i].flags;
        op.len[i] = data->msgs[i].len;
    }
    if (data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return fail(EINVAL);
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        if (data->msgs[i].len > kI2cMessageMax) return fail(EINVAL);
        if (data->msgs[i].len > 0 && data->msgs[i].buf == nullptr) return fail(EFAULT);
    }
    if (data->nmsgs > 0 && !(data->msgs[0].flags & I2C_M_RD) && data->msgs[0].len > 0)
        op.reg = data->msgs[0].buf[0];
    if (d.fail_count > 0) {
        d.fail_count -= 1;
        return fail(d.fail_err != 0 ? d.fail_err : EREMOTEIO);
    }
    // Example: a write of {0x10} and then a 2-byte read return registers 0x10 and 0x11 and leave
    // the pointer at 0x12, where a later read without a write goes on. A write of {0x10, 5, 6}
    // stores 5 in 0x10 and 6 in 0x11. When a later message names a missing chip, what earlier ones
    // wrote stays, but the transfer is not counted.
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        const auto chip = d.chips.find(m.addr);
        if (chip == d.chips.end()) return fail(EREMOTEIO);  // nobody acknowledged the address
        Chip& c = chip->second;
        if (m.flags & I2C_M_RD) {
            for (unsigned k = 0; k < m.len; ++k) m.buf[k] = c.regs[c.pointer++];
        } else if (m.len > 0) {
            c.pointer = m.buf[0];
            for (unsigned k = 1; k < m.len; ++k) c.regs[c.pointer++] = m.buf[k];
        }
    }
    d.transfers += 1;
    return {static_cast<int>(data->nmsgs), 0};
}

Outcome i2c_ioctl(Device& d, unsigned long request, void* arg, busemu_op& op) {
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // The address is the argument itself, not something it points to. It is recorded but
            // not kept as a selection, because the messages of I2C_RDWR carry their own addresses;
            // a missing chip shows up there, not here.
            op.value = reinterpret_cast<unsigned long>(arg);
            return op.value > 0x7f ? fail(EINVAL) : Outcome{0, 0};
        }
        case I2C_FUNCS:
            if (arg == nullptr) return fail(EFAULT);
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
            return {0, 0};
        case I2C_RDWR:
            return i2c_rdwr(d, arg, op);
        default:
            return fail(ENOTTY);
    }
}

// SPI_IOC_MESSAGE(n) encodes the size of n transfers in the request code, so each n gives a
// different code. Comparing the other three fields accepts them all, and spi_message() gets n back
// from the size.
bool is_spi_message(unsigned long request) {
    return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
           _IOC_DIR(request) == _IOC_WRITE;
}

Outcome spi_message(Device& d, unsigned long request, void* arg, busemu_op& op) {
    const std::size_t size = _IOC_SIZE(request);
    if (size == 0 || size % sizeof(spi_ioc_transfer) != 0) return fail(EINVAL);
    if (arg == nullptr) return fail(EFAULT);
    const std::size_t n = size / sizeof(spi_ioc_transfer);
    auto* xfers = static_cast<spi_ioc_transfer*>(arg);
    op.count = static_cast<unsigned>(n);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < 2) op.len[i] = xfers[i].len;
        total += xfers[i].len;
    }
    op.speed_hz = xfers[0].speed_hz;
    op.bits_per_word = xfers[0].bits_per_word;
    if (xfers[0].tx_buf != 0) {
        // spidev carries buffer addresses as 64-bit integers, hence the casts. Just the first
        // transfer's bytes are recorded, cut at BUSEMU_TX_BYTES.
        const auto* tx = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(xfers[0].tx_buf));
        std::memcpy(op.tx, tx, std::min<std::size_t>(xfers[0].len, BUSEMU_TX_BYTES));
    }

    if (total > kSpiMessageMax) return fail(EMSGSIZE);
    // Returns before next_frame moves, so a retry receives the frame the failed message would have
    // had.
    if (d.fail_count > 0) {
        d.fail_count -= 1;
        return fail(d.fail_err != 0 ? d.fail_err : EIO);
    }
    static const std::vector<unsigned char> silence;
    // The last frame repeats: with three frames programmed, five messages get frames 0, 1, 2, 2
    // and 2. With none programmed the answer is all zeros.
    const auto& frame = d.frames.empty() ? silence
                                         : d.frames[std::min(d.next_frame, d.frames.size() - 1)];
    d.next_frame += 1;
    std::size_t offset = 0;
    // One frame is spread over the whole message: `offset` also advances through transfers without
    // a receive buffer, as bytes are clocked in both directions at once. After a 2-byte command, a
    // 3-byte read gets frame bytes 2 to 4. Bytes past the end of the frame read as 0.
    for (std::size_t i = 0; i < n; ++i) {
        auto* rx = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(xfers[i].rx_buf));
        for (std::size_t k = 0; k < xfers[i].len; ++k, ++offset) {
            if (rx != nullptr) rx[k] = offset < frame.size() ? frame[offset] : 0;
        }
    }
    d.transfers += 1;
    return {static_cast<int>(total), 0};
}

Outcome spi_ioctl(Device& d, unsigned long request, void* arg, busemu_op& op) {
    if (is_spi_message(request)) return spi_message(d, request, arg, op);
    if (arg == nullptr) return fail(EFAULT);
    switch (request) {
        // The 8-bit request replaces the whole 32-bit mode, so upper bits set through
        // SPI_IOC_WR_MODE32 are cleared. The 8-bit read returns the low byte.
        case SPI_IOC_WR_MODE: d.mode = *static_cast<std::uint8_t*>(arg); return {0, 0};
        case SPI_IOC_WR_MODE32: d.mode = *static_cast<std::uint32_t*>(arg); return {0, 0};
        case SPI_IOC_WR_BITS_PER_WORD: d.bits_per_word = *static_cast<std::uint8_t*>(arg); return {0, 0};
        case SPI_IOC_WR_MAX_SPEED_HZ: d.speed_hz = *static_cast<std::uint32_t*>(arg); return {0, 0};
        case SPI_IOC_WR_LSB_FIRST: d.lsb_first = *static_cast<std::uint8_t*>(arg); return {0, 0};
        case SPI_IOC_RD_MODE: *static_cast<std::uint8_t*>(arg) = static_cast<std::uint8_t>(d.mode); return {0, 0};
        case SPI_IOC_RD_MODE32: *static_cast<std::uint32_t*>(arg) = d.mode; return {0, 0};
        case SPI_IOC_RD_BITS_PER_WORD: *static_cast<std::uint8_t*>(arg) = d.bits_per_word; return {0, 0};
        case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<std::uint32_t*>(arg) = d.speed_hz; return {0, 0};
        case SPI_IOC_RD_LSB_FIRST: *static_cast<std::uint8_t*>(arg) = d.lsb_first; return {0, 0};
        default: return fail(ENOTTY);
    }
}

// The value a write-setting request carries, read before it is refused or
// applied so that the record shows what was asked for.
unsigned long written_value(unsigned long request, const void* arg) {
    // Runs before spi_ioctl() has checked the pointer, so a null one must be caught here too.
    if (arg == nullptr) return 0;
    switch (request) {
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_BITS_PER_WORD:
        case SPI_IOC_WR_LSB_FIRST:
            return *static_cast<const std::uint8_t*>(arg);
        case SPI_IOC_WR_MODE32:
        case SPI_IOC_WR_MAX_SPEED_HZ:
            return *static_cast<const std::uint32_t*>(arg);
        default:
            return 0;
    }
}

// `dead`: the errno every request on this descriptor fails with since its
// device was unplugged, 0 while it lives.
int fake_ioctl(Device& d, unsigned long request, void* arg, int dead) {
    busemu_op op{};
    op.request = request;
    if (d.spi) op.value = written_value(request, arg);
    Outcome out{};
    const auto refusal = d.refused.find(request);
    // A dead descriptor comes first, then a refused request, then the emulation. A request stopped
    // by the first two changes no device setting and uses up neither an injected failure nor a
    // frame.
    if (dead != 0) {
        out = fail(dead);
    } else if (refusal != d.refused.end()) {
        out = fail(refusal->second);
        // i2c_ioctl() would have recorded the address, but a refused request does not reach it.
        if (!d.spi && (request == I2C_SLAVE || request == I2C_SLAVE_FORCE))
            op.value = reinterpret_cast<unsigned long>(arg);
    } else {
        out = d.spi ? spi_ioctl(d, request, arg, op) : i2c_ioctl(d, request, arg, op);
    }
    op.result = out.result;
    op.error = out.error;
    d.op_total += 1;
    // Storing is best effort: with the list full or memory short the operation is missing from
    // `ops` but still counted and kept in `last`. The exception must end here, as ioctl() is
    // declared not to throw.
    if (d.ops.size() < BUSEMU_MAX_OPS) {
        try {
            d.ops.push_back(op);
        } catch (const std::bad_alloc&) {
        }
    }
    d.last = op;
    // Set after the record is stored, since an allocation on the way may change errno.
    if (out.result < 0) errno = out.error;
    return out.result;
}

Device* find(State& s, const char* path) {
    if (path == nullptr) return nullptr;
    const auto it = s.devices.find(path);
    return it == s.devices.end() ? nullptr : &it->second;
}

// Runs `fn` on the device at `path` under the lock; `missing` when unknown.
template <class R, class Fn>
R with_device(const char* path, R missing, Fn fn) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Device* d = find(s, path);
    return d == nullptr ? missing : fn(*d);
}

// Adding a path again keeps the device with its state. On an I2C bus it adds one more chip, or
// leaves the chip already at `addr` with its registers. A path cannot change its kind: that
// returns -1.
int add_device(const char* path, bool spi, unsigned addr) {
    if (!is_fake(path)) return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        auto [it, added] = s.devices.try_emplace(path);
        Device& d = it->second;
        if (added) d.spi = spi;
        if (d.spi != spi) return -1;
        if (!spi) d.chips.try_emplace(addr);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

}  // namespace

// ---- interposed libc entry points ----

extern "C" int open(const char* path, int flags, ...) {
    if (is_fake(path)) return open_fake(path, flags);
    mode_t mode = 0;
    // The mode is fetched only when the flags say the caller passed one; otherwise 0 is handed on,
    // which the real function ignores.
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return BUSEMU_NEXT(OpenFn, "open")(path, flags, mode);
}

// Callers built for large files may reach libc under this name. Each variant forwards to the
// function of its own name, which keeps that function's own flags and behaviour.
extern "C" int open64(const char* path, int flags, ...) {
    if (is_fake(path)) return open_fake(path, flags);
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return BUSEMU_NEXT(OpenFn, "open64")(path, flags, mode);
}

// `dirfd` plays no part for a fake device: the path is compared and looked up as it was given.
extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    if (is_fake(path)) return open_fake(path, flags);
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return BUSEMU_NEXT(OpenatFn, "openat")(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
    if (is_fake(path)) return open_fake(path, flags);
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return BUSEMU_NEXT(OpenatFn, "openat64")(dirfd, path, flags, mode);
}

// The fortified entry points have no mode parameter, so there is nothing to fetch here or in the
// three below.
extern "C" int __open_2(const char* path, int flags) {
    if (is_fake(path)) return open_fake(path, flags);
    return BUSEMU_NEXT(Open2Fn, "__open_2")(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
    if (is_fake(path)) return open_fake(path, flags);
    return BUSEMU_NEXT(Open2Fn, "__open64_2")(path, flags);
}

extern "C" int __openat_2(int dirfd, const char* path, int flags) {
    if (is_fake(path)) return open_fake(path, flags);
    return BUSEMU_NEXT(Openat2Fn, "__openat_2")(dirfd, path, flags);
}

extern "C" int __openat64_2(int dirfd, const char* path, int flags) {
    if (is_fake(path)) return open_fake(path, flags);
    return BUSEMU_NEXT(Openat2Fn, "__openat64_2")(dirfd, path, flags);
}

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    // Fetched as a pointer whatever the request; the handler decides whether it is an address to
    // read or write, or a plain number as with I2C_SLAVE.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fake_fds.load() != 0) {
        State& s = state();
        // Held for the whole emulated request, so requests from several threads run one after the
        // other. It is released before a real ioctl() is forwarded, which may block for long.
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.fds.find(fd);
        if (it != s.fds.end()) {
            Device* d = find(s, it->second.c_str());
            const auto dead = s.dead.find(fd);
            if (d != nullptr) return fake_ioctl(*d, request, arg, dead == s.dead.end() ? 0 : dead->second);
        }
    }
    return BUSEMU_NEXT(IoctlFn, "ioctl")(fd, request, arg);
}

extern "C" int close(int fd) {
    if (fake_fds.load() != 0) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.fds.find(fd);
        if (it != s.fds.end()) {
            if (Device* d = find(s, it->second.c_str())) d->open_now -= 1;
            // Forgotten before the descriptor is really closed: from then on the system may give
            // the same number to another thread's file, whose ioctl() calls would otherwise end up
            // at this device.
            s.fds.erase(it);
            s.dead.erase(fd);
            --fake_fds;
        }
    }
    // Fake descriptors come here too, since each is a real one on /dev/null.
    return real_close(fd);
}

// ---- control API ----

extern "C" void busemu_reset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    // Descriptors still open are forgotten, not closed. They live on as plain /dev/null
    // descriptors: their ioctl() goes to the real function and their close() changes no count.
    s.fds.clear();
    s.dead.clear();
    fake_fds = 0;
}

// Gives request codes and the I2C read flag by name, with the values of the kernel headers this
// was built against. An unknown or null name gives 0.
extern "C" unsigned long busemu_code(const char* name) {
    static const std::map<std::string, unsigned long> codes = {
        {"I2C_SLAVE", I2C_SLAVE},
        {"I2C_SLAVE_FORCE", I2C_SLAVE_FORCE},
        {"I2C_FUNCS", I2C_FUNCS},
        {"I2C_RDWR", I2C_RDWR},
        {"I2C_M_RD", I2C_M_RD},
        {"SPI_IOC_MESSAGE_1", SPI_IOC_MESSAGE(1)},
        {"SPI_IOC_WR_MODE", SPI_IOC_WR_MODE},
        {"SPI_IOC_RD_MODE", SPI_IOC_RD_MODE},
        {"SPI_IOC_WR_MODE32", SPI_IOC_WR_MODE32},
        {"SPI_IOC_RD_MODE32", SPI_IOC_RD_MODE32},
        {"SPI_IOC_WR_BITS_PER_WORD", SPI_IOC_WR_BITS_PER_WORD},
        {"SPI_IOC_RD_BITS_PER_WORD", SPI_IOC_RD_BITS_PER_WORD},
        {"SPI_IOC_WR_MAX_SPEED_HZ", SPI_IOC_WR_MAX_SPEED_HZ},
        {"SPI_IOC_RD_MAX_SPEED_HZ", SPI_IOC_RD_MAX_SPEED_HZ},
        {"SPI_IOC_WR_LSB_FIRST", SPI_IOC_WR_LSB_FIRST},
        {"SPI_IOC_RD_LSB_FIRST", SPI_IOC_RD_LSB_FIRST},
    };
    if (name == nullptr) return 0;
    const auto it = codes.find(name);
    return it == codes.end() ? 0 : it->second;
}

extern "C" int busemu_add_i2c(const char* path, unsigned addr) { return add_device(path, false, addr); }

// The address is ignored for an SPI device.
extern "C" int busemu_add_spi(const char* path) { return add_device(path, true, 0); }

extern "C" int busemu_set_registers(const char* path, unsigned addr, unsigned reg,
                                    const unsigned char* bytes, size_t n) {
    return with_device(path, -1, [&](Device& d) {
        const auto chip = d.chips.find(addr);
        if (d.spi || chip == d.chips.end()) return -1;
        // Register numbers wrap at 256: three bytes written from 0xFF land in 0xFF, 0x00 and 0x01.
        // The chip's pointer does not move, so a read without a preceding write goes on where it
        // was.
        for (size_t i = 0; i < n; ++i) chip->second.regs[(reg + i) & 0xFF] = bytes[i];
        return 0;
    });
}

extern "C" int busemu_set_frames(const char* path, const unsigned char* frames, size_t frame_len,
                                 size_t count) {
    return with_device(path, -1, [&](Device& d) {
        if (!d.spi) return -1;
        try {
            // Built aside and moved in at the end, so running out of memory leaves the old frames
            // and the position in them as they were. The input holds the frames back to back: with
            // frame_len 3, frame 1 is bytes 3 to 5. A count of 0 removes all frames.
            std::vector<std::vector<unsigned char>> programmed;
            for (size_t i = 0; i < count; ++i)
                programmed.emplace_back(frames + i * frame_len, frames + (i + 1) * frame_len);
            d.frames = std::move(programmed);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        d.next_frame = 0;
        return 0;
    });
}

// Replaces failures still pending instead of adding to them, so a count of 0 cancels them. They
// are used up by I2C_RDWR and SPI messages that pass the argument checks; requests that read or
// write settings are not affected.
extern "C" int busemu_fail_next(const char* path, unsigned count, int err) {
    return with_device(path, -1, [&](Device& d) {
        d.fail_count = count;
        d.fail_err = err;
        return 0;
    });
}

// New opens fail through `unplugged`, while descriptors already open are marked one by one in
// `dead`. Because the mark belongs to the descriptor, busemu_plug() does not revive it: the driver
// has to close it and open the device again.
extern "C" int busemu_unplug(const char* path, int err) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Device* d = find(s, path);
    if (d == nullptr) return -1;
    d->unplugged = true;
    try {
        for (const auto& [fd, device] : s.fds)
            if (device == path) s.dead[fd] = err != 0 ? err : ENODEV;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Chip registers, frames, refusals, pending failures and counters are kept; the SPI settings go
// back to their defaults, which must match the initial values in Device.
extern "C" int busemu_plug(const char* path) {
    return with_device(path, -1, [](Device& d) {
        d.unplugged = false;
        // A device that comes back has forgotten what it was told.
        d.mode = 0;
        d.bits_per_word = 8;
        d.speed_hz = 500000;
        d.lsb_first = 0;
        return 0;
    });
}

// Lasts until busemu_reset(). A second call for the same request replaces its errno, and as 0
// becomes EINVAL, no value of `err` lifts the refusal.
extern "C" int busemu_refuse(const char* path, unsigned long request, int err) {
    return with_device(path, -1, [&](Device& d) {
        try {
            d.refused[request] = err != 0 ? err : EINVAL;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        return 0;
    });
}

extern "C" long busemu_open_count(const char* path) {
    // The result type is deduced from the -1L; a plain -1 would narrow the count to int. Failed
    // opens are not counted.
    return with_device(path, -1L, [](Device& d) { return d.opens; });
}

// Descriptors of an unplugged device stay in this count until they are closed.
extern "C" long busemu_open_now(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.open_now; });
}

// The flags of the latest successful open, and 0 before the first one, which is also the value of
// O_RDONLY.
extern "C" int busemu_open_flags(const char* path) {
    return with_device(path, -1, [](Device& d) { return d.open_flags; });
}

// Counts completed I2C_RDWR calls and SPI messages, each as one however many parts it has. Failed
// ones appear just among the operations.
extern "C" long busemu_transfer_count(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.transfers; });
}

extern "C" long busemu_op_count(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.op_total; });
}

extern "C" int busemu_op_at(const char* path, size_t index, struct busemu_op* out) {
    return with_device(path, -1, [&](Device& d) {
        // `ops` keeps the earliest operations, so an index at or past BUSEMU_MAX_OPS gives -1 even
        // when busemu_op_count() is higher.
        if (out == nullptr || index >= d.ops.size()) return -1;
        *out = d.ops[index];
        return 0;
    });
}

extern "C" int busemu_op_last(const char* path, struct busemu_op* out) {
    return with_device(path, -1, [&](Device& d) {
        // Asks op_total and not `ops`, because `last` is valid even when the operation could not
        // be stored in the list.
        if (out == nullptr || d.op_total == 0) return -1;
        *out = d.last;
        return 0;
    });
}

// This getter and the two below return -1 both for an unknown path and for an I2C bus; otherwise
// the setting last written, or its default.
extern "C" long busemu_spi_mode(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.mode) : -1L; });
}

extern "C" long busemu_spi_bits_per_word(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.bits_per_word) : -1L; });
}

extern "C" long busemu_spi_speed_hz(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.speed_hz) : -1L; });
}
