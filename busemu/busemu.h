/*
 * busemu: user-space stand-ins for Linux i2c-dev and spidev devices, for
 * testing bus drivers on machines without I2C or SPI hardware.
 *
 * The library defines open, open64, openat, openat64, __open_2, __open64_2,
 * ioctl and close. Paths starting with BUSEMU_PREFIX ("/busemu/") are fake
 * devices; every other call goes on to the next definition (libc) unchanged.
 * A fake device gets a real descriptor (on /dev/null), so descriptor numbers
 * never collide and close() releases it as usual; ioctl() on it is answered
 * by the emulation. Opening a fake path that was not added fails with ENOENT.
 *
 * Two ways to use it:
 *  - link it into a test executable: symbol lookup then finds these functions
 *    before libc's, also for code in static libraries of that executable
 *    (and behind ThreadSanitizer's own wrappers, which forward to the next
 *    definition);
 *  - LD_PRELOAD it into a process (for example a Python interpreter) and
 *    drive it through this C API, e.g. from ctypes. Only C types cross the
 *    API; struct busemu_op is plain C.
 * Every function is thread-safe: a driver thread may be inside ioctl() while
 * another thread programs or inspects the devices (one process-wide lock).
 *
 * I2C bus (created by busemu_add_i2c):
 *  - I2C_RDWR: the kernel's limits apply (at most 42 messages, each at most
 *    8192 bytes, else EINVAL). Messages are processed in order; a message to
 *    an address with no device is NACKed: the ioctl fails with EREMOTEIO (a
 *    chip whose power is off, see busemu_power, with ENXIO), and the
 *    messages before it have had their effect. A write message's first byte
 *    sets the device's register pointer, further bytes are written from
 *    there; a read message returns registers from the pointer on. The
 *    pointer advances with every byte and wraps at 256. Success returns the
 *    number of messages.
 *  - A plain device (busemu_add_i2c) is 256 bytes of registers, all
 *    writable. The chip models below answer like the parts they are named
 *    after, for the registers listed; their other registers are plain.
 *  - I2C_SLAVE, I2C_SLAVE_FORCE: accepted (addresses up to 0x7f) and recorded.
 *  - I2C_FUNCS: reports I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL.
 * SPI device (created by busemu_add_spi):
 *  - SPI_IOC_WR_MODE, _MODE32, _BITS_PER_WORD, _MAX_SPEED_HZ, _LSB_FIRST are
 *    stored and recorded; the matching SPI_IOC_RD_* return them.
 *  - SPI_IOC_MESSAGE(n): one exchange; rx is filled from the next programmed
 *    frame (frames are consumed one per exchange, the last one repeats; bytes
 *    past a frame, or with no frame, read 0). More than 4096 bytes in one
 *    message fail with EMSGSIZE. Success returns the number of bytes.
 * Any other request on a fake descriptor fails with ENOTTY.
 * Every ioctl on a fake device is recorded, refused or not.
 *
 * Chip models on an I2C bus:
 *  - BMP280 (busemu_add_bmp280): calibration words at 0x88..0x9F, chip id
 *    0x58 at 0xD0; bus writes change only ctrl_meas (0xF4), config (0xF5)
 *    and the soft reset (0xB6 written to 0xE0); every other register is
 *    read-only. The test sets the calibration and the measurement (20-bit
 *    pressure then temperature at 0xF7..0xFC, as the chip lays them out)
 *    with busemu_set_registers (which sets ctrl_meas as a bus write would,
 *    for a chip set up beforehand). The measurement reads back once ctrl_meas
 *    has been set to normal or forced mode (mode bits not 00) since power-on,
 *    each value only while its oversampling (osrs_p, osrs_t) is not 0;
 *    otherwise it reads 0x80 0x00 0x00, the chip's reset value. A power-on
 *    or soft reset puts ctrl_meas and config back to 0 and keeps the
 *    calibration (it is non-volatile).
 *  - MPU-6050 (busemu_add_mpu6050; FIFO of 1024 bytes, WHO_AM_I 0x68) and
 *    MPU-9250 (busemu_add_mpu9250; 512 bytes, WHO_AM_I 0x71). Power-on
 *    state: every register 0 but PWR_MGMT_1 (0x6B) = 0x40, asleep, and
 *    WHO_AM_I. Awake (SLEEP, bit 6 of 0x6B, clear), the chip takes a sample
 *    every (1 + SMPLRT_DIV) periods of its internal rate, 1 kHz with the
 *    low-pass filter on (CONFIG 0x1A bits 2..0 from 1 to 6) and 8 kHz
 *    without, on the emulated clock only (busemu_advance_clock): a test
 *    that stalls cannot overflow it by accident. A sample copies the
 *    measurement the test set at ACCEL_XOUT_H..GYRO_ZOUT_L (0x3B..0x48,
 *    14 bytes) into those registers (with busemu_number_samples on, the
 *    sample's number since the chip was added, modulo 65536, replaces
 *    ACCEL_XOUT), sets DATA_RDY (bit 0) in INT_STATUS (0x3A), and, while
 *    USER_CTRL (0x6A) has FIFO_EN (bit 6), appends to the FIFO what FIFO_EN
 *    (0x23) selects in register order: accelerometer (bit 3, 6 bytes),
 *    temperature (bit 7), gyroscope x, y, z (bits 6, 5, 4; 2 bytes each):
 *    the first 6 bytes at the sample's time, the rest one emulated
 *    microsecond later, so a clock stopped exactly on a sample leaves it
 *    half written (as a read of the chip may find one).
 *    A full FIFO loses its oldest byte to each new one and sets FIFO_OFLOW
 *    (bit 4) in INT_STATUS; reading INT_STATUS clears it. FIFO_COUNT_H/L
 *    (0x72, 0x73) hold the bytes in the FIFO; a burst read of FIFO_R_W
 *    (0x74) takes the FIFO's bytes oldest first without moving the register
 *    pointer, and answers the byte read last once it is empty. FIFO_RESET
 *    (USER_CTRL bit 2) empties the FIFO only when FIFO_EN is off both before
 *    the write and in the value written; it and the other reset bits (0, 1)
 *    read back 0. DEVICE_RESET (PWR_MGMT_1 bit 7) is a power-on reset.
 *    Writes to INT_STATUS, the measurement registers (0x3B..0x60), the FIFO
 *    count and WHO_AM_I are ignored.
 *  - Power (busemu_power): a chip whose power is off NACKs every message
 *    (ENXIO); back on, a model is in its power-on state (a BMP280 keeping
 *    its calibration and an MPU its measurement); a plain device keeps its
 *    registers.
 *
 * Counts are long; a query about a path that was never added returns -1.
 */
#ifndef BUSEMU_H
#define BUSEMU_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BUSEMU_PREFIX "/busemu/"
#define BUSEMU_TX_BYTES 16  /* bytes of each SPI exchange kept in a record */
#define BUSEMU_MAX_OPS 65536 /* records kept per device; later ones are counted only */

/* One ioctl on a fake device. Fields that do not apply to the request are 0. */
struct busemu_op {
    unsigned long request;  /* the request code as passed */
    int result;             /* what ioctl() returned */
    int error;              /* errno set with a -1 result, else 0 */
    unsigned long value;    /* I2C_SLAVE*: the address; SPI_IOC_WR_*: the value written */
    unsigned count;         /* I2C_RDWR: messages; SPI_IOC_MESSAGE(n): n */
    unsigned addr[2];       /* I2C_RDWR: address of messages 0 and 1 */
    unsigned flags[2];      /* I2C_RDWR: flags of messages 0 and 1 */
    unsigned len[2];        /* I2C_RDWR: length of messages 0 and 1; SPI: of transfers 0 and 1 */
    unsigned reg;           /* I2C_RDWR: first byte of message 0 when it writes */
    unsigned speed_hz;      /* SPI_IOC_MESSAGE: speed_hz of transfer 0 */
    unsigned bits_per_word; /* SPI_IOC_MESSAGE: bits_per_word of transfer 0 */
    unsigned char tx[BUSEMU_TX_BYTES]; /* SPI_IOC_MESSAGE: first bytes sent (zeros without tx_buf);
                                          I2C_RDWR: first bytes of message 0 when it writes */
};

/* Forgets every device, record and injected failure. Descriptors still open
 * on fake devices become plain /dev/null descriptors. */
void busemu_reset(void);

/* The code of a request or flag by its header name, for callers without the
 * kernel headers: "I2C_SLAVE", "I2C_SLAVE_FORCE", "I2C_FUNCS", "I2C_RDWR",
 * "I2C_M_RD", "SPI_IOC_MESSAGE_1", "SPI_IOC_WR_MODE", "SPI_IOC_WR_MODE32",
 * "SPI_IOC_WR_BITS_PER_WORD", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_LSB_FIRST"
 * and the SPI_IOC_RD_ counterparts. 0 for any other name. */
unsigned long busemu_code(const char* name);

/* Adds a device answering at `addr` on the I2C bus `path` (the bus is made on
 * first use), with all registers 0. 0 on success; -1 when `path` is outside
 * BUSEMU_PREFIX or is an SPI device. */
int busemu_add_i2c(const char* path, unsigned addr);

/* Sets `n` registers of the device at `addr`, from `reg` on (wrapping at
 * 256). On a chip model the value is stored as it is, without what a bus
 * write would do (read-only registers included: an MPU's INT_STATUS, say),
 * except that a BMP280's 0xF7..0xFC and an MPU's 0x3B..0x48 set the
 * measurement the chip makes, a BMP280's ctrl_meas is set as a bus write
 * sets it, and an MPU's FIFO_R_W cannot be set. 0, or -1 when there is no
 * such device. */
int busemu_set_registers(const char* path, unsigned addr, unsigned reg,
                         const unsigned char* bytes, size_t n);

/* Reads `n` registers of the device at `addr`, from `reg` on (wrapping at
 * 256), into `out` as a bus read would, but without its side effects (the
 * FIFO is not drained, INT_STATUS not cleared): FIFO_R_W shows the oldest
 * byte. 0, or -1 when there is no such device. */
int busemu_get_registers(const char* path, unsigned addr, unsigned reg, unsigned char* out, size_t n);

/* Put a chip model at `addr` on the I2C bus `path` (made on first use), in
 * place of any device there, in its power-on state. 0, or -1 when `path` is
 * outside BUSEMU_PREFIX or is an SPI device. */
int busemu_add_bmp280(const char* path, unsigned addr);
int busemu_add_mpu6050(const char* path, unsigned addr);
int busemu_add_mpu9250(const char* path, unsigned addr);

/* With `on`, each sample of the MPU model at `addr` carries its number in
 * ACCEL_XOUT. 0, or -1 when there is no MPU model there. */
int busemu_number_samples(const char* path, unsigned addr, int on);

/* Moves the emulated clock (0 after busemu_reset) `us` microseconds on; the
 * MPU models take the samples that fall due. */
void busemu_advance_clock(unsigned long long us);
unsigned long long busemu_clock(void);

/* Switches the power of the device at `addr` off (`on` 0) or on. 0, or -1
 * when there is no such device. */
int busemu_power(const char* path, unsigned addr, int on);

/* Adds an SPI device at `path`: mode 0, 8 bits per word, 500000 Hz, no
 * frames. 0, or -1 when `path` is outside BUSEMU_PREFIX or is an I2C bus. */
int busemu_add_spi(const char* path);

/* Replaces the frames of the SPI device: `count` frames of `frame_len` bytes
 * each, back to back in `frames`, answered from the next exchange on. 0, or
 * -1 when there is no such SPI device. */
int busemu_set_frames(const char* path, const unsigned char* frames, size_t frame_len,
                      size_t count);

/* The next `count` data transfers (I2C_RDWR or SPI_IOC_MESSAGE) fail with
 * errno `err` (0 means EREMOTEIO on I2C, EIO on SPI), replacing any earlier
 * injection. 0, or -1 for an unknown path. */
int busemu_fail_next(const char* path, unsigned count, int err);

/* Every ioctl `request` on the device fails with errno `err` (0 means EINVAL)
 * until busemu_reset(). 0, or -1 for an unknown path. */
int busemu_refuse(const char* path, unsigned long request, int err);

/* The adapter or device at `path` goes away, as when it is unplugged: every
 * ioctl on a descriptor opened on it before fails with errno `err` (0 means
 * ENODEV) until that descriptor is closed, even after busemu_plug(), and
 * opening `path` fails with ENOENT until busemu_plug(). 0, or -1 for an
 * unknown path. */
int busemu_unplug(const char* path, int err);

/* The device is back: `path` opens again, with its registers and frames as
 * they were; an SPI device's settings are back at their defaults (mode 0, 8
 * bits per word, 500000 Hz), as a device that lost power has them. 0, or -1
 * for an unknown path. */
int busemu_plug(const char* path);

/* Successful opens, descriptors open now, and the flags of the latest open. */
long busemu_open_count(const char* path);
long busemu_open_now(const char* path);
int busemu_open_flags(const char* path);

/* Successful data transfers (I2C_RDWR or SPI_IOC_MESSAGE). */
long busemu_transfer_count(const char* path);

/* Every ioctl on the device so far, including those no longer kept. */
long busemu_op_count(const char* path);

/* Copies record `index` (0 = first ioctl) into `out`. 0, or -1 when the path
 * is unknown or the record is not kept. */
int busemu_op_at(const char* path, size_t index, struct busemu_op* out);

/* Copies the latest record into `out`. 0, or -1 when there is none. */
int busemu_op_last(const char* path, struct busemu_op* out);

/* SPI device settings as last written: mode (mode32 included), bits per
 * word, max speed in Hz. -1 for an unknown path or an I2C bus. */
long busemu_spi_mode(const char* path);
long busemu_spi_bits_per_word(const char* path);
long busemu_spi_speed_hz(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* BUSEMU_H */
