#pragma once

#include "json_types.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace quillon {

// What the owner typed into the sign-in and registration form.
struct SignInFields {
    QString accountName;
    QString password;
    QString passwordRepeat;
    QString deviceName;
    QString server;
    bool registering = false;
};

// The form's values once every check passed.
struct SignInRequest {
    QString accountName;
    QString password;
    QString deviceName;
    QUrl base;
};

// Checks the form before anything is sent. The first failed check throws a
// RelayFailure of status 400 with the owner's text.
SignInRequest checkSignIn(const SignInFields &fields);

// The desktop tabs and the console destinations of the network page.
enum NetworkSection { kAssistantSection = 0, kNetworkSection, kFoldersSection, kChatsSection, kFilesSection,
                      kAppearanceSection, kServicesSection };
enum ConsoleTab { kConversationTab = 0, kConsoleChatsTab, kConsoleSettingsTab, kConsoleFilesTab };

// The page's layout and the link's state, as the settings list reads them.
struct SettingsContext {
    bool console = false;
    int section = kNetworkSection; // desktop tab; ignored on a console
    bool signedIn = false;
    bool trusted = false;
    bool controlOnly = false;
    bool hasDeviceId = false;
    // The network holds a computer other than this device whose control
    // the emergency page could restore.
    bool otherHost = false;
};

// Which entries and groups of the settings list are present.
struct SettingsView {
    bool servicesTile = false;
    bool appearanceCard = false;
    bool updatesCard = true;
    bool messagingTile = false;
    bool networkHeading = false;
    bool folders = false;
    bool chats = false;
    bool files = false;
    bool accountGroup = false;
    bool about = false;

    // Network heading group.
    QString heading;
    QString intro; // empty when signed in
    bool engineAccount = false;
    bool emergency = false;
    bool ownerRecovery = false;

    // Account and devices group.
    bool accountCard = false;
    bool identityCard = false;
    bool devicesTile = false;
    bool devicesPanel = false;
    bool memoryEntry = false;
    bool pairingCard = false;
    bool relayBlock = false;
    bool relayLine = false;   // "Пульт включён…" / "Пульт выключен"
    bool relaySwitch = false; // "Включить пульт" / "Выключить пульт"
    bool signInForm = false;

    // File-exchange group.
    bool resourcesPanel = false;
    bool fileExchange = false; // else the sign-in hint
};

SettingsView settingsView(const SettingsContext &context);

// A trusted, not revoked host of the device list that is not this device.
bool hasOtherHost(const std::vector<Json> &devices, const std::optional<QString> &deviceId);

// The link's one-line status under the server address. A console never
// opens the bridge, so the bridge's "off" it starts with says nothing there.
bool connectionLineShown(bool controlOnly, const QString &connectionStatus);

// The page's title.
QString networkPageTitle(bool console, int section);

// True when a back gesture stays on the page and returns to the conversation.
bool backStaysOnPage(bool console, int consoleTab);

// The leave-account dialog and its outcome.
QString leaveTitle(bool switchAccount);
QString leaveConfirm(bool switchAccount);
QString leaveOutcome(bool switchAccount);
extern const QString kLeaveText;

} // namespace quillon
