/*
 * Presses the buttons of DesktopUpdatesCard and reads its labels to follow the whole path from
 * looking for a release to installing it. CardRig ties a card and its controller to UpdateRig,
 * whose relay answers the card's requests and whose cache holds the updater's files. The status
 * line has two sources: the operations a user starts, and the updater's record, reached through
 * active.json and the result file it names. An idle card looks at that record when the test clock
 * moves on by kUpdatesRefreshMs, so a test writes the files first and advances the clock
 * afterwards.
 */
#include "update_rig.h"

#include "desktop_version_label.h"
#include "network_page.h"
#include "updates_card.h"
#include "workspace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QScopeGuard>
#include <QPushButton>
#include <QTest>

#include <memory>

#include <sys/inotify.h>
#include <unistd.h>

using namespace zelvora::test;
using quillon::Json;

namespace {

// The card is shown at once because QWidget::isVisible() is false for a child of a hidden window,
// and many checks here rest on visibility.
struct CardRig {
    UpdateRig updates;
    std::unique_ptr<quillon::BrennikController> controller;
    std::unique_ptr<quillon::DesktopUpdatesCard> card;

    explicit CardRig(bool controlOnly = false)
    {
        controller = std::make_unique<quillon::BrennikController>(updates.profile(), updates.clock);
        card = std::make_unique<quillon::DesktopUpdatesCard>(*controller, controlOnly);
        card->resize(560, 280);
        card->show();
    }
    // The card was built on a reference to the controller, so it has to go first. updates is
    // declared ahead of both and is therefore destroyed after this body has run, which keeps the
    // profile and clock alive until the end.
    ~CardRig()
    {
        card.reset();
        controller.reset();
    }

    QPushButton *check() const { return card->findChild<QPushButton *>(QStringLiteral("updatesCheck")); }
    QPushButton *action() const { return card->findChild<QPushButton *>(QStringLiteral("updatesAction")); }
    QString status() const { return card->findChild<QLabel *>(QStringLiteral("updatesStatus"))->text(); }
    bool visible(const QString &name) const { return card->findChild<QWidget *>(name)->isVisible(); }
    // Clicks and then runs the event loop until the card is idle again, so the caller can read the
    // final status right away. It returns void because the QVERIFY macros leave a function with a
    // bare return. To look at a card while it is still busy, click the button directly.
    void press(QPushButton *button) const
    {
        QVERIFY(button->isVisible() && button->isEnabled());
        button->click();
        // A check verifies a signature and a download: slow on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(!card->busy(), 30000);
    }
    void shoot(const QString &name) const
    {
        card->grab().save(QDir::tempPath() + QStringLiteral("/zelvora_updates_") + name + QStringLiteral(".png"));
    }
    // Lays out the record in two steps as the card reads it: active.json holds the path of the
    // result file, and that file holds the state. The test clock stands still between the two
    // writes, so no timed refresh falls on a half-written pair. The card shows nothing of it until
    // the clock is advanced.
    void writeRecord(const Json &record) const
    {
        const QString result = updates.cache() + QStringLiteral("/install-7/result.json");
        QDir().mkpath(updates.cache() + QStringLiteral("/install-7"));
        Json active = Json::object();
        active["result"] = result.toStdString();
        writeFile(updates.cache() + QStringLiteral("/active.json"), QByteArray::fromStdString(active.dump()));
        writeFile(result, QByteArray::fromStdString(record.dump()));
    }
};

} // namespace

class UpdatesCardTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { UpdateKeys::shared(); }

    void showsWhatIsInstalled()
    {
        CardRig rig;
        QCOMPARE(rig.card->findChild<QLabel *>(QStringLiteral("updatesTitle"))->text(),
                 QStringLiteral("Обновления приложения"));
        QCOMPARE(rig.card->findChild<QLabel *>(QStringLiteral("updatesInstalled"))->text(),
                 QStringLiteral("Установлена 0.28.9+320 · linux"));
        QCOMPARE(rig.status(), QStringLiteral("Проверка обновлений не выполнялась"));
        QVERIFY(!rig.visible(QStringLiteral("updatesAction")));
        QVERIFY(!rig.visible(QStringLiteral("updatesProgress")));
        QVERIFY(!rig.visible(QStringLiteral("updatesBridge")));
        QVERIFY(!rig.visible(QStringLiteral("updatesBlocked")));

        quillon::DesktopVersionLabel label;
        QCOMPARE(label.text(), QStringLiteral("v0.28.9+320"));
        QCOMPARE(label.toolTip(), QStringLiteral("Версия клиента 0.28.9, сборка 320"));
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("offered");
        // The two failures read differently. The server failure gets the prefix "Не удалось
        // обновить: ", while the refused signature is shown as it is. In the service tests the
        // first is a UserError and the second a FormatError.
        QTest::newRow("no release") << "404" << "Для этой платформы пока нет опубликованного обновления." << false;
        QTest::newRow("current build") << "320" << "Установлена актуальная версия." << false;
        QTest::newRow("newer build") << "321" << "Доступна версия 0.29.0+321" << true;
        QTest::newRow("server failure") << "500" << "Не удалось обновить: Сервер обновлений недоступен" << false;
        QTest::newRow("refused signature") << "forged" << "Подпись обновления не подтверждена" << false;
    }

    void checkOutcomes()
    {
        QFETCH(QString, answer);
        QFETCH(QString, status);
        QFETCH(bool, offered);
        CardRig rig;
        // Build 320 equals the installed one and must not be offered; 321 is one higher and must
        // be. The rows for 404 and 500 build a payload too but do not serve it.
        const Json payload = rig.updates.payload("bytes", "host", answer == QLatin1String("320") ? 320 : 321);
        if (answer == QLatin1String("404") || answer == QLatin1String("500")) {
            rig.updates.relay->setRoutes(
                Json::array({route("GET", rig.updates.manifestPath(), answer.toInt(), Json::object())}));
        } else if (answer == QLatin1String("forged")) {
            Json manifest = UpdateKeys::shared().key.manifest(QByteArray::fromStdString(payload.dump()));
            manifest["signature"] = UpdateKeys::shared().key.sign("other bytes").toBase64().toStdString();
            rig.updates.relay->setRoutes(Json::array({route("GET", rig.updates.manifestPath(), 200, manifest)}));
        } else {
            rig.updates.publish(payload, "bytes");
        }
        rig.press(rig.check());
        QCOMPARE(rig.status(), status);
        QCOMPARE(rig.action()->isVisible(), offered);
        if (offered)
            QCOMPARE(rig.action()->text(), QStringLiteral("Скачать обновление"));
    }

    void installWaitsForTheTask()
    {
        CardRig rig;
        rig.updates.publish(rig.updates.payload("bytes"), "bytes");
        rig.press(rig.check());
        // A download may run during a task.
        rig.controller->setUncertain(true);
        rig.controller->notifyListeners();
        // Polled, since the card need not have redrawn itself by the time notifyListeners()
        // returns.
        QTRY_VERIFY(rig.visible(QStringLiteral("updatesBlocked")));
        QCOMPARE(rig.card->findChild<QLabel *>(QStringLiteral("updatesBlocked"))->text(),
                 QStringLiteral("Установка недоступна до завершения задания и проверки результата."));
        rig.press(rig.action());
        QCOMPARE(rig.status(), QStringLiteral("Пакет проверен. Можно установить."));
        // An install may not.
        QCOMPARE(rig.action()->text(), QStringLiteral("Обновить после закрытия"));
        QVERIFY(!rig.action()->isEnabled());
        rig.shoot(QStringLiteral("blocked"));
        rig.controller->setUncertain(false);
        rig.controller->notifyListeners();
        QTRY_VERIFY(rig.action()->isEnabled());
        QVERIFY(!rig.visible(QStringLiteral("updatesBlocked")));
        // Becoming free again only enables the button. No attempt folder may exist, as nobody has
        // pressed it since.
        QVERIFY(attemptFolders(rig.updates.cache()).isEmpty());
    }

    void stateTexts_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text"); // empty: the status line stays
        QTest::newRow("verified") << "verified_after_updater_exit" << ""
                                  << "Обновление установлено, соединение после перезапуска проверено.";
        QTest::newRow("waiting for exit")
            << "waiting_for_application_exit" << ""
            << "Обновление проверено. Установится, когда вы закроете Пелликор. Задания не прерываются.";
        QTest::newRow("waiting for turn") << "waiting_for_current_turn" << ""
                                          << "Обновление ждёт завершения текущего задания.";
        QTest::newRow("rolled back") << "rolled_back" << ""
                                     << "Обновление не прошло проверку. Восстановлена предыдущая программа.";
        QTest::newRow("original retained") << "failed_original_retained" << ""
                                           << "Обновление не установлено. Прежняя программа сохранена.";
        // The failure code matters only in some states. Here actor_changed adds two sentences to
        // the general text, while below schedule_requires_review replaces the text of
        // requires_review and archive_changed leaves it as it is.
        QTest::newRow("failed before stop")
            << "failed_before_stop" << "actor_changed"
            << "Обновление не установлено. Прежняя программа сохранена. Сеанс или процесс приложения изменился. "
               "Требуется повторная проверка установки.";
        QTest::newRow("review of scheduling")
            << "requires_review" << "schedule_requires_review"
            << "Система не подтвердила запуск установщика. Сначала проверьте состояние обновления; повтор не выполнен.";
        QTest::newRow("review of another kind") << "requires_review" << "archive_changed"
                                                << "Установка требует проверки. Автоматический повтор не выполнен.";
        QTest::newRow("window alive") << "installed_window_alive" << ""
                                      << "Новая программа запущена. Проверьте подключение к вашей сети.";
        // A state this client does not know gives an empty text, and the card then keeps the line
        // it had.
        QTest::newRow("unknown state") << "later" << "" << "";
    }

    void stateTexts()
    {
        QFETCH(QString, state);
        QFETCH(QString, code);
        QFETCH(QString, text);
        CardRig rig;
        Json record = Json::object();
        record["state"] = state.toStdString();
        if (!code.isEmpty())
            record["failure_code"] = code.toStdString();
        // The same record is tried twice: first through the plain function, then through the files
        // and one refresh of the card. A mismatch in the second comparison alone points at the
        // reading of the record, not at the wording.
        QCOMPARE(quillon::desktopUpdateStateText(record), text);
        rig.writeRecord(record);
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), text.isEmpty() ? QStringLiteral("Проверка обновлений не выполнялась") : text);
    }

    void refreshLeavesARunningOperationAlone()
    {
        CardRig rig;
        Json slow = route("GET", rig.updates.manifestPath(), 404, Json::object());
        // The delay keeps the check running while the lines below look at the busy card. The
        // button is clicked directly, because press() would return only after the answer had come.
        slow["delay_ms"] = 800;
        rig.updates.relay->setRoutes(Json::array({slow}));
        rig.check()->click();
        QVERIFY(rig.card->busy());
        QVERIFY(rig.visible(QStringLiteral("updatesProgress")));
        QVERIFY(!rig.check()->isEnabled());
        rig.writeRecord(Json::parse(R"({"state": "rolled_back"})"));
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        // A refresh is due and a record is there, but the running check owns the status line. The
        // record is not lost: once the check has ended and shown its own result, the next refresh
        // brings it up.
        QCOMPARE(rig.status(), QStringLiteral("Проверка обновлений не выполнялась"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.card->busy(), 30000);
        QCOMPARE(rig.status(), QStringLiteral("Для этой платформы пока нет опубликованного обновления."));
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа."));
    }

    // While the updater's record stays as it is, the refresh opens no file:
    // it looks at the files' stamps only. Each rewrite still shows at the
    // next refresh: in place, by a new file, or by a new result named.
    void refreshOpensNothingWhileTheRecordStays()
    {
        CardRig rig;
        const QString cache = rig.updates.cache();
        const QString result = cache + QStringLiteral("/install-7/result.json");
        // Sets the modification time back by an hour, so the stamps of the later rewrites differ
        // from it however coarse the file system's clock is. setFileTime() needs an open file, and
        // ReadWrite opens it without cutting off its content.
        const auto age = [](const QString &path) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        };
        rig.writeRecord(Json::parse(R"({"state": "rolled_back"})"));
        age(cache + QStringLiteral("/active.json"));
        age(result);
        // This refresh reads the record with its aged stamps. It has to come before the watches
        // are added, or its own opens would be counted.
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа."));

        // Without IN_NONBLOCK the read loop below would hang as soon as the queue is empty; with
        // it, read() returns -1 and the loop ends.
        const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(opens >= 0);
        // A failed QVERIFY returns from the test early, so the descriptor is closed by a guard.
        // Closing it drops the watches as well.
        const auto cleanup = qScopeGuard([opens] { ::close(opens); });
        // A watch on a folder reports opens of the files directly inside it but not of those in
        // subfolders, so install-7 needs a watch of its own.
        QVERIFY(inotify_add_watch(opens, QFile::encodeName(cache).constData(), IN_OPEN) >= 0);
        QVERIFY(inotify_add_watch(opens, QFile::encodeName(cache + QStringLiteral("/install-7")).constData(), IN_OPEN) >= 0);
        // Tells whether anything was opened since the last call and empties the queue while doing
        // so, so each call starts a new period. The events are not parsed; one byte count above
        // zero is enough. The buffer has room for the longest single event, 16 bytes plus a name
        // of up to 256 with its terminator.
        const auto opened = [opens] {
            char events[4096];
            bool any = false;
            while (::read(opens, events, sizeof events) > 0)
                any = true;
            return any;
        };
        for (int i = 0; i < 3; ++i)
            rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QVERIFY(!opened());
        QCOMPARE(rig.status(), QStringLiteral("Обновление не прошло проверку. Восстановлена предыдущая программа."));

        // Rewritten in place to the same length, at once: read again.
        writeFile(result, R"({"state": "rolled_bacX"})");
        writeFile(result, R"({"state": "rolled_back"})");
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QVERIFY(opened());
        writeFile(result, QByteArray::fromStdString(Json::parse(R"({"state": "installed_window_alive"})").dump()));
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети."));
        // Another result named by a new active.json.
        const QString other = cache + QStringLiteral("/install-8/result.json");
        QDir().mkpath(cache + QStringLiteral("/install-8"));
        // The result is written before active.json names it. install-7/result.json still says
        // installed_window_alive, so the new text can only come from following the new path.
        writeFile(other, R"({"state": "waiting_for_current_turn"})");
        Json active = Json::object();
        active["result"] = other.toStdString();
        writeFile(cache + QStringLiteral("/active.json"), QByteArray::fromStdString(active.dump()));
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), QStringLiteral("Обновление ждёт завершения текущего задания."));
    }

    void bridgeLineFollowsTheMarker()
    {
        CardRig plain;
        QVERIFY(!plain.visible(QStringLiteral("updatesBridge")));
        writeFile(plain.updates.installation() + QStringLiteral("/data/windows-device-runtime.json"),
                  R"({"update_transition": "windows-updater-bridge-v1"})");
        // A second card is built on the same controller once the marker exists; nothing is asked
        // of the one already open. Being declared after plain, it is destroyed before the
        // controller it refers to.
        quillon::DesktopUpdatesCard card(*plain.controller, false);
        card.show();
        QVERIFY(card.findChild<QWidget *>(QStringLiteral("updatesBridge"))->isVisible());
    }

    void checkDownloadInstallEndToEnd_data()
    {
        QTest::addColumn<bool>("controlOnly");
        QTest::newRow("assistant") << false;
        QTest::newRow("console") << true;
    }

    void checkDownloadInstallEndToEnd()
    {
        QFETCH(bool, controlOnly);
        CardRig rig(controlOnly);
        const QByteArray archive(300'000, 'q');
        // The release must be published for the role the card asks for: a control-only card looks
        // for "control", the other for "host".
        const Json payload = rig.updates.payload(archive, controlOnly ? "control" : "host");
        rig.updates.publish(payload, archive);

        rig.press(rig.check());
        QCOMPARE(rig.status(), QStringLiteral("Доступна версия 0.29.0+321"));
        // One button serves both steps. The first press downloads and verifies the archive, after
        // which its text changes; the second press, below, starts the install.
        rig.press(rig.action());
        QCOMPARE(rig.status(), QStringLiteral("Пакет проверен. Можно установить."));
        QCOMPARE(rig.action()->text(),
                 controlOnly ? QStringLiteral("Установить и перезапустить") : QStringLiteral("Обновить после закрытия"));
        rig.press(rig.action());
        QCOMPARE(rig.status(),
                 controlOnly
                     ? QStringLiteral("Обновление запущено отдельно. Дождётся завершения задания; приложение перезапустится.")
                     : QStringLiteral("Обновление подготовлено. Закройте Пелликор после завершения работы — он обновится и "
                                      "откроется сам."));
        QVERIFY(!rig.action()->isVisible());

        // The updater's record shows up with the next refresh...
        const QStringList attempts = attemptFolders(rig.updates.cache());
        QCOMPARE(attempts.size(), 1);
        // One press must leave one attempt with two recorded calls; an install started twice would
        // show up here.
        QCOMPARE(readJsonLines(attempts.first() + QStringLiteral("/calls.jsonl")).size(), 2);
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(),
                 QStringLiteral("Обновление проверено. Установится, когда вы закроете Пелликор. Задания не прерываются."));
        // ...and keeps showing what the updater reports last.
        writeFile(attempts.first() + QStringLiteral("/result.json"), R"({"state": "installed_window_alive"})");
        rig.updates.clock.advance(quillon::kUpdatesRefreshMs);
        QCOMPARE(rig.status(), QStringLiteral("Новая программа запущена. Проверьте подключение к вашей сети."));
        rig.shoot(controlOnly ? QStringLiteral("console") : QStringLiteral("assistant"));

        // A settled record lets a fresh check and install run again.
        rig.press(rig.check());
        // Nothing has replaced the running program, which still counts as build 320, so release
        // 321 is offered again even though the record calls it installed.
        QCOMPARE(rig.status(), QStringLiteral("Доступна версия 0.29.0+321"));
    }

    void pendingInstallIsRefusedInTheCard()
    {
        CardRig rig;
        rig.updates.publish(rig.updates.payload("bytes"), "bytes");
        rig.writeRecord(Json::parse(R"({"state": "waiting_for_current_turn"})"));
        // Three presses: check, download, install. The unfinished record stops only the last of
        // them, so the first two must go through to reach the refusal.
        rig.press(rig.check());
        rig.press(rig.action());
        rig.press(rig.action());
        QCOMPARE(rig.status(), QStringLiteral("Не удалось обновить: Обновление уже ожидает завершения или требует "
                                              "проверки. Повтор не запущен."));
        // The release and the archive stay, so the owner may try again later.
        QVERIFY(rig.action()->isVisible());
        QCOMPARE(rig.action()->text(), QStringLiteral("Обновить после закрытия"));
    }

    void networkPageCarriesTheCard()
    {
        UpdateRig updates;
        quillon::BrennikController controller(updates.profile(), updates.clock);
        quillon::NetworkLink link(controller, QUrl(QStringLiteral("http://127.0.0.1:9/")), true);
        quillon::NetworkPage page(link, true, 0);
        QVERIFY(page.findChild<quillon::DesktopUpdatesCard *>());
        QVERIFY(page.findChild<quillon::DesktopVersionLabel *>());
        page.findChild<QPushButton *>(QStringLiteral("updatesCheck"))->click();
        // What the relay answers does not matter, as no route was set. Waiting for the card to
        // become idle makes sure that the request is in the log before it is read.
        QTRY_VERIFY_WITH_TIMEOUT(!page.findChild<quillon::DesktopUpdatesCard *>()->busy(), 30000);
        // A console's card asks for the console's release.
        QVERIFY(updates.relay->requests().first().contains(QStringLiteral("/linux/control/latest.json")));
        link.dispose();
    }
};

ZELVORA_TEST(UpdatesCardTest)
#include "updates_card_test.moc"
