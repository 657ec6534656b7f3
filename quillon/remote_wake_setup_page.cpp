#include "remote_wake_setup_page.h"
#include "skin_style.h"

#include "async.h"
#include "home_icons.h"
#include "network.h"
#include "page_content.h"
#include "page_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

QString confirmText(WakeMode mode)
{
    return QStringLiteral("Сейчас компьютер ") + (mode == WakeMode::sleep ? QStringLiteral("уснёт")
                                                                          : QStringLiteral("перейдёт в гибернацию"))
           + QStringLiteral(". Приложение попробует разбудить его и проверит готовность. Не нажимайте кнопку питания "
                            "во время проверки. Если пробуждение не сработает, потребуется включить ПК вручную.");
}

} // namespace

RemoteWakeSetupPage::RemoteWakeSetupPage(NetworkLink &link, QString deviceId, QString name, RemoteWakeClient *client,
                                         QWidget *parent)
    : QWidget(parent), _link(&link), _deviceId(std::move(deviceId)), _name(std::move(name))
{
    setObjectName(QStringLiteral("remoteWakeSetupPage"));
    _owned = client == nullptr;
    _client = client ? client : &RemoteWakeClient::acquire(link);
    _identity = _client->scope();
    connect(_client, &RemoteWakeClient::changed, this, [this] {
        if (_client) {
            const std::set<WakeMode> modes = _client->modesFor(_deviceId);
            _tested.insert(modes.begin(), modes.end());
        }
        rebuild();
    });
    const std::set<WakeMode> modes = _client->modesFor(_deviceId);
    _tested.insert(modes.begin(), modes.end());

    _column = new QVBoxLayout(this);
    _column->setContentsMargins(16, 12, 16, 16);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("remoteWakeTitle"));
    QFont big = _title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    _title->setFont(big);
    _column->addWidget(_title);
    _column->addWidget(wrappedLine(QStringLiteral("Настроим доступный способ без дополнительного оборудования. Первое "
                                                  "испытание проводится, пока вы рядом."),
                                   this));
    _check = new QPushButton(QStringLiteral("Проверить удалённый запуск"), this);
    _check->setObjectName(QStringLiteral("remote-wake-check"));
    _check->setIcon(homeIcon(QStringLiteral("computer"), palette().color(QPalette::ButtonText)));
    connect(_check, &QPushButton::clicked, this, &RemoteWakeSetupPage::check);
    _column->addWidget(_check, 0, Qt::AlignLeft);
    _bar = new QProgressBar(this);
    _bar->setRange(0, 0);
    _bar->setMaximumHeight(4);
    _bar->setTextVisible(false);
    _column->addWidget(_bar);
    _progressLine = wrappedLine(QString(), this);
    _progressLine->setObjectName(QStringLiteral("remoteWakeProgress"));
    _column->addWidget(_progressLine);
    _failureLine = wrappedLine(QString(), this);
    _failureLine->setObjectName(QStringLiteral("remoteWakeFailure"));
    setSkin(_failureLine, QStringLiteral("error"));
    _column->addWidget(_failureLine);
    _invalid = wrappedLine(QStringLiteral("Аккаунт или устройство изменились. Откройте проверку заново."), this);
    _invalid->setObjectName(QStringLiteral("remoteWakeInvalid"));
    _column->addWidget(_invalid);
    _column->addStretch(1);
    rebuild();
}

RemoteWakeSetupPage::~RemoteWakeSetupPage()
{
    if (_client) {
        disconnect(_client, nullptr, this, nullptr);
        if (_owned)
            _client->release();
    }
}

bool RemoteWakeSetupPage::isValid() const { return _client && _client->valid(_identity); }

std::vector<WakeMode> RemoteWakeSetupPage::offered() const
{
    if (!_plan)
        return {};
    const Json modes = _plan->inspection.is_object() ? _plan->inspection.value("power_modes", Json()) : Json();
    if (modes.is_null())
        return {WakeMode::sleep, WakeMode::hibernate};
    std::vector<WakeMode> found;
    if (!modes.is_array())
        return found;
    for (WakeMode mode : {WakeMode::sleep, WakeMode::hibernate})
        if (std::find(modes.begin(), modes.end(), Json(wakeModeName(mode).toStdString())) != modes.end())
            found.push_back(mode);
    return found;
}

void RemoteWakeSetupPage::setRunning(bool running)
{
    _running = running;
    setProperty("leaveRefused", running);
}

void RemoteWakeSetupPage::progress(const QString &text)
{
    if (!isValid())
        return;
    _progressText = text;
    rebuild();
}

void RemoteWakeSetupPage::check()
{
    if (_running || !isValid())
        return;
    setRunning(true);
    _failureText.clear();
    _progressText = QStringLiteral("Проверяем компьютер");
    rebuild();
    QPointer<RemoteWakeSetupPage> self(this);
    runDetached([](QPointer<RemoteWakeSetupPage> self) -> QCoro::Task<> {
        bool found = false;
        std::optional<WakeCheckPlan> plan;
        std::exception_ptr failure;
        try {
            RemoteWakeClient::Progress progress = [self](QString text) {
                if (self)
                    self->progress(text);
            };
            QCoro::Task<WakeCheckPlan> preparing = self->_client->prepare(self->_deviceId, progress);
            plan = co_await std::move(preparing);
        } catch (...) {
            failure = std::current_exception();
        }
        bool gainedLasting = false;
        if (plan && self && self->isValid()) {
            try {
                QCoro::Task<bool> asking = self->_client->provenBeforeLasting(*plan);
                gainedLasting = co_await std::move(asking);
            } catch (...) {
                // Without the earlier record the route is simply untested.
            }
        }
        if (!self)
            co_return;
        if (self->isValid()) {
            if (plan) {
                self->_plan = plan;
                const std::optional<VerifiedWakeTarget> known = self->_client->target(self->_deviceId);
                const bool untested = !known || known->route.binding() != plan->route.binding();
                if (untested)
                    self->_tested.clear();
                self->_provenBeforeLasting = untested && gainedLasting;
                self->_progressText =
                    QStringLiteral("Путь найден. Для настоящего испытания вы должны быть рядом с компьютером.");
                found = true;
            } else {
                self->_failureText = wakeUserMessage(failure);
            }
        }
        self->setRunning(false);
        self->rebuild();
        if (!found || !self->isValid() || !self->_plan)
            co_return;
        const std::vector<WakeMode> modes = self->offered();
        if (modes.empty()) {
            self->_progressText = QStringLiteral(
                "ОС не предоставила доступный режим для испытания. Обычная работа при включённом ПК доступна.");
            self->rebuild();
            co_return;
        }
        self->test(modes.front());
    }(self));
}

void RemoteWakeSetupPage::test(WakeMode mode)
{
    if (_running || !_plan || !isValid())
        return;
    QPointer<RemoteWakeSetupPage> self(this);
    runDetached([](QPointer<RemoteWakeSetupPage> self, WakeMode mode) -> QCoro::Task<> {
        const QString title = QStringLiteral("Вы рядом с компьютером?");
        const QString text = confirmText(mode);
        const QString yes = QStringLiteral("Я рядом, можно проверить");
        const QString no = QStringLiteral("Отмена");
        QCoro::Task<bool> asking = askOwner(self.data(), title, text, yes, no);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed || !self || !self->isValid() || self->_running || !self->_plan)
            co_return;
        self->setRunning(true);
        self->_failureText.clear();
        self->rebuild();
        std::exception_ptr failure;
        bool passed = false;
        try {
            RemoteWakeClient::Progress progress = [self](QString line) {
                if (self)
                    self->progress(line);
            };
            const WakeCheckPlan plan = *self->_plan;
            QCoro::Task<WakeProof> testing = self->_client->test(plan, mode, progress);
            co_await std::move(testing);
            passed = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (self->isValid()) {
            if (passed)
                self->_tested.insert(mode);
            else
                self->_failureText = wakeUserMessage(failure);
        }
        self->setRunning(false);
        self->rebuild();
    }(self, mode));
}

void RemoteWakeSetupPage::rebuild()
{
    const bool valid = isValid();
    _title->setText(valid ? QStringLiteral("Удалённый запуск · ") + _name : QStringLiteral("Удалённый запуск"));
    _check->setEnabled(!_running && valid);
    _bar->setVisible(_running);
    _progressLine->setText(_progressText);
    _progressLine->setVisible(valid && !_progressText.isEmpty());
    _failureLine->setText(_failureText);
    _failureLine->setVisible(valid && !_failureText.isEmpty());
    _invalid->setVisible(!valid);

    const int at = _column->indexOf(_invalid) + 1;
    QVBoxLayout *steps = replacePageContent(_steps, this, _column, at);
    _steps->setObjectName(QStringLiteral("remoteWakeSteps"));
    if (!_plan || !valid)
        return;
    const QColor ink = palette().color(QPalette::Text);
    const auto step = [&](const QString &title, const QString &detail, const QString &icon) {
        auto *row = new QWidget(_steps);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto *mark = new QLabel(row);
        mark->setPixmap(homeIcon(icon, ink, 20).pixmap(20));
        line->addWidget(mark, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->addWidget(wrappedLine(title, row, true));
        texts->addWidget(wrappedLine(detail, row));
        line->addLayout(texts, 1);
        steps->addWidget(row);
    };
    step(QStringLiteral("1. Приложение отвечает"), QStringLiteral("Проверен подписанный ответ выбранного компьютера"),
         QStringLiteral("check"));
    step(QStringLiteral("2. Доступный путь найден"), QStringLiteral("Способ и разрешённый посредник выбраны автоматически"),
         QStringLiteral("check"));
    const bool sleep = _tested.count(WakeMode::sleep) > 0;
    const bool hibernate = _tested.count(WakeMode::hibernate) > 0;
    step(QStringLiteral("3. Настоящее пробуждение"),
         sleep       ? QStringLiteral("Проверено пробуждение из сна")
         : hibernate ? QStringLiteral("Проверено пробуждение из гибернации")
                     : QStringLiteral("Пока не проверено. Одной настройки сети недостаточно."),
         sleep || hibernate ? QStringLiteral("check") : QStringLiteral("checklist"));
    if (_provenBeforeLasting && _tested.empty()) {
        QLabel *reason = wrappedLine(
            QStringLiteral("В проверяемую настройку пробуждения добавлен способ её сохранения после перезагрузки "
                           "компьютера. Поэтому прежняя проверка этого пути больше не действует: проверьте "
                           "пробуждение ещё раз."),
            _steps);
        reason->setObjectName(QStringLiteral("remoteWakeRetestReason"));
        steps->addWidget(reason);
    }
    for (WakeMode mode : offered()) {
        const bool done = _tested.count(mode) > 0;
        const QString label = mode == WakeMode::sleep
                                  ? (done ? QStringLiteral("Сон проверен — проверить ещё раз")
                                          : QStringLiteral("Проверить пробуждение из сна"))
                                  : (done ? QStringLiteral("Гибернация проверена — проверить ещё раз")
                                          : QStringLiteral("Проверить пробуждение из гибернации"));
        auto *button = new QPushButton(label, _steps);
        button->setObjectName(QStringLiteral("wake-test-") + wakeModeName(mode));
        button->setEnabled(!_running);
        connect(button, &QPushButton::clicked, this, [this, mode] { test(mode); });
        steps->addWidget(button, 0, Qt::AlignLeft);
    }
    step(QStringLiteral("Включение после полного выключения"),
         QStringLiteral("Не подтверждён запуск исполнителя до входа в систему. Этот режим пока не предлагается, защита "
                        "входа не отключается."),
         QStringLiteral("info"));
    if (!_tested.empty())
        steps->addWidget(wrappedLine(
            QStringLiteral("Теперь обычная отправка задания сможет разбудить этот компьютер и дождаться готовности."),
            _steps));
}

} // namespace quillon
