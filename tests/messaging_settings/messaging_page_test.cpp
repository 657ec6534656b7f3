#include "../coach_app/coach_helpers.h"
#include "await_task.h"
#include "json_metatype.h"
#include "messaging_stand_in.h"
#include "test_support.h"

#include "desktop_host/channels.h"
#include "quillon/clock.h"
#include "quillon/desktop_platform.h"
#include "quillon/desktop_version_label.h"
#include "quillon/messaging_settings.h"
#include "quillon/messaging_settings_state.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

using quillon::Json;
using quillon::MessagingField;
using quillon::MessagingSettings;
using quillon::MessagingSettingsState;
using zelvora::test::MessagingStandIn;

namespace {

constexpr qint64 kWall = 1'765'000'000'123;

// A 1 by 1 PNG.
const char *const kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

Json accounts()
{
    return Json::parse(R"([
        {"id": "telegram", "revision": "rev-7", "contacts_read": true, "send_text": true, "send_file": true,
         "require_confirmation": true,
         "recipients": [{"id": "@anna", "title": "Анна", "note": "kept"}, {"id": "@boris", "title": "Борис"}]},
        {"id": "whatsapp", "revision": 3, "send_text": true,
         "recipients": [{"id": "+10000000001", "title": "Вера"}, {"id": "+10000000002", "title": "Глеб"}]}
    ])");
}

Json readyProviders()
{
    return Json::parse(R"({"telegram": {"state": "ready", "label": "Мой Telegram"}, "whatsapp": {"state": "ready"}})");
}

// Answers the host's file dialog with the path it holds (none: cancelled).
struct FileDialog {
    desktop_host::Messenger messenger;
    std::optional<QString> path;
    bool fails = false;
    int asked = 0;
    FileDialog()
    {
        messenger.setMethodHandler(QStringLiteral("zelvora/desktop"),
                                   [this](const desktop_host::MethodCall &call, desktop_host::Reply reply) {
                                       if (call.method != QLatin1String("chooseFile")) {
                                           reply.error(QStringLiteral("argument"), QStringLiteral("unexpected"));
                                           return;
                                       }
                                       ++asked;
                                       if (fails)
                                           reply.error(QStringLiteral("dialog"), QStringLiteral("Диалог не открылся"));
                                       else if (path)
                                           reply.success(*path);
                                       else
                                           reply.success();
                                   });
        quillon::DesktopPlatform::useMessenger(&messenger);
    }
    ~FileDialog() { quillon::DesktopPlatform::useMessenger(nullptr); }
};

struct Rig {
    zelvora::test::TempHome home;
    QString folder = home.file(QStringLiteral("messaging"));
    quillon::TestClock clock{kWall};
    std::optional<MessagingStandIn> service;
    std::unique_ptr<MessagingSettings> page;

    MessagingStandIn &serve(const Json &state = Json())
    {
        service.emplace(folder);
        if (!state.is_null())
            service->setState(state);
        return *service;
    }
    MessagingStandIn &serveAccounts()
    {
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        return serve(state);
    }
    MessagingSettings &open()
    {
        page = std::make_unique<MessagingSettings>(folder, clock, quillon::MessagingLimits{});
        page->resize(820, 1600);
        page->show();
        settle();
        return *page;
    }
    MessagingSettingsState &state() { return page->state(); }
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!state().busy(), 20'000); }
    void poll()
    {
        clock.advance(quillon::kMessagingPollMs);
        settle();
    }
    // The shown one of that name (rows replaced a moment ago may linger hidden), else any.
    template <typename T = QWidget>
    T *find(const char *name)
    {
        const QList<T *> all = page->findChildren<T *>(QString::fromLatin1(name));
        for (T *child : all)
            if (child->isVisibleTo(page.get()))
                return child;
        return all.isEmpty() ? nullptr : all.first();
    }
    bool shown(const char *name) { return find(name) && find(name)->isVisibleTo(page.get()); }
    bool enabled(const char *name) { return find(name)->isEnabled(); }
    QString text(const char *name) { return find<QLabel>(name)->text(); }
    QString error() { return shown("messagingError") ? text("messagingError") : QString(); }
    void click(const char *name)
    {
        auto *button = find<QAbstractButton>(name);
        QVERIFY2(button && button->isVisibleTo(page.get()) && button->isEnabled(), name);
        button->click();
        settle();
    }
    void type(const char *name, const QString &text)
    {
        // As typed by the owner (key clicks carry only Latin letters).
        auto *field = find<QLineEdit>(name);
        field->setText(text);
        Q_EMIT field->textEdited(text);
    }
    void shot(const QString &name) { coachtest::shot(page.get(), name); }
};

QStringList list(std::initializer_list<QString> items) { return QStringList(items); }

QStringList shownTexts(QWidget *root, const char *name)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>(QString::fromLatin1(name)))
        if (label->isVisibleTo(root))
            texts << label->text();
    return texts;
}

} // namespace

class MessagingPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutServiceThenQuietPolls()
    {
        Rig rig;
        rig.open();
        QCOMPARE(rig.error(), QStringLiteral("Служба мессенджеров не запущена"));
        QCOMPARE(rig.text("messagingStateLine"), QStringLiteral("Аккаунт не подключён"));
        rig.shot(QStringLiteral("messaging-no-service"));
        Json state = Json::object();
        state["providers"] = readyProviders();
        MessagingStandIn &service = rig.serve(state);
        rig.poll();
        QCOMPARE(service.requests(), list({QStringLiteral("GET /api/status"), QStringLiteral("GET /api/outbox")}));
        // The poll took the new state in and left the error line alone.
        QCOMPARE(rig.text("messagingStateLine"), QStringLiteral("Подключён: Мой Telegram"));
        QCOMPARE(rig.error(), QStringLiteral("Служба мессенджеров не запущена"));
        rig.click("messagingRefresh");
        QCOMPARE(rig.error(), QString());
    }

    void startAlwaysRefuses()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        rig.open();
        QCOMPARE(rig.error(), QString());
        service.clearLog();
        for (int i = 0; i < 2; ++i) {
            rig.click("messagingStart");
            QCOMPARE(rig.error(), QStringLiteral("Служба для этой платформы ещё не установлена"));
        }
        QVERIFY(service.requests().isEmpty());
    }

    void stateLines_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<Json>("entry");
        QTest::addColumn<QString>("line");
        QTest::newRow("none") << QStringLiteral("telegram") << Json() << QStringLiteral("Аккаунт не подключён");
        QTest::newRow("ready, no label") << QStringLiteral("telegram") << Json::parse(R"({"state": "ready"})") << QStringLiteral("Подключён: telegram");
        QTest::newRow("ready, label") << QStringLiteral("whatsapp") << Json::parse(R"({"state": "ready", "label": "Вера"})")
                                      << QStringLiteral("Подключён: Вера");
        QTest::newRow("qr telegram") << QStringLiteral("telegram") << Json::parse(R"({"state": "qr_required"})")
                                     << QStringLiteral("Telegram на телефоне → Настройки → Устройства → Подключить устройство");
        QTest::newRow("qr whatsapp") << QStringLiteral("whatsapp") << Json::parse(R"({"state": "qr_required"})")
                                     << QStringLiteral("Отсканируйте QR-код через WhatsApp → Связанные устройства");
        QTest::newRow("expired") << QStringLiteral("telegram") << Json::parse(R"({"state": "qr_expired"})") << QStringLiteral("QR-код истёк. Получите новый");
        QTest::newRow("password") << QStringLiteral("telegram") << Json::parse(R"({"state": "password_required"})")
                                  << QStringLiteral("Введите пароль двухэтапной проверки");
        QTest::newRow("failed") << QStringLiteral("telegram") << Json::parse(R"({"state": "login_failed"})")
                                << QStringLiteral("Не удалось войти. Получите новый QR-код");
        QTest::newRow("connecting") << QStringLiteral("telegram") << Json::parse(R"({"state": "connecting"})") << QStringLiteral("Подключение…");
        QTest::newRow("login") << QStringLiteral("whatsapp") << Json::parse(R"({"state": "login_required"})") << QStringLiteral("Нужен вход в аккаунт");
        QTest::newRow("other") << QStringLiteral("telegram") << Json::parse(R"({"state": "READY"})") << QStringLiteral("Аккаунт не подключён");
    }

    void stateLines()
    {
        QFETCH(QString, provider);
        QFETCH(Json, entry);
        QFETCH(QString, line);
        Rig rig;
        Json state = Json::object();
        state["providers"] = Json();
        if (!entry.is_null()) {
            state["providers"] = Json::object();
            state["providers"][provider.toStdString()] = entry;
        }
        rig.serve(state);
        rig.open();
        if (provider == QLatin1String("whatsapp"))
            rig.click("messagingProviderWhatsapp");
        QCOMPARE(rig.text("messagingStateLine"), line);
        QCOMPARE(rig.error(), QString());
    }

    void appConfigured_data()
    {
        QTest::addColumn<Json>("configured");
        QTest::addColumn<bool>("warned");
        QTest::newRow("absent") << Json() << false;
        QTest::newRow("false") << Json(false) << true;
        QTest::newRow("true") << Json(true) << false;
    }

    void appConfigured()
    {
        QFETCH(Json, configured);
        QFETCH(bool, warned);
        Rig rig;
        Json state = Json::object();
        state["providers"] = Json::parse(R"({"telegram": {"state": "login_required"}})");
        if (!configured.is_null())
            state["providers"]["telegram"]["app_configured"] = configured;
        rig.serve(state);
        rig.open();
        QVERIFY(rig.shown("messagingTelegramBlock"));
        QCOMPARE(rig.shown("messagingAppWarning"), warned);
        QCOMPARE(rig.shown("messagingAppGroup"), warned);
        if (warned) {
            QCOMPARE(rig.text("messagingAppWarning"),
                     QStringLiteral("QR пока недоступен: не заданы API ID и API hash приложения. Введите их локально ниже."));
            rig.shot(QStringLiteral("messaging-telegram-sign-in"));
        }
    }

    void connectTelegram_data()
    {
        QTest::addColumn<QString>("apiId");
        QTest::addColumn<QString>("apiHash");
        QTest::addColumn<Json>("body");
        QTest::newRow("both empty") << QString() << QString() << Json::object();
        QTest::newRow("only the hash") << QString() << QStringLiteral(" abc ") << Json::parse(R"({"api_id": 0, "api_hash": "abc"})");
        QTest::newRow("both") << QStringLiteral(" 12345 ") << QStringLiteral("abc")
                              << Json::parse(R"({"api_id": 12345, "api_hash": "abc"})");
        QTest::newRow("id not a number") << QStringLiteral("12a") << QString()
                                         << Json::parse(R"({"api_id": 0, "api_hash": ""})");
    }

    void connectTelegram()
    {
        QFETCH(QString, apiId);
        QFETCH(QString, apiHash);
        QFETCH(Json, body);
        Rig rig;
        Json state = Json::object();
        state["qr_png"] = std::string("data:image/png;base64,") + kPng;
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        rig.find<QToolButton>("messagingAppGroupToggle")->click();
        rig.type("messagingApiId", apiId);
        rig.type("messagingApiHash", apiHash);
        service.clearLog();
        rig.click("messagingConnectTelegram");
        QCOMPARE(service.requests(),
                 list({QStringLiteral("POST /api/connect/telegram"), QStringLiteral("POST /api/telegram/qr"),
                              QStringLiteral("GET /api/status"), QStringLiteral("GET /api/outbox")}));
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/connect/telegram")), body);
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/telegram/qr")), Json::object());
        QCOMPARE(rig.find<QLineEdit>("messagingApiHash")->text(), QString());
        QCOMPARE(rig.find<QLineEdit>("messagingApiId")->text(), apiId);
        QCOMPARE(rig.text("messagingStateLine"),
                 QStringLiteral("Telegram на телефоне → Настройки → Устройства → Подключить устройство"));
        QVERIFY(rig.shown("messagingTelegramQr"));
        QVERIFY(rig.shown("messagingRenewQr"));
        if (body.empty())
            rig.shot(QStringLiteral("messaging-telegram-qr"));
    }

    void qrForms_data()
    {
        QTest::addColumn<QString>("qr");
        QTest::addColumn<bool>("image");
        QTest::newRow("data url") << QString(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(kPng)) << true;
        QTest::newRow("bare") << QString::fromLatin1(kPng) << true;
        QTest::newRow("not an image") << QStringLiteral("bm90IGEgcG5n") << false;
    }

    void qrForms()
    {
        QFETCH(QString, qr);
        QFETCH(bool, image);
        Rig rig;
        Json state = Json::object();
        state["providers"] = Json::object();
        state["providers"]["whatsapp"] = Json::object();
        state["providers"]["whatsapp"]["state"] = "qr_required";
        state["providers"]["whatsapp"]["qr_png"] = qr.toStdString();
        rig.serve(state);
        rig.open();
        rig.click("messagingProviderWhatsapp");
        QVERIFY(rig.shown("messagingWhatsappBlock"));
        QVERIFY(!rig.shown("messagingTelegramBlock"));
        QCOMPARE(rig.shown("messagingWhatsappQr"), image);
        if (image)
            QVERIFY(!rig.find<QLabel>("messagingWhatsappQr")->pixmap().isNull());
    }

    void codeSignIn()
    {
        Rig rig;
        Json state = Json::object();
        state["login_state"] = "password_required";
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        rig.type("messagingPhone", QStringLiteral(" +10000000009 "));
        service.clearLog();
        rig.click("messagingRequestCode");
        QCOMPARE(service.requests(), list({QStringLiteral("POST /api/telegram/code")}));
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/telegram/code")), Json::parse(R"({"phone": "+10000000009"})"));
        rig.type("messagingCode", QStringLiteral(" 12345 "));
        rig.type("messagingPassword", QStringLiteral(" secret "));
        QCOMPARE(rig.find<QLineEdit>("messagingPassword")->echoMode(), QLineEdit::Password);
        service.clearLog();
        rig.click("messagingFinishLogin");
        QCOMPARE(service.requests(), list({QStringLiteral("POST /api/telegram/login")}));
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/telegram/login")),
                 Json::parse(R"({"code": "12345", "password": " secret "})"));
        QCOMPARE(rig.error(), QStringLiteral("Введите пароль двухэтапной проверки"));
        QCOMPARE(rig.find<QLineEdit>("messagingCode")->text(), QString());
        QCOMPARE(rig.find<QLineEdit>("messagingPassword")->text(), QString());

        Json ready = Json::object();
        ready["login_state"] = "ready";
        ready["login_label"] = "Анна";
        service.setState(ready);
        rig.type("messagingPassword", QStringLiteral("secret"));
        rig.click("messagingFinishLogin");
        QCOMPARE(rig.error(), QString());
        QCOMPARE(rig.text("messagingStateLine"), QStringLiteral("Подключён: Анна"));
        QVERIFY(!rig.shown("messagingTelegramBlock"));
    }

    void sendNeedsSavedPermissions()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        rig.open();
        QVERIFY(!rig.shown("messagingTelegramBlock"));
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("@anna")));
        rig.shot(QStringLiteral("messaging-ready"));
        rig.find<QCheckBox>("messagingAllowAny")->click();
        QVERIFY(rig.state().unsavedChanges());
        rig.type("messagingMessage", QStringLiteral(" Привет "));
        service.clearLog();
        rig.click("messagingSend");
        QCOMPARE(rig.error(), QStringLiteral("Сначала сохраните разрешения"));
        QVERIFY(service.requests().isEmpty());
        // The poll leaves the edits alone.
        rig.poll();
        QVERIFY(rig.find<QCheckBox>("messagingAllowAny")->isChecked());

        rig.clock.setWallMillis(kWall);
        rig.click("messagingSave");
        QCOMPARE(rig.error(), QString());
        const Json record = service.lastBody(QStringLiteral("PUT /api/permissions/telegram"));
        QStringList keys;
        for (const auto &[key, value] : record.items())
            keys << QString::fromStdString(key);
        QCOMPARE(keys, list({"history_read", "download_files", "allow_any_recipient", "contacts_read", "send_text",
                                    "send_file", "require_confirmation", "expires", "recipients"}));
        MESSAGING_JSON_COMPARE(record["allow_any_recipient"], Json(true));
        MESSAGING_JSON_COMPARE(record["require_confirmation"], Json(true));
        QVERIFY(record["expires"].is_number_float());
        QCOMPARE(record["expires"].get<double>(), (kWall + 604'800'000) / 1000.0);
        MESSAGING_JSON_COMPARE(record["recipients"], accounts()[0]["recipients"]);
        QVERIFY(!rig.state().unsavedChanges());

        rig.click("messagingSend");
        const Json draft = service.lastBody(QStringLiteral("POST /api/drafts"));
        MESSAGING_JSON_COMPARE(draft, Json::parse(R"({"account": "telegram", "recipient_id": "@anna", "text": " Привет ",
                                        "attachment_id": "", "permission_revision": "rev-1"})"));
        QCOMPARE(rig.find<QLineEdit>("messagingMessage")->text(), QString());
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxState"), list({"Ожидает вашего подтверждения"}));
        rig.shot(QStringLiteral("messaging-outbox"));
        service.clearLog();
        rig.click("messagingConfirm");
        QCOMPARE(service.requests().first(), QStringLiteral("POST /api/confirm/send-1"));
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxState"),
                 list({"Мессенджер принял отправку. Прочтение получателем не подтверждено."}));
        QVERIFY(!rig.shown("messagingConfirm"));
    }

    void historySearchWaitsForSavedRight()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        state["history"] = Json::parse(R"([
            {"message_id": 41, "date": "2026-12-01", "text": "Счёт за декабрь", "attachment": {"name": "счёт.pdf", "media_id": "m41"}},
            {"message_id": 42, "text": "Просто текст", "attachment": null}
        ])");
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        QVERIFY(!rig.enabled("messagingSearch"));
        rig.find<QCheckBox>("messagingHistoryRead")->click();
        rig.find<QCheckBox>("messagingDownloadFiles")->click();
        QVERIFY(!rig.enabled("messagingSearch"));
        rig.click("messagingSave");
        QVERIFY(rig.enabled("messagingSearch"));

        rig.type("messagingChatSearch", QStringLiteral(" счёт "));
        rig.click("messagingSearch");
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/history/telegram")),
                 Json::parse(R"({"account": "telegram", "recipient_id": "@anna", "query": "счёт", "limit": 10})"));
        QCOMPARE(shownTexts(rig.page.get(), "messagingResultTitle"), list({"счёт.pdf", "Просто текст"}));
        QCOMPARE(shownTexts(rig.page.get(), "messagingResultLine"),
                 list({"2026-12-01 · сообщение 41", " · сообщение 42"}));
        QCOMPARE(rig.page->findChildren<QToolButton *>(QStringLiteral("messagingDownload")).size(), 1);

        // Another recipient to send to keeps the results and the searched chat.
        auto *choice = rig.find<QComboBox>("messagingRecipientChoice");
        QCOMPARE(choice->count(), 2);
        QCOMPARE(choice->itemText(1), QStringLiteral("Борис · @boris"));
        choice->setCurrentIndex(1);
        Q_EMIT choice->activated(1);
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("@boris")));
        QCOMPARE(shownTexts(rig.page.get(), "messagingResultTitle").size(), 2);
        rig.shot(QStringLiteral("messaging-search"));
        rig.click("messagingDownload");
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/download/telegram")),
                 Json::parse(R"({"account": "telegram", "recipient_id": "@anna", "message_id": 41, "media_id": "m41"})"));
        QCOMPARE(rig.text("messagingDownloadNote"), QStringLiteral("Скачано в зельвору: счёт.pdf"));

        // Another chat to search empties the results and the note.
        auto *chat = rig.find<QComboBox>("messagingSearchChat");
        chat->setCurrentIndex(0);
        Q_EMIT chat->activated(0);
        QVERIFY(rig.state().results().empty());
        QVERIFY(!rig.shown("messagingDownloadNote"));
    }

    void recipients()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        state["resolve"] = Json::parse(R"({"telegram": {"@anna": {"id": "@anna", "title": "Анна К."},
                                                        "me": {"id": "me", "title": "Избранное"}}})");
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        rig.find<QComboBox>("messagingRecipientChoice")->setCurrentIndex(1);
        Q_EMIT rig.find<QComboBox>("messagingRecipientChoice")->activated(1);
        rig.type("messagingRecipientQuery", QStringLiteral("  @anna "));
        rig.click("messagingResolve");
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/resolve/telegram")), Json::parse(R"({"query": "@anna"})"));
        QCOMPARE(shownTexts(rig.page.get(), "messagingRecipientTitle"), list({"Анна", "Борис"}));
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("@anna")));
        QVERIFY(rig.state().unsavedChanges());

        rig.type("messagingRecipientQuery", QStringLiteral("me"));
        rig.click("messagingResolve");
        QCOMPARE(shownTexts(rig.page.get(), "messagingRecipientTitle"), list({"Анна", "Борис", "Избранное"}));
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("me")));

        rig.type("messagingRecipientQuery", QStringLiteral("@nobody"));
        rig.click("messagingResolve");
        QCOMPARE(rig.error(), QStringLiteral("Укажите точный @username или me для «Избранного»"));

        // Removing the selected one leaves none selected.
        for (QToolButton *remove : rig.page->findChildren<QToolButton *>(QStringLiteral("messagingRemoveRecipient")))
            if (remove->property("recipientId") == QStringLiteral("me"))
                remove->click();
        QCOMPARE(rig.state().selectedRecipient(), std::nullopt);
        QVERIFY(!rig.enabled("messagingSend"));
        QVERIFY(!rig.enabled("messagingSearch"));
        QCOMPARE(shownTexts(rig.page.get(), "messagingRecipientTitle"), list({"Анна", "Борис"}));

        // The saved list carries what the service gave.
        rig.click("messagingSave");
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("PUT /api/permissions/telegram"))["recipients"],
                 accounts()[0]["recipients"]);
    }

    void contactsDialog()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        state["contacts"] = Json::parse(R"({"telegram": [{"id": "@dina", "title": "Дина Петрова"}]})");
        MessagingStandIn &service = rig.serve(state);
        rig.open();

        rig.type("messagingRecipientQuery", QStringLiteral(" нет такого "));
        rig.find<QPushButton>("messagingFindContacts")->click();
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("messagingContactsDialog"))));
        QCOMPARE(service.requests().last(), QStringLiteral("GET /api/contacts/telegram?query=%D0%BD%D0%B5%D1%82%20%D1%82%D0%B0%D0%BA%D0%BE%D0%B3%D0%BE"));
        QVERIFY(rig.state().busy());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messagingNoContacts"))->text(), QStringLiteral("Совпадений нет"));
        dialog->reject();
        rig.settle();
        QVERIFY(!rig.state().unsavedChanges());
        QCOMPARE(rig.state().recipients().size(), std::size_t(2));

        rig.type("messagingRecipientQuery", QStringLiteral("дина"));
        rig.find<QPushButton>("messagingFindContacts")->click();
        QTRY_VERIFY((dialog = coachtest::openDialog(QStringLiteral("messagingContactsDialog"))));
        auto *option = dialog->findChild<QPushButton *>(QStringLiteral("messagingContactOption"));
        QCOMPARE(option->text(), QStringLiteral("Дина Петрова\n@dina"));
        coachtest::shot(dialog, QStringLiteral("messaging-contacts"));
        option->click();
        rig.settle();
        QCOMPARE(shownTexts(rig.page.get(), "messagingRecipientTitle"), list({"Анна", "Борис", "Дина Петрова"}));
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("@dina")));
        QVERIFY(rig.state().unsavedChanges());
    }

    void withoutAccountRecord()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        QVERIFY(!rig.enabled("messagingAllowAny"));
        QVERIFY(!rig.enabled("messagingSave"));
        QVERIFY(!rig.enabled("messagingRevoke"));
        QVERIFY(rig.enabled("messagingSignOut"));
        QVERIFY(rig.enabled("messagingContactsRead"));
        QVERIFY(!rig.enabled("messagingSend"));
        service.clearLog();
        rig.click("messagingSignOut");
        QCOMPARE(service.requests().first(), QStringLiteral("POST /api/disconnect/telegram"));
        QCOMPARE(rig.text("messagingStateLine"), QStringLiteral("Нужен вход в аккаунт"));
    }

    void revokeReturnsToSaved()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        rig.open();
        rig.find<QCheckBox>("messagingSendText")->click();
        QVERIFY(rig.state().unsavedChanges());
        rig.click("messagingRevoke");
        QCOMPARE(service.actions(), list({QStringLiteral("POST /api/revoke/telegram")}));
        QVERIFY(!rig.state().unsavedChanges());
        QVERIFY(rig.state().recipients().empty());
        QVERIFY(!rig.enabled("messagingSave"));
    }

    void attachments_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("failure");
        QTest::newRow("25 MiB") << qint64(26'214'400) << QString();
        QTest::newRow("one byte more") << qint64(26'214'401) << QStringLiteral("Файл превышает 25 МиБ");
    }

    void attachments()
    {
        QFETCH(qint64, size);
        QFETCH(QString, failure);
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        FileDialog dialog;
        rig.open();
        const QString path = rig.home.file(QStringLiteral("счёт за год.pdf"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        dialog.path = path;
        service.clearLog();
        rig.click("messagingChooseFile");
        QCOMPARE(dialog.asked, 1);
        QCOMPARE(rig.error(), failure);
        if (!failure.isEmpty()) {
            QVERIFY(service.requests().isEmpty());
            QVERIFY(!rig.shown("messagingAttachment"));
            return;
        }
        QCOMPARE(service.requests(), list({QStringLiteral("POST /api/attachments?name=%D1%81%D1%87%D1%91%D1%82%20"
                                                                 "%D0%B7%D0%B0%20%D0%B3%D0%BE%D0%B4.pdf")}));
        const Json upload = service.state()["uploads"][0];
        QCOMPARE(upload["size"].get<qint64>(), size);
        QCOMPARE(QString::fromStdString(upload["name"].get<std::string>()), QStringLiteral("счёт за год.pdf"));
        QVERIFY(rig.shown("messagingAttachment"));
        QCOMPARE(rig.text("messagingAttachmentName"), QStringLiteral("счёт за год.pdf"));

        // Cancelling the dialog changes nothing; the send carries the file.
        dialog.path.reset();
        rig.click("messagingChooseFile");
        QVERIFY(rig.shown("messagingAttachment"));
        rig.click("messagingSend");
        MESSAGING_JSON_COMPARE(service.lastBody(QStringLiteral("POST /api/drafts"))["attachment_id"], Json("att-1"));
        QVERIFY(!rig.shown("messagingAttachment"));
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxFile"), list({"Файл: счёт за год.pdf"}));
    }

    void fileDialogFailure()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        FileDialog dialog;
        dialog.fails = true;
        rig.open();
        service.clearLog();
        rig.click("messagingChooseFile");
        QVERIFY2(rig.error().contains(QStringLiteral("Диалог не открылся")), qPrintable(rig.error()));
        QVERIFY(service.requests().isEmpty());
        QVERIFY(rig.enabled("messagingChooseFile"));
    }

    void failedSendKeepsWhatItHeld()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        MessagingStandIn &service = rig.serve(state);
        rig.open();
        Json routes = Json::array();
        routes.push_back(Json::parse(R"({"path": "/api/drafts", "status": 409, "body": {"error": "messenger_account_changed"}})"));
        service.setRoutes(routes);
        rig.type("messagingMessage", QStringLiteral("Привет"));
        rig.click("messagingSend");
        QCOMPARE(rig.error(), QStringLiteral("Аккаунт изменился. Выдайте разрешения заново"));
        QCOMPARE(rig.find<QLineEdit>("messagingMessage")->text(), QStringLiteral("Привет"));
    }

    void outboxLines()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["outbox"] = Json::parse(R"([
            {"id": "a", "state": "sent", "payload": {"account": "telegram", "recipient_id": "@anna", "text": "Текст", "attachment_id": ""}},
            {"id": "b", "state": "unknown", "payload": {"account": "whatsapp", "recipient_id": "+1", "text": "", "attachment_id": "att-9"}},
            {"id": "c", "state": "needs_confirmation", "attachment_name": "отчёт.pdf",
             "payload": {"account": "telegram", "recipient_id": "me", "text": "", "attachment_id": "att-3"}},
            {"id": "d", "state": "queued", "payload": {"account": "telegram", "recipient_id": "me", "text": "x", "attachment_id": ""}}
        ])");
        rig.serve(state);
        rig.open();
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxTarget"),
                 list({"telegram → @anna", "whatsapp → +1", "telegram → me", "telegram → me"}));
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxText"), list({"Текст", "x"}));
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxFile"), list({"Файл: att-9", "Файл: отчёт.pdf"}));
        QCOMPARE(shownTexts(rig.page.get(), "messagingOutboxState"),
                 list({"Мессенджер принял отправку. Прочтение получателем не подтверждено.",
                              "Результат неизвестен. Автоматического повтора нет.", "Ожидает вашего подтверждения",
                              "Отправка выполняется"}));
        QCOMPARE(rig.page->findChildren<QPushButton *>(QStringLiteral("messagingConfirm")).size(), 1);
    }

    void switchingProviderDropsEdits()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        rig.open();
        QVERIFY(rig.shown("messagingHistoryRead") && rig.shown("messagingSearchBlock"));
        rig.find<QCheckBox>("messagingContactsRead")->click();
        rig.type("messagingRecipientQuery", QStringLiteral("@who"));
        QVERIFY(rig.state().unsavedChanges());
        rig.click("messagingProviderWhatsapp");
        QVERIFY(!rig.state().unsavedChanges());
        QCOMPARE(rig.state().selectedRecipient(), std::optional<QString>(QStringLiteral("+10000000001")));
        QCOMPARE(rig.find<QLineEdit>("messagingRecipientQuery")->text(), QString());
        QVERIFY(!rig.find<QCheckBox>("messagingContactsRead")->isChecked());
        QVERIFY(rig.find<QCheckBox>("messagingSendText")->isChecked());
        QVERIFY(!rig.shown("messagingHistoryRead") && !rig.shown("messagingDownloadFiles"));
        QVERIFY(!rig.shown("messagingSearchBlock"));
        QVERIFY(rig.find<QLineEdit>("messagingRecipientQuery")->placeholderText().startsWith(
            QStringLiteral("Номер получателя, например +")));
        QCOMPARE(shownTexts(rig.page.get(), "messagingRecipientTitle"), list({"Вера", "Глеб"}));
        rig.shot(QStringLiteral("messaging-whatsapp"));
        rig.click("messagingSave");
        const Json record = service.lastBody(QStringLiteral("PUT /api/permissions/whatsapp"));
        MESSAGING_JSON_COMPARE(record["history_read"], Json(false));
        MESSAGING_JSON_COMPARE(record["download_files"], Json(false));
        MESSAGING_JSON_COMPARE(record["send_text"], Json(true));
        MESSAGING_JSON_COMPARE(record["require_confirmation"], Json(true));
        QCOMPARE(record.size(), std::size_t(9));
    }

    void busyDisablesControls()
    {
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        rig.open();
        Json routes = Json::array();
        routes.push_back(Json::parse(R"({"path": "/api/status", "delay_ms": 400})"));
        service.setRoutes(routes);
        service.clearLog();
        rig.find<QPushButton>("messagingRefresh")->click();
        QVERIFY(rig.state().busy());
        for (QAbstractButton *button : rig.page->findChildren<QAbstractButton *>())
            if (button->isVisibleTo(rig.page.get()))
                QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
        for (QComboBox *box : rig.page->findChildren<QComboBox *>())
            QVERIFY(!box->isEnabled());
        for (QLineEdit *edit : rig.page->findChildren<QLineEdit *>())
            QVERIFY(edit->isEnabled());
        // A poll tick while busy is dropped.
        QTRY_COMPARE(service.requests().size(), 1);
        service.clearLog();
        rig.clock.advance(quillon::kMessagingPollMs);
        rig.settle();
        QCOMPARE(service.requests(), list({QStringLiteral("GET /api/outbox")}));
        QVERIFY(rig.enabled("messagingRefresh"));
    }

    void leavingMidRequest_data()
    {
        QTest::addColumn<Json>("route");
        QTest::newRow("answer") << Json::parse(R"({"path": "/api/status", "delay_ms": 300})");
        QTest::newRow("failure") << Json::parse(R"({"path": "/api/status", "delay_ms": 300, "status": 403, "body": {}})");
    }

    void leavingMidRequest()
    {
        QFETCH(Json, route);
        Rig rig;
        MessagingStandIn &service = rig.serveAccounts();
        Json routes = Json::array();
        routes.push_back(route);
        service.setRoutes(routes);
        auto *page = new MessagingSettings(rig.folder, rig.clock, quillon::MessagingLimits{});
        page->show();
        QPointer<MessagingSettingsState> state = &page->state();
        QVERIFY(state->busy());
        QTRY_COMPARE(service.requests().size(), 1);
        delete page;
        QVERIFY(!state);
        QTest::qWait(500);
        QCOMPARE(service.requests(), list({QStringLiteral("GET /api/status")}));
    }

    void leavingWithContactsOpen()
    {
        Rig rig;
        Json state = Json::object();
        state["providers"] = readyProviders();
        state["accounts"] = accounts();
        rig.serve(state);
        rig.open();
        rig.find<QPushButton>("messagingFindContacts")->click();
        QTRY_VERIFY(coachtest::openDialog(QStringLiteral("messagingContactsDialog")));
        rig.page.reset();
        QTest::qWait(50);
        QVERIFY(!coachtest::openDialog(QStringLiteral("messagingContactsDialog")));
    }

    void layout()
    {
        Rig rig;
        rig.serveAccounts();
        rig.open();
        rig.page->resize(1400, 900);
        QCoreApplication::processEvents();
        QWidget *column = rig.find("messagingColumn");
        QVERIFY(column->width() <= 780);
        const int left = column->mapTo(rig.page.get(), QPoint(0, 0)).x();
        const int right = rig.page->width() - (left + column->width());
        QVERIFY2(qAbs(left - right) < 40, qPrintable(QStringLiteral("%1 %2").arg(left).arg(right)));
        QCOMPARE(rig.text("messagingTitle"), QStringLiteral("Мессенджеры и разрешения"));
        QVERIFY(rig.page->findChild<quillon::DesktopVersionLabel *>());
        rig.shot(QStringLiteral("messaging-wide"));
    }
};

ZELVORA_TEST(MessagingPageTest)
#include "messaging_page_test.moc"
