#include "src/client/state_relay.h"

#include <mutex>
#include <vector>

#include <QPointer>
#include <QTimer>

namespace kiv {

namespace {
// A screen shows about 60 pictures a second; records of one interval are
// handed over together.
constexpr int kPaceMs = 15;
}  // namespace

// Shared with the connection's function, which may still run on the client's
// thread while the relay is being deleted; `relay` is cleared under the lock.
// The connection itself stays until the client goes: disconnecting would free
// the function on this thread while the client's thread may have just left
// it, a hand-over made inside Qt that the race checker cannot see. A relay is
// made once per window, so what stays is one idle function per window.
struct ClientStateRelay::Shared {
    std::mutex mutex;
    ClientStateRelay *relay = nullptr;
    std::vector<ClientState> batch;
    bool drain_posted = false;

    // On the publishing thread.
    void take(const ClientState &record) {
        std::lock_guard lock(mutex);
        if (!relay) return;
        batch.push_back(record);
        if (drain_posted) return;
        drain_posted = true;
        // The relay cannot be deleted while the lock is held; a queued call to
        // a relay deleted later is dropped by Qt.
        QMetaObject::invokeMethod(relay, "drain_pending", Qt::QueuedConnection);
    }

    // On the relay's thread: hands the batch over, then keeps the gate shut
    // for one pacing interval, so that a stream of records wakes this thread
    // at most once per interval; what came meanwhile follows when it ends.
    void drain() {
        std::vector<ClientState> records;
        QPointer<ClientStateRelay> target;
        {
            std::lock_guard lock(mutex);
            records.swap(batch);
            target = relay;
            if (records.empty()) {
                drain_posted = false;
                return;
            }
        }
        if (!target) return;
        QTimer::singleShot(kPaceMs, target.data(), &ClientStateRelay::drain_pending);
        for (const ClientState &record : records) {
            if (!target) return;
            emit target->update_state(record);
        }
    }
};

ClientStateRelay::ClientStateRelay(Client *client, QObject *parent)
    : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->relay = this;
    QObject::connect(
        client, &Client::update_state, client,
        [shared = shared_](const ClientState &record) { shared->take(record); }, Qt::DirectConnection);
}

void ClientStateRelay::drain_pending() {
    shared_->drain();
}

ClientStateRelay::~ClientStateRelay() {
    std::lock_guard lock(shared_->mutex);
    shared_->relay = nullptr;
    shared_->batch.clear();
}

}  // namespace kiv
