/*
 * Drives a desktop update from a settings card. One button looks for a release; the other
 * downloads its archive and, on a later press, installs it. Both enter through start, which sets
 * _busy so that one operation runs at a time, and operate, which turns failures into status text
 * and clears the flag. The coroutines hold the card by QPointer and test it after an await before
 * touching it again. Apart from them, a timer reads the updater's record and shows its state while
 * no operation runs; redraw derives the widgets from the members.
 */
#include "updates_card.h"

#include "async.h"
#include "clock.h"
#include "desktop_version.h"
#include "errors.h"
#include "home_icons.h"
#include "settings_page_parts.h"
#include "workspace.h"

#include "platform/platform_words.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quillon {

QString desktopUpdateStateText(const Json &record)
{
    // A record without a textual state gives an empty text, as does an unlisted state at the end;
    // refresh then leaves the previous status line in place.
    if (!record.is_object() || !record.contains("state") || !record["state"].is_string())
        return {};
    const std::string state = record["state"].get<std::string>();
    if (state == "verified_after_updater_exit")
        return QStringLiteral("Обновление установлено, соединение после перезапуска проверено.");
    if (state == "waiting_for_application_exit")
        return QStringLiteral("Обновление проверено. Установится, когда вы закроете Пелликор. Задания не прерываются.");
    if (state == "waiting_for_current_turn")
        return QStringLiteral("Обновление ждёт завершения текущего задания.");
    if (state == "rolled_back")
        return QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа.");
    if (state == "failed_original_retained")
        return QStringLiteral("Обновление не установлено. Прежняя программа сохранена.");
    if (state == "failed_before_stop")
        return desktopUpdateFailureMessage(record);
    if (state == "requires_review") {
        // The contains test has to come first: the record is const, and reading an absent key of a
        // const object with [] is undefined.
        if (record.contains("failure_code") && record["failure_code"] == "schedule_requires_review")
            return desktopUpdateFailureText(QStringLiteral("schedule_requires_review"));
        return QStringLiteral("Установка требует проверки. Автоматический повтор не выполнен.");
    }
    if (state == "installed_window_alive")
        return QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети.");
    return {};
}

DesktopUpdatesCard::DesktopUpdatesCard(BrennikController &controller, bool controlOnly, QWidget *parent)
    : QFrame(parent), _controller(controller), _controlOnly(controlOnly),
      _status(QStringLiteral("Проверка обновлений не выполнялась"))
{
    setObjectName(QStringLiteral("desktopUpdatesCard"));
    setProperty("skin", QStringLiteral("card"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    auto *title = settingsLine(QStringLiteral("Обновления приложения"), this, "updatesTitle");
    QFont heading = title->font();
    heading.setBold(true);
    heading.setPointSizeF(heading.pointSizeF() * 1.15);
    title->setFont(heading);
    layout->addWidget(title);
    layout->addWidget(settingsLine(QStringLiteral("Установлена ") + desktopVersionText() + QStringLiteral(" · ")
                                       + platform::kPlatformName,
                                   this, "updatesInstalled"));
    _bridgeLine = settingsLine(QStringLiteral("Первый этап обновления установлен. Нажмите «Проверить обновления» и "
                                              "установите полное обновление тем же способом."),
                               this, "updatesBridge");
    layout->addWidget(_bridgeLine);
    _statusLine = settingsLine(QString(), this, "updatesStatus");
    _statusLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(_statusLine);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("updatesProgress"));
    // An empty range makes Qt draw a moving busy bar without a value; the percentage of a download
    // appears in the status line instead.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(6);
    layout->addWidget(_progress);

    auto *row = new QHBoxLayout;
    _check = new QPushButton(QStringLiteral("Проверить обновления"), this);
    _check->setObjectName(QStringLiteral("updatesCheck"));
    _check->setProperty("skin", QStringLiteral("outlined"));
    _check->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::ButtonText), 18));
    _action = new QPushButton(this);
    _action->setObjectName(QStringLiteral("updatesAction"));
    _action->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    row->addWidget(_check);
    row->addWidget(_action);
    row->addStretch(1);
    layout->addLayout(row);
    _blocked = settingsLine(QStringLiteral("Установка недоступна до завершения задания и проверки результата."),
                            this, "updatesBlocked");
    layout->addWidget(_blocked);
    layout->addStretch(1);

    connect(_check, &QPushButton::clicked, this, [this] { start(true); });
    connect(_action, &QPushButton::clicked, this, [this] { start(false); });
    connect(&_controller, &BrennikController::changed, this, &DesktopUpdatesCard::redraw);

    _refresh = _controller.clock().createTimer();
    connect(_refresh.get(), &Timer::timeout, this, &DesktopUpdatesCard::refresh);
    _refresh->start(kUpdatesRefreshMs, true);
    // refresh redraws only when the record yields a text, so the explicit redraw below is what
    // gives the widgets their first state and applies _bridge.
    refresh();
    _bridge = service()->bridgePending();
    redraw();
}

DesktopUpdatesCard::~DesktopUpdatesCard()
{
    if (_refresh)
        _refresh->stop();
}

std::shared_ptr<DesktopUpdateService> DesktopUpdatesCard::service()
{
    // Created on first use and then kept. The operations copy this pointer, so the service stays
    // alive through an await even if the card is destroyed meanwhile.
    if (!_service)
        _service = std::make_shared<DesktopUpdateService>(
            _controller.profileDirectory(), _controlOnly ? QStringLiteral("control") : QStringLiteral("host"),
            _controller.clock());
    return _service;
}

void DesktopUpdatesCard::refresh()
{
    try {
        // The watch is kept between ticks so that it can tell whether the record changed. If
        // creating it throws, _record stays empty and the next tick tries again.
        if (!_record)
            _record = std::make_unique<ActiveUpdateWatch>(service()->cache());
        const std::optional<ActiveUpdate> active = _record->read();
        if (!active || !active->record)
            return;
        const QString text = desktopUpdateStateText(*active->record);
        // A running operation owns the status line: without the _busy test a tick would overwrite
        // the download percentage with the updater's last state.
        if (!text.isEmpty() && !_busy) {
            _status = text;
            redraw();
        }
    } catch (const std::exception &) {
        // An unreadable record is shown again once the updater rewrites it.
    }
}

void DesktopUpdatesCard::redraw()
{
    const bool taskHolds = _controller.busy() || _controller.uncertain();
    _bridgeLine->setVisible(_bridge);
    _statusLine->setText(_status);
    _progress->setVisible(_busy);
    _check->setEnabled(!_busy);
    // A check may also return the installed build, which is kept in _release but not offered; only
    // a greater build number shows the action button.
    const bool offered = _release && _release->build > kDesktopBuild;
    _action->setVisible(offered);
    _action->setText(!_archive      ? QStringLiteral("Скачать обновление")
                     : _controlOnly ? QStringLiteral("Установить и перезапустить")
                                    : QStringLiteral("Обновить после закрытия"));
    // A task in progress, or one whose outcome is uncertain, holds back installing but not
    // downloading: the button is blocked only once an archive is present.
    _action->setEnabled(!_busy && !(_archive && taskHolds));
    _blocked->setVisible(taskHolds);
}

void DesktopUpdatesCard::start(bool check)
{
    // This flag, not the disabled buttons, is the rule that keeps two operations from sharing
    // _release and _archive.
    if (_busy)
        return;
    _busy = true;
    redraw();
    runDetached(operate(QPointer<DesktopUpdatesCard>(this), check));
}

QCoro::Task<> DesktopUpdatesCard::operate(QPointer<DesktopUpdatesCard> self, bool check)
{
    try {
        if (check)
            co_await checkOperation(self);
        else
            co_await downloadOrInstall(self);
    } catch (const FormatError &e) {
        // A FormatError already carries a sentence for the owner and is shown as it is; other
        // failures get a prefix in front of their text.
        if (self)
            self->_status = e.text();
    } catch (...) {
        if (self)
            self->_status = QStringLiteral("Не удалось обновить: ") + currentFailureText();
    }
    // Both handlers above swallow their exception, so success and failure alike arrive here.
    // Skipping this would leave the card busy and every later press ignored.
    if (self) {
        self->_busy = false;
        self->redraw();
    }
}

QCoro::Task<> DesktopUpdatesCard::checkOperation(QPointer<DesktopUpdatesCard> self)
{
    // Earlier results go before the request, so a check that fails leaves no old release or
    // archive on offer.
    self->_release.reset();
    self->_archive.reset();
    const std::shared_ptr<DesktopUpdateService> service = self->service();
    const std::optional<DesktopRelease> release = co_await service->check();
    if (!self)
        co_return;
    self->_release = release;
    if (!release)
        self->_status = QStringLiteral("Для этой платформы пока нет опубликованного обновления.");
    else if (release->build == kDesktopBuild)
        self->_status = QStringLiteral("Установлена актуальная версия.");
    else
        self->_status = QStringLiteral("Доступна версия ") + release->version + u'+' + QString::number(release->build);
}

QCoro::Task<> DesktopUpdatesCard::downloadOrInstall(QPointer<DesktopUpdatesCard> self)
{
    if (!self->_release)
        co_return;
    const std::shared_ptr<DesktopUpdateService> service = self->service();
    // A copy, because the service works with it across an await, during which the card and its
    // _release may disappear.
    const DesktopRelease release = *self->_release;
    if (!self->_archive) {
        auto progress = [self](double fraction) {
            if (!self)
                return;
            // The fraction runs from 0 to 1 and is shown without decimals: 0.42 becomes 42%. The
            // callback tests the card itself, as it can be called after the card is gone.
            self->_status = QStringLiteral("Загрузка ") + QString::number(fraction * 100, 'f', 0) + u'%';
            self->redraw();
        };
        const QString archive = co_await service->download(release, progress);
        if (!self)
            co_return;
        // Storing the archive turns the action button from download to install. Installation needs
        // a second press, which then skips the branch above.
        self->_archive = archive;
        self->_status = QStringLiteral("Пакет проверен. Можно установить.");
        co_return;
    }
    const QString archive = *self->_archive;
    co_await service->install(release, archive);
    if (!self)
        co_return;
    // With both cleared the action button disappears, so the same package cannot be started twice;
    // another installation needs a new check.
    self->_release.reset();
    self->_archive.reset();
    self->_status = self->_controlOnly
                        ? QStringLiteral("Обновление запущено отдельно. Дождётся завершения задания; приложение перезапустится.")
                        : QStringLiteral("Обновление подготовлено. Закройте Пелликор после завершения работы — он "
                                         "обновится и откроется сам.");
}

} // namespace quillon
