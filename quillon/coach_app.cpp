#include "coach_app.h"

#include "appearance_theme.h"
#include "progress.h"
#include "workspace.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillon {

const QString CoachApp::kTitle = QStringLiteral("Зельвора · ваши идеи с Codex");

CoachHome::CoachHome(BrennikController &controller, const Course &course, ProgressController &progress,
                     NetworkLink *sessionLink, QWidget *parent)
    : QWidget(parent), _controller(controller), _course(course), _progress(progress), _sessionLink(sessionLink)
{
    setObjectName(QStringLiteral("coachHome"));
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(CoachApp::kTitle, this);
    title->setObjectName(QStringLiteral("coachHomeTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

void CoachHome::dispose() {}

CoachApp::CoachApp(std::optional<DesktopStartupStore> store, AppearanceController *appearance,
                   BrennikController &controller, Course course, ProgressController &progress, QWidget *parent)
    : QWidget(parent), _store(std::move(store)), _appearance(appearance), _controller(controller),
      _course(std::move(course)), _progress(progress)
{
    setObjectName(QStringLiteral("coachApp"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The device-setup session takes the home's place while a store is held.
    _home = new CoachHome(_controller, _course, _progress);
    _root = new AppearanceApp(_appearance, _home, studioBaseTheme(), kTitle, this);
    layout->addWidget(_root);
}

CoachApp::~CoachApp() = default;

AppearanceController *CoachApp::appearance() const { return _appearance; }

} // namespace quillon
