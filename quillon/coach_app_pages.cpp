/*
 * Opens whole pages on the navigator's stack in place of the home page: the network page at a
 * given section, the course, and pages handed in by others. Leaving the network page or the course
 * makes the home page current again and schedules the page for deletion. settings builds on that
 * deletion: it waits for the holder to be destroyed, so its task ends once the page is gone.
 */
#include "coach_app.h"
#include "pushed_pages.h"

#include "appearance_theme.h"
#include "async.h"
#include "legacy_course.h"
#include "network_page.h"
#include "vscode_history_reader.h"

#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillon {

QWidget *CoachHome::openNetworkPage(int section)
{
    // Without a network link there is no page, and callers get null.
    if (!_network)
        return nullptr;
    auto *holder = new QWidget(_navigator);
    holder->setObjectName(QStringLiteral("networkPageHolder"));
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *back = new QPushButton(QStringLiteral("Назад"), holder);
    back->setObjectName(QStringLiteral("networkPageBack"));
    back->setProperty("skin", QStringLiteral("text"));
    layout->addWidget(back, 0, Qt::AlignLeft);
    auto *page = new NetworkPage(*_network, false, section, holder);
    page->setObjectName(QStringLiteral("networkPage"));
    layout->addWidget(page, 1);
    _navigator->addWidget(holder);
    _navigator->setCurrentWidget(holder);
    connect(page, &NetworkPage::pageRequested, this, &CoachHome::pushPage);
    // Queued, so the page is disposed of from the event loop and not in the middle of its own
    // signal.
    connect(page, &NetworkPage::closeRequested, back, &QPushButton::click, Qt::QueuedConnection);
    connect(back, &QPushButton::clicked, this, [this, holder, page] {
        page->dispose();
        _navigator->setCurrentWidget(_homePage);
        // Deferred because the clicked button lives inside the holder. The stack drops a deleted
        // child by itself.
        holder->deleteLater();
    });
    return holder;
}

BrennikApp *CoachHome::coursePage() const { return _coursePage; }

BrennikApp *CoachHome::openCourse()
{
    // An open course is brought forward instead of being built a second time.
    if (_coursePage) {
        _navigator->setCurrentWidget(_coursePage);
        return _coursePage;
    }
    auto *course = new BrennikApp(_course, _progress, AppearanceScope::maybeOf(this), _navigator);
    _coursePage = course;
    _navigator->addWidget(course);
    _navigator->setCurrentWidget(course);
    QPointer<AppearanceApp> home(appearanceRootOf(this));
    connect(course, &BrennikApp::closeRequested, this, [this, course, home] {
        _navigator->setCurrentWidget(_homePage);
        _navigator->removeWidget(course);
        // removeWidget leaves the course a child of the navigator, so it is hidden until the
        // deletion runs.
        course->hide();
        course->deleteLater();
        // The course root named the window while it was shown.
        if (home)
            home->setTitle(home->title());
    });
    return course;
}

QWidget *CoachHome::pushPage(QWidget *page)
{
    QWidget *holder = pushPageOnto(*_navigator, page, {QStringLiteral("pushedPageHolder"), QStringLiteral("pushedPageBack")},
                                   _homePage);
    // A history reader that closes itself after a continue takes its holder along.
    if (auto *reader = qobject_cast<VscodeHistoryReader *>(page)) {
        auto *back = holder->findChild<QPushButton *>(QStringLiteral("pushedPageBack"));
        connect(reader, &VscodeHistoryReader::finished, holder, [this, holder, back] {
            // The owner may have moved to another page by then, and Back must not be pressed for a
            // holder that is not on top.
            if (_navigator->currentWidget() == holder)
                back->click();
        });
    }
    return holder;
}

QCoro::Task<> CoachHome::settings()
{
    // Done when the owner leaves the page again.
    QPointer<QWidget> page = openNetworkPage(0);
    if (page) {
        // The back button deletes the holder later, and its destroyed signal resumes this task.
        SignalWait left(page.data(), &QObject::destroyed);
        co_await left;
    }
}

} // namespace quillon
