// The application model: the client-state mapping, debug mode, the upload slot
// and a shutdown that never waits long for threads that are busy.
#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include "src/ui/app_window/app_model.h"

using namespace kiv;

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
        QVERIFY(!model.debug_mode);
        QSignalSpy spy(&model, &AppModel::updated);
        model.toggle_debug_mode();
        QVERIFY(model.debug_mode);
        model.toggle_debug_mode();
        QVERIFY(!model.debug_mode);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).value<QObject *>(), &model);
        model.shutdown();
    }

    // The client lives on its own running thread from the start.
    void client_runs_on_its_thread() {
        AppModel model(kNoDevicePort);
        QCOMPARE(model.client->thread(), model.client_thread);
        QTRY_VERIFY(model.client_thread->isRunning());
        QTRY_VERIFY(model.client->state() != ClientState::State::DISCONNECTED);
        model.shutdown();
        QTRY_VERIFY(model.client_thread->isFinished());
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
        auto *mirror = model.device_info_mirror_model;
        QSignalSpy spy(mirror, &DeviceInfoMirrorModel::updated);
        mirror->get_device_info();
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(mirror->which_widget, DeviceInfoMirrorModel::NONE);
        mirror->toggle_mirror();
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(mirror->which_widget, DeviceInfoMirrorModel::MIRROR);
        model.shutdown();
    }

    // The upload runs on its own thread; the result reaches show_message on
    // that thread and the slot is freed afterwards.
    void upload_runs_on_transfer_thread() {
        AppModel model(kNoDevicePort);
        QThread *job_thread = nullptr;
        model.upload_procedure = [&](const QString &path, Client *c) {
            job_thread = QThread::currentThread();
            UploadReport report;
            report.message = c == model.client ? QStringLiteral("Done ") + path : QStringLiteral("wrong client");
            return report;
        };
        QString message;
        QThread *message_thread = nullptr;
        QSemaphore shown;
        QVERIFY(model.transfer_file(QStringLiteral("/books/a.epub"), [&](const QString &m) {
            message = m;
            message_thread = QThread::currentThread();
            shown.release();
        }));
        QThread *transfer = model.transfer_thread;
        QVERIFY(transfer && model.worker);
        QVERIFY(shown.tryAcquire(1, 10000));
        QCOMPARE(message, QStringLiteral("Done /books/a.epub"));
        QCOMPARE(job_thread, transfer);
        QCOMPARE(message_thread, transfer);
        QTRY_VERIFY(!model.upload_running());
        QVERIFY(!model.worker);
        model.shutdown();
    }

    // Shutdown neither waits for an upload nor long for a busy client thread;
    // a model destroyed with threads still running does not abort the process.
    void shutdown_does_not_wait_for_busy_threads() {
        auto *model = new AppModel(kNoDevicePort);
        auto release = std::make_shared<QSemaphore>();
        model->upload_procedure = [release](const QString &, Client *) {
            release->acquire();
            UploadReport report;
            report.message = QStringLiteral("Success!");
            return report;
        };
        QVERIFY(model->transfer_file(QStringLiteral("/books/a.epub"), [](const QString &) {}));
        QPointer<QThread> transfer = model->transfer_thread;
        QThread *client_thread = model->client_thread;
        QElapsedTimer timer;
        timer.start();
        model->shutdown();
        QVERIFY2(timer.elapsed() < 2000, "shutdown waited for the upload");
        QVERIFY(transfer->isRunning());
        QTRY_VERIFY(client_thread->isFinished());
        delete model;  // upload still running: must neither abort nor wait
        QVERIFY(transfer && transfer->isRunning());
        release->release();
        QTRY_VERIFY(transfer->isFinished());
    }

    // A client thread stuck in a long step (the 5 s device search when no port
    // is given) holds shutdown for about 300 ms at most.
    void shutdown_bounded_during_device_search() {
        auto *model = new AppModel(std::nullopt);
        QTRY_COMPARE(model->client->state(), ClientState::State::SEARCHING);
        QThread *client_thread = model->client_thread;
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
