// Runs one job on a given thread, then asks that thread to quit and announces
// the end. Used for the upload, whose job blocks for its whole run.
#pragma once

#include <functional>

#include <QObject>
#include <QThread>

namespace kiv {

class ThreadWorker : public QObject {
    Q_OBJECT
public:
    ThreadWorker(QThread *thread, std::function<void()> thing_to_do, QObject *parent = nullptr);

    QThread *thread = nullptr;
    std::function<void()> thing_to_do;

public slots:
    void run();

signals:
    void worker_finished();
};

}  // namespace kiv
