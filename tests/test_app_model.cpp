// The application model: the client-state mapping, debug mode, its queue of
// books and a shutdown that never waits long for threads that are busy.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "src/ui/app_window/app_model.h"
#include "src/upload/upload_words.h"
#include "tests/support/book_fixture.h"
#include "tests/support/captured_log.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {
// A path that is no serial device: the client's attempts end in NOT_FOUND at
// once, without asking for serial access rights.
const QString kNoDevicePort = QStringLiteral("/dev/null");
}

class TestAppModel : public QObject {
    Q_OBJECT
private slots:
    void maps_client_states_data() {
        QTest::addColumn<int>("client_state");
        QTest::addColumn<int>("progress");
        QTest::addColumn<int>("usb");
        QTest::addColumn<int>("connection");
        using C = ClientState::State;
        using M = ConnectionStatusModel;
        QTest::newRow("DISCONNECTED") << int(C::DISCONNECTED) << 0 << int(M::NOT_AVAILABLE) << int(M::NOT_AVAILABLE);
        QTest::newRow("SEARCHING") << int(C::SEARCHING) << 0 << int(M::SEARCHING) << int(M::NOT_AVAILABLE);
        QTest::newRow("NOT_FOUND") << int(C::NOT_FOUND) << 0 << int(M::NOT_AVAILABLE) << int(M::NOT_AVAILABLE);
        QTest::newRow("CONNECTED") << int(C::CONNECTED) << 0 << int(M::CONNECTED) << int(M::CONNECTED);
        QTest::newRow("UPDATING_FIRMWARE") << int(C::UPDATING_FIRMWARE) << 30 << int(M::CONNECTED)
                                           << int(M::CONNECTED);
        QTest::newRow("TRANSFERRING_BOOK") << int(C::TRANSFERRING_BOOK) << 45 << int(M::CONNECTED)
                                           << int(M::CONNECTED);
        QTest::newRow("GETTING_FILE") << int(C::GETTING_FILE) << 0 << int(M::CONNECTED) << int(M::CONNECTED);
    }
    // Each record the client publishes (from any thread) is mapped on the
    // model's thread, and every record emits updated, progress reports too.
    void maps_client_states() {
        QFETCH(int, client_state);
        QFETCH(int, progress);
        QFETCH(int, usb);
        QFETCH(int, connection);
        Client client(kNoDevicePort);
        // The client's own handling of its records (reconnecting) stays off:
        // its thread never runs.
        QThread idle;
        client.moveToThread(&idle);
        ConnectionStatusModel model(&client);
        QCOMPARE(model.usb_status, ConnectionStatusModel::NOT_AVAILABLE);
        QSignalSpy spy(&model, &ConnectionStatusModel::updated);
        // Start from the opposite end of the table so that a change shows.
        model.update_based_on_state(client_state >= int(ClientState::State::CONNECTED) ? ClientState::State::NOT_FOUND
                                                                           : ClientState::State::CONNECTED);
        spy.clear();
        std::thread emitter([&] {
            emit client.update_state(ClientState{ClientState::State(client_state), progress});
            emit client.update_state(ClientState{ClientState::State(client_state), progress + 1});
        });
        emitter.join();
        QCOMPARE(spy.count(), 0);  // delivered queued, not on the emitting thread
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<ConnectionStatusModel *>(), &model);
        QCOMPARE(int(model.usb_status), usb);
        QCOMPARE(int(model.connection_status), connection);
    }

    void toggles_debug_mode() {
        AppModel model(kNoDevicePort);
        QVERIFY(!model.debug_mode());
        QSignalSpy spy(&model, &AppModel::updated);
        model.toggle_debug_mode();
        QVERIFY(model.debug_mode());
        model.toggle_debug_mode();
        QVERIFY(!model.debug_mode());
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<QObject *>(), &model);
        model.shutdown();
    }

    // The client lives on its own running thread from the start.
    void client_runs_on_its_thread() {
        AppModel model(kNoDevicePort);
        QCOMPARE(model.client()->thread(), model.client_thread());
        QTRY_VERIFY(model.client_thread()->isRunning());
        QTRY_VERIFY(model.client()->state() != ClientState::State::DISCONNECTED);
        model.shutdown();
        QTRY_VERIFY(model.client_thread()->isFinished());
    }

    void device_info_text_keeps_order() {
        DeviceInfo info;
        info.insert("B", "2");
        info.insert("A", "1");
        QCOMPARE(DeviceInfoMirrorModel::format_device_info(info), QStringLiteral("\n\n\n\nB: 2\n\nA: 1"));
        QCOMPARE(DeviceInfoMirrorModel::format_device_info({}), QStringLiteral("\n\n\n\n"));
    }

    // Without a device the client refuses: device information changes nothing,
    // the mirror view is switched on all the same.
    void debug_views_without_device() {
        AppModel model(kNoDevicePort);
        auto *mirror = model.device_info_mirror_model();
        QSignalSpy spy(mirror, &DeviceInfoMirrorModel::updated);
        CapturedLog log({"src.ui.app_window.device_info_mirror_model"});
        mirror->get_device_info();
        // The refusal is handled (and logged) on this thread, changing nothing.
        QTRY_VERIFY(log.has(QStringLiteral("ERROR"), QStringLiteral("Failed to get device info")));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(mirror->which_widget, DeviceInfoMirrorModel::NONE);
        mirror->toggle_mirror();
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(mirror->which_widget, DeviceInfoMirrorModel::MIRROR);
        model.shutdown();
    }

    // Every book goes through the model's queue, which waits for the device;
    // shutdown cancels the waiting book without hanging, and the model can go.
    void shutdown_cancels_a_book_waiting_for_the_device() {
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("a.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("A"), QStringLiteral("B")));
        auto *model = new AppModel(kNoDevicePort);
        model->enable_queue(std::nullopt);
        QSignalSpy changes(model->queue(), &BookQueue::book_changed);
        model->queue()->add({book});
        QVERIFY(model->queue_busy());
        // Prepared, then waiting for a device that never comes.
        QTRY_VERIFY_WITH_TIMEOUT(!model->queue()->books().value(0).title.isEmpty(), 30000);
        QElapsedTimer timer;
        timer.start();
        model->shutdown();
        QVERIFY2(timer.elapsed() < AppModel::kQueueStopWaitMs + 2000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!model->queue_busy());
        const QueuedBook last = model->queue()->books().value(0);
        QCOMPARE(last.state, BookState::Cancelled);
        QCOMPARE(last.result.outcome, Outcome::Cancelled);
        QCOMPARE(message_text(last.result), QStringLiteral("Cancelled"));
        QVERIFY(model->threads_ended());
        delete model;
    }

    // A client thread stuck in a long step (the 5 s device search when no port
    // is given) holds shutdown for about 300 ms at most.
    void shutdown_bounded_during_device_search() {
        auto *model = new AppModel(std::nullopt);
        QTRY_COMPARE(model->client()->state(), ClientState::State::SEARCHING);
        QThread *client_thread = model->client_thread();
        QElapsedTimer timer;
        timer.start();
        model->shutdown();
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        const bool still_running = !client_thread->isFinished();
        delete model;  // must not abort even while the search goes on
        if (still_running) QTRY_VERIFY_WITH_TIMEOUT(client_thread->isFinished(), 15000);
    }
};

QTEST_MAIN(TestAppModel)
#include "test_app_model.moc"
