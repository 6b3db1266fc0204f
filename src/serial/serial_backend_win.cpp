// Windows serial handle: overlapped I/O on the COM port, with a manual-reset
// event that interrupt() sets so that a blocked read or write ends at once.
#ifdef _WIN32

#include "src/serial/serial_backend.h"

#include <windows.h>

namespace kiv::detail {

namespace {

QString last_error_text(DWORD code) {
    wchar_t *buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buf, static_cast<int>(n)).trimmed()
                     : QStringLiteral("error %1").arg(code);
    if (buf) LocalFree(buf);
    return text;
}

class WinSerialBackend final : public SerialBackend {
public:
    WinSerialBackend(HANDLE port, HANDLE cancel) : port_(port), cancel_(cancel) {}

    ~WinSerialBackend() override {
        CloseHandle(port_);
        CloseHandle(cancel_);
    }

    Status read_some(QByteArray &out, int ms, QString *error) override {
        // Ask the driver to return as soon as one byte is there, or after `ms`.
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = ms > 0 ? static_cast<DWORD>(ms) : 1;
        if (!SetCommTimeouts(port_, &t)) {
            *error = last_error_text(GetLastError());
            return Status::Failed;
        }
        char buf[4096];
        DWORD got = 0;
        const Status s = overlapped(
            [&](OVERLAPPED *ov) { return ReadFile(port_, buf, sizeof buf, nullptr, ov); }, &got, error);
        if (s != Status::Data) return s;
        if (got == 0) return Status::Timeout;
        out.append(buf, static_cast<qsizetype>(got));
        return Status::Data;
    }

    Status write_all(const QByteArray &data, int ms, QString *error, qsizetype *written) override {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms > 0 ? ms : 0);
        qsizetype done = 0;
        while (done < data.size()) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                *written = done;
                return Status::Timeout;
            }
            DWORD put = 0;
            const Status s = overlapped(
                [&](OVERLAPPED *ov) {
                    return WriteFile(port_, data.constData() + done, static_cast<DWORD>(data.size() - done),
                                     nullptr, ov);
                },
                &put, error, static_cast<DWORD>(deadline - now));
            done += put;
            if (s != Status::Data) {
                *written = done;
                return s;
            }
        }
        *written = done;
        return Status::Data;
    }

    void interrupt() override { SetEvent(cancel_); }

    void flush_input() override { PurgeComm(port_, PURGE_RXCLEAR | PURGE_RXABORT); }

private:
    // Starts one overlapped call and waits for it, for the interruption, or
    // for `ms` milliseconds (then it is cancelled: Timeout, with what it did).
    template <typename Start>
    Status overlapped(Start start, DWORD *transferred, QString *error, DWORD ms = INFINITE) {
        if (WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) return Status::Interrupted;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ov.hEvent) {
            *error = last_error_text(GetLastError());
            return Status::Failed;
        }
        Status result = Status::Data;
        if (!start(&ov) && GetLastError() != ERROR_IO_PENDING) {
            *error = last_error_text(GetLastError());
            result = Status::Failed;
        } else {
            HANDLE events[2] = {ov.hEvent, cancel_};
            const DWORD w = WaitForMultipleObjects(2, events, FALSE, ms);
            if (w != WAIT_OBJECT_0) {
                CancelIoEx(port_, &ov);
                result = w == WAIT_TIMEOUT ? Status::Timeout : Status::Interrupted;
            }
            if (!GetOverlappedResult(port_, &ov, transferred, TRUE) && result == Status::Data) {
                *error = last_error_text(GetLastError());  // e.g. the device was unplugged
                result = Status::Failed;
            }
        }
        CloseHandle(ov.hEvent);
        return result;
    }

    HANDLE port_;
    HANDLE cancel_;
};

}  // namespace

std::unique_ptr<SerialBackend> SerialBackend::open(const QString &port_name, int baudrate, QString *error,
                                                   bool *busy) {
    *busy = false;
    const QString path = port_name.startsWith(QLatin1String("\\\\.\\")) ? port_name
                                                                         : QStringLiteral("\\\\.\\") + port_name;
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The port is opened without sharing: another program's handle denies ours.
        *busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        *error = QStringLiteral("could not open port %1: %2").arg(port_name, last_error_text(code));
        return nullptr;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        *error = QStringLiteral("could not configure port %1: %2").arg(port_name, last_error_text(GetLastError()));
        CloseHandle(h);
        return nullptr;
    }
    dcb.BaudRate = static_cast<DWORD>(baudrate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        *error = QStringLiteral("could not configure port %1: %2").arg(port_name, last_error_text(GetLastError()));
        CloseHandle(h);
        return nullptr;
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!cancel) {
        *error = last_error_text(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<WinSerialBackend>(h, cancel);
}

}  // namespace kiv::detail

#endif  // _WIN32
