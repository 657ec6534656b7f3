#pragma once

#include "test_support.h"

#include "await_task.h"
#include "course.h"
#include "design.h"
#include "legacy_course.h"
#include "progress.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>

#include <memory>

namespace coursepages {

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

// A click as the learner makes it: only on a shown, enabled control.
inline bool press(QWidget *control)
{
    auto *button = qobject_cast<QAbstractButton *>(control);
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    return true;
}

// Typing, one key event per character (the test library's own key clicks
// know Latin letters only).
inline void typeText(QWidget *field, const QString &text)
{
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(field, &release);
    }
}

inline QWidget *named(const QObject *scope, const QString &name)
{
    return scope ? scope->findChild<QWidget *>(name) : nullptr;
}

inline quillon::Course shippedCourse() { return zelvora::test::awaitTask(quillon::Course::load()); }

// The course page on its own over a temporary data folder.
struct CourseRig {
    zelvora::test::TempHome home;
    QString brennik = home.dataDir() + QStringLiteral("/brennik");
    quillon::Course course = shippedCourse();
    quillon::ProgressStore store{brennik};
    std::unique_ptr<quillon::ProgressController> controller;
    std::unique_ptr<quillon::BrennikApp> app;

    explicit CourseRig(quillon::Progress progress = {}, int width = 1200)
    {
        controller = std::make_unique<quillon::ProgressController>(std::move(progress), store);
        app = std::make_unique<quillon::BrennikApp>(course, *controller, nullptr);
        app->resize(width, 860);
        app->show();
        QCoreApplication::processEvents();
    }
    ~CourseRig()
    {
        // No save may still run against the folder that goes.
        QTRY_VERIFY(!controller->saving());
        app.reset();
    }
    quillon::BrennikShell *shell() const { return app->shell(); }
    quillon::LessonPage *page() const { return app->shell()->lessonPage(); }
    QWidget *find(const QString &name) const { return named(app.get(), name); }
    QByteArray saved() const { return zelvora::test::readFile(brennik + QStringLiteral("/progress.json")); }
};

} // namespace coursepages

#define FIND(var, Type, scope, name)                                                                       \
    auto *var = qobject_cast<Type *>(::coursepages::named((scope), QStringLiteral(name)));                \
    QVERIFY2(var, name)
