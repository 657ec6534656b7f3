#pragma once

#include "../coach_app/coach_helpers.h"
#include "../workspace/road_support.h"

#include "appearance_theme.h"
#include "coach_app.h"
#include "course.h"
#include "progress.h"
#include "workspace.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

#include <memory>

namespace cards {

using quillon::Json;

// The studio root over a controller of a fresh profile that talks to the
// stand-in engine once connected.
struct Rig {
    road::Road road;
    std::unique_ptr<quillon::AppearanceController> appearance = quillon::AppearanceController::memory();
    std::unique_ptr<quillon::ProgressController> progress;
    std::unique_ptr<quillon::CoachApp> app;

    explicit Rig(const Json &environment = Json()) : road(environment)
    {
        qputenv("BRENNIK_RELAY_URL", "http://127.0.0.1:9");
        progress = std::make_unique<quillon::ProgressController>(
            quillon::Progress{}, quillon::ProgressStore(road.home.dataDir() + QStringLiteral("/brennik")));
    }
    ~Rig()
    {
        app.reset();
        qunsetenv("BRENNIK_RELAY_URL");
    }

    void show(int width = 1100)
    {
        app = std::make_unique<quillon::CoachApp>(std::nullopt, appearance.get(), c(), quillon::Course{}, *progress);
        app->resize(width, 760);
        app->show();
        QCoreApplication::processEvents();
    }

    quillon::BrennikController &c() const { return *road.controller; }
    quillon::CoachHome *home() const { return app->home(); }
};

// The one button of this name under the root, visible or not.
template <typename T = QAbstractButton>
T *button(QWidget *root, const QString &name)
{
    const QList<T *> found = root->findChildren<T *>(name);
    return found.size() == 1 ? found.front() : nullptr;
}

inline void click(QAbstractButton *button)
{
    QVERIFY(button);
    QVERIFY2(button->isVisible(), qPrintable(button->objectName()));
    QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
}

// Types a name into the open name dialog and creates the project.
inline void nameTheProject(const QString &name)
{
    QDialog *dialog = nullptr;
    QVERIFY(coachtest::settle([&] { return (dialog = coachtest::openDialog(QStringLiteral("new-project-dialog"))); }));
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("new-project-name"));
    QVERIFY(field);
    field->setText(name);
    click(dialog->findChild<QAbstractButton *>(QStringLiteral("new-project-create")));
}

} // namespace cards
