#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace quillon {

class BrennikController;
class Clock;
class NetworkLink;
class Timer;

// The assistant profile run without a window. Publishes its state in
// node-runtime.json and ends with exit code 0 on a stop request once idle.
class BackgroundNode : public QObject {
    Q_OBJECT
public:
    // The node owns the controller and the link from its start: close()
    // disposes both.
    BackgroundNode(BrennikController &controller, NetworkLink &link, std::function<bool()> recoveryRequired,
                   Clock &clock, QObject *parent = nullptr);
    ~BackgroundNode() override;

    // Set by start-up; runs at most once, after a stop request, when idle.
    std::function<void()> onFinish;

    QCoro::Task<> start();
    void close();

    bool canStop() const;
    QString readiness() const;
    bool workspaceReady() const;
    const QString &instanceId() const { return _instanceId; }
    bool stopRequested() const { return _stopRequested; }
    bool closed() const { return _closed; }
    QString runtimePath() const;

    static constexpr qint64 kStatusIntervalMs = 5000;

private:
    void _status();
    void writeRuntime();

    BrennikController &_controller;
    NetworkLink &_link;
    std::function<bool()> _recoveryRequired;
    Clock &_clock;
    QString _instanceId;
    std::unique_ptr<Timer> _timer;
    QList<QMetaObject::Connection> _subscriptions;
    bool _closed = false;
    bool _stopRequested = false;
    std::function<void()> _armed;
};

} // namespace quillon
