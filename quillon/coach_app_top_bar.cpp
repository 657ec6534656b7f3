/*
 * Builds the home screen's top bar, with the title, the two tabs and a row of icon buttons, and
 * the strip that shows the version below it. buildTopBar has to run first, because the strip is
 * inserted by the bar's place in the page's column. Tab clicks go to setTab; the shared chat,
 * account and settings buttons run detached tasks under guard, which turns a failure into a snack.
 */
#include "coach_app.h"
#include "coach_app_parts.h"
#include "home_text.h"

#include "appearance_theme.h"
#include "async.h"
#include "desktop_onboarding_page.h"
#include "desktop_shared_conversation.h"
#include "screen_text.h"
#include "skin_style.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

void CoachHome::buildTopBar(QVBoxLayout *page)
{
    _topBar = new QFrame(_homePage);
    _topBar->setObjectName(QStringLiteral("homeTopBar"));
    _topBar->setProperty("skin", QStringLiteral("appBar"));
    auto *row = new QHBoxLayout(_topBar);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    _brand = new QLabel(_topBar);
    _brand->setObjectName(QStringLiteral("homeBrand"));
    row->addWidget(_brand);
    _title = new HomeText(QStringLiteral("Зельвора"), _topBar);
    _title->setObjectName(QStringLiteral("homeTitle"));
    // A copy of the label's own font, so that its family and size stay and the weight alone
    // changes.
    QFont bold = _title->font();
    bold.setBold(true);
    _title->setFont(bold);
    row->addWidget(_title);
    row->addSpacing(8);

    // Exclusive, so checking one tab unchecks the other. The button ids are the tab numbers that
    // setTab receives.
    _tabs = new QButtonGroup(this);
    _tabs->setExclusive(true);
    // Adds the button to the group and the row together: the order of the calls is the order on
    // screen, and `value` comes back through idClicked.
    auto segment = [this, row](const QString &name, const QString &label, int value) {
        auto *button = new QToolButton(_topBar);
        button->setObjectName(name);
        button->setText(label);
        button->setToolTip(label);
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(18, 18));
        button->setProperty("segment", true);
        _tabs->addButton(button, value);
        row->addWidget(button);
        return button;
    };
    _workspaceTab = segment(QStringLiteral("tabWorkspace"), QStringLiteral("Моя среда"), 0);
    _learnTab = segment(QStringLiteral("tabLearn"), QStringLiteral("Учиться"), 1);
    // Checking by code does not emit idClicked, so setTab is not run from here.
    _workspaceTab->setChecked(true);
    connect(_tabs, &QButtonGroup::idClicked, this, [this](int id) { setTab(id); });
    // The stretch takes the free width and pushes what follows to the right edge.
    row->addStretch(1);

    _sharedChat = coachIconButton(QStringLiteral("topSharedChat"), QStringLiteral("Общий чат сети"), _topBar);
    _account = coachIconButton(QStringLiteral("topAccount"), QStringLiteral("Аккаунт PELLICOR"), _topBar);
    _versionInBar = new HomeText(DesktopFirstRun::kVersionLabel, _topBar);
    _versionInBar->setObjectName(QStringLiteral("versionLabel"));
    _settings = coachIconButton(QStringLiteral("topSettings"), QStringLiteral("Настройки Зельворы"), _topBar);
    _editorChats = coachIconButton(QStringLiteral("topEditorChats"), QStringLiteral("Чаты VS Code"), _topBar);
    row->addWidget(_sharedChat);
    row->addWidget(_account);
    row->addWidget(_versionInBar);
    row->addWidget(_settings);
    row->addWidget(_editorChats);
    page->addWidget(_topBar);


    connect(_sharedChat, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        // guard keeps the lambda in its own frame while awaiting it, so the captured pointer stays
        // valid when the task is suspended. The pointer itself turns null if the screen goes
        // first.
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self && self->_shared)
                co_await self->_shared->showShared();
        }));
    });
    connect(_account, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self)
                self->openNetworkPage(1);
            // Makes the lambda a coroutine although it awaits nothing; the task ends as soon as
            // the page is open.
            co_return;
        }));
    });
    // Unlike the account button's task, this one lasts until the owner leaves the page.
    connect(_settings, &QToolButton::clicked, this, [this] {
        QPointer<CoachHome> self(this);
        runDetached(guard([self]() -> QCoro::Task<> {
            if (self)
                co_await self->settings();
        }));
    });
    connect(_editorChats, &QToolButton::clicked, this, [this] { openNetworkPage(3); });
}

// Under the top bar, for a window too narrow to hold the version in it.
void CoachHome::buildVersionStrip()
{
    _versionStrip = new QFrame(_homePage);
    _versionStrip->setObjectName(QStringLiteral("versionStrip"));
    auto *strip = new QHBoxLayout(_versionStrip);
    strip->setContentsMargins(12, 2, 12, 2);
    strip->addStretch();
    auto *stripVersion = new HomeText(DesktopFirstRun::kVersionLabel, _versionStrip);
    stripVersion->setObjectName(QStringLiteral("versionStripLabel"));
    strip->addWidget(stripVersion);
    setForeground(stripVersion, look(this, defaultLook::mutedText));
    // The cast relies on the home page's layout being a QVBoxLayout. The index is the bar's plus
    // one, directly below it; were the bar not in that layout, indexOf would give -1 and the strip
    // would land at the top.
    auto *page = static_cast<QVBoxLayout *>(_homePage->layout());
    page->insertWidget(page->indexOf(_topBar) + 1, _versionStrip);
}

} // namespace quillon
