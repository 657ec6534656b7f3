/*
 * Drives the console page through a send that the relay refuses with 503, and checks that the
 * sign-out button stays disabled until a delivery check finds the command in the relay's job list.
 * The test scripts the relay's routes, types and clicks in real widgets, and reads the outcome
 * both from the page and from the PhoneControlsState behind it. The order matters: the command id
 * taken after the refusal is the one the later job list must carry for the send to count as
 * settled.
 */
#include "phone_rig.h"

#include "appearance_theme.h"
#include "network_page.h"
#include "network_page_view.h"

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

using namespace zelvora::test;
using quillon::Json;

namespace unsettled_send {

void picture(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("ZELVORA_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Pending layout and paint events run first, so the grab shows the widget as it stands after
    // the last step.
    QCoreApplication::processEvents();
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

QDialog *sheet()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // A closed sheet can still exist as a top-level widget, so visibility counts as well as
        // the name.
        if (widget->objectName() == QLatin1String("phoneDetailsSheet") && widget->isVisible())
            return qobject_cast<QDialog *>(widget);
    }
    return nullptr;
}

} // namespace unsettled_send

using namespace unsettled_send;

// A console send whose outcome is unknown holds the sign-out: the refusal
// names the send and leads to the check that settles it.
class UnsettledSendTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signOutWaitsForTheDeliveryCheck()
    {
        PhoneRig rig;
        Json routes = Json::array();
        // Stands ahead of the host routes and answers once, as the trailing 1 says, so only the
        // first command meets the 503.
        routes.push_back(jsonRoute("POST", "/api/commands", 503, detail("Сервер занят"), 1));
        for (const Json &r : PhoneRig::hostRoutes())
            routes.push_back(r);
        rig.use(routes);
        // Declared before root, which is handed the bare pointer and is destroyed first.
        auto appearance = quillon::AppearanceController::memory();
        auto *page = new quillon::NetworkPage(*rig.link, true, 1);
        quillon::AppearanceApp root(appearance.get(), page, quillon::consoleBaseTheme(), QStringLiteral("pellicor"));
        root.resize(900, 900);
        root.show();
        quillon::PhoneControls *controls = nullptr;
        QTRY_VERIFY((controls = page->findChild<quillon::PhoneControls *>()));
        quillon::PhoneControlsState &s = controls->state();
        PhoneRig::settle(s);

        const QString task = QStringLiteral("Обнови страницу с ценами");
        auto *composer = controls->findChild<QPlainTextEdit *>(QStringLiteral("phone-composer"));
        composer->setFocus();
        composer->insertPlainText(task);
        QTRY_COMPARE(s.composer, task);
        auto *send = controls->findChild<QToolButton *>(QStringLiteral("phone-send"));
        QTRY_VERIFY(send->isEnabled());
        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY(waitUntil([&] { return s.error == QStringLiteral("Сервер занят") && !s.sending; }, 20'000));
        QVERIFY(s.unsettledSend());
        // Copied now, because the state drops its id once the send is settled.
        const QString commandId = *s.commandId;

        auto *nav = page->findChild<QTabBar *>(QStringLiteral("consoleNavigation"));
        // A tab is no widget of its own, so the click goes to the centre of its rectangle on the
        // bar.
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->tabRect(quillon::kConsoleSettingsTab).center());
        auto *logout = page->findChild<QPushButton *>(QStringLiteral("logoutAccount"));
        QTRY_VERIFY(logout->isVisibleTo(page));
        QVERIFY(!logout->isEnabled());
        auto *note = page->findChild<QLabel *>(QStringLiteral("accountBlockedNote"));
        QCOMPARE(note->text(), quillon::unsettledSendNote(task));
        // Comparing with unsettledSendNote alone would pass even if that helper left the task out.
        QVERIFY(note->text().contains(task));
        auto *details = page->findChild<QPushButton *>(QStringLiteral("accountBlockedDetails"));
        QVERIFY(details->isVisibleTo(page));
        picture(&root, QStringLiteral("console-sign-out-waits-for-delivery"));

        QTest::mouseClick(details, Qt::LeftButton);
        QTRY_VERIFY(sheet());
        auto check = [] {
            QPushButton *button = nullptr;
            QTRY_VERIFY((button = sheet()->findChild<QPushButton *>(QStringLiteral("phoneUnsettledSend-check"))));
            QTest::mouseClick(button, Qt::LeftButton);
        };
        // The relay lists no job of it yet: still unconfirmed, still held.
        check();
        // The 503 text may still be in s.error, so the wait looks for this answer's opening words
        // and not for just any error.
        QVERIFY(waitUntil([&] { return s.error && s.error->startsWith(QStringLiteral("Поручение не найдено")); }));
        QVERIFY(s.commandId == commandId);
        QVERIFY(!logout->isEnabled());
        picture(sheet(), QStringLiteral("console-delivery-unconfirmed"));

        // The relay lists its job: settled, and the sign-out is free.
        Json listed = Json::array({Json{{"id", "job-9"}, {"command_id", commandId.toStdString()}, {"host_id", "host-a"},
                                        {"state", "queued"}}});
        Json later = Json::array();
        // Put first so that this list, which carries the command's own id, answers ahead of the
        // host routes.
        later.push_back(jsonRoute("GET", "/api/jobs", 200, listed));
        for (const Json &r : PhoneRig::hostRoutes())
            later.push_back(r);
        rig.use(later);
        check();
        QVERIFY(waitUntil([&] { return !s.commandId; }));
        QCOMPARE(s.error.value_or(QString()), QStringLiteral("Поручение доставлено (состояние: queued). Повторно оно не отправлялось"));
        QVERIFY(s.composer.isEmpty());
        sheet()->close();
        QTRY_VERIFY(logout->isEnabled());
        QVERIFY(!note->isVisibleTo(page));
        QVERIFY(!details->isVisibleTo(page));
        // No second copy of the command went out.
        QCOMPARE(int(rig.posts(QStringLiteral("/api/commands")).size()), 1);
        picture(&root, QStringLiteral("console-sign-out-free"));
        rig.link->dispose();
    }
};

ZELVORA_TEST(UnsettledSendTest)
#include "unsettled_send_test.moc"
