// A device client on its own thread, as the application runs it, with every
// published ClientState recorded on the test's thread; and a log capture that
// reads back what the client logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include "src/client/client.h"

namespace kiv::testsupport {

// Short intervals for tests (the product's are 10 s keep-alive, 2 s retry, 15 s waits).
ClientTimings fast_client_timings();

// One entry of the timing table: its name and its member, in milliseconds
// (`ms`) or in seconds (`s`); the other is null.
struct TimingField {
    const char *name;
    int ClientTimings::*ms;
    double ClientTimings::*s;
};
// Every entry of the timing table.
const std::vector<TimingField> &timing_fields();
// The timing table `base` (the product's by default) with every interval and
// every wait multiplied by `factor`, so that a test runs the product's cadence
// faster and every ratio between two entries stays (milliseconds rounded).
ClientTimings scaled_timings(double factor, const ClientTimings &base = ClientTimings{});

class ClientHarness : public QObject {
    Q_OBJECT
public:
    explicit ClientHarness(std::optional<QString> port_override, ClientTimings timings = fast_client_timings());
    ~ClientHarness() override;  // shutdown stop, then the thread ends

    Client &client() { return *client_; }
    QThread &thread() { return thread_; }
    // Starts the client thread, whose start runs the connect procedure.
    void start();
    // Shutdown stop and end of the thread (also done by the destructor).
    void shutdown();

    // Processes events until `pred` holds or `timeout_ms` passed.
    static bool wait_until(const std::function<bool()> &pred, int timeout_ms);
    bool wait_for_state(ClientState::State state, int timeout_ms = 10000);

    // Every record received, in order, and the ones that changed the state.
    const QList<ClientState> &records() const { return records_; }
    QList<ClientState::State> state_changes() const;
    int count(ClientState::State state) const;
    ClientState::State last_state() const;
    void clear_records() { records_.clear(); }
    QList<QByteArray> frames;  // update_mirror_bytes, in order

    // Runs `fn` on the client thread and waits for it.
    void run_on_client_thread(const std::function<void()> &fn);

private:
    QThread thread_;
    std::unique_ptr<Client> client_;
    QList<ClientState> records_;
    bool shut_down_ = false;
};

// Sends every log line (DEBUG and up) into a file of its own and reads it back.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QString text() const;
    bool contains(const QString &needle) const { return text().contains(needle); }
    int count(const QString &needle) const { return int(text().count(needle)); }
    // Waits (processing events) until the log holds `needle`.
    bool wait_for(const QString &needle, int timeout_ms) const;

private:
    QTemporaryDir dir_;
    QString path_;
};

}  // namespace kiv::testsupport
