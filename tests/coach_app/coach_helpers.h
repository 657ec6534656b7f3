#pragma once

#include "test_support.h"

#include "async.h"
#include "main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace coachtest {

// Start-up options for a program installed in the test's home that connects
// no engine on its own and never ends the test's process.
inline quillon::StartupOptions startupOptions(quillon::Clock &clock, const QString &program,
                                              const zelvora::test::TempHome &home)
{
    quillon::StartupOptions options;
    options.clock = &clock;
    options.programPath = program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRENNIK_AUTOCONNECT"), QStringLiteral("0"));
    options.environment = environment;
    options.applicationSupportFolder = home.file(QStringLiteral("support"));
    options.exitProcess = [](int code) { qFatal("start-up ended the process with %d", code); };
    options.writeError = [](const QString &) {};
    return options;
}

// Saves a picture of the widget when ZELVORA_SCREENSHOTS names a folder.
inline void shot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The one visible child of this type and object name, or nullptr.
template <typename T>
T *shown(QWidget *root, const QString &name)
{
    for (T *child : root->findChildren<T *>(name)) {
        if (child->isVisibleTo(root))
            return child;
    }
    return nullptr;
}

// Clicks the one visible, enabled button of that name, once the gathered
// screen update has shown it so.
inline void click(QWidget *root, const QString &name)
{
    QTRY_VERIFY2(shown<QAbstractButton>(root, name) && shown<QAbstractButton>(root, name)->isEnabled(),
                 qPrintable(name));
    auto *button = shown<QAbstractButton>(root, name);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// The newest visible dialog with this object name.
template <typename T = QDialog>
T *openDialog(const QString &name)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == name && widget->isVisible())
            if (auto *typed = qobject_cast<T *>(widget))
                return typed;
    }
    return nullptr;
}

// A wait a test opens by hand.
class Gate {
public:
    Gate() { _timer.setSingleShot(true); }
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        _timer.start(0);
    }
    QCoro::Task<> wait()
    {
        if (!isOpen) {
            quillon::SignalWait opened(&_timer, &QTimer::timeout);
            co_await opened;
        }
    }

private:
    QTimer _timer;
};

// Runs the loop until the condition holds or the (loop-driven) wait ends.
inline bool settle(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace coachtest
