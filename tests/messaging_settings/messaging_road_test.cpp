/*
 * Walks one click path against a live peer process: the service gets its state on the road's
 * messaging folder, the assistant settings are shown, and a click on their tile yields a page
 * through pageRequested. The state is set before the page opens, because the texts and the confirm
 * button awaited there depend on it. The service's request log then shows what the page asked for
 * first.
 */
#include "../coach_app/coach_helpers.h"
#include "../workspace/road_support.h"
#include "messaging_stand_in.h"

#include "quillon/assistant_settings_page.h"
#include "quillon/messaging_settings.h"
#include "quillon/messaging_settings_state.h"

#include <QLabel>

using quillon::Json;

// The owner's way to the page: the assistant settings' tile, on the data
// folder's messaging folder, against the service found there.
class MessagingRoadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fromAssistantSettings()
    {
        road::Road road;
        // Declared after road, so the peer is stopped before the road is torn down.
        zelvora::test::MessagingStandIn service(road.home.dataDir() + QStringLiteral("/messaging"));
        Json state = Json::object();
        state["providers"] = Json::parse(R"({"telegram": {"state": "ready", "label": "Мой Telegram"}})");
        state["accounts"] = Json::parse(R"([{"id": "telegram", "revision": 1, "send_text": true,
                                             "recipients": [{"id": "me", "title": "Избранное"}]}])");
        // The payload's account and recipient_id repeat the ids set above, "telegram" and "me".
        state["outbox"] = Json::parse(R"([{"id": "s1", "state": "needs_confirmation",
            "payload": {"account": "telegram", "recipient_id": "me", "text": "Отчёт готов", "attachment_id": ""}}])");
        service.setState(state);

        quillon::AssistantSettings settings(*road.controller);
        settings.resize(900, 1100);
        settings.show();
        // Stays null until the signal arrives, so the pointer doubles as the flag awaited after
        // the click.
        QWidget *pushed = nullptr;
        QObject::connect(&settings, &quillon::AssistantSettings::pageRequested, &settings,
                         [&pushed](QWidget *page) { pushed = page; });
        auto *tile = settings.findChild<quillon::MessagingSettingsLink *>();
        QVERIFY(tile && tile->isVisibleTo(&settings));
        QCOMPARE(tile->findChild<QLabel *>(QStringLiteral("messagingLinkTitle"))->text(), QStringLiteral("Telegram и WhatsApp"));
        coachtest::shot(tile, QStringLiteral("messaging-tile"));
        QTest::mouseClick(tile, Qt::LeftButton);
        QTRY_VERIFY(pushed);
        // The test takes ownership here; a page of another type casts to null and fails the next
        // check.
        std::unique_ptr<quillon::MessagingSettings> page(qobject_cast<quillon::MessagingSettings *>(pushed));
        QVERIFY(page);
        QCOMPARE(page->folder(), road.home.dataDir() + QStringLiteral("/messaging"));
        page->resize(860, 1300);
        page->show();
        auto *line = page->findChild<QLabel *>(QStringLiteral("messagingStateLine"));
        QTRY_COMPARE(line->text(), QStringLiteral("Подключён: Мой Telegram"));
        QTRY_VERIFY(!page->state().busy());
        QTRY_VERIFY(page->findChild<QPushButton *>(QStringLiteral("messagingConfirm")));
        coachtest::shot(page.get(), QStringLiteral("messaging-from-assistant"));
        // Just the first two requests are compared, in order, so further reads by the page do not
        // matter.
        QCOMPARE(service.requests().mid(0, 2),
                 QStringList({QStringLiteral("GET /api/status"), QStringLiteral("GET /api/outbox")}));
    }
};

ZELVORA_TEST(MessagingRoadTest)
#include "messaging_road_test.moc"
