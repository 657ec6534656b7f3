/*
 * Drives a DesktopComposer widget, mostly by clicking its child buttons, and checks attachments,
 * the full-access setting, sending, and follow-ups to a running turn. Every test builds its own
 * Harness, which supplies the controller state and fake actions in place of a real chat and file
 * chooser. A test sets state or profile files, calls make(), then clicks; the fake actions record
 * what reached them, and the test compares that with the widget and the files in the profile. The
 * actions are coroutines, so results are awaited with QTRY macros that keep the event loop
 * running. Gates hold a fake action open when a test needs to look at the widget halfway through.
 */
#include "test_support.h"
#include "widget_helpers.h"

#include "desktop_composer.h"
#include "async.h"
#include "errors.h"
#include "json_types.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QToolButton>

#include <deque>

using namespace quillon;
using zelvora::test::readFile;
using zelvora::test::TempHome;
using zelvora::test::writeFile;

namespace {

// Member order matters here: composer is declared last and so is destroyed first, while the
// document, state and temporary home it was built on still exist. The fake actions capture this,
// so a Harness must stay where it was constructed.
struct Harness {
    TempHome home;
    QString profile;
    QTextDocument input;
    ComposerControllerState state;
    // Answers for the fake chooser, taken from the front. Entries still queued after an attempt
    // show that the chooser was not asked.
    std::deque<std::optional<ChosenFile>> choices;
    // Not owned. When set, the chooser waits on it, so the test must keep the gate alive until the
    // wait has finished.
    homewidgets::Gate *chooserGate = nullptr;
    std::vector<std::vector<ChatAttachment>> submitted;
    // What the fake submit returns; false stands for a message the controller did not take.
    bool submitAnswer = true;
    struct FollowUp {
        QString command, text, thread, turn;
        std::size_t attachments;
    };
    // One entry per follow-up that reached the action, including ones that then fail. A follow-up
    // refused by the composer leaves no entry.
    std::vector<FollowUp> followUps;
    std::optional<QString> followUpFailure;
    homewidgets::Gate *followUpGate = nullptr;
    std::unique_ptr<DesktopComposer> composer;

    // Prepares a connected, authenticated controller with project p1 selected, but builds no
    // widget yet, so a test can still change the state or place files in the profile before
    // make().
    Harness()
    {
        profile = home.file(QStringLiteral("studio"));
        QDir().mkpath(profile);
        state.profileDirectory = profile;
        state.connected = true;
        state.authenticated = true;
        state.selectedId = QStringLiteral("p1");
    }

    void make()
    {
        DesktopComposerActions actions;
        // Hands out a fresh copy on every call, so a change to the harness state is seen the next
        // time the composer asks. Widgets that are already drawn need refresh() to follow it.
        actions.state = [this] { return state; };
        actions.chooseFile = [this]() -> QCoro::Task<std::optional<ChosenFile>> {
            // The wait comes before the queue is read, so the file is picked only once the gate
            // opens. An empty queue yields nullopt.
            if (chooserGate)
                co_await chooserGate->wait();
            std::optional<ChosenFile> next;
            if (!choices.empty()) {
                next = choices.front();
                choices.pop_front();
            }
            co_return next;
        };
        actions.submit = [this](bool, std::vector<ChatAttachment> attachments) -> QCoro::Task<bool> {
            submitted.push_back(attachments);
            co_return submitAnswer;
        };
        actions.followUp = [this](std::vector<ChatAttachment> attachments, QString command, QString text,
                                  QString thread, QString turn) -> QCoro::Task<> {
            // Recording comes before the wait and the failure: a test can inspect the call while
            // it is still held open, and a call that ends in an error is counted too.
            followUps.push_back({command, text, thread, turn, attachments.size()});
            if (followUpGate)
                co_await followUpGate->wait();
            if (followUpFailure)
                throw UserError(*followUpFailure);
        };
        composer = std::make_unique<DesktopComposer>(&input, std::move(actions));
        composer->resize(640, 220);
        // The widget has to be shown because errorLine() relies on isVisible(), which is false for
        // children of a hidden window.
        composer->show();
    }

    // Creates a file of exactly the given length under pick/, outside the profile. Resizing sets
    // the length without supplying any content, which keeps the 25 MiB cases short to write.
    QString file(const QString &name, qint64 size)
    {
        const QString path = home.file(QStringLiteral("pick/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.resize(size);
        return path;
    }

    // Queues a file for the next attach. The default of 10 bytes matters because an empty file is
    // refused.
    void choose(const QString &name, qint64 size = 10) { choices.push_back(ChosenFile{file(name, size), name}); }

    // Clicks and waits until attaching ends, whether the file was taken or refused; callers check
    // the outcome themselves. Do not use it with a closed chooserGate, since nothing would open
    // the gate during the wait.
    void attach()
    {
        composer->findChild<QToolButton *>(QStringLiteral("composer-attach"))->click();
        QTRY_VERIFY(!composer->attaching());
    }

    // Clicks and waits for the send to end. A click on a disabled button does nothing in Qt, so
    // returning from here does not prove that anything was sent. With a closed followUpGate the
    // wait would time out.
    void send()
    {
        composer->findChild<QPushButton *>(QStringLiteral("composer-send"))->click();
        QTRY_VERIFY(!composer->sending());
    }

    // Gives the error text only while the label is visible. Text left in a hidden label counts as
    // no error, and the null string returned then compares equal to an empty one.
    QString errorLine() const
    {
        auto *line = composer->findChild<QLabel *>(QStringLiteral("composer-error"));
        return line->isVisible() ? line->text() : QString();
    }

    // Always names the journal of project p1, thread thr and turn turn-1, the ids the constructor
    // and running() set. It does not follow later changes to state, so it stays on turn-1 after a
    // test moves to another turn.
    QString journal() const
    {
        return QDir(profile).filePath(QStringLiteral("desktop-follow-ups/")
                                      + DesktopComposer::followUpJournalName(QStringLiteral("p1"), QStringLiteral("thr"),
                                                                             QStringLiteral("turn-1")));
    }

    // Puts the controller into a running turn and redraws. Needs make() first, because it
    // refreshes the composer. It sets the turn back to turn-1 on every call.
    void running()
    {
        state.busy = true;
        state.activeTurnId = QStringLiteral("turn-1");
        state.executionThread = QStringLiteral("thr");
        composer->refresh();
    }
};

} // namespace

// Qt Test runs the private slots, and a slot ending in _data supplies the rows for the slot of the
// same name without that ending. Q_OBJECT in a .cpp file is why composer_test.moc is included at
// the end.
class DesktopComposerTest : public QObject {
    Q_OBJECT
private slots:
    void sixthAttachmentIsRefused();
    void namesAndSizes_data();
    void namesAndSizes();
    void attachmentCopyLiesInTheProfile();
    void attachmentFolderMayNotBeALink();
    void attachmentsBelongToTheirProject();
    void fullAccessPreference_data();
    void fullAccessPreference();
    void toggleWritesThePreference();
    void sendRules();
    void followUpJournal();
    void unconfirmedFollowUpBlocksTheNext();
    void followUpAcceptsOnlyImages();
    void followUpKeepsEditedText();
    void buttonsFollowTheController();
};

// Fills the limit of five, checks that a sixth is refused before any chooser opens, then frees a
// place and shows that attaching works again.
void DesktopComposerTest::sixthAttachmentIsRefused()
{
    Harness h;
    h.make();
    // No strip until a file is attached.
    QVERIFY(!h.composer->findChild<QScrollArea *>(QStringLiteral("composer-attachments")));
    for (int i = 0; i < 5; ++i) {
        h.choose(QStringLiteral("file%1.txt").arg(i));
        h.attach();
    }
    auto *strip = h.composer->findChild<QScrollArea *>(QStringLiteral("composer-attachments"));
    QVERIFY(strip && strip->isVisibleTo(h.composer.get()));
    QTRY_COMPARE(strip->findChildren<QFrame *>(QStringLiteral("attachment-chip")).size(), 5);
    QCOMPARE(h.composer->attached().size(), std::size_t(5));
    QCOMPARE(h.errorLine(), QString());
    h.choose(QStringLiteral("sixth.txt"));
    h.attach();
    QCOMPARE(h.errorLine(), QStringLiteral("Можно прикрепить до пяти файлов"));
    QCOMPARE(h.choices.size(), std::size_t(1)); // the chooser was never asked
    homewidgets::shot(h.composer.get(), QStringLiteral("composer-five-attachments"));
    h.composer->findChild<QToolButton *>(QStringLiteral("attachment-remove-0"))->click();
    QCOMPARE(h.composer->attached().size(), std::size_t(4));
    // Nothing new is queued: this attach takes sixth.txt, still waiting from the refused attempt,
    // which is why it ends up last in the list.
    h.attach();
    QCOMPARE(h.composer->attached().size(), std::size_t(5));
    QCOMPARE(h.composer->attached().back().name, QStringLiteral("sixth.txt"));
}

// Covers the name and size rules from both sides. The two big.bin rows differ by one byte around
// 25 * 1024 * 1024 = 26'214'400, so the limit itself is allowed. Only the size or the name is
// wrong in a refused row, never both.
void DesktopComposerTest::namesAndSizes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("device name") << QStringLiteral("CON.txt") << qint64(10) << false;
    QTest::newRow("empty file") << QStringLiteral("empty.txt") << qint64(0) << false;
    QTest::newRow("one byte too many") << QStringLiteral("big.bin") << qint64(26'214'401) << false;
    QTest::newRow("exactly 25 MiB") << QStringLiteral("big.bin") << qint64(26'214'400) << true;
    QTest::newRow("leading dot") << QStringLiteral(".env") << qint64(10) << false;
    QTest::newRow("trailing dot") << QStringLiteral("notes.") << qint64(10) << false;
    QTest::newRow("trailing blank") << QStringLiteral("notes ") << qint64(10) << false;
    QTest::newRow("ordinary") << QStringLiteral("отчёт.pdf") << qint64(10) << true;
}

void DesktopComposerTest::namesAndSizes()
{
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    Harness h;
    h.make();
    // The same name is used for the file on disk and for the name reported by the chooser.
    h.choose(name, size);
    h.attach();
    // Every refused row must give the same message, whether the name or the size was the reason.
    QCOMPARE(h.composer->attached().size(), std::size_t(accepted ? 1 : 0));
    QCOMPARE(h.errorLine(), accepted ? QString()
                                     : QStringLiteral("Не удалось прикрепить файл: Выберите файл до 25 МиБ с обычным именем"));
}

// Checks that the attachment points to a copy with the original name and size, in a folder of its
// own directly below desktop_attachments.
void DesktopComposerTest::attachmentCopyLiesInTheProfile()
{
    Harness h;
    h.make();
    h.choose(QStringLiteral("photo.png"), 42);
    h.attach();
    QCOMPARE(h.composer->attached().size(), std::size_t(1));
    const ChatAttachment copy = h.composer->attached().front();
    QCOMPARE(copy.name, QStringLiteral("photo.png"));
    const QFileInfo info(copy.path);
    QCOMPARE(info.size(), qint64(42));
    QCOMPARE(info.fileName(), QStringLiteral("photo.png"));
    const QString folder = info.dir().dirName();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{16,}-[0-9]{1,10}$")).match(folder).hasMatch(), qPrintable(folder));
    // Both sides are canonical so that a symbolic link somewhere above the temporary home cannot
    // make equal folders look different.
    QCOMPARE(info.dir().canonicalPath(),
             QDir(QDir(h.profile).filePath(QStringLiteral("desktop_attachments"))).canonicalPath() + QLatin1Char('/') + folder);
    // The pattern allows ten digits after the dash, up to 9'999'999'999, so the value is parsed as
    // 64 bits before it is held to the tighter bound.
    QVERIFY(folder.section(QLatin1Char('-'), 1).toLongLong() <= 1'073'741'823);
}

// With desktop_attachments being a symbolic link, attaching must fail and write nothing through
// the link.
void DesktopComposerTest::attachmentFolderMayNotBeALink()
{
    Harness h;
    const QString elsewhere = h.home.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    // The link has to exist before the first attach, or the composer could create a real folder
    // under that name.
    QVERIFY(QFile::link(elsewhere, QDir(h.profile).filePath(QStringLiteral("desktop_attachments"))));
    h.make();
    h.choose(QStringLiteral("a.txt"));
    h.attach();
    QCOMPARE(h.errorLine(), QStringLiteral("Не удалось прикрепить файл: Недопустимая папка вложений"));
    QVERIFY(QDir(elsewhere).isEmpty());
}

// Attachments are kept per project: the file added with no project selected sits under the key
// "new" and shows up in neither p1 nor p2.
void DesktopComposerTest::attachmentsBelongToTheirProject()
{
    Harness h;
    h.state.selectedId.reset();
    h.make();
    h.choose(QStringLiteral("first.txt"));
    h.attach();
    QCOMPARE(h.composer->projectKey(), QStringLiteral("new"));
    QCOMPARE(h.composer->attached().size(), std::size_t(1));

    // Switching projects while the file is being chosen still adds it to
    // the project that was selected when attaching began.
    h.state.selectedId = QStringLiteral("p1");
    h.composer->refresh();
    homewidgets::Gate gate;
    h.chooserGate = &gate;
    h.choose(QStringLiteral("second.txt"));
    // Clicked directly instead of through attach(), which would wait for a gate that is opened
    // only further down.
    h.composer->findChild<QToolButton *>(QStringLiteral("composer-attach"))->click();
    QVERIFY(h.composer->attaching());
    h.state.selectedId = QStringLiteral("p2");
    h.composer->refresh();
    gate.open();
    QTRY_VERIFY(!h.composer->attaching());
    // p2 is selected when the file arrives, so its list must stay empty; going back to p1 shows
    // the file there.
    QCOMPARE(h.composer->attached().size(), std::size_t(0));
    h.state.selectedId = QStringLiteral("p1");
    h.composer->refresh();
    QCOMPARE(h.composer->attached().size(), std::size_t(1));
    QCOMPARE(h.composer->attached().front().name, QStringLiteral("second.txt"));
}

// Of these rows only a JSON false turns full access off. A string, broken JSON, a missing key and
// a missing file all leave it on.
void DesktopComposerTest::fullAccessPreference_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("fullAccess");
    QTest::newRow("false") << QByteArray(R"({"full_access": false})") << false;
    QTest::newRow("true") << QByteArray(R"({"full_access": true})") << true;
    QTest::newRow("text no") << QByteArray(R"({"full_access": "no"})") << true;
    QTest::newRow("unreadable") << QByteArray("{full_access: false") << true;
    QTest::newRow("missing key") << QByteArray("{}") << true;
    QTest::newRow("absent file") << QByteArray() << true;
}

void DesktopComposerTest::fullAccessPreference()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, fullAccess);
    Harness h;
    // The "absent file" row has empty content, so nothing is written and the composer starts
    // without a preference file.
    if (!content.isEmpty())
        writeFile(QDir(h.profile).filePath(QStringLiteral("desktop-input.json")), content);
    h.make();
    QCOMPARE(h.composer->fullAccess(), fullAccess);
    QCOMPARE(h.composer->findChild<QLabel *>(QStringLiteral("composer-hint"))->text(),
             fullAccess ? QStringLiteral("Полный доступ включён") : QStringLiteral("С подтверждением действий"));
}

// Follows the setting through on, off, on and off again, checking the file after the first two
// clicks, and then through a new composer.
void DesktopComposerTest::toggleWritesThePreference()
{
    Harness h;
    h.make();
    auto *access = h.composer->findChild<QToolButton *>(QStringLiteral("composer-full-access"));
    QCOMPARE(access->toolTip(), QStringLiteral("Полный доступ включён — выключить"));
    access->click();
    QVERIFY(!h.composer->fullAccess());
    QCOMPARE(access->toolTip(), QStringLiteral("Полный доступ выключен — включить"));
    const QString path = QDir(h.profile).filePath(QStringLiteral("desktop-input.json"));
    JSON_COMPARE(Json::parse(readFile(path).toStdString()), Json({{"full_access", false}}));
    // No temporary file may be left next to the preference once the click has been handled.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".tmp")));
    access->click();
    JSON_COMPARE(Json::parse(readFile(path).toStdString()), Json({{"full_access", true}}));
    // A new composer reads the stored choice.
    access->click();
    // The old composer must go first: assigning in make() would build the new one while the old
    // one still used the same document. The access pointer is invalid from here on.
    h.composer.reset();
    h.make();
    QVERIFY(!h.composer->fullAccess());
}

// Blank text alone is not submitted, but the same blank text with an attachment is. Attachments
// are dropped only when submit answers true.
void DesktopComposerTest::sendRules()
{
    Harness h;
    h.make();
    h.input.setPlainText(QStringLiteral("   "));
    h.send();
    QVERIFY(h.submitted.empty());
    h.choose(QStringLiteral("plan.pdf"));
    h.attach();
    h.send();
    QCOMPARE(h.submitted.size(), std::size_t(1));
    QCOMPARE(h.submitted[0].size(), std::size_t(1));
    QVERIFY(h.composer->attached().empty());

    // Not taken: the attachments stay.
    h.submitAnswer = false;
    h.choose(QStringLiteral("plan2.pdf"));
    h.attach();
    h.input.setPlainText(QStringLiteral("Сделай"));
    h.send();
    QCOMPARE(h.composer->attached().size(), std::size_t(1));
    // A message that was not taken is not reported as an error by the composer.
    QCOMPARE(h.errorLine(), QString());
}

// A successful follow-up passes the text on with its outer blanks, leaves an accepted record in
// the journal, clears the input and does not go through submit.
void DesktopComposerTest::followUpJournal()
{
    Harness h;
    h.make();
    h.running();
    auto *send = h.composer->findChild<QPushButton *>(QStringLiteral("composer-send"));
    QCOMPARE(send->text(), QStringLiteral("Дополнить"));
    h.input.setPlainText(QStringLiteral(" ещё и график "));
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(1));
    QCOMPARE(h.followUps[0].text, QStringLiteral(" ещё и график "));
    QCOMPARE(h.followUps[0].thread, QStringLiteral("thr"));
    QCOMPARE(h.followUps[0].turn, QStringLiteral("turn-1"));
    // The command id is a fixed prefix and 40 lowercase hex digits; the journal must hold the very
    // id the action received.
    QVERIFY(QRegularExpression(QStringLiteral("^desktop-followup-[0-9a-f]{40}$")).match(h.followUps[0].command).hasMatch());
    const Json record = Json::parse(readFile(h.journal()).toStdString());
    const Json expected = {{"command", h.followUps[0].command.toStdString()}, {"thread", "thr"}, {"turn", "turn-1"},
                           {"state", "accepted"}};
    QCOMPARE(record.dump(), expected.dump());
    QCOMPARE(h.input.toPlainText(), QString());
    QVERIFY(h.submitted.empty());

    // The first was confirmed: a second one of the same turn goes out.
    h.input.setPlainText(QStringLiteral("и таблицу"));
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(2));
    // Another follow-up in the same turn needs its own command id, so the two can be told apart.
    QVERIFY(h.followUps[1].command != h.followUps[0].command);
    QCOMPARE(h.errorLine(), QString());
}

// When the action throws, the outcome is unknown: the journal says so, the text stays, and further
// follow-ups of that turn are refused so that nothing is sent twice.
void DesktopComposerTest::unconfirmedFollowUpBlocksTheNext()
{
    Harness h;
    h.make();
    h.running();
    h.followUpFailure = QStringLiteral("Продолжение исходной задачи не подтверждено");
    h.input.setPlainText(QStringLiteral("первое"));
    h.send();
    QCOMPARE(h.errorLine(), QStringLiteral("Продолжение исходной задачи не подтверждено"));
    JSON_COMPARE(Json::parse(readFile(h.journal()).toStdString())["state"], Json("unknown"));
    QCOMPARE(h.input.toPlainText(), QStringLiteral("первое"));

    // The action would succeed now, so the refusal that follows can come only from the journal.
    // The count stays at 1 because the action is not called.
    h.followUpFailure.reset();
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(1));
    QCOMPARE(h.errorLine(), QStringLiteral("Исход предыдущего дополнения неизвестен. Оно не будет отправлено повторно; "
                                           "проверьте ход работы"));
    homewidgets::shot(h.composer.get(), QStringLiteral("composer-follow-up-blocked"));

    // A new turn has a journal of its own.
    h.state.activeTurnId = QStringLiteral("turn-2");
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(2));
    QCOMPARE(h.errorLine(), QString());

    // A journal that cannot be read refuses too, with its read error.
    writeFile(h.journal(), "{broken");
    h.state.activeTurnId = QStringLiteral("turn-1");
    h.input.setPlainText(QStringLiteral("снова"));
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(2));
    QVERIFY(!h.errorLine().isEmpty());
}

// A PDF is refused for a follow-up before a journal is written, while an image is accepted even
// with its extension in capitals.
void DesktopComposerTest::followUpAcceptsOnlyImages()
{
    Harness h;
    h.make();
    h.choose(QStringLiteral("plan.pdf"));
    h.attach();
    h.running();
    h.input.setPlainText(QStringLiteral("смотри"));
    h.send();
    QCOMPARE(h.errorLine(), QStringLiteral("Дополнение доступно только для текущей задачи: текст и изображения"));
    QVERIFY(h.followUps.empty());
    QVERIFY(!QFileInfo::exists(h.journal()));

    h.composer->findChild<QToolButton *>(QStringLiteral("attachment-remove-0"))->click();
    // The turn is ended for the time of the attach and started again by running(). The text from
    // the refused attempt is still in the input and goes out with the image.
    h.state.busy = false;
    h.composer->refresh();
    h.choose(QStringLiteral("SHOT.PNG"));
    h.attach();
    h.running();
    h.send();
    QCOMPARE(h.followUps.size(), std::size_t(1));
    QCOMPARE(h.followUps[0].attachments, std::size_t(1));
    QVERIFY(h.composer->attached().empty());

    // Without a running turn, or while uncertain, there is no follow-up.
    h.state.activeTurnId = QStringLiteral("turn-3");
    h.state.uncertain = true;
    h.input.setPlainText(QStringLiteral("ещё"));
    // Calls send() itself rather than clicking, so its own check is tested whatever state the
    // button is in.
    runDetached(h.composer->send());
    QTRY_VERIFY(!h.composer->sending());
    QCOMPARE(h.errorLine(), QStringLiteral("Дополнение доступно только для текущей задачи: текст и изображения"));
}

// Clearing the input after a follow-up must not lose text that changed while it was being sent.
void DesktopComposerTest::followUpKeepsEditedText()
{
    Harness h;
    h.make();
    h.running();
    homewidgets::Gate gate;
    h.followUpGate = &gate;
    h.input.setPlainText(QStringLiteral("текст"));
    // send() of the harness would wait for the end, but the test has to act while the gate keeps
    // the follow-up open.
    h.composer->findChild<QPushButton *>(QStringLiteral("composer-send"))->click();
    QTRY_COMPARE(h.followUps.size(), std::size_t(1));
    QCOMPARE(h.composer->findChild<QPushButton *>(QStringLiteral("composer-send"))->text(), QStringLiteral("Отправляем…"));
    QVERIFY(!h.composer->findChild<QPlainTextEdit *>(QStringLiteral("composer-input"))->isEnabled());
    // The field is disabled for the user, so the edit is made on the document that it shows.
    h.input.setPlainText(QStringLiteral("текст и правка"));
    gate.open();
    QTRY_VERIFY(!h.composer->sending());
    QCOMPARE(h.input.toPlainText(), QStringLiteral("текст и правка"));
}

// Steps one composer through controller states and checks after each refresh which controls are
// enabled. The input is empty until the end, so the send button is enabled without regard to text.
void DesktopComposerTest::buttonsFollowTheController()
{
    Harness h;
    h.state.connected = false;
    h.state.authenticated = false;
    h.make();
    auto *send = h.composer->findChild<QPushButton *>(QStringLiteral("composer-send"));
    auto *field = h.composer->findChild<QPlainTextEdit *>(QStringLiteral("composer-input"));
    QCOMPARE(field->placeholderText(), QStringLiteral("Опишите задачу. Для отправки подключите Codex."));
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->text(), QStringLiteral("Сделать"));
    // A configured native chat is enough to send, even though connected and authenticated are
    // still false.
    h.state.nativeChatConfigured = true;
    h.composer->refresh();
    QVERIFY(send->isEnabled());
    h.state.connected = true;
    h.state.authenticated = true;
    h.state.nativeChatConfigured = false;
    h.composer->refresh();
    QCOMPARE(field->placeholderText(), QStringLiteral("Что поручить помощнику?"));
    // A running task without a turn cannot take a follow-up.
    h.state.busy = true;
    h.composer->refresh();
    QVERIFY(!send->isEnabled());
    QVERIFY(!h.composer->findChild<QToolButton *>(QStringLiteral("composer-full-access"))->isEnabled());
    h.running();
    QVERIFY(send->isEnabled());
    // Switching projects disables sending although the running turn alone would allow it.
    h.state.switchingProject = true;
    h.composer->refresh();
    QVERIFY(!send->isEnabled());
    QVERIFY(!h.composer->findChild<QToolButton *>(QStringLiteral("composer-attach"))->isEnabled());

    // The dictation control is live while the composer is editable.
    auto *voice = h.composer->findChild<QWidget *>(QStringLiteral("desktop-voice-p1"));
    QVERIFY(voice);
    auto *mic = voice->findChild<QToolButton *>(QStringLiteral("voice-input-main"));
    // Still switching projects at this point, so the microphone is off; it comes back once the
    // switch and the running task have ended.
    QVERIFY(!mic->isEnabled());
    QCOMPARE(mic->toolTip(), QStringLiteral("Записать голосом"));
    h.state.switchingProject = false;
    h.state.busy = false;
    h.composer->refresh();
    QVERIFY(mic->isEnabled());
    h.input.setPlainText(QStringLiteral("Собери отчёт по продажам"));
    // Ownership leaves the harness here, so h.composer is null and the harness helpers can no
    // longer be used. root is declared after h and is destroyed before it, while the input
    // document still exists.
    auto root = homewidgets::rooted(h.composer.release());
    root->resize(640, 220);
    root->show();
    homewidgets::shot(root.get(), QStringLiteral("composer"));
}

ZELVORA_TEST(DesktopComposerTest)
#include "composer_test.moc"
