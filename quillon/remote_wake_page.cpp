/*
 * Builds the card with this computer's wake and power switches and the page that explains an
 * inspection of its wake abilities. A click on the card writes the permission to the local store
 * or starts a coroutine that also changes system settings. The outcome lands in cached members,
 * and redraw() copies those into the widgets. Most changes claim `_busy` for one scope, the
 * network and device pair, and a late outcome for another scope is dropped. The inspection page
 * runs its callback once per press and turns the returned JSON into titled paragraphs through
 * wakeInspectionEntries().
 */
#include "remote_wake_page.h"
#include "skin_style.h"

#include "async.h"
#include "device_resources.h"
#include "errors.h"
#include "home_icons.h"
#include "local_resource_store.h"
#include "network.h"
#include "page_content.h"
#include "remote_wake.h"
#include "remote_wake_amt_settings.h"
#include "remote_wake_host.h"
#include "workspace.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace quillon {

namespace {

// True only for an object whose key holds the boolean true. A missing key, a null result or the
// string "true" all read as false, so callers can pass a default-constructed Json without checking
// it first.
bool flag(const Json &result, const char *key)
{
    return result.is_object() && result.contains(key) && result[key] == Json(true);
}

// Made from the link for each use; the card keeps no store of its own between calls.
LocalResourceStore storeOf(NetworkLink &link) { return DeviceResources(link).local(); }

// Adds a checkbox and a muted explanation under it to the column. The object name is the stable
// handle of the switch, independent of the displayed title. The caller connects the box.
QCheckBox *switchRow(QVBoxLayout *column, QWidget *parent, const char *name, const QString &title,
                     const QString &subtitle)
{
    auto *box = new QCheckBox(title, parent);
    box->setObjectName(QString::fromLatin1(name));
    column->addWidget(box);
    QLabel *line = wrappedLine(subtitle, parent);
    line->setProperty("skin", QStringLiteral("muted"));
    column->addWidget(line);
    return box;
}

// Left alignment keeps the button at its natural width; without it the column would stretch it
// across the whole card.
QPushButton *button(QVBoxLayout *column, QWidget *parent, const char *name, const QString &text)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    column->addWidget(b, 0, Qt::AlignLeft);
    return b;
}

} // namespace

// The order of the tests decides the text: a result with both "managed_by_os" and "configured"
// gets the system-managed notice. `enabled` matters only for a confirmed configuration, and a
// result with neither flag says that the permission is saved but the system did not confirm.
QString wakeSwitchNotice(const Json &result, bool enabled)
{
    if (flag(result, "managed_by_os"))
        return QStringLiteral("Пробуждением в современном режиме ожидания управляет система. Настройки старого режима "
                              "не менялись; проверьте пробуждение с телефона.");
    if (flag(result, "configured"))
        return enabled ? QStringLiteral("Настройка ОС сохранена. Настоящее пробуждение проверьте с телефона.")
                       : QStringLiteral("Сетевое пробуждение отключено в доступных настройках ОС.");
    return QStringLiteral("ОС не подтвердила все изменения. Разрешение приложения сохранено; системная настройка "
                          "требует проверки.");
}

// Both texts say that the permission is saved, so this is meant for a change that did not fail;
// only "configured" adds that the system setting was saved too.
QString networkPowerNotice(const Json &result)
{
    if (flag(result, "configured"))
        return QStringLiteral("Разрешение сети и настройка ОС сохранены. Пробуждение ещё не проверено.");
    return QStringLiteral("Разрешение сети сохранено. Возможность пробуждения зависит от оборудования и доступного пути.");
}

QString wakeSettingsFailure(const std::exception_ptr &failure, const QString &fallback)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. The null test is needed
    // because rethrowing a null pointer is undefined; with null nothing is thrown and the fallback
    // is returned.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const FormatError &e) {
        // Machine codes get the wake subsystem's sentence.
        if (e.text().startsWith(QLatin1String("wake_")))
            return wakeUserMessage(e);
        // Any other FormatError already carries a sentence for the user, as those thrown in
        // remote_wake_permission.cpp do.
        return e.text();
    } catch (...) {
    }
    // Reached for a null failure and for every exception that is not a FormatError, so unknown
    // errors never show their raw text.
    return fallback;
}

// Turns the inspection JSON into four entries in a fixed order, whatever the input holds. A null
// or malformed inspection still gives all four, with texts that say the facts are unknown or
// unconfirmed, so the page needs no special case for it.
std::vector<WakeInspectionEntry> wakeInspectionEntries(const Json &inspection)
{
    std::vector<WakeInspectionEntry> entries;
    // value() may be called only on an object, hence the is_object() test before each lookup on
    // the inspection.
    const Json minimum = inspection.is_object() ? inspection.value("minimum", Json()) : Json();
    QString requirement = QStringLiteral("Сведения пока недоступны");
    // Three outcomes for an object: supported gives the fixed sentence, otherwise a textual reason
    // is shown as it came, otherwise the text is empty. Without an object the initial "not
    // available yet" text stays.
    if (minimum.is_object()) {
        if (flag(minimum, "supported"))
            requirement = QStringLiteral("ОС и архитектура подходят этому настольному каналу");
        else if (minimum.contains("reason") && minimum["reason"].is_string())
            requirement = QString::fromStdString(minimum["reason"].get<std::string>());
        else
            requirement = QString();
    }
    entries.push_back({QStringLiteral("1. Требования приложения"), requirement});

    // The second is_array() test below covers an "interfaces" member of the wrong type, which the
    // default value given here does not replace.
    const Json interfaces = inspection.is_object() ? inspection.value("interfaces", Json::array()) : Json::array();
    int supported = 0;
    bool unknown = false;
    if (interfaces.is_array())
        for (const Json &entry : interfaces) {
            if (!entry.is_object())
                continue;
            const Json magic = entry.value("wake_magic", Json());
            // Either sign is enough and an adapter counts once. For {"supported":true},
            // {"wake_magic":"Enabled"} and {} the count ends at 2, while the empty third one sets
            // `unknown`.
            if (flag(entry, "supported") || magic == Json("Enabled"))
                ++supported;
            // An explicit "supported": false is an answer, so such an adapter is not unknown even
            // when its "wake_magic" is missing.
            if (!entry.contains("supported") && (magic.is_null() || magic == Json("Unknown")))
                unknown = true;
        }
    QString capability;
    // One supporting adapter outweighs any unknown ones; `unknown` only decides between "not known
    // yet" and "not found" when the count is 0.
    if (supported > 0)
        capability = QStringLiteral("Обнаружены сетевые адаптеры с поддержкой: ") + QString::number(supported)
                     + QStringLiteral(". Требуется проверка всей цепочки.");
    else if (unknown)
        capability = QStringLiteral("ОС не предоставила все сведения об адаптере. Поддержка пока неизвестна; это не "
                                    "означает, что пробуждение невозможно.");
    else
        capability = QStringLiteral("Готовое сетевое пробуждение пока не обнаружено. Это не запрещает работу при "
                                    "включённом ПК.");
    entries.push_back({QStringLiteral("2. Возможности пробуждения"), capability});

    // Only this exact state counts as a candidate. Its text still says that a configured AMT is
    // not confirmed, since finding an interface proves no setup.
    const bool candidate = inspection.is_object()
                           && inspection.value("hardware_management", Json()) == Json("candidate_not_provisioned");
    entries.push_back({QStringLiteral("Встроенное аппаратное управление"),
                       candidate ? QStringLiteral("Обнаружен системный интерфейс контроллера. Настроенное Intel AMT "
                                                  "этим ещё не подтверждено.")
                                 : QStringLiteral("Настроенное аппаратное управление пока не подтверждено")});
    // Does not depend on the inspection: reading capabilities never proves that a real wake works.
    entries.push_back({QStringLiteral("3. Проверка всего пути"),
                       QStringLiteral("Физическое пробуждение ещё не проверено. Компьютер этой проверкой не усыплялся "
                                      "и не выключался.")});
    return entries;
}

// ---- LocalWakeSettings ----

LocalWakeSettings::LocalWakeSettings(NetworkLink &link, QWidget *parent) : QFrame(parent), _link(&link)
{
    setObjectName(QStringLiteral("localWakeSettings"));
    setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(this);
    QLabel *heading = wrappedLine(QStringLiteral("Питание и пробуждение этого компьютера"), this, true);
    column->addWidget(heading);

    _wake = switchRow(column, this, "localWakeSwitch", QStringLiteral("Разрешить пробуждение этого компьютера"),
                      QStringLiteral("Настроить этот ПК для удалённого запуска. Первое испытание питания требует "
                                     "вашего присутствия."));
    _mediator = switchRow(column, this, "localWakeMediator", QStringLiteral("Помогать пробуждать мои устройства"),
                          QStringLiteral("Пока этот компьютер включён, он сможет передать сигнал разрешённым "
                                         "устройствам моей сети."));
    _power = switchRow(column, this, "localNetworkPower", QStringLiteral("Управление питанием из моей сети"),
                       QStringLiteral("Разрешает пробуждение и штатное выключение. Подписанные права передаются "
                                      "автоматически, без QR для каждой пары. Занятый компьютер не выключается."));
    _diagnostics = switchRow(column, this, "localWakeDiagnostics", QStringLiteral("Разрешить проверку удалённого запуска"),
                             QStringLiteral("Мои связанные устройства смогут проверить возможности этого ПК. Само "
                                            "разрешение не усыпляет и не выключает компьютер."));
    // What a switch leads to shows below all the switches, so a line that
    // appears never moves the next switch from under the pointer.
    _authorize = button(column, this, "localWakeAuthorize", QStringLiteral("Разрешить системную настройку"));
    // Created empty; redraw() shows this line only while `_notice` holds a value, and treats the
    // error line the same way.
    _noticeLine = wrappedLine(QString(), this);
    _noticeLine->setObjectName(QStringLiteral("localWakeNotice"));
    column->addWidget(_noticeLine);
    _finish = button(column, this, "localWakeFinish",
                     QStringLiteral("Компьютер включён — завершить незавершённую проверку"));
    _errorLine = wrappedLine(QString(), this);
    _errorLine->setObjectName(QStringLiteral("localWakeError"));
    setSkin(_errorLine, QStringLiteral("error"));
    _errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_errorLine);
    _amt = button(column, this, "localWakeAmt", QStringLiteral("Уже настроено аппаратное управление (AMT)"));
    _inspect = button(column, this, "localWakeInspect", QStringLiteral("Проверить этот компьютер"));
    _inspect->setIcon(homeIcon(QStringLiteral("power"), palette().color(QPalette::ButtonText)));
    column->addStretch(1);

    // clicked, not toggled: drawing the state must not start an action.
    connect(_wake, &QCheckBox::clicked, this, &LocalWakeSettings::changeRemote);
    connect(_mediator, &QCheckBox::clicked, this, &LocalWakeSettings::changeMediator);
    connect(_power, &QCheckBox::clicked, this, &LocalWakeSettings::changeNetworkPower);
    connect(_diagnostics, &QCheckBox::clicked, this, &LocalWakeSettings::change);
    connect(_authorize, &QPushButton::clicked, this, &LocalWakeSettings::authorize);
    connect(_finish, &QPushButton::clicked, this, &LocalWakeSettings::finishPendingTest);
    // The page is created without a parent, so whoever handles pageRequested has to take it over.
    connect(_amt, &QPushButton::clicked, this, [this] {
        if (_link && !_busy)
            Q_EMIT pageRequested(new LocalAMTSettings(*_link));
    });
    // Needs neither the link nor a free card. The inspector is captured by value, because the page
    // calls `inspect` long after this handler has returned.
    connect(_inspect, &QPushButton::clicked, this, [this] {
        const NativeWakeInspector inspector;
        WakeInspect inspect = [inspector]() { return inspector.inspect(); };
        Q_EMIT pageRequested(new RemoteWakePage(QStringLiteral("Этот компьютер"), std::move(inspect)));
    });
    // Before the first show nothing has been loaded, so there is nothing to refresh; showEvent()
    // will load for whatever scope is current then.
    connect(&link, &NetworkLink::changed, this, [this] {
        if (_shownOnce)
            reload();
    });
    // The controller affects only whether the finish button is visible, so drawing again is enough
    // and the settings are not read.
    connect(&link.controller(), &BrennikController::changed, this, &LocalWakeSettings::redraw);
    redraw();
}

// Identifies the account and device that an action belongs to. Network "n1" and device "d7" give
// "n1|d7"; a link without either id gives "|", and a link that is gone gives an empty string.
QString LocalWakeSettings::scope() const
{
    if (!_link)
        return QString();
    return _link->networkId().value_or(QString()) + u'|' + _link->deviceId().value_or(QString());
}

// The test for every outcome that arrives later. It fails when the link is gone, even if the
// remembered scope was the empty string.
bool LocalWakeSettings::same(const QString &scope) const { return _link && this->scope() == scope; }

// The first show loads unconditionally; later ones go through reload(), which does nothing while
// the loaded scope is still current.
void LocalWakeSettings::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    if (!_shownOnce) {
        _shownOnce = true;
        load();
    } else {
        reload();
    }
}

// Changes only the cached switches; the caller has to call redraw() for the checkboxes to follow.
void LocalWakeSettings::takeSettings(const Json &settings)
{
    _diagnosticsSwitch = accessFlag(settings, "wake_diagnostics");
    _wakeSwitch = accessFlag(settings, "wake_enabled");
    _networkPower = accessFlag(settings, "power_network_enabled");
    _mediatorSwitch = accessFlag(settings, "wake_mediator");
}

// Claims `_busy` for the current scope and reads the settings later in the event loop.
// `_loadedScope` is set only after a successful read, so it always names a scope whose settings
// were really read.
void LocalWakeSettings::load()
{
    const QString scope = this->scope();
    _busy = true;
    _busyScope = scope;
    redraw();
    // Read on the next turn of the loop, so the card shows itself busy first.
    QTimer::singleShot(0, this, [this, scope] {
        // The scope changed before the timer fired. `_busy` stays as it is, because by now it may
        // belong to the load of the new scope; clearing it here would enable the switches too
        // early.
        if (!same(scope))
            return;
        try {
            takeSettings(storeOf(*_link).settings());
            _loadedScope = scope;
        } catch (...) {
            // `_loadedScope` is not moved to this scope, so the next reload() for it tries again.
            _error = QStringLiteral("Не удалось прочитать разрешение");
        }
        _busy = false;
        redraw();
    });
}

// Called on every link change and every later show, so it must be cheap when nothing moved. While
// busy it compares with the scope being worked on, otherwise with the loaded one. For example,
// with "n1|d7" loaded and a link now at "n1|d8" it clears the old switches and loads again.
void LocalWakeSettings::reload()
{
    const QString scope = this->scope();
    // What runs for this very scope ends on its own and clears busy; a load
    // for a scope the link has left again never does.
    if (_busy ? _busyScope == scope : _loadedScope == scope)
        return;
    // Cleared before the load so that the permissions of the previous scope are not displayed as
    // those of the new one.
    _diagnosticsSwitch = false;
    _wakeSwitch = false;
    _mediatorSwitch = false;
    _notice.reset();
    load();
}

// Refreshes the cached switches from the store after a failed change. If this read fails too, the
// old values stay and the error that the caller has already set remains visible.
void LocalWakeSettings::readBack(const QString &scope)
{
    // A change saved before it failed shows as it was stored.
    if (!same(scope))
        return;
    try {
        takeSettings(storeOf(*_link).settings());
    } catch (...) {
    }
}

// Works in three steps: the local store, the signed owner permission, then the system
// configuration. The first step is kept when a later one fails, so the failure branch must look at
// what was stored instead of assuming that nothing changed. Switching on also allows diagnostics;
// switching off leaves diagnostics alone.
void LocalWakeSettings::changeRemote(bool value)
{
    // Shared by both closures: the work sets it once the store is written, and the settling step
    // reads it to tell a failure before the save from one after it.
    auto saved = std::make_shared<bool>(false);
    runSystemChange(
        [value, saved](NetworkLink &link) -> QCoro::Task<Json> {
            storeOf(link).update([value](Json &settings) {
                settings["wake_enabled"] = value;
                if (value)
                    settings["wake_diagnostics"] = true;
            });
            *saved = true;
            // Held in a local so that it lives through the await on the task obtained from it.
            auto resources = std::make_unique<DeviceResources>(link);
            QCoro::Task<> permitting = resources->wakeHost().setOwnerPermission(value);
            co_await std::move(permitting);
            const NativeWakeSettings settings{NativeWakeInspector()};
            QCoro::Task<Json> configuring = settings.configure(value);
            co_return co_await std::move(configuring);
        },
        [value, saved](LocalWakeSettings &self, const QString &scope, std::exception_ptr failure, const Json &result) {
            if (failure) {
                self._error = wakeSettingsFailure(failure, QStringLiteral("Не удалось сохранить настройку"));
                // If the save itself failed, `_wakeSwitch` still has the old value and the
                // redraw() that follows returns the clicked box to it.
                if (*saved)
                    self.readBack(scope);
                return;
            }
            self._needsAuthorization = flag(result, "needs_authorization");
            self._notice = wakeSwitchNotice(result, value);
            self._wakeSwitch = value;
            if (value)
                self._diagnosticsSwitch = true;
            self._error.reset();
        });
}

// Only writes the local store, so it claims and releases `_busy` within one call, with no
// coroutine and no later scope check.
void LocalWakeSettings::changeMediator(bool value)
{
    const std::optional<QString> scope = startChange();
    if (!scope)
        return;
    try {
        storeOf(*_link).update([value](Json &settings) { settings["wake_mediator"] = value; });
        _mediatorSwitch = value;
    } catch (...) {
        _error = QStringLiteral("Не удалось сохранить разрешение посредника");
    }
    _busy = false;
    redraw();
}

// Hands the whole change to configureNetworkPower() and then mirrors its effect in the cached
// switches. After a failure it always reads the store back, since from here it cannot be told how
// far the change got.
void LocalWakeSettings::changeNetworkPower(bool value)
{
    runSystemChange(
        [value](NetworkLink &link) -> QCoro::Task<Json> {
            auto resources = std::make_unique<DeviceResources>(link);
            QCoro::Task<Json> configuring = resources->configureNetworkPower(value);
            co_return co_await std::move(configuring);
        },
        [value](LocalWakeSettings &self, const QString &scope, std::exception_ptr failure, const Json &result) {
            if (failure) {
                self._error = wakeSettingsFailure(failure, QStringLiteral("Разрешение сети не сохранено"));
                self.readBack(scope);
                return;
            }
            // Power, wake and mediator all take the new value, in both directions. Diagnostics is
            // only ever turned on here, so switching power off keeps it as it was.
            self._networkPower = value;
            self._needsAuthorization = flag(result, "needs_authorization");
            self._wakeSwitch = value;
            if (value)
                self._diagnosticsSwitch = true;
            self._mediatorSwitch = value;
            self._error.reset();
            self._notice = networkPowerNotice(result);
        });
}

// The page is busy with one change at a time, and only with a link; without
// one the switches are drawn back as they were.
std::optional<QString> LocalWakeSettings::startChange()
{
    if (_busy || !_link) {
        // A checkbox has already flipped itself when it emits clicked; without this redraw() a
        // refused click would leave it showing a state that was never stored.
        redraw();
        return std::nullopt;
    }
    const QString scope = this->scope();
    _busy = true;
    _busyScope = scope;
    return scope;
}

// A change the system makes through the link: the page is busy meanwhile,
// and an outcome that comes after the account or device changed is dropped.
void LocalWakeSettings::runSystemChange(
    std::function<QCoro::Task<Json>(NetworkLink &)> work,
    std::function<void(LocalWakeSettings &, const QString &, std::exception_ptr, const Json &)> settle)
{
    const std::optional<QString> scope = startChange();
    if (!scope)
        return;
    // startChange() only marks the card as busy; this makes it visible before the work begins.
    redraw();
    // The lambda captures nothing and takes everything as parameters, because parameters are
    // copied into the coroutine frame while captures would vanish with the temporary closure at
    // its first suspension. The guarded pointers turn null if the card or the link is destroyed
    // meanwhile.
    runDetached([](QPointer<LocalWakeSettings> self, QPointer<NetworkLink> link, QString scope,
                   std::function<QCoro::Task<Json>(NetworkLink &)> work,
                   std::function<void(LocalWakeSettings &, const QString &, std::exception_ptr, const Json &)> settle)
                    -> QCoro::Task<> {
        std::exception_ptr failure;
        Json result;
        try {
            if (!link)
                throw UserError(QStringLiteral("Связь с сервером закрыта"));
            // `work` lives in this frame until the await ends, which keeps alive the captures that
            // its own coroutine reads after suspending.
            QCoro::Task<Json> working = work(*link);
            result = co_await std::move(working);
        } catch (...) {
            failure = std::current_exception();
        }
        // Leaves `_busy` untouched when the scope has moved on, because the load for the new scope
        // holds it then.
        if (!self || !self->same(scope))
            co_return;
        // Runs for success and failure alike, with `failure` null on success. It must set only the
        // outcome; releasing `_busy` and drawing follow here for every change.
        settle(*self, scope, failure, result);
        self->_busy = false;
        self->redraw();
    }(QPointer<LocalWakeSettings>(this), _link, *scope, std::move(work), std::move(settle)));
}

// Saves the diagnostics permission in one synchronous step, so it checks `_busy` but never claims
// it. The cached value changes only after the store accepted it, which lets redraw() undo the
// click after a failure.
void LocalWakeSettings::change(bool value)
{
    if (_busy || !_link) {
        redraw();
        return;
    }
    try {
        storeOf(*_link).update([value](Json &settings) { settings["wake_diagnostics"] = value; });
        _diagnosticsSwitch = value;
        _error.reset();
    } catch (...) {
        _error = QStringLiteral("Разрешение не сохранено");
    }
    redraw();
}

// Repeats the system configuration with the second argument of configure() set to true. It applies
// the current wake switch, so it confirms the choice already made and changes no stored
// permission.
void LocalWakeSettings::authorize()
{
    if (_busy || !_link)
        return;
    const QString scope = this->scope();
    _busy = true;
    _busyScope = scope;
    redraw();
    runDetached([](QPointer<LocalWakeSettings> self, QString scope, bool enabled) -> QCoro::Task<> {
        std::exception_ptr failure;
        Json result;
        try {
            // Works on the system settings directly, so unlike runSystemChange() it needs no link
            // inside the coroutine.
            const NativeWakeSettings settings{NativeWakeInspector()};
            QCoro::Task<Json> configuring = settings.configure(enabled, true);
            result = co_await std::move(configuring);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !self->same(scope))
            co_return;
        if (failure) {
            self->_error = QStringLiteral("Системная настройка не подтверждена");
        } else {
            const bool configured = flag(result, "configured");
            // The button disappears only after a confirmed configuration; in every other case it
            // stays for another try. The given reason is shown only together with "agent_missing"
            // and only if it is text, otherwise the general sentence is used.
            self->_needsAuthorization = !configured;
            // Without a polkit agent nobody could be asked: say what is missing.
            const Json reason = result.value("reason", Json());
            self->_notice = configured ? QStringLiteral("Настройка ОС сохранена. Пробуждение ещё нужно проверить.")
                            : flag(result, "agent_missing") && reason.is_string()
                                ? QString::fromStdString(reason.get<std::string>())
                                : QStringLiteral("Системная настройка не подтверждена");
        }
        self->_busy = false;
        self->redraw();
    }(QPointer<LocalWakeSettings>(this), scope, _wakeSwitch));
}

// Asks the wake host to reconcile the power test that is still recorded. It does not claim
// `_busy`, so the other switches stay usable meanwhile.
void LocalWakeSettings::finishPendingTest()
{
    if (!_link)
        return;
    runDetached([](QPointer<LocalWakeSettings> self, QPointer<NetworkLink> link) -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            if (!link)
                throw UserError(QStringLiteral("Связь с сервером закрыта"));
            auto resources = std::make_unique<DeviceResources>(*link);
            QCoro::Task<> reconciling = resources->wakeHost().reconcileLocal();
            co_await std::move(reconciling);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            self->_error = wakeSettingsFailure(failure, QStringLiteral("Не удалось завершить проверку"));
        // Reads the controller again, so the button hides itself once no test id is left.
        self->redraw();
    }(QPointer<LocalWakeSettings>(this), _link));
}

// The one place where state reaches the widgets. It reads members only and can be called at any
// time, so each path that changes a member ends with it.
void LocalWakeSettings::redraw()
{
    _wake->setChecked(_wakeSwitch);
    _mediator->setChecked(_mediatorSwitch);
    _power->setChecked(_networkPower);
    _diagnostics->setChecked(_diagnosticsSwitch);
    for (QCheckBox *box : {_wake, _mediator, _power, _diagnostics})
        box->setEnabled(!_busy);
    _authorize->setVisible(_needsAuthorization);
    _authorize->setEnabled(!_busy);
    _noticeLine->setText(_notice.value_or(QString()));
    _noticeLine->setVisible(_notice.has_value());
    // Offered only for a test that has an id but no running transition; during the transition
    // itself the test is still under way and must not be closed.
    const bool pending = _link && _link->controller().powerTestId().has_value()
                         && !_link->controller().powerTransitionRunning();
    _finish->setVisible(pending);
    _finish->setEnabled(!_busy);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    _amt->setEnabled(!_busy);
}

// ---- RemoteWakePage ----

RemoteWakePage::RemoteWakePage(QString name, WakeInspect inspect, QWidget *parent)
    : QWidget(parent), _name(std::move(name)), _inspect(std::move(inspect))
{
    setObjectName(QStringLiteral("remoteWakePage"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(16, 12, 16, 16);
    QLabel *title = wrappedLine(QStringLiteral("Удалённый запуск · ") + _name, this, true);
    title->setObjectName(QStringLiteral("remoteWakePageTitle"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    _column->addWidget(title);
    _column->addWidget(
        wrappedLine(QStringLiteral("Проверим возможности этого компьютера без дополнительного оборудования."), this));
    _check = new QPushButton(this);
    _check->setObjectName(QStringLiteral("wake-check"));
    _check->setIcon(homeIcon(QStringLiteral("power"), palette().color(QPalette::ButtonText)));
    connect(_check, &QPushButton::clicked, this, &RemoteWakePage::check);
    _column->addWidget(_check, 0, Qt::AlignLeft);
    _bar = new QProgressBar(this);
    // An equal minimum and maximum of 0 makes a QProgressBar show endless activity instead of a
    // percentage.
    _bar->setRange(0, 0);
    _bar->setMaximumHeight(4);
    _bar->setTextVisible(false);
    _column->addWidget(_bar);
    _errorLine = wrappedLine(QString(), this);
    _errorLine->setObjectName(QStringLiteral("remoteWakePageError"));
    setSkin(_errorLine, QStringLiteral("error"));
    _column->addWidget(_errorLine);
    _column->addStretch(1);
    redraw();
}

// Starts one inspection and ignores presses while it runs or when no callback was given. The
// previous result and error are cleared first, so an old answer is never shown beside a running
// check.
void RemoteWakePage::check()
{
    if (_checking || !_inspect)
        return;
    _checking = true;
    _error.reset();
    _inspection.reset();
    redraw();
    // The callback is copied into the coroutine frame, so it outlives the page if that is closed
    // during the inspection; the guarded pointer then drops the result.
    runDetached([](QPointer<RemoteWakePage> self, WakeInspect inspect) -> QCoro::Task<> {
        std::exception_ptr failure;
        Json result;
        try {
            QCoro::Task<Json> inspecting = inspect();
            result = co_await std::move(inspecting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure)
            self->_error = wakeSettingsFailure(
                failure, QStringLiteral("Проверка не завершена. Проверьте подключение устройства."));
        else
            self->_inspection = result;
        self->_checking = false;
        self->redraw();
    }(QPointer<RemoteWakePage>(this), _inspect));
}

// Draws the button, bar and error from the members and rebuilds the entries from scratch each
// time. Without an inspection the container stays empty.
void RemoteWakePage::redraw()
{
    _check->setText(_checking ? QStringLiteral("Проверяем…") : QStringLiteral("Проверить удалённый запуск"));
    _check->setEnabled(!_checking);
    _bar->setVisible(_checking);
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
    // Placed right after the error line and therefore ahead of the stretch, which keeps the
    // entries at the top of the page.
    QVBoxLayout *entries = replacePageContent(_entries, this, _column, _column->indexOf(_errorLine) + 1);
    _entries->setObjectName(QStringLiteral("remoteWakeEntries"));
    if (!_inspection)
        return;
    int index = 0;
    for (const WakeInspectionEntry &entry : wakeInspectionEntries(*_inspection)) {
        auto *block = new QWidget(_entries);
        // The entries are numbered from 0, so the four blocks are named remoteWakeEntry0 to
        // remoteWakeEntry3.
        block->setObjectName(QStringLiteral("remoteWakeEntry%1").arg(index++));
        auto *lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 4, 0, 4);
        lines->addWidget(wrappedLine(entry.title, block, true));
        QLabel *text = wrappedLine(entry.text, block);
        text->setObjectName(QStringLiteral("remoteWakeEntryText"));
        lines->addWidget(text);
        entries->addWidget(block);
    }
    QLabel *closing = wrappedLine(QStringLiteral("Первое испытание сна или выключения проводится, когда вы рядом. Если "
                                                 "пробуждение не сработает, потребуется обычная кнопка питания."),
                                  _entries);
    closing->setObjectName(QStringLiteral("remoteWakeClosing"));
    entries->addWidget(closing);
}

} // namespace quillon
