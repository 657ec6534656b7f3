#pragma once

#include "course.h"
#include "desktop_onboarding.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace quillon {

class AppearanceApp;
class AppearanceController;
class BrennikController;
class NetworkLink;
class ProgressController;

// The studio's home screen over the controller, the course and its progress.
class CoachHome : public QWidget {
    Q_OBJECT
public:
    CoachHome(BrennikController &controller, const Course &course, ProgressController &progress,
              NetworkLink *sessionLink = nullptr, QWidget *parent = nullptr);
    void dispose();

    BrennikController &controller() const { return _controller; }
    NetworkLink *sessionLink() const { return _sessionLink; }

private:
    BrennikController &_controller;
    Course _course;
    ProgressController &_progress;
    NetworkLink *_sessionLink;
};

// The studio root. It holds the start-up store only while the first
// activation is pending and the controller is not uncertain.
class CoachApp : public QWidget {
    Q_OBJECT
public:
    CoachApp(std::optional<DesktopStartupStore> store, AppearanceController *appearance,
             BrennikController &controller, Course course, ProgressController &progress,
             QWidget *parent = nullptr);
    ~CoachApp() override;

    static const QString kTitle;

    const std::optional<DesktopStartupStore> &store() const { return _store; }
    AppearanceController *appearance() const;
    BrennikController &controller() const { return _controller; }
    const Course &course() const { return _course; }
    ProgressController &progress() const { return _progress; }
    AppearanceApp *root() const { return _root; }
    CoachHome *home() const { return _home; }

private:
    std::optional<DesktopStartupStore> _store;
    QPointer<AppearanceController> _appearance;
    BrennikController &_controller;
    Course _course;
    ProgressController &_progress;
    AppearanceApp *_root = nullptr;
    CoachHome *_home = nullptr;
};

} // namespace quillon
