#include "emergency_page.h"
#include "skin_style.h"

#include "async.h"
#include "clock.h"
#include "device_vault.h"
#include "device_resources_ui.h"
#include "fixed_recovery_client.h"
#include "home_icons.h"
#include "json_members.h"
#include "network.h"
#include "page_content.h"
#include "relay_client.h"
#include "workspace.h"

#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

std::optional<QString> textAt(const Json &value, const char *key)
{
    if (!value.is_object() || !value.contains(key) || !value[key].is_string())
        return std::nullopt;
    return QString::fromStdString(value[key].get<std::string>());
}

Json detailsOf(const std::optional<Json> &result)
{
    if (!result || !result->is_object())
        return Json();
    const Json details = result->value("details", Json());
    return details.is_object() ? details : Json();
}

QString clockText(qint64 unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

struct Stage {
    const char *name;
    const char *label;
};
constexpr Stage kStages[] = {{"local", "Сохранено на телефоне"},     {"server", "Принято сервером"},
                             {"received", "Получено исполнителем"},  {"diagnosing", "Агент начал диагностику"},
                             {"checking", "Проверка восстановления"}, {"finished", "Исполнитель закончил"}};

} // namespace

bool emergencyTerminal(const std::optional<Json> &result)
{
    const std::optional<QString> phase = result ? textAt(*result, "phase") : std::nullopt;
    return phase == QStringLiteral("completed") || phase == QStringLiteral("failed")
           || phase == QStringLiteral("expired_not_started");
}

QString emergencyStatus(const std::optional<Json> &result, bool requestKnown)
{
    if (!result)
        return requestKnown ? QStringLiteral("Сохранено на телефоне. Сервер ещё не подтвердил приём.")
                            : QStringLiteral("Можно отправить запрос восстановления.");
    const QString phase = textAt(*result, "phase").value_or(QString());
    if (phase == QLatin1String("pending")) {
        const QString stage = textAt(detailsOf(result), "stage").value_or(QString());
        if (stage == QLatin1String("received"))
            return QStringLiteral("Запрос получен исполнителем.");
        if (stage == QLatin1String("diagnosing"))
            return QStringLiteral("Агент выполняет диагностику. Можно ждать здесь.");
        if (stage == QLatin1String("checking"))
            return QStringLiteral("Диагностика готова. Проверяем возможность восстановления.");
        if (stage == QLatin1String("finished"))
            return QStringLiteral("Исполнитель завершил работу. Ожидаем подтверждение результата.");
        return QStringLiteral("Сервер принял запрос. Ожидаем исполнителя.");
    }
    const QString code = textAt(*result, "code").value_or(QString());
    if (code == QLatin1String("control_ready"))
        return QStringLiteral("Проверки клиента пройдены. Проверьте обычную отправку.");
    if (code == QLatin1String("main_unit_started"))
        return QStringLiteral("Клиент запущен. Проверяем устойчивую связь.");
    if (code == QLatin1String("busy_or_unknown"))
        return QStringLiteral("Восстановление не выполнено: активная или неподтверждённая задача сохранена.");
    if (code == QLatin1String("diagnosis_failed"))
        return QStringLiteral("Агент не завершил диагностику. Восстановление не подтверждено.");
    if (code == QLatin1String("repair_requires_review"))
        return QStringLiteral("Автоматическое восстановление остановлено. Нужна проверка состояния.");
    if (code == QLatin1String("expired_not_started"))
        return QStringLiteral("Запрос истёк до запуска. Действия не выполнялись.");
    return QStringLiteral("Результат неизвестен. Повторного запуска не будет; можно проверить эту же попытку.");
}

EmergencyPage::EmergencyPage(NetworkLink &link, std::optional<QString> target, bool startAtOnce, QWidget *parent)
    : QWidget(parent), _link(&link), _target(std::move(target)), _startAtOnce(startAtOnce)
{
    setObjectName(QStringLiteral("emergencyPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    auto *title = new QLabel(QStringLiteral("Аварийное управление"), this);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    column->addWidget(title);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->addWidget(wrappedLine(QStringLiteral("Восстановление системы управления"), body, true));
    bodyColumn->addWidget(
        wrappedLine(QStringLiteral("Независимая служба проверяет клиент. История, ключи и задания сохраняются."), body));
    auto *hostRow = new QHBoxLayout;
    hostRow->addWidget(new QLabel(QStringLiteral("Компьютер"), body));
    _hosts = new QComboBox(body);
    _hosts->setObjectName(QStringLiteral("emergencyHost"));
    hostRow->addWidget(_hosts, 1);
    bodyColumn->addLayout(hostRow);
    connect(_hosts, &QComboBox::activated, this, [this](int index) { chooseHost(_hosts->itemData(index).toString()); });
    _status = wrappedLine(QString(), body, true);
    _status->setObjectName(QStringLiteral("emergencyStatus"));
    bodyColumn->addWidget(_status);
    _traceColumn = new QVBoxLayout;
    bodyColumn->addLayout(_traceColumn);
    _error = wrappedLine(QString(), body);
    _error->setObjectName(QStringLiteral("emergencyError"));
    setSkin(_error, QStringLiteral("error"));
    bodyColumn->addWidget(_error);
    bodyColumn->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);

    auto *bar = new QHBoxLayout;
    _main = new QPushButton(this);
    _main->setObjectName(QStringLiteral("emergencyMain"));
    connect(_main, &QPushButton::clicked, this, &EmergencyPage::pressMain);
    bar->addWidget(_main, 1);
    _refresh = new QToolButton(this);
    _refresh->setObjectName(QStringLiteral("emergencyRefresh"));
    _refresh->setToolTip(QStringLiteral("Обновить сведения"));
    _refresh->setIcon(homeIcon(QStringLiteral("refresh"), palette().color(QPalette::ButtonText)));
    connect(_refresh, &QToolButton::clicked, this, [this] { recover(false, true); });
    bar->addWidget(_refresh);
    column->addLayout(bar);
    if (_link)
        connect(_link, &NetworkLink::changed, this, &EmergencyPage::redraw);
    redraw();
    QTimer::singleShot(0, this, &EmergencyPage::start);
}

EmergencyPage::~EmergencyPage() = default;

FixedRecoveryClient EmergencyPage::client() const
{
    QPointer<NetworkLink> link = _link;
    RelayCallOperation call = [link](QString path, std::optional<Json> body) -> QCoro::Task<Json> {
        if (!link)
            throw UserError(QStringLiteral("Связь с сервером закрыта"));
        return link->call(std::move(path), std::move(body));
    };
    // The link owns its vault for the app's life; the page only borrows it.
    const std::shared_ptr<DeviceVault> vault(std::shared_ptr<void>(), &_link->deviceVault());
    return FixedRecoveryClient(vault, _link->deviceId().value_or(QString()),
                               _link->networkId().value_or(QString()), _target.value_or(QString()), call);
}

QString EmergencyPage::scopeKey() const
{
    if (!_link)
        return QString();
    return _link->memoryScope().value_or(QStringLiteral("null")) + u'|' + _link->deviceId().value_or(QString()) + u'|'
           + _link->networkId().value_or(QString()) + u'|' + _target.value_or(QString());
}

void EmergencyPage::start()
{
    if (!_link)
        return;
    if (_startAtOnce) {
        recover(true, false);
        return;
    }
    if (!_target || !_link->deviceId() || !_link->networkId())
        return;
    const QString key = scopeKey();
    QPointer<EmergencyPage> self(this);
    runDetached([](QPointer<EmergencyPage> self, QString key) -> QCoro::Task<> {
        std::optional<Json> saved;
        try {
            const FixedRecoveryClient recovery = self->client();
            QCoro::Task<std::optional<Json>> reading = recovery.snapshot();
            saved = co_await std::move(reading);
        } catch (...) {
            co_return;
        }
        if (!self || !saved || self->scopeKey() != key)
            co_return;
        self->_requestId = textAt(*saved, "request_id");
        const Json result = saved->value("result", Json());
        if (result.is_object())
            self->_result = result;
        self->redraw();
        self->recover(false, true);
    }(self, key), [](const QString &) {});
}

void EmergencyPage::recover(bool newAttempt, bool poll)
{
    if (_sending || _inPoll || !_target || !_link || !_link->deviceId() || !_link->networkId())
        return;
    const QString key = scopeKey();
    FixedRecoveryClient recovery = client();
    if (poll) {
        _inPoll = true;
    } else {
        _sending = true;
        if (newAttempt) {
            _result.reset();
            _requestId.reset();
            _lastCheck.reset();
        }
        redraw();
    }
    QPointer<EmergencyPage> self(this);
    runDetached([](QPointer<EmergencyPage> self, FixedRecoveryClient recovery, QString key, bool newAttempt,
                   bool poll) -> QCoro::Task<> {
        std::optional<Json> reply;
        std::optional<Json> saved;
        std::exception_ptr failure;
        try {
            if (poll) {
                QCoro::Task<Json> polling = recovery.poll();
                reply = co_await std::move(polling);
            } else {
                QCoro::Task<Json> requesting = recovery.request(newAttempt);
                reply = co_await std::move(requesting);
                if (jsonInteger(jsonAt(*reply, "id"))) {
                    try {
                        QCoro::Task<Json> polling = recovery.poll();
                        reply = co_await std::move(polling);
                    } catch (...) {
                        // The request's own reply stands.
                    }
                }
            }
            QCoro::Task<std::optional<Json>> reading = recovery.snapshot();
            saved = co_await std::move(reading);
            if (self && self->scopeKey() == key) {
                const bool changed = !self->_result || self->_result->value("id", Json()) != reply->value("id", Json());
                self->_result = reply;
                self->_requestId = saved ? textAt(*saved, "request_id") : std::nullopt;
                self->_errorText.reset();
                self->_lastCheck = self->_link->controller().clock().wallMillis();
                self->_exchanged = true;
                if (changed)
                    self->_pollCount = 0;
                self->redraw();
                const QString phase = textAt(*reply, "phase").value_or(QString());
                const bool noDetails = !reply->value("details", Json()).is_object();
                const bool goOn = phase == QLatin1String("pending")
                                  || (phase == QLatin1String("requires_review")
                                      && textAt(*reply, "code") == QStringLiteral("main_unit_started"))
                                  || ((phase == QLatin1String("completed") || phase == QLatin1String("failed"))
                                      && noDetails && self->_pollCount < kDetailTicks);
                if (!goOn) {
                    self->stopPolling();
                } else if (!self->_pollTimer) {
                    self->_pollTimer = self->_link->controller().clock().createTimer();
                    QObject::connect(self->_pollTimer.get(), &Timer::timeout, self.data(), &EmergencyPage::tick);
                    self->_pollTimer->start(kPollMs, true);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            std::optional<Json> again;
            try {
                QCoro::Task<std::optional<Json>> reading = recovery.snapshot();
                again = co_await std::move(reading);
            } catch (...) {
            }
            if (self && self->scopeKey() == key) {
                if (again)
                    self->_requestId = textAt(*again, "request_id");
                bool missing = false;
                try {
                    std::rethrow_exception(failure);
                } catch (const RelayFailure &e) {
                    missing = e.status() == 404;
                } catch (...) {
                }
                self->_errorText = missing ? QStringLiteral("Аварийная служба на сервере недоступна. Результат не "
                                                            "подтверждён; попытка сохранена.")
                                           : QStringLiteral("Нет подтверждения связи. Нажмите «Проверить попытку» для "
                                                            "проверки с тем же номером; диагностика повторно не запустится.");
            }
        }
        if (!self)
            co_return;
        self->_inPoll = false;
        if (!poll)
            self->_sending = false;
        self->redraw();
    }(self, recovery, key, newAttempt, poll), [](const QString &) {});
}

void EmergencyPage::tick()
{
    ++_pollCount;
    if (_pollCount > kMaxTicks) {
        stopPolling();
        return;
    }
    recover(false, true);
}

void EmergencyPage::stopPolling()
{
    if (!_pollTimer)
        return;
    _pollTimer->stop();
    // Dropped later: the timer may be delivering its tick right now.
    _pollTimer.release()->deleteLater();
}

void EmergencyPage::chooseHost(const QString &id)
{
    stopPolling();
    _target = id;
    _result.reset();
    _requestId.reset();
    _errorText.reset();
    _lastCheck.reset();
    _pollCount = 0;
    redraw();
}

bool EmergencyPage::terminal() const { return emergencyTerminal(_result); }

QString EmergencyPage::status() const
{
    // Before any attempt the line agrees with the button: no computer, no request.
    if (!_result && !_requestId && !_target)
        return _hosts && _hosts->count() > 0
                   ? QStringLiteral("Выберите компьютер, чтобы отправить запрос восстановления.")
                   : QStringLiteral("Запрос отправить некуда: в сети нет доверенного компьютера с Зельворой.");
    return emergencyStatus(_result, _requestId.has_value());
}

void EmergencyPage::pressMain()
{
    const bool hasRequest = _requestId.has_value();
    recover(!hasRequest || terminal(), hasRequest && !terminal());
}

QStringList EmergencyPage::trace() const
{
    QStringList lines;
    const Json details = detailsOf(_result);
    std::map<std::string, std::optional<qint64>> reached;
    if (_requestId)
        reached["local"] = std::nullopt;
    if (_result && jsonInteger(jsonAt(*_result, "id")))
        reached["server"] = jsonInteger(jsonAt(*_result, "issued"));
    const std::optional<QString> stage = textAt(details, "stage");
    if (stage)
        reached["received"];
    const Json entries = details.is_object() ? details.value("trace", Json()) : Json();
    if (entries.is_array())
        for (const Json &entry : entries)
            if (const std::optional<QString> name = textAt(entry, "stage")) {
                std::optional<qint64> &at = reached[name->toStdString()];
                if (const std::optional<qint64> time = jsonInteger(jsonAt(entry, "at")))
                    at = time;
            }
    if (stage)
        reached[stage->toStdString()];
    for (const Stage &known : kStages) {
        const auto found = reached.find(known.name);
        if (found == reached.end())
            continue;
        QString line = QStringLiteral("✓ ") + QString::fromUtf8(known.label);
        if (found->second)
            line += QStringLiteral(" · ") + clockText(*found->second);
        lines << line;
    }
    if (_result) {
        if (const std::optional<qint64> id = jsonInteger(jsonAt(*_result, "id")))
            lines << QStringLiteral("Попытка №") + QString::number(*id);
        if (const std::optional<qint64> updated = jsonInteger(jsonAt(*_result, "details_updated")))
            lines << QStringLiteral("Последняя связь с исполнителем: ") + clockText(*updated);
        if (const std::optional<qint64> issued = jsonInteger(jsonAt(*_result, "issued")))
            lines << QStringLiteral("Отправлена: ")
                         + QDateTime::fromMSecsSinceEpoch(*issued * 1000).toLocalTime().toString(
                             QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        if (!_exchanged)
            lines << QStringLiteral("Сохранённый результат. Связь ещё не проверена.");
    }
    if (_lastCheck)
        lines << QStringLiteral("Последняя проверка: ") + clockText(*_lastCheck / 1000);
    const Json answer = details.is_object() ? details.value("answer", Json()) : Json();
    const std::optional<QString> answerText = textAt(answer, "text");
    if (answer.is_object() && answer.value("available", Json()) == true && answerText && !answerText->isEmpty()) {
        lines << QStringLiteral("—");
        const std::optional<QString> agent = textAt(details, "agent");
        lines << QStringLiteral("Ответ агента") + (agent && !agent->isEmpty() ? QStringLiteral(" · ") + *agent : QString());
        lines << *answerText;
        if (answer.value("redacted", Json()) == true)
            lines << QStringLiteral("Секретные значения скрыты.");
        if (answer.value("truncated", Json()) == true)
            lines << QStringLiteral("Показана сохранённая часть итогового ответа.");
        lines << QStringLiteral("Это диагностический вывод агента. Подтверждённый результат восстановления показан выше.");
    } else if (terminal()) {
        lines << QStringLiteral("Итоговый ответ агента пока не получен. Повторная проверка не запускает диагностику заново.");
    }
    return lines;
}

void EmergencyPage::redraw()
{
    if (!_link)
        return;
    const std::vector<Json> hosts = resourceHosts(_link->devices());
    if (!_target && hosts.size() == 1)
        _target = textAt(hosts.front(), "id");
    _hosts->clear();
    for (const Json &host : hosts) {
        const QString id = textAt(host, "id").value_or(QString());
        const QString name = textAt(host, "name").value_or(QString());
        _hosts->addItem(name.isEmpty() ? id : name, id);
    }
    _hosts->setCurrentIndex(_target ? _hosts->findData(*_target) : -1);
    _hosts->setEnabled(!_sending);
    _status->setText(status());
    QVBoxLayout *lines = replacePageContent(_traceContent, this, _traceColumn);
    for (const QString &line : trace()) {
        if (line == QStringLiteral("—")) {
            auto *rule = new QFrame(_traceContent);
            rule->setFrameShape(QFrame::HLine);
            lines->addWidget(rule);
            continue;
        }
        QLabel *label = wrappedLine(line, _traceContent);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(label);
    }
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
    _main->setText(_sending       ? QStringLiteral("Отправка…")
                   : !_requestId  ? QStringLiteral("Восстановить управление")
                   : terminal()   ? QStringLiteral("Новая попытка")
                                  : QStringLiteral("Проверить попытку"));
    _main->setEnabled(!_sending && _target.has_value());
    _refresh->setVisible(_result.has_value());
    _refresh->setEnabled(!_sending);
}

EmergencyTile::EmergencyTile(NetworkLink &link, QWidget *parent) : QPushButton(parent), _link(&link)
{
    setObjectName(QStringLiteral("emergencyTile"));
    setText(QStringLiteral("Аварийное управление\nВосстановить управление"));
    setButtonLayout(this, Qt::AlignLeft, QSize(8, 8));
    // The icon in the colour the skin draws the text with.
    followAppearance(this, [this] {
        const SkinLook *look = skinLookOf(this);
        setIcon(homeIcon(QStringLiteral("hand"), look ? look->onFilled : palette().color(QPalette::ButtonText)));
    });
    connect(this, &QPushButton::clicked, this, [this] {
        if (_link)
            Q_EMIT pageRequested(new EmergencyPage(*_link, std::nullopt, false));
    });
}

} // namespace quillon
