// The device client on its own thread, for tests.
#include "tests/support/client_harness.h"

#include <cmath>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

#include "src/logging_config/logging_config.h"

namespace kiv::testsupport {

ClientTimings fast_client_timings() {
    // Only these eight entries are set; every other entry keeps the default of ClientTimings.
    ClientTimings t;
    t.keep_alive_ms = 300;
    t.retry_ms = 200;
    t.retry_after_s = 0.2;
    t.search_timeout_s = 0.3;
    t.permission_pause_s = 0.0;
    t.line_wait_s = 2.0;
    t.download_idle_s = 2.0;
    t.write_wait_s = 2.0;
    return t;
}

#define KIV_MS(field) TimingField{#field, &ClientTimings::field, nullptr}
#define KIV_S(field) TimingField{#field, nullptr, &ClientTimings::field}
// Built once, on the first call. Each macro turns the member's name into text and fills just one
// of the two pointers, which gives 2 millisecond entries and 28 second entries.
const std::vector<TimingField> &timing_fields() {
    static const std::vector<TimingField> fields{
        KIV_MS(keep_alive_ms),  KIV_MS(retry_ms),       KIV_S(retry_after_s),   KIV_S(search_timeout_s),
        KIV_S(permission_pause_s), KIV_S(restart_gone_s), KIV_S(battery_s),     KIV_S(bootreason_s),
        KIV_S(connect_s),       KIV_S(set_mirror_s),    KIV_S(get_mirror_s),    KIV_S(screenshot_s),
        KIV_S(remote_s),        KIV_S(power_s),         KIV_S(restart_s),       KIV_S(device_info_s),
        KIV_S(version_s),       KIV_S(logging_s),       KIV_S(serial_number_s), KIV_S(usb_power_s),
        KIV_S(file_list_s),     KIV_S(transfer_book_s), KIV_S(file_put_s),      KIV_S(continue_s),
        KIV_S(file_get_s),      KIV_S(line_wait_s),     KIV_S(download_idle_s), KIV_S(write_wait_s),
        KIV_S(jtag_wait_s),     KIV_S(upload_device_info_s),
    };
    return fields;
}
#undef KIV_MS
#undef KIV_S
// A new entry of the table must join the list above, or a scaled table would
// keep its product value: the table's size tells that one came.
static_assert(sizeof(ClientTimings) == 2 * sizeof(int) + 28 * sizeof(double),
              "ClientTimings changed: list the new entry in timing_fields()");

// Milliseconds are rounded half away from zero: 333 ms at factor 0.5 gives 166.5, stored as 167.
// Seconds are multiplied without rounding.
ClientTimings scaled_timings(double factor, const ClientTimings &base) {
    ClientTimings t = base;
    for (const TimingField &f : timing_fields()) {
        if (f.ms) t.*f.ms = int(std::lround(base.*f.ms * factor));
        else t.*f.s = base.*f.s * factor;
    }
    return t;
}

// The client is made here on the test thread and moved to thread_ before start() runs it. Its
// signals reach the harness queued, so records_ and frames change only while the test thread
// processes events, as wait_until does.
ClientHarness::ClientHarness(std::optional<QString> port_override, ClientTimings timings)
    : client_(std::make_unique<Client>(std::move(port_override))) {
    client_->set_timings(timings);
    client_->moveToThread(&thread_);
    connect(&thread_, &QThread::started, client_.get(), &Client::start);
    connect(client_.get(), &Client::update_state, this, [this](const ClientState &s) { records_ << s; },
            Qt::QueuedConnection);
    connect(client_.get(), &Client::update_mirror_bytes, this, [this](const QByteArray &b) { frames << b; },
            Qt::QueuedConnection);
}

ClientHarness::~ClientHarness() { shutdown(); }

void ClientHarness::start() { thread_.start(); }

// The flag makes a second call, such as the destructor's after an explicit shutdown, do nothing.
// The stop is awaited before the thread is ended.
void ClientHarness::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    client_->stop(true).waitForFinished();
    if (thread_.isRunning()) {
        // Deleted on its own thread as the thread ends, timers included.
        client_.release()->deleteLater();
        thread_.quit();
        thread_.wait();
    } else {
        // The thread never ran, so the client is deleted here directly.
        client_.reset();
    }
}

// The predicate is checked before the deadline, so one that already holds returns true even with a
// zero timeout. Otherwise events are processed in short slices until it holds or the time runs
// out.
bool ClientHarness::wait_until(const std::function<bool()> &pred, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

bool ClientHarness::wait_for_state(ClientState::State state, int timeout_ms) {
    return wait_until([&] { return last_state() == state; }, timeout_ms);
}

QList<ClientState::State> ClientHarness::state_changes() const {
    QList<ClientState::State> out;
    for (const auto &r : records_) {
        // Records whose progress is not 0 are skipped, and repeats in a row fold into one: states
        // X, X, Y, X give X, Y, X.
        if (r.progress == 0 && (out.isEmpty() || out.back() != r.state)) out << r.state;
    }
    return out;
}

int ClientHarness::count(ClientState::State state) const {
    return int(state_changes().count(state));
}

ClientState::State ClientHarness::last_state() const {
    // Progress records count here too. Before any record arrives, the state reads as DISCONNECTED.
    return records_.isEmpty() ? ClientState::State::DISCONNECTED : records_.back().state;
}

void ClientHarness::run_on_client_thread(const std::function<void()> &fn) {
    // Blocks until fn has run, so the client thread's event loop must be running. It must not be
    // called from that thread, where it would wait on itself.
    QMetaObject::invokeMethod(client_.get(), fn, Qt::BlockingQueuedConnection);
}

// dir_ is declared before path_, so the temporary folder exists when the path is built from it.
LogCapture::LogCapture() : path_(dir_.filePath(QStringLiteral("test.log"))) {
    setup_logging(path_, QStringLiteral("DEBUG"));
}

LogCapture::~LogCapture() = default;

QString LogCapture::text() const {
    // Flushes first so that lines the logger still holds appear. An unreadable file gives an empty
    // text.
    flush_logging();
    QFile f(path_);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool LogCapture::wait_for(const QString &needle, int timeout_ms) const {
    return ClientHarness::wait_until([&] { return contains(needle); }, timeout_ms);
}

}  // namespace kiv::testsupport
