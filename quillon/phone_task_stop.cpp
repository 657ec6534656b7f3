/*
 * Runs a stop button as a small state machine held in _stage: "ready", "sending", then "requested"
 * on success or "unknown" on failure. setParameters supplies the job and callbacks, press()
 * performs the transitions, and redraw() derives icon, hint and enabled state from the fields, so
 * it has to follow each change to them. Callbacks are coroutines, so the widget may be gone or
 * hold another job by the time one finishes.
 */
#include "phone_task_stop.h"

#include "async.h"
#include "home_icons.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace quillon {

PhoneTaskStop::PhoneTaskStop(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("phone-stop-codex"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _button = new QToolButton(this);
    _button->setObjectName(QStringLiteral("phoneStopButton"));
    setSurface(_button, QColor(0xFFC62828), 6);
    QPalette faded = _button->palette();
    faded.setColor(QPalette::Disabled, QPalette::Window, QColor(0xFFE0A0A0));
    _button->setPalette(faded);
    setForeground(_button, Qt::white);
    setToolPadding(_button, QSize(9, 5));
    row->addWidget(_button);
    connect(_button, &QToolButton::clicked, this, [this] { runDetached(press()); });
    redraw();
}

void PhoneTaskStop::setParameters(std::optional<QString> stopJob, bool enabled, OnStop onStop, OnRefresh onRefresh)
{
    // A rebuild with the same job keeps the stage, so it cannot re-arm the button while a request
    // is under way or already sent.
    if (stopJob != _stopJob)
        _stage = QStringLiteral("ready");
    _stopJob = std::move(stopJob);
    _enabled = enabled;
    _onStop = std::move(onStop);
    _onRefresh = std::move(onRefresh);
    redraw();
}

QCoro::Task<> PhoneTaskStop::press()
{
    // Repeats the button's enabled condition because press() is public and can be called without a
    // click.
    if (!_enabled || !_stopJob || _stage == QLatin1String("sending") || _stage == QLatin1String("requested"))
        co_return;
    QPointer<PhoneTaskStop> self(this);
    // After a failed stop a press only refreshes. The stage stays "unknown" until setParameters
    // brings a different job.
    if (_stage == QLatin1String("unknown")) {
        if (_onRefresh) {
            try {
                auto awaited1_ = _onRefresh();
                co_await std::move(awaited1_);
            } catch (...) {
            }
        }
        co_return;
    }
    const QString job = *_stopJob;
    // Local copies live in the coroutine frame, so the callbacks outlast the widget and any
    // setParameters call made during the wait.
    const OnRefresh refresh = _onRefresh;
    _stage = QStringLiteral("sending");
    redraw();
    bool sent = false;
    // Any exception, including the one an empty std::function throws when called, leaves `sent`
    // false and leads to "unknown".
    try {
        const OnStop stop = _onStop;
        auto awaited2_ = stop(job);
        co_await std::move(awaited2_);
        sent = true;
    } catch (...) {
    }
    // The QPointer is null once the widget is destroyed. The job comparison keeps a late answer
    // for one job from marking the stage of the next.
    if (!self || self->_stopJob != job)
        co_return;
    self->_stage = sent ? QStringLiteral("requested") : QStringLiteral("unknown");
    self->redraw();
    // A failing refresh is swallowed and does not undo "requested", since the stop itself went
    // through.
    if (sent && refresh) {
        try {
            auto awaited3_ = refresh();
            co_await std::move(awaited3_);
        } catch (...) {
        }
    }
}

void PhoneTaskStop::redraw()
{
    QString hint;
    if (!_stopJob)
        hint = QStringLiteral("У этой задачи нет доступного запроса остановки с пульта");
    else if (_stage == QLatin1String("requested"))
        hint = QStringLiteral("Запрос отправлен. Ждём подтверждения остановки Codex");
    else if (_stage == QLatin1String("unknown"))
        hint = QStringLiteral("Ответ не получен. Проверить состояние без повторной остановки");
    else
        hint = QStringLiteral("Остановить текущую задачу Codex");
    const QString icon = _stage == QLatin1String("unknown")                                    ? QStringLiteral("refresh")
                         : _stage == QLatin1String("sending") || _stage == QLatin1String("requested") ? QStringLiteral("hourglass")
                                                                                                     : QStringLiteral("stop-circle");
    _button->setIcon(homeIcon(icon, Qt::white, 20));
    _button->setToolTip(hint);
    _button->setAccessibleName(hint);
    // "unknown" stays clickable on purpose of the state check; only the two in-flight stages
    // disable the button.
    _button->setEnabled(_enabled && _stopJob && _stage != QLatin1String("sending")
                        && _stage != QLatin1String("requested"));
}

} // namespace quillon
