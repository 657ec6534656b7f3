#include "network_page_rules.h"

#include "relay_client.h"
#include "strict_json.h"

namespace quillon {

const QString kLeaveText = QStringLiteral(
    "Будет отключён вход на этом устройстве. Чаты и файлы сохранятся. Вход Codex не изменится. Ключ и доверие к "
    "этому устройству сохранятся при повторном входе в тот же аккаунт.");

namespace {

[[noreturn]] void refuse(const QString &text) { throw RelayFailure(400, text); }

bool passwordFits(const QString &password)
{
    const qsizetype codePoints = password.toUcs4().size();
    return codePoints >= 10 && password.size() <= 72 && password.toUtf8().size() <= 72;
}

} // namespace

SignInRequest checkSignIn(const SignInFields &fields)
{
    static const TextPattern accountName(QStringLiteral("[a-zA-Z0-9_-]{3,64}"));
    SignInRequest request;
    request.accountName = fields.accountName.trimmed();
    request.password = fields.password;
    if (request.accountName.isEmpty() || request.password.isEmpty())
        refuse(QStringLiteral("Введите имя аккаунта и пароль."));
    if (fields.registering) {
        if (!accountName.matches(request.accountName))
            refuse(QStringLiteral("Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -."));
        if (!passwordFits(request.password))
            refuse(QStringLiteral("Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его."));
        if (fields.passwordRepeat != request.password)
            refuse(QStringLiteral("Пароли не совпадают. Повторите пароль."));
    }
    request.deviceName = fields.deviceName.trimmed();
    if (request.deviceName.isEmpty() || request.deviceName.size() > 64)
        refuse(QStringLiteral("Введите название устройства: от 1 до 64 символов."));
    const QString server = fields.server.trimmed();
    request.base = QUrl(server, QUrl::StrictMode);
    if (server.isEmpty() || !request.base.isValid() || request.base.scheme().isEmpty() || request.base.host().isEmpty())
        refuse(QStringLiteral("Адрес сети не распознан: ") + server);
    return request;
}

SettingsView settingsView(const SettingsContext &c)
{
    SettingsView v;
    const bool tab = !c.console;
    const bool network = c.console || (tab && c.section == kNetworkSection);
    v.servicesTile = c.console;
    v.appearanceCard = c.console;
    v.updatesCard = true;
    v.messagingTile = !c.controlOnly || c.signedIn;
    v.networkHeading = network;
    v.folders = tab && c.section == kFoldersSection;
    v.chats = tab && c.section == kChatsSection;
    v.files = tab && c.section == kFilesSection;
    v.accountGroup = network;
    v.about = network;

    if (c.controlOnly && !c.signedIn)
        v.heading = QStringLiteral("Вход в вашу сеть");
    else if (c.console && c.signedIn)
        v.heading = QStringLiteral("Настройки пульта");
    else
        v.heading = QStringLiteral("Устройства и телефон");
    if (!c.signedIn) {
        v.intro = c.controlOnly
                      ? QStringLiteral("Войдите в свой аккаунт PELLICOR и подтвердите этот пульт на доверенном "
                                       "устройстве. Затем выберите подключённый компьютер для работы.")
                      : QStringLiteral("Создайте аккаунт или войдите в существующий. На телефоне и компьютере "
                                       "используйте один аккаунт Зельворы. Вход Codex настраивается отдельно в "
                                       "«Помощнике».");
    }
    v.engineAccount = c.console && c.signedIn && c.trusted;
    v.emergency = c.signedIn && c.trusted && c.otherHost;
    v.ownerRecovery = c.signedIn && !c.trusted;

    v.identityCard = true; // signed out with the account handle, signed in without
    v.accountCard = c.signedIn;
    v.devicesTile = c.signedIn && c.console;
    v.devicesPanel = c.signedIn && !c.console;
    v.memoryEntry = c.signedIn;
    v.pairingCard = !c.console || !c.signedIn;
    v.relayBlock = c.signedIn;
    v.relayLine = c.signedIn && !c.console;
    v.relaySwitch = c.signedIn && !c.console;
    v.signInForm = !c.signedIn;

    v.resourcesPanel = c.signedIn && c.trusted;
    v.fileExchange = c.signedIn && c.trusted && c.hasDeviceId;
    return v;
}

bool hasOtherHost(const std::vector<Json> &devices, const std::optional<QString> &deviceId)
{
    for (const Json &device : devices) {
        if (!device.is_object() || device.value("kind", Json()) != "host" || device.value("trusted", Json()) != true
            || device.value("revoked", Json()) == true)
            continue;
        const Json id = device.value("id", Json());
        if (!deviceId || !id.is_string() || QString::fromStdString(id.get<std::string>()) != *deviceId)
            return true;
    }
    return false;
}

bool connectionLineShown(bool controlOnly, const QString &connectionStatus)
{
    if (connectionStatus.isEmpty())
        return false;
    return !controlOnly || connectionStatus != QStringLiteral("Пульт выключен");
}

QString networkPageTitle(bool console, int section)
{
    if (console)
        return QStringLiteral("pellicor");
    return section == kChatsSection ? QStringLiteral("Чаты") : QStringLiteral("Настройки Зельворы");
}

bool backStaysOnPage(bool console, int consoleTab) { return console && consoleTab != kConversationTab; }

QString leaveTitle(bool switchAccount)
{
    return switchAccount ? QStringLiteral("Сменить аккаунт PELLICOR?") : QStringLiteral("Выйти из PELLICOR?");
}

QString leaveConfirm(bool switchAccount)
{
    return switchAccount ? QStringLiteral("Сменить аккаунт") : QStringLiteral("Выйти");
}

QString leaveOutcome(bool switchAccount)
{
    return switchAccount ? QStringLiteral("Введите логин и пароль другого аккаунта PELLICOR.")
                         : QStringLiteral("Вы вышли из аккаунта PELLICOR.");
}

} // namespace quillon
