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
#include <deque>
#include <map>
#include <memory>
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

// The emulated clock, in microseconds: it moves only when a caller advances
// it (busemu_advance_clock), never with the wall clock. Read and changed
// under the state lock, like everything else.
std::uint64_t emulated_clock_us = 0;

// One device on an emulated I2C bus: 256 registers behind a register
// pointer that a write message's first byte sets and every byte read or
// written advances. The plain device is nothing more; the chip models below
// give some registers the behaviour of a real part.
class Chip {
public:
    virtual ~Chip() = default;

    void set_pointer(unsigned char reg) { pointer_ = reg; }
    // The next byte of a read message, and the next of a write message.
    virtual unsigned char read_next() { return regs_[pointer_++]; }
    virtual void write_next(unsigned char value) { store(pointer_++, value); }

    // The test's own access: the register image, without the side effects
    // of a bus read or write.
    virtual void poke(unsigned char reg, unsigned char value) { regs_[reg] = value; }
    virtual unsigned char peek(unsigned char reg) { return regs_[reg]; }

    // The emulated clock has moved on to `now_us`.
    virtual void advance(std::uint64_t /*now_us*/) {}
    // Power comes back: the chip is in its power-on state. A plain device
    // models none and keeps its registers.
    virtual void power_on() {}
    // Sample numbering (MPU models only); false when the chip has none.
    virtual bool number_samples(bool /*on*/) { return false; }

    bool powered = true;  // off: every message to the chip is NACKed

protected:
    // What a bus write does to a register.
    virtual void store(unsigned char reg, unsigned char value) { regs_[reg] = value; }

    std::array<unsigned char, 256> regs_{};
    unsigned char pointer_ = 0;
};

// Bosch BMP280: calibration words at 0x88..0x9F (non-volatile: kept when
// power is lost), chip id 0x58 at 0xD0, soft reset at 0xE0, ctrl_meas at
// 0xF4 and config at 0xF5 (the only registers a bus write changes), and the
// measurement at 0xF7..0xFC. The test pokes the measurement the sensor
// would make into 0xF7..0xFC; reads show it once ctrl_meas has been set to
// normal or forced mode since power-on, each value only while its
// oversampling is not 0 (skipped). Otherwise a value reads 0x80 0x00 0x00,
// the chip's reset value.
class Bmp280 : public Chip {
public:
    Bmp280() {
        regs_[kChipId] = 0x58;
        power_on();
    }

    unsigned char read_next() override {
        const unsigned char reg = pointer_++;
        return data_register(reg) ? measured(reg) : regs_[reg];
    }
    void poke(unsigned char reg, unsigned char value) override {
        if (data_register(reg)) {
            environment_[reg - kData] = value;
        } else if (reg == kCtrlMeas) {
            store(reg, value);  // a chip set up beforehand
        } else {
            regs_[reg] = value;
        }
    }
    unsigned char peek(unsigned char reg) override { return data_register(reg) ? measured(reg) : regs_[reg]; }
    void power_on() override {
        regs_[kStatus] = regs_[kCtrlMeas] = regs_[kConfig] = 0;
        converted_ = false;
    }

private:
    static constexpr unsigned char kChipId = 0xD0, kReset = 0xE0, kStatus = 0xF3, kCtrlMeas = 0xF4,
                                   kConfig = 0xF5, kData = 0xF7;

    static bool data_register(unsigned char reg) { return reg >= kData && reg < kData + 6; }

    unsigned char measured(unsigned char reg) const {
        const unsigned i = reg - kData;
        const unsigned ctrl = regs_[kCtrlMeas];
        const unsigned oversampling = i < 3 ? (ctrl >> 2) & 7 : (ctrl >> 5) & 7;  // osrs_p, osrs_t
        if (!converted_ || oversampling == 0) return i % 3 == 0 ? 0x80 : 0x00;
        return environment_[i];
    }

    void store(unsigned char reg, unsigned char value) override {
        if (reg == kReset) {
            if (value == 0xB6) power_on();
        } else if (reg == kCtrlMeas) {
            regs_[reg] = value;
            if ((value & 3) != 0) converted_ = true;
        } else if (reg == kConfig) {
            regs_[reg] = value;
        }  // every other register is read-only
    }

    std::array<unsigned char, 6> environment_{0x80, 0x00, 0x00, 0x80, 0x00, 0x00};
    bool converted_ = false;
};

// InvenSense MPU-6050 / MPU-9250 with its FIFO, sampled on the emulated
// clock. See busemu.h for what it models.
class Mpu : public Chip {
public:
    Mpu(unsigned char who_am_i, std::size_t fifo_bytes) : who_am_i_(who_am_i), capacity_(fifo_bytes) {
        power_on();
    }

    unsigned char read_next() override {
        const unsigned char reg = pointer_;
        if (reg == kFifoRw) return pop();  // burst reads of FIFO_R_W stream the FIFO
        ++pointer_;
        if (reg == kIntStatus) {
            const unsigned char status = regs_[reg];
            regs_[reg] = 0;  // cleared by reading
            return status;
        }
        return peek(reg);
    }
    void write_next(unsigned char value) override {
        if (pointer_ == kFifoRw) return;  // writing into the FIFO is not modelled
        store(pointer_++, value);
    }
    void poke(unsigned char reg, unsigned char value) override {
        if (reg >= kData && reg < kData + environment_.size()) {
            environment_[reg - kData] = value;
        } else if (reg != kFifoRw) {
            regs_[reg] = value;
        }
    }
    unsigned char peek(unsigned char reg) override {
        if (reg == kFifoCountH) return static_cast<unsigned char>(fifo_.size() >> 8);
        if (reg == kFifoCountL) return static_cast<unsigned char>(fifo_.size() & 0xFF);
        if (reg == kFifoRw) return fifo_.empty() ? last_read_ : fifo_.front();
        return regs_[reg];
    }

    void advance(std::uint64_t now) override {
        if (!pending_.empty() && pending_at_ <= now) finish_sample();
        if (!awake()) {
            next_sample_ = now + period_us();
            return;
        }
        if (next_sample_ > now) return;
        const std::uint64_t period = period_us();
        const std::uint64_t due = (now - next_sample_) / period + 1;
        // Only the latest samples can still be in the FIFO (or in the data
        // registers): skip the others, as numbers and as an overflow.
        const std::size_t frame = frame_bytes();
        const std::uint64_t kept = fifo_on() && frame > 0 ? std::min<std::uint64_t>(due, capacity_ / frame + 1)
                                                          : std::uint64_t{1};
        if (due > kept) {
            samples_ += due - kept;
            if (fifo_on() && frame > 0) regs_[kIntStatus] |= kFifoOverflow;
        }
        for (std::uint64_t j = due - kept; j < due; ++j) {
            if (!pending_.empty()) finish_sample();
            sample(next_sample_ + j * period);
            if (!pending_.empty() && pending_at_ <= now) finish_sample();
        }
        next_sample_ += due * period;
    }

    void power_on() override {
        regs_.fill(0);
        regs_[kPwrMgmt1] = 0x40;  // asleep
        regs_[kWhoAmI] = who_am_i_;
        fifo_.clear();
        pending_.clear();
        last_read_ = 0;
        next_sample_ = emulated_clock_us + period_us();
    }

    bool number_samples(bool on) override {
        numbered_ = on;
        return true;
    }

private:
    static constexpr unsigned char kSmplrtDiv = 0x19, kConfig = 0x1A, kFifoEn = 0x23, kIntStatus = 0x3A,
                                   kData = 0x3B, kUserCtrl = 0x6A, kPwrMgmt1 = 0x6B, kFifoCountH = 0x72,
                                   kFifoCountL = 0x73, kFifoRw = 0x74, kWhoAmI = 0x75;
    static constexpr unsigned char kFifoOverflow = 0x10, kDataReady = 0x01;

    bool awake() const { return (regs_[kPwrMgmt1] & 0x40) == 0; }
    bool fifo_on() const { return (regs_[kUserCtrl] & 0x40) != 0; }

    // The gyroscope's output rate is 8 kHz with the low-pass filter off
    // (DLPF_CFG 0 or 7), 1 kHz with it on; SMPLRT_DIV divides it.
    std::uint64_t period_us() const {
        const unsigned dlpf = regs_[kConfig] & 7;
        return std::uint64_t{dlpf == 0 || dlpf == 7 ? 125u : 1000u} * (1u + regs_[kSmplrtDiv]);
    }

    // Bytes one sample puts into the FIFO, by FIFO_EN's bits.
    std::size_t frame_bytes() const {
        const unsigned en = regs_[kFifoEn];
        return (en & 0x08 ? 6 : 0) + (en & 0x80 ? 2 : 0) + (en & 0x40 ? 2 : 0) + (en & 0x20 ? 2 : 0) +
               (en & 0x10 ? 2 : 0);
    }

    void store(unsigned char reg, unsigned char value) override {
        switch (reg) {
            case kSmplrtDiv:
            case kConfig:
                regs_[reg] = value;
                next_sample_ = emulated_clock_us + period_us();
                return;
            case kUserCtrl: {
                // FIFO_RESET (bit 2) empties the FIFO only while FIFO_EN
                // (bit 6) is off, before the write and in it; the reset bits
                // clear themselves.
                const bool was_on = fifo_on();
                if ((value & 0x04) != 0 && !was_on && (value & 0x40) == 0) {
                    fifo_.clear();
                    pending_.clear();
                }
                regs_[reg] = value & 0xF8;
                return;
            }
            case kPwrMgmt1: {
                if ((value & 0x80) != 0) {  // DEVICE_RESET
                    power_on();
                    return;
                }
                const bool was_awake = awake();
                regs_[reg] = value;
                if (!was_awake && awake()) next_sample_ = emulated_clock_us + period_us();
                return;
            }
            default:
                // Status, measurements, FIFO count and identity are read-only.
                if (reg == kIntStatus || (reg >= kData && reg <= 0x60) || reg == kFifoCountH ||
                    reg == kFifoCountL || reg == kWhoAmI)
                    return;
                regs_[reg] = value;
        }
    }

    // One sample, taken at `at`: the data registers take the measurement
    // (with the sample number in ACCEL_XOUT when numbering), and the FIFO,
    // when on, what FIFO_EN selects, in register order: its first 6 bytes at
    // once, the rest one microsecond later (finish_sample), so a test can
    // stop the clock on a sample half written.
    void sample(std::uint64_t at) {
        const std::uint64_t n = samples_++;
        for (std::size_t i = 0; i < environment_.size(); ++i) regs_[kData + i] = environment_[i];
        if (numbered_) {
            regs_[kData] = static_cast<unsigned char>((n >> 8) & 0xFF);
            regs_[kData + 1] = static_cast<unsigned char>(n & 0xFF);
        }
        regs_[kIntStatus] |= kDataReady;
        if (!fifo_on()) return;
        const unsigned en = regs_[kFifoEn];
        std::vector<unsigned char> bytes;
        const auto take = [&](unsigned first, unsigned count) {
            bytes.insert(bytes.end(), regs_.begin() + first, regs_.begin() + first + count);
        };
        if (en & 0x08) take(0x3B, 6);  // accelerometer
        if (en & 0x80) take(0x41, 2);  // temperature
        if (en & 0x40) take(0x43, 2);  // gyroscope x
        if (en & 0x20) take(0x45, 2);  // y
        if (en & 0x10) take(0x47, 2);  // z
        const std::size_t now = std::min<std::size_t>(bytes.size(), 6);
        for (std::size_t i = 0; i < now; ++i) push(bytes[i]);
        pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(now), bytes.end());
        pending_at_ = at + 1;
    }

    // The rest of the sample half written, unless the FIFO was turned off
    // or emptied meanwhile.
    void finish_sample() {
        if (fifo_on()) {
            for (const unsigned char b : pending_) push(b);
        }
        pending_.clear();
    }

    // A full FIFO loses its oldest byte to each new one.
    void push(unsigned char byte) {
        if (fifo_.size() == capacity_) {
            fifo_.pop_front();
            regs_[kIntStatus] |= kFifoOverflow;
        }
        fifo_.push_back(byte);
    }

    // An empty FIFO answers with the byte read last.
    unsigned char pop() {
        if (!fifo_.empty()) {
            last_read_ = fifo_.front();
            fifo_.pop_front();
        }
        return last_read_;
    }

    const unsigned char who_am_i_;
    const std::size_t capacity_;
    std::array<unsigned char, 14> environment_{};  // accel x, y, z, temperature, gyro x, y, z
    std::deque<unsigned char> fifo_;
    std::vector<unsigned char> pending_;  // the part of a sample not yet in the FIFO
    std::uint64_t pending_at_ = 0;        // when it goes in
    unsigned char last_read_ = 0;
    std::uint64_t next_sample_ = 0;
    std::uint64_t samples_ = 0;  // taken since the chip was added
    bool numbered_ = false;
};

struct Device {
    bool spi = false;
    // I2C bus
    std::map<unsigned, std::unique_ptr<Chip>> chips;
    // SPI device
    std::uint32_t mode = 0;
    std::uint8_t bits_per_word = 8;
    std::uint32_t speed_hz = 500000;
    std::uint8_t lsb_first = 0;
    std::vector<std::vector<unsigned char>> frames;
    std::size_t next_frame = 0;
    // injected failures
    unsigned fail_count = 0;
    int fail_err = 0;
    std::map<unsigned long, int> refused;
    bool unplugged = false;  // opens fail with ENOENT
    // records
    long opens = 0;
    long open_now = 0;
    int open_flags = 0;
    long transfers = 0;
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

bool is_fake(const char* path) {
    return path != nullptr && std::strncmp(path, BUSEMU_PREFIX, sizeof BUSEMU_PREFIX - 1) == 0;
}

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

#define BUSEMU_NEXT(type, name)                                       \
    ([] {                                                             \
        static const type fn = next_definition<type>(name);           \
        return fn;                                                    \
    }())

int real_close(int fd) { return BUSEMU_NEXT(CloseFn, "close")(fd); }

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
    const int fd = BUSEMU_NEXT(OpenFn, "open")("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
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

struct Outcome {
    int result;
    int error;
};

Outcome fail(int err) { return {-1, err}; }

Outcome i2c_rdwr(Device& d, void* arg, busemu_op& op) {
    auto* data = static_cast<i2c_rdwr_ioctl_data*>(arg);
    if (data == nullptr || data->msgs == nullptr) return fail(EFAULT);
    op.count = data->nmsgs;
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
    if (data->nmsgs > 0 && !(data->msgs[0].flags & I2C_M_RD) && data->msgs[0].len > 0) {
        op.reg = data->msgs[0].buf[0];
        std::memcpy(op.tx, data->msgs[0].buf, std::min<std::size_t>(data->msgs[0].len, BUSEMU_TX_BYTES));
    }
    if (d.fail_count > 0) {
        d.fail_count -= 1;
        return fail(d.fail_err != 0 ? d.fail_err : EREMOTEIO);
    }
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& m = data->msgs[i];
        const auto chip = d.chips.find(m.addr);
        if (chip == d.chips.end()) return fail(EREMOTEIO);  // nobody acknowledged the address
        Chip& c = *chip->second;
        if (!c.powered) return fail(ENXIO);  // a chip without power NACKs its address too
        if (m.flags & I2C_M_RD) {
            for (unsigned k = 0; k < m.len; ++k) m.buf[k] = c.read_next();
        } else if (m.len > 0) {
            c.set_pointer(m.buf[0]);
            for (unsigned k = 1; k < m.len; ++k) c.write_next(m.buf[k]);
        }
    }
    d.transfers += 1;
    return {static_cast<int>(data->nmsgs), 0};
}

Outcome i2c_ioctl(Device& d, unsigned long request, void* arg, busemu_op& op) {
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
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
        const auto* tx = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(xfers[0].tx_buf));
        std::memcpy(op.tx, tx, std::min<std::size_t>(xfers[0].len, BUSEMU_TX_BYTES));
    }

    if (total > kSpiMessageMax) return fail(EMSGSIZE);
    if (d.fail_count > 0) {
        d.fail_count -= 1;
        return fail(d.fail_err != 0 ? d.fail_err : EIO);
    }
    static const std::vector<unsigned char> silence;
    const auto& frame = d.frames.empty() ? silence
                                         : d.frames[std::min(d.next_frame, d.frames.size() - 1)];
    d.next_frame += 1;
    std::size_t offset = 0;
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
    if (dead != 0) {
        out = fail(dead);
    } else if (refusal != d.refused.end()) {
        out = fail(refusal->second);
        if (!d.spi && (request == I2C_SLAVE || request == I2C_SLAVE_FORCE))
            op.value = reinterpret_cast<unsigned long>(arg);
    } else {
        out = d.spi ? spi_ioctl(d, request, arg, op) : i2c_ioctl(d, request, arg, op);
    }
    op.result = out.result;
    op.error = out.error;
    d.op_total += 1;
    if (d.ops.size() < BUSEMU_MAX_OPS) {
        try {
            d.ops.push_back(op);
        } catch (const std::bad_alloc&) {
        }
    }
    d.last = op;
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

int add_device(const char* path, bool spi, unsigned addr) {
    if (!is_fake(path)) return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        auto [it, added] = s.devices.try_emplace(path);
        Device& d = it->second;
        if (added) d.spi = spi;
        if (d.spi != spi) return -1;
        if (!spi && !d.chips.contains(addr)) d.chips.emplace(addr, std::make_unique<Chip>());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Puts `chip` at `addr` on the I2C bus `path` (made on first use), in place
// of whatever answered there.
int add_model(const char* path, unsigned addr, std::unique_ptr<Chip> (*make)()) {
    if (!is_fake(path)) return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    try {
        auto [it, added] = s.devices.try_emplace(path);
        if (it->second.spi) return -1;
        it->second.chips[addr] = make();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

// Runs `fn` on the chip at `addr` of the I2C bus `path` under the lock; -1
// when there is none.
template <class Fn>
int with_chip(const char* path, unsigned addr, Fn fn) {
    return with_device(path, -1, [&](Device& d) {
        const auto chip = d.chips.find(addr);
        if (d.spi || chip == d.chips.end()) return -1;
        return fn(*chip->second);
    });
}

}  // namespace

// ---- interposed libc entry points ----

extern "C" int open(const char* path, int flags, ...) {
    if (is_fake(path)) return open_fake(path, flags);
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return BUSEMU_NEXT(OpenFn, "open")(path, flags, mode);
}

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
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fake_fds.load() != 0) {
        State& s = state();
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
            s.fds.erase(it);
            s.dead.erase(fd);
            --fake_fds;
        }
    }
    return real_close(fd);
}

// ---- control API ----

extern "C" void busemu_reset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
    s.fds.clear();
    s.dead.clear();
    fake_fds = 0;
    emulated_clock_us = 0;
}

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

extern "C" int busemu_add_spi(const char* path) { return add_device(path, true, 0); }

extern "C" int busemu_set_registers(const char* path, unsigned addr, unsigned reg,
                                    const unsigned char* bytes, size_t n) {
    return with_chip(path, addr, [&](Chip& c) {
        for (size_t i = 0; i < n; ++i) c.poke(static_cast<unsigned char>((reg + i) & 0xFF), bytes[i]);
        return 0;
    });
}

extern "C" int busemu_get_registers(const char* path, unsigned addr, unsigned reg, unsigned char* out,
                                    size_t n) {
    return with_chip(path, addr, [&](Chip& c) {
        if (out == nullptr && n > 0) return -1;
        for (size_t i = 0; i < n; ++i) out[i] = c.peek(static_cast<unsigned char>((reg + i) & 0xFF));
        return 0;
    });
}

extern "C" int busemu_add_bmp280(const char* path, unsigned addr) {
    return add_model(path, addr, []() -> std::unique_ptr<Chip> { return std::make_unique<Bmp280>(); });
}

extern "C" int busemu_add_mpu6050(const char* path, unsigned addr) {
    return add_model(path, addr, []() -> std::unique_ptr<Chip> { return std::make_unique<Mpu>(0x68, 1024); });
}

extern "C" int busemu_add_mpu9250(const char* path, unsigned addr) {
    return add_model(path, addr, []() -> std::unique_ptr<Chip> { return std::make_unique<Mpu>(0x71, 512); });
}

extern "C" int busemu_number_samples(const char* path, unsigned addr, int on) {
    return with_chip(path, addr, [&](Chip& c) { return c.number_samples(on != 0) ? 0 : -1; });
}

extern "C" void busemu_advance_clock(unsigned long long us) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    emulated_clock_us += us;
    for (auto& [path, device] : s.devices)
        for (auto& [addr, chip] : device.chips) chip->advance(emulated_clock_us);
}

extern "C" unsigned long long busemu_clock(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return emulated_clock_us;
}

extern "C" int busemu_power(const char* path, unsigned addr, int on) {
    return with_chip(path, addr, [&](Chip& c) {
        if (on != 0 && !c.powered) c.power_on();
        c.powered = on != 0;
        return 0;
    });
}

extern "C" int busemu_set_frames(const char* path, const unsigned char* frames, size_t frame_len,
                                 size_t count) {
    return with_device(path, -1, [&](Device& d) {
        if (!d.spi) return -1;
        try {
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

extern "C" int busemu_fail_next(const char* path, unsigned count, int err) {
    return with_device(path, -1, [&](Device& d) {
        d.fail_count = count;
        d.fail_err = err;
        return 0;
    });
}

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
    return with_device(path, -1L, [](Device& d) { return d.opens; });
}

extern "C" long busemu_open_now(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.open_now; });
}

extern "C" int busemu_open_flags(const char* path) {
    return with_device(path, -1, [](Device& d) { return d.open_flags; });
}

extern "C" long busemu_transfer_count(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.transfers; });
}

extern "C" long busemu_op_count(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.op_total; });
}

extern "C" int busemu_op_at(const char* path, size_t index, struct busemu_op* out) {
    return with_device(path, -1, [&](Device& d) {
        if (out == nullptr || index >= d.ops.size()) return -1;
        *out = d.ops[index];
        return 0;
    });
}

extern "C" int busemu_op_last(const char* path, struct busemu_op* out) {
    return with_device(path, -1, [&](Device& d) {
        if (out == nullptr || d.op_total == 0) return -1;
        *out = d.last;
        return 0;
    });
}

extern "C" long busemu_spi_mode(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.mode) : -1L; });
}

extern "C" long busemu_spi_bits_per_word(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.bits_per_word) : -1L; });
}

extern "C" long busemu_spi_speed_hz(const char* path) {
    return with_device(path, -1L, [](Device& d) { return d.spi ? static_cast<long>(d.speed_hz) : -1L; });
}
