// The operating-system half of SerialPort: one open port handle with a read
// that waits a bounded time, a full write, and a wake-up that makes blocked
// calls return. POSIX (termios) and Windows (Win32 serial API) variants.
#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

namespace kiv::detail {

class SerialBackend {
public:
    enum class Status { Data, Timeout, Interrupted, Failed };

    // Opens the port raw, 8N1, without flow control, for this program alone;
    // null with `error` set on failure, and `busy` set when another program
    // holds the port (which is then left exactly as it was).
    static std::unique_ptr<SerialBackend> open(const QString &port_name, int baudrate, QString *error, bool *busy);

    virtual ~SerialBackend() = default;  // releases the handle

    // Appends what has arrived to `out`, waiting at most `ms` milliseconds for
    // the first byte. Interrupted once interrupt() was called.
    virtual Status read_some(QByteArray &out, int ms, QString *error) = 0;
    // Writes every byte within `ms` milliseconds (Data); Timeout when the
    // port took no more by then, Interrupted or Failed when it cannot.
    // `written` gets the bytes the port took either way.
    virtual Status write_all(const QByteArray &data, int ms, QString *error, qsizetype *written) = 0;
    // Makes every blocked and every later read_some/write_all return Interrupted.
    virtual void interrupt() = 0;
    // Drops what the driver received and nobody read yet.
    virtual void flush_input() = 0;
};

}  // namespace kiv::detail
