#include "proposals_rig.h"

#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/resource.h>

using namespace proposals_test;
using quillon::AdvancedServicesPage;

namespace {

const QString kSavedHere = QStringLiteral("Не удалось сохранить файл на этом компьютере: ");
const QString kSaved = QStringLiteral("Файл получен целиком и сохранён по вашему выбору.");

QByteArray pattern(int size)
{
    const QByteArray unit("0123456789abcdef");
    return unit.repeated(size / unit.size() + 1).left(size);
}

QString written(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Json downloadSite(int size, int chunk, Json extra = Json::object())
{
    Json artifacts = std::move(extra);
    artifacts["download"] = Json::object();
    artifacts["download"]["name"] = "отчёт.txt";
    artifacts["download"]["size"] = size;
    artifacts["chunk_size"] = chunk;
    Json control = Json::object();
    control["artifacts"] = artifacts;
    return control;
}

// Downloads the first file of the disk; the artifact buttons then show.
void download(ProposalDesk &desk)
{
    desk.check(0);
    desk.press(QStringLiteral("advancedDownload"));
    ProposalDesk::click(waitDialog(QStringLiteral("advancedPreviewDialog")), QStringLiteral("dialogConfirm"));
    QVERIFY(desk.idle());
    QCOMPARE(desk.status(), QStringLiteral("Фактический результат подтверждён."));
    QVERIFY(desk.page->artifactRef());
    QVERIFY(desk.find(QStringLiteral("advancedSaveFile")));
    QVERIFY(desk.find(QStringLiteral("advancedShowText")));
}

// Presses a button and waits for the dialog it opens to be answered by the test.
QString extractedText(ProposalDesk &desk)
{
    desk.press(QStringLiteral("advancedShowText"));
    QDialog *dialog = waitDialog(QStringLiteral("advancedTextDialog"));
    auto *view = dialog ? dialog->findChild<QPlainTextEdit *>(QStringLiteral("advancedExtractedText")) : nullptr;
    const QString text = view ? view->toPlainText() : QString();
    if (dialog)
        ProposalDesk::click(dialog, QStringLiteral("dialogConfirm"));
    desk.idle();
    return text;
}

std::vector<qint64> appendOffsets(const ProposalDesk &desk, qsizetype &lastPieceSize)
{
    std::vector<qint64> offsets;
    for (const Json &args : desk.desk.rig.requestArgs(QStringLiteral("extended.artifact.append"))) {
        offsets.push_back(args["args"]["offset"].get<qint64>());
        lastPieceSize = QByteArray::fromBase64(QByteArray::fromStdString(args["args"]["data"].get<std::string>())).size();
    }
    return offsets;
}

} // namespace

class AdvancedFilesPageTest : public QObject {
    Q_OBJECT
private slots:
    void aDownloadIsSavedWholeToANewFileAndItsTextRead()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        QVERIFY(!desk.find(QStringLiteral("advancedSaveFile")));
        desk.site(downloadSite(2500, 1000));
        download(desk);
        shot(desk.window.get(), QStringLiteral("advanced-downloaded"));

        // No destination chosen: nothing more.
        desk.press(QStringLiteral("advancedSaveFile"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.host.methods, QStringList{QStringLiteral("chooseDocumentDestination")});
        QCOMPARE(desk.host.arguments, QStringList{QStringLiteral("отчёт.txt")});
        QCOMPARE(desk.status(), QString());
        QCOMPARE(desk.error(), QString());

        const QString path = desk.desk.rig.home.file(QStringLiteral("сохранённый.txt"));
        const qsizetype from = desk.desk.mark();
        desk.host.answer(QStringLiteral("chooseDocumentDestination"), path);
        desk.press(QStringLiteral("advancedSaveFile"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QCOMPARE(desk.status(), kSaved);
        QCOMPARE(contentOf(path), pattern(2500));
        QCOMPARE(desk.desk.since(from).count(QStringLiteral("action:extended.artifact.chunk")), 3);

        // Saving onto an existing file fails and leaves it as it was.
        QVERIFY(!written(path, "owner's own").isEmpty());
        desk.host.answer(QStringLiteral("chooseDocumentDestination"), path);
        desk.press(QStringLiteral("advancedSaveFile"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), kSavedHere + QStringLiteral("файл уже существует"));
        QCOMPARE(contentOf(path), QByteArray("owner's own"));

        QCOMPARE(extractedText(desk), QStringLiteral("Извлечён текст документа. Оформление и полное содержимое изображений "
                                                     "не сохраняются.\n\nТекст файла отчёт.txt"));
        desk.site(downloadSite(2500, 1000, Json::parse(R"({"text":{"text":"Итого: 100 ₽","images_ocr":true}})")));
        QCOMPARE(extractedText(desk), QStringLiteral("Текст распознан с изображения. Возможны ошибки; проверьте важные числа "
                                                     "и имена. Оформление и полное содержимое изображений не сохраняются."
                                                     "\n\nИтого: 100 ₽"));
        QCOMPARE(desk.error(), QString());
    }

    void aFileThatDoesNotProveCompleteIsNeitherSavedNorRead()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(downloadSite(2500, 1000));
        download(desk);
        const std::pair<const char *, QString> faults[] = {
            {"piece_sha", QStringLiteral("Содержимое изменилось")},
            {"digest", QStringLiteral("Файл получен не полностью")},
            {"short", QStringLiteral("Файл получен не полностью")},
            // A piece that does not move on would be asked for again forever.
            {"stall", QStringLiteral("Содержимое изменилось")},
        };
        for (const auto &[fault, text] : faults) {
            desk.site(downloadSite(2500, 1000, Json{{"mismatch", Json::array({fault})}}));
            desk.press(QStringLiteral("advancedSaveFile"));
            QVERIFY(desk.idle());
            QCOMPARE(desk.error(), text);
            QVERIFY2(desk.host.methods.isEmpty(), fault);
        }
        desk.site(downloadSite(2500, 1000, Json{{"mismatch", Json::array({"text_size"})}}));
        desk.press(QStringLiteral("advancedShowText"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Текст получен не полностью"));
        QCOMPARE(desk.page->openDialogs(), 0);
    }

    void aSaveThatFailsWhileWritingLeavesNoFile()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(downloadSite(5000, 100000));
        download(desk);
        const QString path = desk.desk.rig.home.file(QStringLiteral("неполный.txt"));
        desk.host.answer(QStringLiteral("chooseDocumentDestination"), path);
        // Files of this process may grow to 1,000 bytes only: the write fails half-way.
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        desk.press(QStringLiteral("advancedSaveFile"));
        const bool idle = desk.idle();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, signalBefore);
        QVERIFY(idle);
        // The file was this computer's to write: the service is not blamed.
        QCOMPARE(desk.error(), kSavedHere + QStringLiteral("файл больше, чем здесь разрешено"));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(desk.status(), QString());
    }

    void aSaveThatThisComputerRefusesSaysSo_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << QStringLiteral("нет такой папки/файл.txt") << QStringLiteral("файл или папка не найдены");
        QTest::newRow("a file on the way") << QStringLiteral("обычный.txt/файл.txt")
                                           << QStringLiteral("часть пути не является папкой");
        QTest::newRow("a folder in place") << QStringLiteral("папка") << QStringLiteral("файл уже существует");
    }
    void aSaveThatThisComputerRefusesSaysSo()
    {
        QFETCH(QString, destination);
        QFETCH(QString, reason);
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(downloadSite(2500, 1000));
        download(desk);
        QVERIFY(!written(desk.desk.rig.home.file(QStringLiteral("обычный.txt")), "текст").isEmpty());
        QVERIFY(QDir().mkpath(desk.desk.rig.home.file(QStringLiteral("папка"))));
        desk.host.answer(QStringLiteral("chooseDocumentDestination"), desk.desk.rig.home.file(destination));
        desk.press(QStringLiteral("advancedSaveFile"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), kSavedHere + reason);
        QCOMPARE(desk.status(), QString());
    }

    void aLocalFileGoesUpInPiecesAndIsProposedForTheOpenFolder()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        // Nothing picked: nothing sent.
        const qsizetype quiet = desk.desk.mark();
        desk.press(QStringLiteral("advancedUpload"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.desk.since(quiet), QStringList());
        QVERIFY(!desk.page->proposalId());

        const std::pair<int, std::vector<qint64>> cases[] = {{32768, {0}}, {32769, {0, 32768}}};
        for (const auto &[size, offsets] : cases) {
            const QString name = QStringLiteral("смета\\%1.bin").arg(size);
            const QByteArray content = pattern(size);
            desk.host.answer(QStringLiteral("chooseFile"), written(desk.desk.rig.home.file(name), content));
            desk.press(QStringLiteral("advancedUpload"));
            QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
            QCOMPARE(ProposalDesk::previewText(preview),
                     QStringLiteral("Загрузить файл\n\nАккаунт: owner@example.test\n\nФайл: ") + name
                         + QStringLiteral(" (%1 байт)\n\nПосле загрузки файл будет скачан для проверки точного совпадения.").arg(size));
            const Json begin = desk.desk.rig.requestArgs(QStringLiteral("extended.artifact.begin")).back()["args"];
            JSON_COMPARE(begin["name"], name.toStdString());
            JSON_COMPARE(begin["size"], size);
            JSON_COMPARE(begin["sha256"], quillon::resourceHash(content).toStdString());
            qsizetype last = 0;
            std::vector<qint64> sent = appendOffsets(desk, last);
            sent.erase(sent.begin(), sent.end() - qsizetype(offsets.size()));
            QCOMPARE(sent, offsets);
            QCOMPARE(last, size == 32768 ? 32768 : 1);
            ProposalDesk::click(preview, size == 32768 ? QStringLiteral("dialogCancel") : QStringLiteral("dialogConfirm"));
            QVERIFY(desk.idle());
            QCOMPARE(desk.error(), QString());
        }
        QCOMPARE(desk.status(), QStringLiteral("Фактический результат подтверждён."));
        QCOMPARE(int(desk.drafts().size()), 1);
    }

    void anAppendThatTheHostDoesNotConfirmEndsTheUpload()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(Json::parse(R"({"artifacts":{"mismatch":["append_offset"]}})"));
        desk.host.answer(QStringLiteral("chooseFile"), written(desk.desk.rig.home.file(QStringLiteral("a.bin")), pattern(40000)));
        desk.press(QStringLiteral("advancedUpload"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Файл передан не полностью"));
        QCOMPARE(desk.desk.rig.requestArgs(QStringLiteral("extended.artifact.append")).size(), std::size_t(1));
        QVERIFY(desk.drafts().empty());
        QVERIFY(!desk.page->proposalId());
    }

    void aStopRefusesTheNextPieceOfAnUpload()
    {
        ProposalDesk desk(QStringLiteral("files"));
        QVERIFY(desk.idle());
        desk.site(Json::parse(R"({"hold":["extended.artifact.append"]})"));
        desk.host.answer(QStringLiteral("chooseFile"), written(desk.desk.rig.home.file(QStringLiteral("a.bin")), pattern(40000)));
        const qsizetype from = desk.desk.mark();
        desk.press(QStringLiteral("advancedUpload"));
        QVERIFY(desk.received(QStringLiteral("action:extended.artifact.append"), from));
        desk.press(QStringLiteral("advancedStop"));
        QTRY_COMPARE_WITH_TIMEOUT(desk.status(), QStringLiteral("Остановка запрошена. Уже начатое действие требует проверки."), 30000);
        desk.site(Json::object());
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QStringLiteral("Работа остановлена; начатые действия требуют сверки"));
        QCOMPARE(desk.desk.since(from).count(QStringLiteral("action:extended.artifact.append")), 1);
        QVERIFY(!desk.desk.since(from).contains(QStringLiteral("action:extended.artifact.commit")));
        QVERIFY(desk.drafts().empty());
    }

    void aPickedFileIsReadUpTo20MiB_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << qint64(0) << false;
        QTest::newRow("one byte") << qint64(1) << true;
        QTest::newRow("20 MiB") << qint64(AdvancedServicesPage::kMaxFileBytes) << true;
        QTest::newRow("one byte more") << qint64(AdvancedServicesPage::kMaxFileBytes + 1) << false;
    }
    void aPickedFileIsReadUpTo20MiB()
    {
        QFETCH(qint64, size);
        QFETCH(bool, accepted);
        zelvora::test::TempHome home;
        QFile file(home.file(QStringLiteral("picked.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size));
        file.close();
        try {
            const QByteArray bytes = quillon::readPickedFile(file.fileName());
            QVERIFY(accepted);
            QCOMPARE(bytes.size(), size);
        } catch (const quillon::FormatError &refused) {
            QVERIFY(!accepted);
            QCOMPARE(refused.text(), QStringLiteral("Выберите непустой файл до 20 МиБ"));
        }
    }

    void aMailTakesUpToFiveAttachmentsAndStaysAfterCancelling()
    {
        ProposalDesk desk(QStringLiteral("mail"));
        QVERIFY(desk.idle());
        QStringList names;
        for (int index = 0; index < 5; ++index) {
            names << QStringLiteral("вложение-%1.txt").arg(index);
            desk.host.answer(QStringLiteral("chooseFile"),
                             written(desk.desk.rig.home.file(names.last()), pattern(100 + index)));
        }
        desk.host.answer(QStringLiteral("chooseFile"), written(desk.desk.rig.home.file(QStringLiteral("пустой.txt")), {}));
        desk.press(QStringLiteral("advancedComposeMail"));
        QDialog *mail = waitDialog(QStringLiteral("advancedMailComposeDialog"));
        QVERIFY(mail);
        QVERIFY(desk.page->busy());
        mail->findChild<QLineEdit *>(QStringLiteral("mailTo"))->setText(QStringLiteral("anna@example.test"));
        mail->findChild<QLineEdit *>(QStringLiteral("mailSubject"))->setText(QStringLiteral("Счета"));
        mail->findChild<QPlainTextEdit *>(QStringLiteral("mailText"))->setPlainText(QStringLiteral("Во вложении."));
        const auto rows = [mail] { return mail->findChildren<QPushButton *>(QRegularExpression(QStringLiteral("^mailRemoveAttachment"))).size(); };
        auto *add = mail->findChild<QPushButton *>(QStringLiteral("mailAddAttachment"));
        for (int index = 0; index < 5; ++index) {
            QVERIFY(add->isEnabled());
            add->click();
            QTRY_COMPARE_WITH_TIMEOUT(rows(), index + 1, 30000);
            QTRY_VERIFY(add->isEnabled() || index == 4);
        }
        QVERIFY(!add->isEnabled());
        shot(mail, QStringLiteral("advanced-mail-attachments"));
        ProposalDesk::click(mail, QStringLiteral("mailRemoveAttachment4"));
        QTRY_COMPARE(rows(), 4);
        QVERIFY(add->isEnabled());
        add->click();
        auto *error = mail->findChild<QLabel *>(QStringLiteral("mailAttachmentError"));
        QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 30000);
        QCOMPARE(error->text(), QStringLiteral("Не удалось подготовить выбранное вложение"));
        QCOMPARE(rows(), 4);

        ProposalDesk::click(mail, QStringLiteral("dialogConfirm"));
        QDialog *preview = waitDialog(QStringLiteral("advancedPreviewDialog"));
        QString expected = QStringLiteral("От: owner@example.test\nКому: anna@example.test\nТема: Счета\n\nВо вложении.\n\nВложения:\n");
        for (int index = 0; index < 4; ++index)
            expected += QStringLiteral("• %1 (%2 байт), SHA256 %3\n")
                            .arg(names[index])
                            .arg(100 + index)
                            .arg(quillon::resourceHash(pattern(100 + index)));
        expected += QStringLiteral("\nСайт может сохранить внешний черновик. Отправка подтверждается отдельно.");
        QCOMPARE(ProposalDesk::previewText(preview), expected);
        ProposalDesk::click(preview, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QCOMPARE(desk.error(), QString());
        QVERIFY(desk.lastProposalButtons());
        const Json drafts = desk.drafts();
        QCOMPARE(int(drafts.size()), 1);
        JSON_COMPARE(drafts.begin().value()["operation"], "mail.send");
        QCOMPARE(int(drafts.begin().value()["payload"]["attachments"].size()), 4);
    }

    void cancellingTheMailAfterAttachingMakesNoProposal()
    {
        ProposalDesk desk(QStringLiteral("mail"));
        QVERIFY(desk.idle());
        desk.host.answer(QStringLiteral("chooseFile"), written(desk.desk.rig.home.file(QStringLiteral("a.txt")), "abc"));
        desk.press(QStringLiteral("advancedComposeMail"));
        QDialog *mail = waitDialog(QStringLiteral("advancedMailComposeDialog"));
        QVERIFY(mail);
        mail->findChild<QPushButton *>(QStringLiteral("mailAddAttachment"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(mail->findChild<QPushButton *>(QStringLiteral("mailRemoveAttachment0")), 30000);
        ProposalDesk::click(mail, QStringLiteral("dialogCancel"));
        QVERIFY(desk.idle());
        QVERIFY(desk.drafts().empty());
        QVERIFY(!desk.page->proposalId());
        QCOMPARE(desk.desk.rig.requestArgs(QStringLiteral("extended.artifact.commit")).size(), std::size_t(1));
    }
};

ZELVORA_TEST(AdvancedFilesPageTest)
#include "page_files_test.moc"
