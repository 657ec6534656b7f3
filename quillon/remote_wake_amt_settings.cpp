/*
 * Shows a settings page that takes the Intel AMT address, certificate fingerprint and credentials
 * for one chosen computer and passes them to this device's wake host. The page belongs to the
 * network and device ids present when it was built; once valid() sees a different pair, its
 * controls are disabled and a notice asks to reopen it. User input and link changes end in
 * redraw(), which derives every control's state from _target, _saving, _message and the link.
 * Saving runs as a detached coroutine that may outlive the page, so it works on copies of the
 * fields and checks the page pointer before touching it again.
 */
#include "remote_wake_amt_settings.h"

#include "async.h"
#include "device_resources.h"
#include "errors.h"
#include "local_resource_store.h"
#include "network.h"
#include "page_content.h"
#include "remote_wake_host.h"
#include "strict_json.h"
#include "skin_style.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace quillon {

namespace {

// Gives an empty string for a non-object, a missing id or an id that is not a string; redraw()
// takes that as "no usable id" and leaves the device out.
QString idOf(const Json &device)
{
    if (!device.is_object() || !device.contains("id") || !device["id"].is_string())
        return QString();
    return QString::fromStdString(device["id"].get<std::string>());
}

// Only a literal JSON true counts as trusted, so a missing flag, 1 or "true" is refused. A missing
// "revoked" counts as not revoked. The object check comes first because value() throws on other
// JSON types.
bool trustedDevice(const Json &device)
{
    return device.is_object() && device.value("trusted", Json()) == Json(true)
           && device.value("revoked", Json()) != Json(true);
}

// Falls back to the id when the name is missing or null; a value that is not a string is shown as
// its JSON text, so 17 appears as 17. The device must already be known to be an object.
QString shownName(const Json &device)
{
    const Json name = device.value("name", Json());
    const Json &shown = name.is_null() ? device.value("id", Json()) : name;
    return shown.is_string() ? QString::fromStdString(shown.get<std::string>()) : QString::fromStdString(shown.dump());
}

// Adds the label above the edit and returns the edit, which the parent owns.
QLineEdit *field(QVBoxLayout *column, QWidget *parent, const char *name, const QString &label)
{
    column->addWidget(wrappedLine(label, parent));
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    // No autocorrection, no suggestions: addresses and secrets go as typed.
    edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhPreferLatin);
    column->addWidget(edit);
    return edit;
}

// The same text serves as both arguments; save() catches the FormatError and shows its text to the
// user.
[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

} // namespace

// Trusted hosts other than this device. An entry whose id is not a string passes here and is
// dropped later by redraw().
std::vector<Json> amtTargets(const std::vector<Json> &devices, const QString &own)
{
    std::vector<Json> found;
    for (const Json &device : devices)
        if (trustedDevice(device) && device.value("kind", Json()) == Json("host") && device.contains("id")
            && !(device["id"].is_string() && idOf(device) == own))
            found.push_back(device);
    return found;
}

// Unlike amtTargets, this takes trusted devices of every kind and leaves out repeated ids. This
// device is added at the end if the list lacks it: devices A, B, A with own id C give A, B, C.
QStringList amtAllowedDevices(const std::vector<Json> &devices, const QString &own)
{
    QStringList allowed;
    for (const Json &device : devices)
        if (trustedDevice(device) && device.contains("id") && device["id"].is_string() && !allowed.contains(idOf(device)))
            allowed << idOf(device);
    if (!allowed.contains(own))
        allowed << own;
    return allowed;
}

bool validAmtAddress(const QString &address, const QString &fingerprint)
{
    static const TextPattern digest(QStringLiteral("[a-fA-F0-9]{64}"));
    if (!digest.matches(fingerprint))
        return false;
    // A bare "?" or "#" leaves an empty query or fragment, which counts too.
    if (address.contains(u'?') || address.contains(u'#'))
        return false;
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && url.port(443) == 16993
           && url.path(QUrl::FullyEncoded) == QLatin1String("/wsman") && url.userInfo().isEmpty()
           && !url.hasQuery() && !url.hasFragment();
}

LocalAMTSettings::LocalAMTSettings(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(&link)
{
    setObjectName(QStringLiteral("localAmtSettings"));
    // Taken once, before the first redraw(), because valid() compares against it.
    _scope = currentScope();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    scroll->setWidget(body);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 16);

    QLabel *title = wrappedLine(QStringLiteral("Готовое аппаратное управление"), body, true);
    title->setObjectName(QStringLiteral("localAmtTitle"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    title->setFont(big);
    column->addWidget(title);
    column->addWidget(wrappedLine(QStringLiteral("Дополнительная настройка для компьютеров, где Intel AMT уже "
                                                 "подготовлен. Обычно достаточно автоматической проверки сети. Наличие "
                                                 "AMT в характеристиках само по себе не означает готовность."),
                                  body));
    column->addWidget(wrappedLine(QStringLiteral("Какой компьютер включать"), body));
    _targets = new QComboBox(body);
    _targets->setObjectName(QStringLiteral("localAmtTarget"));
    _targets->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _targets->setMinimumContentsLength(12);
    if (auto *view = qobject_cast<QListView *>(_targets->view()))
        view->setTextElideMode(Qt::ElideRight);
    column->addWidget(_targets);
    // activated fires for the user's choices only, so refilling the list in redraw() does not come
    // back here as a new target.
    connect(_targets, &QComboBox::activated, this, [this](int index) {
        const QString id = _targets->itemData(index).toString();
        if (!id.isEmpty())
            setTarget(id);
    });

    _address = field(column, body, "localAmtAddress", QStringLiteral("Локальный адрес AMT"));
    _address->setPlaceholderText(QStringLiteral("https://192.168.1.10:16993/wsman"));
    _fingerprint = field(column, body, "localAmtFingerprint", QStringLiteral("Отпечаток сертификата (SHA-256)"));
    _user = field(column, body, "localAmtUser", QStringLiteral("Пользователь AMT"));
    _password = field(column, body, "localAmtPassword", QStringLiteral("Пароль AMT"));
    _password->setEchoMode(QLineEdit::Password);
    // Added to the hints that field() set, so that those stay in force.
    _password->setInputMethodHints(_password->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhHiddenText);
    setPasswordCharacter(_password, QChar(0x2022));

    _save = new QPushButton(body);
    _save->setObjectName(QStringLiteral("localAmtSave"));
    _save->setDefault(true);
    connect(_save, &QPushButton::clicked, this, &LocalAMTSettings::save);
    column->addWidget(_save, 0, Qt::AlignLeft);
    _messageLine = wrappedLine(QString(), body);
    _messageLine->setObjectName(QStringLiteral("localAmtMessage"));
    _messageLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_messageLine);
    _invalid = wrappedLine(QStringLiteral("Аккаунт изменился. Откройте настройки заново."), body);
    _invalid->setObjectName(QStringLiteral("localAmtInvalid"));
    column->addWidget(_invalid);
    column->addStretch(1);

    // Connected and called last, since redraw() dereferences the widgets created above.
    connect(&link, &NetworkLink::changed, this, &LocalAMTSettings::redraw);
    redraw();
}

// Joins both ids, such as "n1|d2"; an absent id leaves its side empty, and a destroyed link gives
// an empty string.
QString LocalAMTSettings::currentScope() const
{
    if (!_link)
        return QString();
    return _link->networkId().value_or(QString()) + u'|' + _link->deviceId().value_or(QString());
}

// The link pointer is tested first because it becomes null when the link is destroyed, and the
// later checks dereference it.
bool LocalAMTSettings::valid() const
{
    return _link && !_link->disposed() && currentScope() == _scope && _link->signedIn() && _link->trusted();
}

void LocalAMTSettings::setTarget(const QString &id)
{
    if (_saving || !valid())
        return;
    _target = id;
    redraw();
}

void LocalAMTSettings::save()
{
    if (_saving || !valid() || !_target)
        return;
    // Set before redraw(), so the controls are disabled and a second click returns early while the
    // attempt runs.
    _saving = true;
    _message.reset();
    redraw();
    // Everything the coroutine needs arrives as by-value parameters, not captures: parameters live
    // in the coroutine frame, while the lambda object is gone after this statement. The QPointers
    // turn null if the page or link is destroyed meanwhile.
    runDetached([](QPointer<LocalAMTSettings> self, QPointer<NetworkLink> link, QString target, QString address,
                   QString fingerprint, QString user, QString password) -> QCoro::Task<> {
        std::optional<QString> message;
        try {
            if (!link)
                throw UserError(QStringLiteral("Связь с сервером закрыта"));
            // Held until the coroutine leaves the try block, so it outlives the awaited call made
            // through it.
            auto resources = std::make_unique<DeviceResources>(*link);
            if (!accessFlag(resources->local().settings(), "wake_mediator"))
                refuse(QStringLiteral("Сначала разрешите этому компьютеру помогать пробуждать устройства."));
            const QStringList allowed = amtAllowedDevices(link->devices(), link->deviceId().value_or(QString()));
            // The count includes this device, which amtAllowedDevices always puts in the list.
            if (allowed.size() > kMaxAmtAllowedDevices)
                refuse(QStringLiteral("Для этого профиля доступно до 32 связанных пультов."));
            const QString endpoint = address.trimmed();
            const QString digest = fingerprint.trimmed();
            if (!validAmtAddress(endpoint, digest))
                refuse(QStringLiteral("Проверьте адрес HTTPS с портом 16993 и отпечаток сертификата из 64 знаков."));
            // If the page is gone or its account has changed, nothing is sent and no message is
            // set.
            if (self && self->valid()) {
                Json amt = Json::object();
                amt["endpoint"] = endpoint.toStdString();
                amt["certificate_sha256"] = digest.toLower().toStdString();
                amt["username"] = user.toStdString();
                amt["password"] = password.toStdString();
                QCoro::Task<Json> configuring = resources->wakeHost().configureLocalAMT(target, allowed, amt);
                const Json result = co_await std::move(configuring);
                // Success needs a literal true under "configured"; any other answer is reported as
                // unconfirmed. Even success means only that the settings were stored, not that the
                // computer was powered on.
                if (result.is_object() && result.value("configured", Json()) == Json(true))
                    message = QStringLiteral("Подключение сохранено защищённо. Теперь с телефона нажмите «Проверить "
                                             "удалённый запуск». Физическое включение ещё не проверено.");
                else
                    message = QStringLiteral("Сохранение не подтверждено.");
            }
        } catch (const FormatError &e) {
            // Refusals raised above reach the user in their own words, while other exceptions get
            // the general text below.
            message = e.text();
        } catch (...) {
            message = QStringLiteral("Подключение не сохранено. Проверьте местную настройку AMT и доступность "
                                     "защищённого исполнителя.");
        }
        password.fill(u'\0');
        if (!self)
            co_return;
        // The outcome is shown only to the account that started it, but the cleanup below runs
        // even after an account change.
        if (message && self->valid())
            self->_message = message;
        // Cleared after refused and failed attempts too, so each new attempt needs the password
        // typed again; the other fields keep their text.
        self->_password->clear();
        // Has to precede redraw(), which would otherwise leave the controls disabled.
        self->_saving = false;
        self->redraw();
    }(QPointer<LocalAMTSettings>(this), _link, *_target, _address->text(), _fingerprint->text(), _user->text(),
                                              _password->text()));
}

// Rebuilds the list from the link's current devices, so it can be called at any time, also after
// the link is gone, when the list is empty.
void LocalAMTSettings::redraw()
{
    const bool valid = this->valid();
    const bool open = valid && !_saving;
    const std::vector<Json> entries =
        _link ? amtTargets(_link->devices(), _link->deviceId().value_or(QString())) : std::vector<Json>();
    _targets->blockSignals(true);
    _targets->clear();
    int chosen = -1;
    for (const Json &device : entries) {
        const QString id = idOf(device);
        if (id.isEmpty())
            continue;
        // The count before addItem is the index the new item will get: with two items already
        // added, a match gets index 2. Skipped devices therefore do not shift it.
        if (_target && *_target == id)
            chosen = _targets->count();
        _targets->addItem(shownName(device), id);
    }
    // A combo box selects its first item by itself when filled from empty, so -1 is set explicitly
    // to show that no target has been chosen.
    _targets->setCurrentIndex(chosen);
    _targets->blockSignals(false);
    _targets->setEnabled(open);
    for (QLineEdit *edit : {_address, _fingerprint, _user, _password})
        edit->setEnabled(open);
    _save->setText(_saving ? QStringLiteral("Сохраняем…") : QStringLiteral("Сохранить на этом компьютере"));
    _save->setEnabled(open && _target.has_value());
    _messageLine->setText(_message.value_or(QString()));
    _messageLine->setVisible(_message.has_value());
    _invalid->setVisible(!valid);
}

} // namespace quillon
