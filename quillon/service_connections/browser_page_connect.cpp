// Connecting a browser account: the capability choice, the sign-in in the
// host's own window, binding the mailbox, access, the assistant switch,
// disconnecting and stopping.

#include "service_connections/browser_page.h"

#include "errors.h"
#include "page_content.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillon {

namespace {

using browserpage::text;

// Starts from an explicit array, so an empty choice is sent as [] and not as null.
Json accessList(const QStringList &choice)
{
    Json list = Json::array();
    for (const QString &name : choice)
        list.push_back(name.toStdString());
    return list;
}

// One check box per capability under the choice rules.
void capabilityBoxes(QDialog *dialog, QVBoxLayout *column, std::shared_ptr<QStringList> choice)
{
    // Every handler shares this list by pointer, so the handler of the first box also sees the
    // boxes added after it.
    auto boxes = std::make_shared<QList<QCheckBox *>>();
    for (const QString &capability : browserCapabilities()) {
        auto *box = new QCheckBox(browserCapabilityLabel(capability), dialog);
        box->setObjectName(QStringLiteral("capability-") + capability);
        box->setProperty("capability", capability);
        // Set before the handler is connected, so filling in the initial state does not run the
        // choice rules.
        box->setChecked(choice->contains(capability));
        *boxes << box;
        column->addWidget(box);
        QObject::connect(box, &QCheckBox::toggled, dialog, [choice, boxes, capability](bool on) {
            *choice = chooseBrowserCapability(*choice, capability, on);
            // One press can change several capabilities, or be undone by the rules, so all boxes
            // are set again from the choice, the pressed one included.
            for (QCheckBox *other : *boxes) {
                // Without the blocker each setChecked would fire toggled and run the rules again
                // from inside this handler.
                const QSignalBlocker quiet(other);
                other->setChecked(choice->contains(other->property("capability").toString()));
            }
        });
    }
}

} // namespace

// Collects the capabilities, has the host create the connection, records its id and goes on to
// startLogin. The sign-in is completed separately by finishLogin.
QCoro::Task<> BrowserServicesPage::connectProvider(QString provider, QString name)
{
    QPointer<BrowserServicesPage> self(this);
    auto choice = std::make_shared<QStringList>();
    const DialogBuilder build1 = [name, choice](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserConnectDialog"),
                                           QStringLiteral("Подключить ") + name, &column);
        column->addWidget(wrappedLine(QStringLiteral("Войдите в свой аккаунт в отдельном окне. После входа работа идёт "
                                                     "без окна. Просмотр письма может отметить его прочитанным; вложения "
                                                     "пока не читаются."),
                                      made));
        capabilityBoxes(made, column, choice);
        column->addWidget(wrappedLine(QStringLiteral("Помощник получит доступ только после отдельного переключателя."), made));
        QPushButton *open = browserpage::buttons(made, QStringLiteral("Открыть вход"));
        open->setEnabled(false);
        // Connected after the handlers of capabilityBoxes. Qt calls slots in the order of
        // connection, so the choice is already updated when the button's state is taken from it.
        for (QCheckBox *box : made->findChildren<QCheckBox *>())
            QObject::connect(box, &QCheckBox::toggled, open, [open, choice] { open->setEnabled(!choice->isEmpty()); });
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build1);
    if (answer != true || !browserpage::live(self))
        co_return;
    const QStringList chosen = *choice;
    const Action start = [self, provider, name, chosen]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        Json args = Json::object();
        args["provider"] = provider.toStdString();
        args["label"] = name.toStdString();
        args["access"] = accessList(chosen);
        Json made = co_await services->session()->call(QStringLiteral("create"), args);
        const QString id = text(made, "id");
        // Without an id the new connection could be neither recorded nor signed in, so the flow
        // ends here.
        if (id.isEmpty())
            throw FormatError(QStringLiteral("create without id"), browser_text::general);
        // Recorded before the check that the page is live: the host has already made the
        // connection, and its id must be kept even if the page went away meanwhile.
        co_await services->data()->retain(id);
        browserpage::ensureLive(self);
        // primaryResource below reads the connection's access, so a reply without it gets the list
        // that was asked for.
        if (!made.contains("access"))
            made["access"] = args["access"];
        // The resource is passed explicitly because the listing has not been refreshed since the
        // create call, so startLogin could not look it up there.
        co_await self->startLogin(id, primaryResource(made));
    };
    // The press that closed the dialog is answered on the page, also when
    // the page already showed the same reason before it.
    const Action action2 = [start]() -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            co_await start();
        } catch (const browserpage::PageGone &) {
            // A vanished page is not a failed sign-in and passes on without the message built
            // below.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw FormatError(QStringLiteral("sign-in not opened"),
                              QStringLiteral("Вход не открыт: ") + browserServicesError(failure));
    };
    co_await run(action2);
}

// Marks the connection as pending, asks the host to open the sign-in and stores the attempt that
// finishLogin needs. It does not take the busy flag itself; connectProvider calls it from inside a
// running action.
QCoro::Task<> BrowserServicesPage::startLogin(QString connection, std::optional<QString> resource)
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    QString chosen = resource.value_or(QString());
    // The resource given by the caller wins, then the primary one of the listed connection. Mail
    // is used when the connection is not in the list.
    if (chosen.isEmpty()) {
        chosen = QStringLiteral("mail");
        for (const Json &found : _connections) {
            if (text(found, "id") == connection) {
                chosen = primaryResource(found);
                break;
            }
        }
    }
    _pending = connection;
    _signInResource = chosen;
    // An attempt left from an earlier sign-in must not be finished for this connection. Until the
    // host replies, finishLogin has nothing to work with and returns at once.
    _attempt.reset();
    redraw();
    // stop raises the generation. If it was 4 here and is 5 when the reply arrives, the sign-in
    // was stopped and its attempt is dropped.
    const qint64 mine = _generation;
    Json args = Json::object();
    args["connection_id"] = connection.toStdString();
    args["resource"] = chosen.toStdString();
    const Json reply = co_await session->call(QStringLiteral("login_start"), args);
    if (!browserpage::live(self) || _generation != mine)
        co_return;
    const QString attempt = text(reply, "attempt");
    if (!attempt.isEmpty())
        _attempt = attempt;
    // Shows the attempt at once, without waiting for the listing that follows.
    redraw();
    co_await refresh();
}

// Confirms the pending attempt to the host, then lets the owner bind the account that the site
// shows. Does nothing unless both a connection and an attempt are pending.
QCoro::Task<> BrowserServicesPage::finishLogin()
{
    QPointer<BrowserServicesPage> self(this);
    if (!_pending || !_attempt)
        co_return;
    // Copied because the pending fields are cleared before bindAccount uses these values, and they
    // could also change during the wait.
    const QString connection = *_pending;
    const QString resource = _signInResource;
    Json args = Json::object();
    args["connection_id"] = connection.toStdString();
    args["attempt"] = _attempt->toStdString();
    args["confirmed"] = true;
    // If this call fails, the pending fields are still set and the same attempt can be confirmed
    // again.
    co_await _services->session()->call(QStringLiteral("login_finish"), args);
    browserpage::ensureLive(self);
    // The sign-in is over at this point, even if the owner then refuses to bind the account.
    _pending.reset();
    _attempt.reset();
    co_await bindAccount(connection, resource);
    browserpage::ensureLive(self);
    co_await refresh();
}

// Reads which account the site shows, asks the owner about it, and binds it on the host before
// recording it locally. It runs as part of finishLogin and checkAccount and leaves the refresh to
// them.
QCoro::Task<> BrowserServicesPage::bindAccount(QString connection, QString resource)
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServices> services = _services;
    const std::shared_ptr<BrowserServiceSession> session = services->session();
    const bool mail = resource == QLatin1String("mail");
    // Mail has its own call without a resource name; other resources pass theirs. The captures are
    // copies, so a step does not depend on the page.
    const auto step = [session, connection, resource, mail](const QString &operation, Json args) {
        return mail ? session->mail(connection, operation, std::move(args))
                    : session->resource(connection, resource, operation, std::move(args));
    };
    const Json inspected = co_await step(QStringLiteral("inspect"), Json::object());
    browserpage::ensureLive(self);
    const QString account = browserpage::shownText(inspected, "account");
    const DialogBuilder build3 = [resource, account](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserBindDialog"),
                                           resourceTitle(resource) + QStringLiteral(": это ваш аккаунт?"), &column);
        browserpage::selectableText(QStringLiteral("Сайт показывает: ") + account
                                        + QStringLiteral("\n\nПодключить именно этот ящик? Изменение аккаунта будет "
                                                         "блокировать действия."),
                                    made, column);
        browserpage::buttons(made, QStringLiteral("Да, подключить"));
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build3);
    // A refusal returns normally and not as an error: nothing is bound or recorded, and the caller
    // still refreshes the list.
    if (answer != true || !browserpage::live(self))
        co_return;
    Json args = Json::object();
    // The bind carries the account and pin from the inspection that the owner answered, not values
    // read again. The account goes as the host sent it, while the dialog and the local record use
    // the display text; a missing value becomes null.
    args["expected_email"] = inspected.contains("account") ? inspected["account"] : Json();
    args["previous_pin"] = inspected.contains("account_pin") ? inspected["account_pin"] : Json();
    co_await step(QStringLiteral("bind"), std::move(args));
    // Recorded only after the host accepted the bind, so a failed bind leaves the local record as
    // it was.
    co_await services->data()->retain(connection, false, true, account);
    browserpage::ensureLive(self);
    _notice = QStringLiteral("Аккаунт привязан. Помощнику доступ пока не разрешён.");
    redraw();
}

// Repeats the binding for a connection already listed, this time under the busy flag, which is
// held while the question is open.
QCoro::Task<> BrowserServicesPage::checkAccount(Json connection)
{
    QPointer<BrowserServicesPage> self(this);
    const Action action4 = [self, connection]() -> QCoro::Task<> {
        co_await self->bindAccount(text(connection, "id"), primaryResource(connection));
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(action4);
}

QCoro::Task<> BrowserServicesPage::changeAccess(Json connection)
{
    QPointer<BrowserServicesPage> self(this);
    const QString id = text(connection, "id");
    auto choice = std::make_shared<QStringList>();
    // Keeps the first of repeated names: A, A, B becomes A, B. The boxes therefore start from a
    // list without duplicates.
    for (const QString &name : browserpage::texts(connection, "access")) {
        if (!choice->contains(name))
            *choice << name;
    }
    const DialogBuilder build5 = [choice](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserAccessDialog"), QStringLiteral("Доступ к сервисам"),
                                           &column);
        capabilityBoxes(made, column, choice);
        browserpage::buttons(made, QStringLiteral("Сохранить"));
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build5);
    if (answer != true || !browserpage::live(self))
        co_return;
    const QStringList chosen = *choice;
    const Action action6 = [self, id, chosen]() -> QCoro::Task<> {
        const std::shared_ptr<BrowserServices> services = self->_services;
        // The local record changes before the host is asked. If set_access then fails, this change
        // stays, and the account has to be checked again.
        co_await services->data()->retain(id, false, false);
        Json args = Json::object();
        args["connection_id"] = id.toStdString();
        args["access"] = accessList(chosen);
        co_await services->session()->call(QStringLiteral("set_access"), args);
        browserpage::ensureLive(self);
        co_await self->refresh();
        // The refresh is another wait in which the page can go, so it is checked again before the
        // notice is written through self.
        browserpage::ensureLive(self);
        self->_notice = QStringLiteral("Права обновлены. Проверьте аккаунт; для нового сервиса может потребоваться вход "
                                       "заново.");
    };
    co_await run(action6);
}

// After the action the page is redrawn whatever the outcome, so a switch the owner has already
// moved falls back to the recorded state if the change did not take place.
QCoro::Task<> BrowserServicesPage::setAssistant(QString connection, bool allowed)
{
    QPointer<BrowserServicesPage> self(this);
    const Action action7 = [self, connection, allowed]() -> QCoro::Task<> {
        co_await self->_services->assistantAllowed(connection, allowed);
        browserpage::ensureLive(self);
        co_await self->refresh();
    };
    co_await run(action7);
    // A dropped or failed change leaves the switch as the record has it.
    if (self && !self->_closed)
        self->redraw();
}

QCoro::Task<> BrowserServicesPage::disconnectAccount(QString connection)
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServices> services = _services;
    // The local record is changed first, so it no longer stands as before even if the revoke call
    // fails.
    co_await services->data()->retain(connection, false, false);
    Json args = Json::object();
    args["connection_id"] = connection.toStdString();
    co_await services->session()->call(QStringLiteral("revoke"), args);
    browserpage::ensureLive(self);
    co_await refresh();
}

// Does not go through run, because it must work while another action holds the busy flag. It takes
// the flag over and reports its own outcome.
QCoro::Task<> BrowserServicesPage::stop(QString connection)
{
    if (_closed)
        co_return;
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    // Makes earlier work out of date. With a second stop the value goes from 5 to 6, and the first
    // one, still holding 5, leaves the flag and the error line to the second.
    const qint64 mine = ++_generation;
    _busy = true;
    redraw();
    std::optional<QString> failure;
    try {
        co_await session->stop(connection);
        // Only a sign-in of the stopped connection is forgotten; one pending for another
        // connection goes on. The page is tested first because its members are read right after a
        // wait.
        if (self && _pending == connection) {
            _pending.reset();
            _attempt.reset();
        }
        browserpage::ensureLive(self);
        co_await refresh();
        browserpage::ensureLive(self);
        _notice = QStringLiteral("Остановлено. Возможный результат отправки проверяется отдельно.");
    } catch (const browserpage::PageGone &) {
    } catch (const FormatError &error) {
        // A FormatError brings its own text for the owner; anything else gets the general line
        // below.
        failure = error.text();
    } catch (...) {
        failure = QStringLiteral("Не удалось подтвердить остановку");
    }
    // The null test must come first, since the other two read members of the page.
    if (!self || _closed || _generation != mine)
        co_return;
    // While the page is marked stale, the failure text is not put on the error line.
    if (failure && !_stale)
        _error = failure;
    // Reached only by the latest stop, so an older one cannot release the flag while a newer one
    // is still waiting.
    _busy = false;
    redraw();
}

} // namespace quillon
