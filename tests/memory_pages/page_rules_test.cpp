/*
 * Checks the plain functions that turn memory data into titles, status lines and switch states,
 * without building a page or a rig. Test slots are paired with a _data slot of the same name: Qt
 * Test runs the test once per row, and QFETCH reads the columns by the names given to addColumn.
 * Many rows set several inputs at once to fix which one wins, so reordering the checks inside
 * those functions can show up as a failed row.
 */
#include "pages_rig.h"

using namespace zelvora::test;
using quillon::Json;

class MemoryPageRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The title is the first line that is neither blank nor a code fence, with outer spaces
    // removed. One to six # marks followed by a space and text are dropped as a heading; otherwise
    // they stay. If no line is left, the fallback title is used.
    void noteTitle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("heading and words") << "# Пароль от Wi-Fi\nвторая строка" << "Пароль от Wi-Fi";
        QTest::newRow("six marks") << "###### Шесть" << "Шесть";
        // Markdown has six heading levels, so a seventh mark makes the line ordinary text and
        // nothing is removed.
        QTest::newRow("seven marks stay") << "####### Слово" << "####### Слово";
        QTest::newRow("a lone mark stays") << "#" << "#";
        QTest::newRow("mark without space stays") << "#тег" << "#тег";
        QTest::newRow("blank lines first") << "\n  \n  Ключи у соседа  \n" << "Ключи у соседа";
        QTest::newRow("fence opens the text") << "```json\n{\"a\": 1}\n```" << "{\"a\": 1}";
        QTest::newRow("blank and fences only") << "\n```\n   \n```\n" << "Без заголовка";
        QTest::newRow("empty") << "" << "Без заголовка";
    }
    void noteTitle()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(quillon::noteTitle(text), title);
    }

    // The rows set inputs against each other to pin their rank. With 0 notes an error wins even
    // over the synced phase, but with 2 notes the same error gives way to it. Pending changes beat
    // read only, and the count, such as 3, is shown when none of these apply.
    void statusLine_data()
    {
        QTest::addColumn<int>("notes");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("line");
        QTest::newRow("no notes and an error") << 0 << true << "synced" << true << true << false << "Заметки не загружены";
        QTest::newRow("notes with an error") << 2 << true << "synced" << false << true << false << "Синхронизировано";
        QTest::newRow("pending") << 2 << false << "local" << true << true << true << "Изменения ожидают синхронизации";
        QTest::newRow("read only") << 2 << false << "local" << false << true << true << "Только чтение";
        QTest::newRow("count") << 3 << false << "local" << false << true << false << "Заметки · 3";
        QTest::newRow("not restored") << 0 << false << "local" << false << false << false
                                      << "Восстановление памяти не завершено";
    }
    void statusLine()
    {
        QFETCH(int, notes);
        QFETCH(bool, error);
        QFETCH(QString, phase);
        QFETCH(bool, pending);
        QFETCH(bool, ready);
        QFETCH(bool, readOnly);
        QFETCH(QString, line);
        QCOMPARE(quillon::memoryStatusLine(std::size_t(notes), error, phase, pending, ready, readOnly), line);
    }

    // Until the status is loaded the other inputs do not count: the first row passes pending and
    // true and still gets the unavailable text. Once loaded, a pending permission is told even on
    // a source, and for none the source flag decides the text.
    void accessStatus_data()
    {
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("source");
        QTest::addColumn<QString>("text");
        QTest::newRow("not loaded") << false << "pending" << true << "Статус разрешения пока недоступен.";
        QTest::newRow("pending") << true << "pending" << true << "Разрешение выдано. Ожидаем защищённое соединение.";
        QTest::newRow("received") << true << "received" << false << "Ключ памяти получен. История может ещё загружаться.";
        QTest::newRow("cancelled") << true << "cancelled" << false << "Ожидающее разрешение отменено.";
        QTest::newRow("expired") << true << "expired" << false << "Срок разрешения истёк.";
        QTest::newRow("revoked") << true << "revoked" << false << "Доступ устройства отозван.";
        QTest::newRow("source") << true << "none" << true
                                << "Память этой сети уже хранится на этом устройстве. Выберите получателя ниже.";
        QTest::newRow("receiver") << true << "none" << false << "Выберите подтверждённое устройство — источник памяти.";
    }
    void accessStatus()
    {
        QFETCH(bool, loaded);
        QFETCH(QString, state);
        QFETCH(bool, source);
        QFETCH(QString, text);
        QCOMPARE(quillon::memoryAccessStatus(loaded, state, source), text);
    }

    void sharingSubtitle_data()
    {
        // Peers are kept as JSON text so that a row can hold a wrong type or leave a member out;
        // the test parses them just before the call.
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("writer delivered") << R"({"share_mode": "writer", "delivery_state": "delivered"})"
                                          << "Разрешено чтение и запись · Ключ доставлен";
        QTest::newRow("read only prepared") << R"({"share_mode": "read_only", "delivery_state": "prepared"})"
                                            << "Разрешено только чтение · Ключ ожидает отправки";
        // Here unknown is a delivery state with a text of its own. It differs from a missing or
        // unlisted one, which reads as a key not passed yet.
        QTest::newRow("off unknown") << R"({"share_mode": "off", "delivery_state": "unknown"})"
                                     << "Передача выключена · Нет подтверждения передачи";
        QTest::newRow("recovery") << R"({"share_mode": "writer", "delivery_state": "recovery"})"
                                  << "Разрешено чтение и запись · Нужна проверка журнала передачи";
        QTest::newRow("values outside the tables") << R"({"share_mode": "write", "delivery_state": "sent"})"
                                                   << "Передача выключена · Ключ ещё не передан";
        QTest::newRow("none given") << R"({})" << "Передача выключена · Ключ ещё не передан";
        // A number and a null must give the same defaults as absent members instead of throwing.
        QTest::newRow("not texts") << R"({"share_mode": 1, "delivery_state": null})"
                                   << "Передача выключена · Ключ ещё не передан";
    }
    void sharingSubtitle()
    {
        QFETCH(QString, peer);
        QFETCH(QString, subtitle);
        QCOMPARE(quillon::sharingSubtitle(Json::parse(peer.toStdString())), subtitle);
    }

    // private locks the switch with all three flags false, while an unlisted mode reads as
    // excluded but leaves the switch usable. Busy, read only and unconfirmed each lock it on their
    // own.
    void sharedChatSwitch_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("unconfirmed");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("shared") << "shared" << false << false << false << true << "Использовать в общей памяти";
        QTest::newRow("excluded") << "excluded" << false << false << false << true << "Не использовать в общей памяти";
        QTest::newRow("private") << "private" << false << false << false << false << "Исключён отдельной настройкой";
        QTest::newRow("unknown mode") << "other" << false << false << false << true << "Не использовать в общей памяти";
        QTest::newRow("busy") << "shared" << true << false << false << false << "Использовать в общей памяти";
        QTest::newRow("read only") << "shared" << false << true << false << false << "Использовать в общей памяти";
        QTest::newRow("unconfirmed") << "excluded" << false << false << true << false << "Не использовать в общей памяти";
    }
    void sharedChatSwitch()
    {
        QFETCH(QString, mode);
        QFETCH(bool, busy);
        QFETCH(bool, readOnly);
        QFETCH(bool, unconfirmed);
        QFETCH(bool, enabled);
        QFETCH(QString, subtitle);
        QCOMPARE(quillon::sharingSwitchEnabled(mode, busy, readOnly, unconfirmed), enabled);
        // The text depends on the mode alone, so a busy shared chat keeps the shared text while
        // its switch is locked.
        QCOMPARE(quillon::sharingModeText(mode), subtitle);
    }
};

ZELVORA_TEST(MemoryPageRulesTest)
#include "page_rules_test.moc"
