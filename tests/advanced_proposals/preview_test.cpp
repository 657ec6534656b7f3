#include "test_support.h"

#include "quillon/service_connections/advanced_preview.h"
#include "quillon/service_connections/calendar_details.h"

#include <QTest>

using quillon::advancedPreview;
using quillon::Json;

namespace {

Json weeklyEvent()
{
    return Json::parse(R"({"title":"Планёрка","start":"2026-03-02T07:00:00.000Z","end":"2026-03-02T08:00:00.000Z",
        "all_day":false,"timezone":"UTC","attendees":["anna@example.test"],
        "recurrence":{"frequency":"weekly","interval":1,"count":null,"until":null,"weekdays":[1],"monthdays":[],
                      "months":[],"positions":[],"week_start":1,"exceptions":[],"additional_dates":[]},
        "reminders":[{"method":"popup","minutes":10}],"series_scope":"series"})");
}

} // namespace

class AdvancedPreviewTest : public QObject {
    Q_OBJECT
private slots:
    void changesAtTheServiceReadAsParagraphs_data()
    {
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QString>("text");
        QTest::newRow("series trash")
            << R"({"operation":"calendar.trash","account":"owner@example.test","objects":["Планёрка"],
                   "payload":{"ref":"e1","series_scope":"series"},"digest":"d"})"
            << "Переместить событие в корзину\n\nАккаунт: owner@example.test\n\n• Планёрка\n\nУдалить: всю серию"
               "\n\nТолько корзина. Безвозвратного удаления нет.";
        QTest::newRow("single trash")
            << R"({"operation":"calendar.trash","payload":{"series_scope":"single"}})"
            << "Переместить событие в корзину\n\nУдалить: это событие\n\nТолько корзина. Безвозвратного удаления нет.";
        QTest::newRow("move")
            << R"({"operation":"mail.move","objects":["Счёт","Привет"],"destination":"Архив","payload":{"refs":["m1"]}})"
            << "Переместить письма\n\n• Счёт\n\n• Привет\n\nПапка назначения: Архив";
        QTest::newRow("files trash")
            << R"({"operation":"files.trash","account":"owner@example.test"})"
            << "Переместить файлы в корзину\n\nАккаунт: owner@example.test\n\nТолько корзина. Безвозвратного удаления нет.";
        QTest::newRow("upload")
            << R"({"operation":"files.upload","artifact":{"name":"отчёт.txt","size":5}})"
            << "Загрузить файл\n\nФайл: отчёт.txt (5 байт)\n\nПосле загрузки файл будет скачан для проверки точного совпадения.";
        QTest::newRow("downloads")
            << R"({"operation":"mail.attachment.download","objects":["счёт.pdf"]})"
            << "Скачать вложение\n\n• счёт.pdf";
        QTest::newRow("outside the table")
            << R"({"operation":"mail.label","objects":["Счёт"]})" << "Действие с сервисом\n\n• Счёт";
        QTest::newRow("no operation") << R"({})" << "Действие с сервисом";
        QTest::newRow("odd members")
            << R"({"operation":7,"objects":"x","artifact":"y","payload":[1],"destination":3})"
            << "Действие с сервисом\n\nПапка назначения: 3";
        QTest::newRow("event without its recurrence map")
            << R"({"calendar":"Работа","title":"Планёрка","recurrence":[],"operation":"files.move"})"
            << "Переместить файлы";
    }
    void changesAtTheServiceReadAsParagraphs()
    {
        QFETCH(QString, preview);
        QFETCH(QString, text);
        QCOMPARE(advancedPreview(Json::parse(preview.toStdString())), text);
    }

    void aChangedEventShowsItsSummary()
    {
        Json preview = Json::object();
        preview["operation"] = "calendar.update";
        preview["payload"] = Json::object();
        preview["payload"]["ref"] = "e1";
        preview["payload"]["event"] = weeklyEvent();
        QCOMPARE(advancedPreview(preview),
                 QStringLiteral("Изменить событие\n\n") + quillon::calendarSummary(weeklyEvent()));
    }

    void anEventToCreateShowsItsSummaryAndStage_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("last");
        QTest::newRow("fill") << "site_draft" << "Заполнить форму; сохранение подтверждается отдельно.";
        QTest::newRow("save") << "save" << "Создать событие и отправить приглашения.";
    }
    void anEventToCreateShowsItsSummaryAndStage()
    {
        QFETCH(QString, stage);
        QFETCH(QString, last);
        Json preview = weeklyEvent();
        preview["calendar"] = "Работа";
        preview["stage"] = stage.toStdString();
        preview["digest"] = "d";
        QCOMPARE(advancedPreview(preview), quillon::calendarSummary(preview) + u'\n' + last);
        QVERIFY(advancedPreview(preview).startsWith(QStringLiteral("Название: Планёрка\n")));
    }

    void aMailListsEachAttachment_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("last");
        QTest::newRow("draft") << "site_draft"
                               << "Сайт может сохранить внешний черновик. Отправка подтверждается отдельно.";
        QTest::newRow("send") << "send" << "Окончательная отправка письма.";
    }
    void aMailListsEachAttachment()
    {
        QFETCH(QString, stage);
        QFETCH(QString, last);
        Json preview = Json::parse(R"({"from":"owner@example.test","to":"anna@example.test","subject":"Счета",
            "text":"Во вложении.","attachment_files":[{"name":"a.pdf","size":1200,"sha256":"ab12"},
            "not a map",{"name":"b.txt","size":3,"sha256":"cd34"}]})");
        preview["stage"] = stage.toStdString();
        QCOMPARE(advancedPreview(preview),
                 QStringLiteral("От: owner@example.test\nКому: anna@example.test\nТема: Счета\n\nВо вложении.\n\n"
                                "Вложения:\n• a.pdf (1200 байт), SHA256 ab12\n• b.txt (3 байт), SHA256 cd34\n\n")
                     + last);
    }

    void aMailWithoutAttachmentsHasAnEmptyList()
    {
        const Json preview = Json::parse(R"({"from":"o@example.test","to":"a@example.test","subject":"","text":"Т"})");
        QCOMPARE(advancedPreview(preview),
                 QStringLiteral("От: o@example.test\nКому: a@example.test\nТема: \n\nТ\n\nВложения:\n\n\n"
                                "Сайт может сохранить внешний черновик. Отправка подтверждается отдельно."));
    }
};

ZELVORA_TEST(AdvancedPreviewTest)
#include "preview_test.moc"
