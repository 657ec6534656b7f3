/*
 * Checks that a change to the local access settings alters only what was asked for, even when the
 * settings were changed elsewhere after they were read. AccessRig prepares a store with one
 * granted folder and the power flags on, and DeviceResources and LocalResourceAccess both work on
 * that store. A typical test refreshes the access object, starts a change, waits in settle() until
 * it is no longer busy, and then compares the stored settings. Chooser replaces the folder dialog
 * and can hold back its answer, which keeps a change in progress for as long as a test needs.
 */
#include "../device_resources/resource_rig.h"
#include "../remote_wake/wake_machine.h"

#include "async.h"
#include "desktop_platform.h"
#include "local_resource_access.h"
#include "local_resource_settings.h"

#include "desktop_host/channels.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;
using quillon::LocalResourceAccess;

namespace {

// Expected when the desktop messenger has no handler for choosing a folder.
const QString kUpdate = QStringLiteral("Обновите приложение на этом устройстве: действие не поддерживается этой сборкой.");

// A folder chooser the test answers when it likes.
class Chooser : public QObject {
    Q_OBJECT
public:
    // No value stands for a cancelled choice.
    std::optional<QString> folder;
    bool holding = false;
    // Counts choices as they begin, so one that is still held is included.
    int asked = 0;

    LocalResourceAccess::ChooseFolder choose()
    {
        QPointer<Chooser> self(this);
        // Each call of the returned function starts a new pick(). The chooser must outlive them,
        // because pick() uses the pointer without checking it.
        return [self] { return pick(self); };
    }
    void letGo()
    {
        // Cleared before the signal, so a choice started while the signal is being delivered is
        // answered at once and not held again.
        holding = false;
        Q_EMIT released();
    }

Q_SIGNALS:
    void released();

private:
    // A static function with the pointer as its parameter: the coroutine frame keeps its own copy
    // and does not depend on the lambda that started it.
    static QCoro::Task<std::optional<QString>> pick(QPointer<Chooser> self)
    {
        ++self->asked;
        if (self->holding) {
            quillon::SignalWait waiting(self.data(), &Chooser::released);
            co_await waiting;
        }
        // Read after the wait, so a test may still change the folder while the choice is held.
        co_return self->folder;
    }
};

// A studio computer whose access settings allow power and wake and one folder.
struct AccessRig {
    // The power switch also configures the system's wake: on a fake machine.
    WakeMachine machine;
    // Members are built in the order they are declared. The link for resources and the path for
    // documents both come from r, so r has to stand above them.
    ResourceRig r{false};
    quillon::DeviceResources resources{*r.link};
    Chooser chooser;
    QString documents = r.rig.home.file(QStringLiteral("documents"));

    AccessRig()
    {
        machine.save();
        QDir().mkpath(documents);
        r.store().addRoot(documents);
        r.store().update([](Json &settings) {
            // These are the four flags that powerOff() reads; the two lists have to stay the same.
            for (const char *flag : {"power_network_enabled", "power_shutdown_enabled", "wake_enabled", "wake_mediator"})
                settings[flag] = true;
            // Not part of powerOff(), so its value does not affect that check.
            settings["wake_diagnostics"] = true;
        });
    }
    // Reads the store directly and not through LocalResourceAccess, so it shows what was saved and
    // not what the card believes.
    Json stored() const { return r.store().settings(); }
    std::unique_ptr<LocalResourceAccess> access() { return std::make_unique<LocalResourceAccess>(resources, chooser.choose()); }
};

// On a timeout QTRY_VERIFY records the failure and returns from this function only; the calling
// test carries on to its next line.
void settle(const LocalResourceAccess &access) { QTRY_VERIFY(!access.busy()); }

// A missing flag reads as null, which differs from false, so it counts as not switched off. The
// flags must be stored explicitly as false.
bool powerOff(const Json &settings)
{
    for (const char *flag : {"power_network_enabled", "power_shutdown_enabled", "wake_enabled", "wake_mediator"})
        if (settings.value(flag, Json()) != Json(false))
            return false;
    return true;
}

} // namespace

class LocalResourceAccessTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void voiceToggleDoesNotUndoAPowerSwitchOff();
    void closingAFolderDoesNotUndoAPowerSwitchOff();
    void voiceToggleKeepsFoldersAndPower();
    void powerSwitchOnKeepsAToggleMadeMeanwhile();
    void desktopCannotChooseAFolder();
    void chosenFolderIsAllowedAndRefusalsShownAsTheyAre();
    void oneChangeAtATime();
    void cardDrawsTheSettings();
};

void LocalResourceAccessTest::voiceToggleDoesNotUndoAPowerSwitchOff()
{
    AccessRig rig;
    auto access = rig.access();
    access->refresh();
    JSON_COMPARE(access->settings()["power_network_enabled"], Json(true));
    // Power is switched off elsewhere while the card still holds its reading.
    awaitTask(rig.resources.configureNetworkPower(false));
    QVERIFY(powerOff(rig.stored()));

    // The object still holds a reading with power on. Writing that whole reading back would set
    // the four flags again, so only voice_messages may reach the store.
    access->setVoiceMessages(true);
    settle(*access);
    QVERIFY(!access->error());
    const Json after = rig.stored();
    JSON_COMPARE(after["voice_messages"], Json(true));
    QVERIFY(powerOff(after));
    // The card shows the file again, power off included.
    QVERIFY(powerOff(access->settings()));
    QVERIFY(access->voiceMessages());
}

void LocalResourceAccessTest::closingAFolderDoesNotUndoAPowerSwitchOff()
{
    AccessRig rig;
    auto access = rig.access();
    access->refresh();
    const Json entry = access->roots()[0];
    awaitTask(rig.resources.configureNetworkPower(false));
    // The entry comes from the reading made before power went off, yet it has to remove the folder
    // from the settings as they are now.
    access->closeRoot(entry);
    settle(*access);
    const Json after = rig.stored();
    JSON_COMPARE(after["roots"], Json::array());
    QVERIFY(powerOff(after));
}

void LocalResourceAccessTest::voiceToggleKeepsFoldersAndPower()
{
    AccessRig rig;
    const Json before = rig.stored();
    auto access = rig.access();
    access->refresh();
    access->setVoiceMessages(true);
    settle(*access);
    // Built from the full earlier settings, so a change to any other key fails the comparison, not
    // just a change to folders or power.
    Json expected = before;
    expected["voice_messages"] = true;
    JSON_COMPARE(rig.stored(), expected);
    access->setVoiceMessages(false);
    settle(*access);
    JSON_COMPARE(rig.stored(), before);
}

void LocalResourceAccessTest::powerSwitchOnKeepsAToggleMadeMeanwhile()
{
    AccessRig rig;
    awaitTask(rig.resources.configureNetworkPower(false));
    auto access = rig.access();
    access->refresh();
    // Switching power on asks the relay first; the owner turns voice on meanwhile.
    Outcome<Json> switching;
    auto running = capture(rig.resources.configureNetworkPower(true), &switching);
    // The switch must still be waiting here; otherwise the voice change would follow it and the
    // overlap would go untested.
    QVERIFY(!switching.done);
    access->setVoiceMessages(true);
    settle(*access);
    finish(switching);
    // Both changes must be present. If the switch wrote back settings it had read before its wait,
    // the voice change would be lost.
    const Json after = rig.stored();
    JSON_COMPARE(after["voice_messages"], Json(true));
    JSON_COMPARE(after["power_network_enabled"], Json(true));
    JSON_COMPARE(after["wake_enabled"], Json(true));
    QCOMPARE(after["roots"].size(), std::size_t(1));
}

void LocalResourceAccessTest::desktopCannotChooseAFolder()
{
    AccessRig rig;
    // Kept as raw bytes, so a rewrite of the file with the same settings in another layout would
    // be noticed too.
    const QByteArray before = readFile(rig.r.store().config());
    // The host's messenger serves no "pellicor_pult/resources".
    desktop_host::Messenger host;
    quillon::DesktopPlatform::useMessenger(&host);
    // No chooser is passed, unlike in rig.access(), so the choice takes the default route through
    // the messenger set above.
    LocalResourceAccess access(rig.resources);
    access.refresh();
    access.allowFolder();
    settle(access);
    // Withdrawn before the comparisons, because a failing QCOMPARE returns from the test and the
    // local messenger would be destroyed while still registered.
    quillon::DesktopPlatform::useMessenger(nullptr);
    QCOMPARE(access.error().value_or(QString()), kUpdate);
    QCOMPARE(readFile(rig.r.store().config()), before);
    QCOMPARE(access.roots().size(), std::size_t(1));
}

void LocalResourceAccessTest::chosenFolderIsAllowedAndRefusalsShownAsTheyAre()
{
    AccessRig rig;
    auto access = rig.access();
    access->refresh();
    const QString photos = rig.r.rig.home.file(QStringLiteral("photos"));
    QDir().mkpath(photos);
    rig.chooser.folder = photos;
    access->allowFolder();
    settle(*access);
    QVERIFY(!access->error());
    QCOMPARE(access->roots().size(), std::size_t(2));
    // The new folder follows the one granted by the rig, and its name is the last part of the
    // path.
    JSON_COMPARE(access->roots()[1]["name"], Json("photos"));

    // The profile folder is refused: the message appears and the count stays at two, documents and
    // photos.
    rig.chooser.folder = rig.r.rig.profile;
    access->allowFolder();
    settle(*access);
    QCOMPARE(access->error().value_or(QString()),
             QStringLiteral("Выберите папку документов, отдельно от профиля приложения"));
    QCOMPARE(access->roots().size(), std::size_t(2));

    // Cancelled: nothing changes and the error goes.
    rig.chooser.folder.reset();
    access->allowFolder();
    settle(*access);
    QVERIFY(!access->error());
    QCOMPARE(rig.stored()["roots"].size(), std::size_t(2));
}

void LocalResourceAccessTest::oneChangeAtATime()
{
    AccessRig rig;
    auto access = rig.access();
    access->refresh();
    rig.chooser.holding = true;
    rig.chooser.folder.reset();
    access->allowFolder();
    QVERIFY(access->busy());
    // Both calls arrive while the first choice is held. They are dropped and not queued: after the
    // release the chooser has been asked once and voice_messages is still false.
    access->setVoiceMessages(true);
    access->allowFolder();
    rig.chooser.letGo();
    settle(*access);
    QCOMPARE(rig.chooser.asked, 1);
    JSON_COMPARE(rig.stored()["voice_messages"], Json(false));
}

void LocalResourceAccessTest::cardDrawsTheSettings()
{
    AccessRig rig;
    desktop_host::Messenger host;
    // This messenger has no handlers, so the press on the allow button further down must end in
    // the kUpdate text.
    quillon::DesktopPlatform::useMessenger(&host);
    quillon::LocalResourceSettings card(rig.resources);
    card.resize(480, 320);
    auto *voice = card.findChild<QCheckBox *>(QStringLiteral("localResourceVoice"));
    QVERIFY(!voice->isChecked());
    card.show();
    QTRY_COMPARE(card.findChildren<QToolButton *>(QStringLiteral("localResourceRootClose")).size(), 1);
    const QList<QLabel *> names = card.findChildren<QLabel *>(QStringLiteral("localResourceRootName"));
    QCOMPARE(names.size(), 1);
    QCOMPARE(names[0]->text(), QStringLiteral("documents"));
    card.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_local_resource_settings.png"));

    voice->click();
    // Waits on the card's own access object, the one its widgets drive; a separate one would not
    // show that this change is in progress.
    settle(card.access());
    QTRY_VERIFY(voice->isChecked());
    JSON_COMPARE(rig.stored()["voice_messages"], Json(true));

    card.findChild<QPushButton *>(QStringLiteral("localResourceAllow"))->click();
    settle(card.access());
    auto *error = card.findChild<QLabel *>(QStringLiteral("localResourceError"));
    QTRY_VERIFY(error->isVisible());
    QCOMPARE(error->text(), kUpdate);
    card.grab().save(QDir::tempPath() + QStringLiteral("/zelvora_local_resource_settings_error.png"));

    // Looked up at the moment of use, so the test does not depend on the card keeping the same row
    // widgets from one redraw to the next.
    card.findChildren<QToolButton *>(QStringLiteral("localResourceRootClose"))[0]->click();
    settle(card.access());
    QTRY_VERIFY(card.findChildren<QToolButton *>(QStringLiteral("localResourceRootClose")).isEmpty());
    JSON_COMPARE(rig.stored()["roots"], Json::array());
    // The voice change and the closed folder both went through the card, and the power flag had to
    // survive them.
    JSON_COMPARE(rig.stored()["power_network_enabled"], Json(true));
    quillon::DesktopPlatform::useMessenger(nullptr);
}

ZELVORA_TEST(LocalResourceAccessTest)
#include "local_resource_access_test.moc"
