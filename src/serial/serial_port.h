// A thin serial port of our own, shared by the device client (which opens it
// and reads raw payloads) and the command channel's reader thread (which reads
// lines). termios on POSIX, the Win32 serial API on Windows.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include "src/serial/port_holder.h"

namespace kiv {

// Outcome of one read. `failed` means the port is closed, was closed during the
// read, or was lost (unplugged); `data` then holds nothing useful.
struct SerialReadResult {
    QByteArray data;
    bool failed = false;
    QString error;  // the failure text when `failed`
};

// One open serial port. Any thread may write while one other thread reads, and
// any thread may close it: close() wakes a blocked reader or writer, waits for
// it to leave the port and only then releases the handle, so a handle is never
// released under a thread that still uses it. Reads are serialised among
// themselves; bytes after a line feed stay buffered for the next read.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();  // closes
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Opens `port_name` at `baudrate`, 8N1, raw, without hardware flow control
    // (neither RTS/CTS nor DSR/DTR), for this program alone: while it is open,
    // another program's open fails and leaves it untouched. `timeout` is the
    // read timeout in seconds. False on failure, with the reason in error_string().
    bool open(const QString &port_name, int baudrate = 115200, double timeout = 1.0);
    // After an open() that failed because another program holds the port:
    // that program (pid 0 when it could not be found). Nothing otherwise.
    std::optional<PortHolder> held_by() const;

    bool is_open() const;
    void close();

    QString port_name() const;
    QString error_string() const;
    double timeout() const;
    void set_timeout(double seconds);

    // How long one write may wait in all while the output is full (a device
    // that stopped reading); 15 seconds unless set.
    double write_timeout() const;
    void set_write_timeout(double seconds);

    // Writes every byte, waiting while the output is full but no longer than
    // the write timeout. False when the port is closed, fails or the time ran
    // out (the reason is in error_string()); `written`, when given, gets the
    // number of bytes the port took.
    bool write(const QByteArray &data, qsizetype *written = nullptr);

    // The bytes up to and including the next line feed, never more; or what has
    // arrived when no further byte came for `timeout` seconds (possibly nothing).
    SerialReadResult read_line();

    // Up to `size` bytes: returns when all have arrived or when no further byte
    // came for `timeout` seconds.
    SerialReadResult read(qsizetype size);

    // Discards every byte received and not yet read.
    void reset_input_buffer();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kiv
