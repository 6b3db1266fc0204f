#include "src/serial/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/serial/serial_backend.h"

namespace kiv {

using detail::SerialBackend;

namespace {

// Cap on a line without line feed: such a run is handed out in pieces.
constexpr qsizetype kMaxLineLength = 1 << 20;

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

struct SerialPort::Impl {
    // The handle's life, guarded by `m`: operations register in `active` and
    // close() releases the handle only once none is left.
    mutable std::mutex m;
    std::condition_variable drained;
    std::unique_ptr<SerialBackend> backend;
    int active = 0;
    std::atomic<bool> open{false};
    QString name;
    QString error;
    std::optional<PortHolder> holder;  // the last open() met a port held by another program
    std::atomic<int> timeout_ms{1000};
    std::atomic<int> write_timeout_ms{15000};

    std::mutex read_mutex;   // one reader at a time; guards `pending`
    QByteArray pending;      // received but not yet handed out
    std::mutex write_mutex;  // one writer at a time

    SerialBackend *begin() {
        std::lock_guard lock(m);
        if (!open.load()) return nullptr;
        ++active;
        return backend.get();
    }
    void end() {
        std::lock_guard lock(m);
        // close() waits for the last operation only.
        if (--active == 0) drained.notify_all();
    }
    void set_error(const QString &text) {
        std::lock_guard lock(m);
        error = text;
    }

    // Reads into `pending` until `enough` holds or no byte came for the
    // timeout. False (with `result` marked failed) when the port failed.
    template <typename Enough>
    bool fill_until(SerialBackend *b, Enough enough, SerialReadResult &result) {
        const auto idle = std::chrono::milliseconds(timeout_ms.load());
        auto deadline = Clock::now() + idle;
        bool first = true;  // a zero timeout still takes what has arrived
        while (!enough()) {
            if (!first && Clock::now() >= deadline) return true;
            first = false;
            QString err;
            const auto status = b->read_some(pending, ms_until(deadline), &err);
            if (status == SerialBackend::Status::Data) {
                deadline = Clock::now() + idle;  // the timeout counts from the last byte
            } else if (status == SerialBackend::Status::Interrupted) {
                result.failed = true;
                result.error = QStringLiteral("port closed");
                return false;
            } else if (status == SerialBackend::Status::Failed) {
                result.failed = true;
                result.error = err;
                set_error(err);
                return false;
            }
        }
        return true;
    }
};

SerialPort::SerialPort() : d(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const QString &port_name, int baudrate, double timeout) {
    close();
    set_timeout(timeout);
    QString err;
    bool busy = false;
    auto backend = SerialBackend::open(port_name, baudrate, &err, &busy);
    std::optional<PortHolder> holder;
    if (busy) holder = find_port_holder(port_name).value_or(PortHolder{});
    {
        std::lock_guard rl(d->read_mutex);
        d->pending.clear();
    }
    std::lock_guard lock(d->m);
    d->name = port_name;
    d->holder = holder;
    if (!backend) {
        d->error = err;
        return false;
    }
    d->backend = std::move(backend);
    d->error.clear();
    d->open.store(true);
    return true;
}

bool SerialPort::is_open() const { return d->open.load(); }

void SerialPort::close() {
    std::unique_lock lock(d->m);
    if (!d->open.load()) return;
    d->open.store(false);
    d->backend->interrupt();
    d->drained.wait(lock, [this] { return d->active == 0; });
    d->backend.reset();
}

QString SerialPort::port_name() const {
    std::lock_guard lock(d->m);
    return d->name;
}

std::optional<PortHolder> SerialPort::held_by() const {
    std::lock_guard lock(d->m);
    return d->holder;
}

QString SerialPort::error_string() const {
    std::lock_guard lock(d->m);
    return d->error;
}

double SerialPort::timeout() const { return d->timeout_ms.load() / 1000.0; }

void SerialPort::set_timeout(double seconds) {
    d->timeout_ms.store(seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5));
}

double SerialPort::write_timeout() const { return d->write_timeout_ms.load() / 1000.0; }

void SerialPort::set_write_timeout(double seconds) {
    d->write_timeout_ms.store(seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5));
}

bool SerialPort::write(const QByteArray &data, qsizetype *written) {
    std::lock_guard wl(d->write_mutex);
    if (written) *written = 0;
    SerialBackend *b = d->begin();
    if (!b) {
        d->set_error(QStringLiteral("port not open"));
        return false;
    }
    QString err;
    qsizetype done = 0;
    const int ms = d->write_timeout_ms.load();
    const auto status = b->write_all(data, ms, &err, &done);
    d->end();
    if (written) *written = done;
    switch (status) {
    case SerialBackend::Status::Data: return true;
    case SerialBackend::Status::Interrupted: d->set_error(QStringLiteral("port closed")); break;
    case SerialBackend::Status::Timeout:
        d->set_error(QStringLiteral("the device took no data for %1 seconds").arg(ms / 1000.0));
        break;
    case SerialBackend::Status::Failed: d->set_error(err); break;
    }
    return false;
}

SerialReadResult SerialPort::read_line() {
    std::lock_guard rl(d->read_mutex);
    SerialReadResult result;
    SerialBackend *b = d->begin();
    if (!b) {
        result.failed = true;
        result.error = QStringLiteral("port not open");
        return result;
    }
    qsizetype lf = -1;
    qsizetype scanned = 0;
    auto enough = [&] {
        lf = d->pending.indexOf('\n', scanned);
        scanned = d->pending.size();
        return lf >= 0 || scanned >= kMaxLineLength;
    };
    if (d->fill_until(b, enough, result)) {
        // Up to and including the line feed, or whatever came before the silence.
        const qsizetype take = lf >= 0 ? lf + 1 : d->pending.size();
        result.data = d->pending.left(take);
        d->pending.remove(0, take);
    }
    d->end();
    return result;
}

SerialReadResult SerialPort::read(qsizetype size) {
    std::lock_guard rl(d->read_mutex);
    SerialReadResult result;
    SerialBackend *b = d->begin();
    if (!b) {
        result.failed = true;
        result.error = QStringLiteral("port not open");
        return result;
    }
    if (d->fill_until(b, [&] { return d->pending.size() >= size; }, result)) {
        result.data = d->pending.left(size);
        d->pending.remove(0, result.data.size());
    }
    d->end();
    return result;
}

void SerialPort::reset_input_buffer() {
    std::lock_guard rl(d->read_mutex);
    d->pending.clear();
    if (SerialBackend *b = d->begin()) {
        b->flush_input();
        d->end();
    }
}

}  // namespace kiv
