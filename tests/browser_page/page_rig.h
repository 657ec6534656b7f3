#pragma once

// The studio signed in with an owner scope, the browser host stand-in run
// by the real launcher for its data folder, and the browser services page
// reached from the network page's tab "Почта и сервисы".

#include "../service_pages/pages_rig.h"

#include "browser_host_stand_in.h"
#include "json_compare.h"
#include "json_metatype.h"

#include "quillon/marlevet.h"
#include "quillon/service_connections/browser_page.h"
#include "quillon/service_connections/browser_services.h"

#include <QCalendarWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimeEdit>

#include <chrono>

namespace browser_page_test {

using namespace std::chrono_literals;
using pages::Card;
using pages::openDialog;
using pages::press;
using pages::shot;
using pages::shown;
using quillon::BrowserServicesPage;
using quillon::Json;
using zelvora::test::awaitTask;

// Milliseconds, the upper bound for each wait in this header. The waits end as soon as their
// condition holds, so a passing test does not spend the full 30 seconds.
inline constexpr int kLimit = 30000;

inline QDialog *waitDialog(const QString &name)
{
    QDialog *dialog = nullptr;
    // The assignment inside the condition keeps the dialog that ended the wait. On a timeout the
    // caller gets null and has to check it before use.
    if (!QTest::qWaitFor([&] { return (dialog = openDialog(name)); }, kLimit))
        return nullptr;
    return dialog;
}

inline QString labelText(QWidget *root, const QString &name)
{
    // A label that is not found and a label without text both give an empty string. A test that
    // must tell them apart has to look the widget up itself.
    auto *label = shown<QLabel>(root, name);
    return label ? label->text() : QString();
}

// Member order matters: the host is built from the studio's home folder, so the studio comes first
// and is destroyed last. The page belongs to the window, and the QPointer turns null when it is
// deleted.
struct Desk {
    pages::Studio studio;
    zelvora::test::BrowserHostStandIn host{studio.rig.home};
    QPointer<BrowserServicesPage> page;

    explicit Desk(Json control = Json::object())
    {
        // These statics have to be in place before the page is opened. Resetting the launcher path
        // keeps a value from an earlier desk from being used here.
        quillon::Marlevet::installFolder = host.installFolder();
        quillon::Marlevet::launcherPath.reset();
        quillon::MarlevetTimings timings;
        timings.readyLimit = 15s;
        timings.pollInterval = 50ms;
        quillon::Marlevet::timings = timings;
        host.layKit();
        host.setControl(std::move(control));
    }
    ~Desk()
    {
        // The window goes first, taking the page with it, and pending events run before the hosts
        // are ended. The statics are cleared last, so the next desk does not inherit this one's
        // folder or timings.
        studio.window.reset();
        QCoreApplication::processEvents();
        host.endHosts();
        quillon::Marlevet::installFolder.clear();
        quillon::Marlevet::launcherPath.reset();
        quillon::Marlevet::timings = {};
    }

    // The page from the home screen: settings, then "Почта и сервисы".
    BrowserServicesPage *open()
    {
        studio.settings(quillon::kServicesSection);
        const bool found = QTest::qWaitFor(
            [&] { return (page = shown<BrowserServicesPage>(studio.home, QStringLiteral("browserServicesPage"))); }, kLimit);
        return found && idle() ? page.data() : nullptr;
    }
    // Lets a closed dialog's answer reach its flow first, then waits until no action runs.
    bool idle() const
    {
        for (int turn = 0; turn < 3; ++turn)
            QCoreApplication::processEvents();
        // A page that was never opened or is already deleted counts as not idle, so the wait runs
        // to its limit and returns false instead of dereferencing null.
        return QTest::qWaitFor([this] { return page && !page->busy(); }, kLimit);
    }

    // Dereferences the page without a check, as session() does, so both are valid only after
    // open() has succeeded.
    quillon::BrowserServices &services() const { return *page->services(); }
    quillon::BrowserServiceSession &session() const { return *page->services()->session(); }
    void control(Json value) const { host.setControl(std::move(value)); }

    // "route:operation" of every connections request the host received.
    QStringList requests() const
    {
        QStringList found;
        // Keeps the order of the host's log, with entries such as "executor:mail.execute". Tests
        // rely on that order when they remember the length and later look only at what follows.
        for (const Json &event : host.events("connections"))
            found << QString::fromStdString(event["route"].get<std::string>() + ":" + event["operation"].get<std::string>());
        return found;
    }
    std::vector<Json> requestArgs(const QString &operation) const
    {
        std::vector<Json> found;
        for (const Json &event : host.events("connections")) {
            if (event["operation"] == operation.toStdString())
                found.push_back(event["args"]);
        }
        return found;
    }
    bool received(const QString &request, qsizetype from = 0) const
    {
        // Pass the number of requests seen before the action as the start. With 5 logged earlier,
        // mid(5) skips those, so an older request of the same name cannot satisfy the wait.
        return QTest::qWaitFor([&] { return requests().mid(from).contains(request); }, kLimit);
    }

    // A connection created and signed in at the host, bound in the record when asked, and the page reloaded.
    QString connection(const QStringList &access, bool bound = true, const QString &label = QStringLiteral("Google"))
    {
        Json create = Json::object();
        // The provider is the same whatever label is passed, so a different label changes only the
        // name given to the connection.
        create["provider"] = "google";
        create["label"] = label.toStdString();
        create["access"] = Json::array();
        for (const QString &name : access)
            create["access"].push_back(name.toStdString());
        const Json made = awaitTask(session().call(QStringLiteral("create"), create));
        const QString id = QString::fromStdString(made["id"].get<std::string>());
        Json start = Json::object();
        start["connection_id"] = id.toStdString();
        start["resource"] = "mail";
        const Json attempt = awaitTask(session().call(QStringLiteral("login_start"), start));
        Json finish = Json::object();
        finish["connection_id"] = id.toStdString();
        // Login is a two-step exchange: the attempt returned by login_start has to be handed back
        // to finish that same login.
        finish["attempt"] = attempt["attempt"];
        finish["confirmed"] = true;
        awaitTask(session().call(QStringLiteral("login_finish"), finish));
        if (bound)
            awaitTask(services().data()->retain(id, false, true, QStringLiteral("owner@example.test")));
        // The calls above went to the session and the data directly, so the page is refreshed
        // before a test looks for the card.
        reload();
        return id;
    }
    void reload()
    {
        // An action still running would get in the way of the press, so the page must be idle
        // first. The second wait makes sure the refreshed rows are there on return.
        QVERIFY(idle());
        press(shown<QToolButton>(page, QStringLiteral("browserRefresh")));
        QVERIFY(idle());
    }

    Card card(const QString &id) const { return cardIn(QStringLiteral("browserConnections"), id); }
    Card proposalCard(const QString &id) const { return cardIn(QStringLiteral("browserProposals"), id); }
    Card cardIn(const QString &list, const QString &id) const
    {
        return pages::cardIn(page, list, id);
    }
    QPushButton *button(QWidget *root, const QString &name) const { return shown<QPushButton>(root, name); }
    QString error() const { return labelText(page, QStringLiteral("browserError")); }
    QString notice() const { return labelText(page, QStringLiteral("browserNotice")); }
    // Reads the stored record itself, which can be newer than what the page showed at its last
    // refresh.
    Json entry(const QString &id) const { return awaitTask(services().data()->getDraft(id)); }
};

// Ticks and unticks the capability boxes of the open dialog in order.
inline void toggle(QDialog *dialog, const QStringList &capabilities)
{
    for (const QString &name : capabilities) {
        auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("capability-") + name);
        QVERIFY2(box, qPrintable(name));
        // A click flips the box, so naming one that is already ticked unticks it. On a disabled
        // box it does nothing.
        box->click();
    }
}

inline QStringList checkedBoxes(QDialog *dialog)
{
    QStringList names;
    for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) {
        // Cuts the 11 characters of the prefix, so "capability-mail.read" becomes "mail.read".
        // This expects each ticked box in the dialog to carry that prefix.
        if (box->isChecked())
            names << box->objectName().mid(QStringLiteral("capability-").size());
    }
    return names;
}

inline QStringList textsOf(const Json &list)
{
    QStringList names;
    for (const Json &item : list)
        names << QString::fromStdString(item.get<std::string>());
    return names;
}

} // namespace browser_page_test
