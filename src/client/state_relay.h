// Delivery of the client's state records to a receiver on another thread.
//
// A book transfer publishes a record after every 64-byte write: hundreds of
// thousands for a large book. A plain queued connection posts one event per
// record and wakes the receiving thread for each, and on a small machine those
// wake-ups cost more than the transfer itself. The relay gathers the records
// and hands them over with one queued invocation per batch: a lone record at
// once, a stream at most once per 15 ms. Every record still arrives, as a
// copy, in the order it was made, on the receiver's thread.
#pragma once

#include <memory>

#include <QObject>

#include "src/client/client.h"

namespace kiv {

class ClientStateRelay : public QObject {
    Q_OBJECT
public:
    // The relay lives on the thread of `parent` and is deleted with it.
    ClientStateRelay(Client *client, QObject *parent);
    ~ClientStateRelay() override;

    // Calls `slot(record)` on `receiver`'s thread for every record `client`
    // publishes from now on, in order. The connection ends with `receiver`.
    template <typename Receiver, typename Slot>
    static ClientStateRelay *connect(Client *client, Receiver *receiver, Slot slot) {
        auto *relay = new ClientStateRelay(client, receiver);
        QObject::connect(relay, &ClientStateRelay::update_state, receiver, std::move(slot), Qt::DirectConnection);
        return relay;
    }

signals:
    void update_state(const kiv::ClientState &state);

private slots:
    // Queued by name from the publishing thread: the event is made and read by
    // Qt alone, and the hand-over of the records goes through the lock.
    void drain_pending();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv
