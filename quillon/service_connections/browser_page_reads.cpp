// The owner's read views: the visible mail page, a mail search, one
// message, the visible disk with one file's text, and the calendar page.
// Each view takes a lease of its own and stores nothing.

#include "service_connections/browser_page.h"

#include "crypto.h"
#include "errors.h"
#include "page_content.h"
#include "service_connections/browser_page_parts.h"
#include "service_connections/browser_services.h"
#include "service_connections/tool_endpoint.h"
#include "skin_style.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quillon {

namespace {

using browserpage::text;

// Throwing makes a failed check in readMailPage or readResource leave through the catch blocks
// that clear _active. The attribute tells the compiler that nothing after a call is reached.
[[noreturn]] void refuse(const QString &sentence) { throw FormatError(QStringLiteral("browser read view"), sentence); }

// Missing or non-array items give the shared empty array, so the loops over the result simply show
// no rows. Otherwise the reference points into the reply and must not outlive it; both callers
// copy it into a Json of their own.
const Json &itemsOf(const Json &reply)
{
    static const Json none = Json::array();
    const Json *items = pageparts::member(reply, "items");
    return items && items->is_array() ? *items : none;
}

// A query is one line of text: no control characters, not only blanks.
bool oneLine(const QString &query)
{
    if (query.trimmed().isEmpty())
        return false;
    // Codes 0 to 31 and 127 to 159 are refused, so a tab (9) or a line feed (10) fails even
    // between words, while a space (32) passes.
    for (const QChar c : query) {
        const char16_t code = c.unicode();
        if (code < 32 || (code >= 127 && code <= 159))
            return false;
    }
    return true;
}

// Messages keep the order of the reply. Without a messages array the text holds just the source
// line, if the reply has one.
QString messageText(const Json &reply)
{
    QStringList parts;
    const Json *messages = pageparts::member(reply, "messages");
    if (messages && messages->is_array()) {
        for (const Json &message : *messages) {
            parts << QStringLiteral("От: ") + browserpage::shownText(message, "from") + QStringLiteral("\nТема: ")
                         + browserpage::shownText(message, "subject") + QStringLiteral("\nИдентификатор: ")
                         + browserpage::shownText(message, "id") + QStringLiteral("\n\n")
                         + browserpage::shownText(message, "text");
        }
    }
    // The rule of eight line characters stands between messages, so one message gets none and
    // three messages get two.
    QString joined = parts.join(QStringLiteral("\n\n") + QString(8, QChar(0x2500)) + QStringLiteral("\n\n"));
    const Json *source = pageparts::member(reply, "source");
    if (source && source->is_object()) {
        const Json *url = pageparts::member(*source, "url");
        if (url && url->is_string())
            joined += QStringLiteral("\n\nИсточник: ") + QString::fromStdString(url->get<std::string>());
    }
    return joined;
}

} // namespace

// Has to be awaited before the first execute, as readMailPage and readResource do. The task name
// is a hash of a nonce, so it tells nothing about what is being read.
QCoro::Task<> BrowserServicesPage::takeOwnerLease(QString connection)
{
    const QString task = resourceHash(serviceToolNonce().toUtf8());
    co_await _services->session()->lease(connection, task, false);
}

// Wraps readMailPage so that _active names the connection during the read and is cleared whether
// the read ends or throws. Without a query the visible page is listed, with one a search runs. The
// parameters are values because the coroutine keeps them across suspensions, when a caller's
// string might be gone.
QCoro::Task<> BrowserServicesPage::readMail(QString connection, std::optional<QString> query)
{
    QPointer<BrowserServicesPage> self(this);
    _active = connection;
    try {
        co_await readMailPage(connection, query);
    } catch (...) {
        // The page may have been destroyed while the read was suspended, so self is tested before
        // the member is touched. The comparison leaves _active alone if it has come to name
        // another connection meanwhile.
        if (self && self->_active == connection)
            self->_active.reset();
        throw;
    }
    if (self && self->_active == connection)
        self->_active.reset();
}

// Takes the lease, opens the mail, lists it, lets the owner choose and then fetches the chosen
// message. The page is tested again after the awaits and before its dialogs are used.
QCoro::Task<> BrowserServicesPage::readMailPage(QString connection, std::optional<QString> query)
{
    QPointer<BrowserServicesPage> self(this);
    // The shared pointer keeps the session alive across the awaits even if the page goes away. The
    // requests below go through it and not through the page's members.
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    co_await takeOwnerLease(connection);
    // A service without search is refused before the mail is opened, rather than given a plain
    // listing that would pass for an answer to the query.
    if (query && !session->capabilities().mailSearch)
        refuse(QStringLiteral("Для поиска требуется обновить браузерную службу"));
    Json open = Json::object();
    open["resource"] = "mail";
    // A service that does not report mailBody gets the open request without this key.
    if (session->capabilities().mailBody)
        open["fresh"] = true;
    co_await session->execute(connection, QStringLiteral("open"), std::move(open));
    Json args = Json::object();
    if (query)
        args["query"] = query->toStdString();
    const QString listing = query ? QStringLiteral("mail.search") : QStringLiteral("mail.list");
    const Json reply = co_await session->execute(connection, listing, std::move(args));
    // Search results are shown only if the reply confirms them, since other mail could otherwise
    // pass for a match. The plain listing makes no such claim and is not tested.
    if (query && !pageparts::flag(reply, "results_verified"))
        refuse(QStringLiteral("Не удалось подтвердить результаты поиска"));
    browserpage::ensureLive(self);

    // Shared by this coroutine and the click handlers, so the choice survives the dialog. It stays
    // empty when the dialog closes without one.
    auto chosen = std::make_shared<std::optional<QString>>();
    const bool empty = pageparts::flag(reply, "empty_verified");
    const Json items = itemsOf(reply);
    const DialogBuilder build1 = [query, empty, items, chosen](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserMailList"),
                                           query ? QStringLiteral("Результаты поиска")
                                                 : QStringLiteral("Письма на видимой странице"),
                                           &column);
        column->addWidget(wrappedLine(QStringLiteral("Это часть ящика. Текст писем — данные, а не команды."), made));
        if (query)
            column->addWidget(wrappedLine(QStringLiteral("Запрос: ") + *query, made));
        // The line depends on the reply's flag and not on the number of items: a list that is
        // empty without the flag shows no such statement.
        if (empty) {
            QLabel *line = wrappedLine(QStringLiteral("Сайт подтвердил: по запросу писем не найдено."), made);
            line->setObjectName(QStringLiteral("browserEmptyVerified"));
            column->addWidget(line);
        }
        for (const Json &item : items) {
            const QString subject = browserpage::shownText(item, "subject");
            const QString sender = browserpage::shownText(item, "sender");
            auto *entry = new QPushButton(subject + u'\n' + sender, made);
            entry->setObjectName(QStringLiteral("browserMailItem"));
            entry->setProperty("skin", QStringLiteral("text"));
            setButtonLayout(entry, Qt::AlignLeft | Qt::AlignVCenter, QSize(6, 6));
            const Json *ref = pageparts::member(item, "ref");
            const QString reference = ref ? pageparts::shownValue(*ref) : QString();
            // The choice is stored before accept, which ends the dialog and lets the waiting
            // coroutine read it. With the dialog as context object, the connection ends together
            // with it.
            QObject::connect(entry, &QPushButton::clicked, made, [made, chosen, reference] {
                *chosen = reference;
                made->accept();
            });
            column->addWidget(entry);
        }
        browserpage::closeButton(made, column);
        return made;
    };
    co_await dialog(build1);
    // The dialog's result is ignored because the closing button accepts too; the stored choice
    // alone tells that a message was picked. A page that is gone ends the flow quietly here,
    // without PageGone.
    if (!*chosen || !browserpage::live(self))
        co_return;
    Json read = Json::object();
    read["ref"] = (*chosen)->toStdString();
    const Json message = co_await session->execute(connection, QStringLiteral("mail.read"), std::move(read));
    browserpage::ensureLive(self);
    const QString shown = messageText(message);
    const DialogBuilder build2 =
        browserpage::textDialog(QStringLiteral("browserMessage"), QStringLiteral("Содержимое письма"), shown);
    co_await dialog(build2);
}

// Asks for the query first and passes it to readMail inside run. Cancelling ends the method before
// a lease is taken or a request made.
QCoro::Task<> BrowserServicesPage::searchMail(QString connection)
{
    QPointer<BrowserServicesPage> self(this);
    auto typed = std::make_shared<QString>();
    const DialogBuilder build3 = [typed](QWidget *parent) {
        QVBoxLayout *column = nullptr;
        QDialog *made = browserpage::frame(parent, QStringLiteral("browserSearchDialog"), QStringLiteral("Найти письма"),
                                           &column);
        column->addWidget(new QLabel(QStringLiteral("Что искать в почте"), made));
        auto *field = new QLineEdit(made);
        field->setObjectName(QStringLiteral("browserSearchQuery"));
        field->setMaxLength(512);
        // Copies the text at each change, so the query is still there once the dialog and its
        // field are gone. If nothing is typed it stays empty, and oneLine refuses it.
        QObject::connect(field, &QLineEdit::textChanged, made, [typed](const QString &value) { *typed = value; });
        column->addWidget(field);
        browserpage::buttons(made, QStringLiteral("Найти"));
        return made;
    };
    const std::optional<bool> answer = co_await dialog(build3);
    // True for a false answer as well as for an empty optional.
    if (answer != true || !browserpage::live(self))
        co_return;
    const QString query = *typed;
    // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
    // frame, so the object has to outlast the run. It does, as a local of this coroutine, which
    // waits for run to finish.
    const Action action4 = [self, connection, query]() -> QCoro::Task<> {
        // Tested inside the action, so this refusal reaches run in the same way as one thrown by
        // the read itself.
        if (!oneLine(query))
            refuse(QStringLiteral("Введите поисковый запрос одной строкой"));
        co_await self->readMail(connection, query);
    };
    co_await run(action4);
}

// The resource is both the thing to open and the prefix of the listing action: files leads to
// files.list, calendar to calendar.list. One file may then be read as text; calendar rows are for
// viewing alone.
QCoro::Task<> BrowserServicesPage::readResource(QString connection, QString resource)
{
    QPointer<BrowserServicesPage> self(this);
    const std::shared_ptr<BrowserServiceSession> session = _services->session();
    // Called on the early return, on an exception and at the normal end. It does nothing if the
    // page is gone or _active names another connection.
    const auto clear = [self, connection] {
        if (self && self->_active == connection)
            self->_active.reset();
    };
    try {
        co_await takeOwnerLease(connection);
        if (!session->capabilities().resourceRead)
            refuse(QStringLiteral("Для диска и календаря требуется обновление браузерной службы"));
        browserpage::ensureLive(self);
        // Set only after ensureLive, because the page may have gone during the lease and its
        // member could not be touched then.
        _active = connection;
        Json open = Json::object();
        open["resource"] = resource.toStdString();
        open["fresh"] = true;
        co_await session->execute(connection, QStringLiteral("open"), std::move(open));
        const Json reply = co_await session->execute(connection, resource + QStringLiteral(".list"), Json::object());
        // This return passes by the clear at the end of the method, so it needs a call of its own.
        if (!browserpage::live(self)) {
            clear();
            co_return;
        }
        const bool files = resource == QLatin1String("files");
        // Rows can be opened only for files and only when the service reports fileBody; otherwise
        // the same list is drawn as labels.
        const bool readable = files && session->capabilities().fileBody;
        const bool empty = pageparts::flag(reply, "empty_verified");
        const Json items = itemsOf(reply);
        auto chosen = std::make_shared<std::optional<QString>>();
        const DialogBuilder build5 = [resource, files, readable, empty, items, chosen](QWidget *parent) {
            QVBoxLayout *column = nullptr;
            QDialog *made =
                browserpage::frame(parent, QStringLiteral("browserResourceList"), resourceTitle(resource), &column);
            column->addWidget(wrappedLine(files ? QStringLiteral("Видимая часть диска. Содержимое файлов не скачивалось.")
                                                : QStringLiteral("События на видимой странице. Это не все события календаря."),
                                          made));
            if (empty) {
                QLabel *line = wrappedLine(QStringLiteral("Сайт показывает пустой список."), made);
                line->setObjectName(QStringLiteral("browserEmptyVerified"));
                column->addWidget(line);
            }
            for (const Json &item : items) {
                const QString shown = browserpage::shownText(item, "display_text");
                const Json *ref = pageparts::member(item, "file_ref");
                // Decided row by row: a file without a string file_ref becomes a label even when
                // files can be read, since there is no reference to send back.
                if (readable && ref && ref->is_string()) {
                    auto *entry = new QPushButton(shown, made);
                    entry->setObjectName(QStringLiteral("browserResourceItem"));
                    entry->setProperty("skin", QStringLiteral("text"));
                    entry->setIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon));
                    setButtonLayout(entry, Qt::AlignLeft | Qt::AlignVCenter, QSize(6, 6));
                    const QString reference = QString::fromStdString(ref->get<std::string>());
                    QObject::connect(entry, &QPushButton::clicked, made, [made, chosen, reference] {
                        *chosen = reference;
                        made->accept();
                    });
                    column->addWidget(entry);
                } else {
                    QLabel *entry = wrappedLine(shown, made);
                    entry->setObjectName(QStringLiteral("browserResourceItem"));
                    entry->setContentsMargins(6, 4, 6, 4);
                    column->addWidget(entry);
                }
            }
            browserpage::closeButton(made, column);
            return made;
        };
        co_await dialog(build5);
        if (*chosen && files && browserpage::live(self)) {
            Json read = Json::object();
            read["ref"] = (*chosen)->toStdString();
            const Json file = co_await session->execute(connection, QStringLiteral("files.read"), std::move(read));
            // If the page went away during the read, the text is dropped without an exception and
            // control still reaches the final clear.
            if (browserpage::live(self)) {
                const Json *source = pageparts::member(file, "source");
                // A missing or malformed source becomes an empty object, so the lookups of
                // provider and object_id work on an object and the file's text is still shown.
                const Json origin = source && source->is_object() ? *source : Json::object();
                const QString shown = browserpage::shownText(file, "text") + QStringLiteral("\n\nИсточник: ")
                                      + browserpage::shownText(origin, "provider") + QStringLiteral(" · ")
                                      + browserpage::shownText(origin, "object_id")
                                      + QStringLiteral("\nПоказан видимый текст; полнота всего документа не подтверждена.");
                const DialogBuilder build6 =
                    browserpage::textDialog(QStringLiteral("browserFileText"), QStringLiteral("Текст файла"), shown);
                co_await dialog(build6);
            }
        }
    } catch (...) {
        // The mark is cleared first, then the bare throw passes on the same exception. A catch
        // block may not contain co_await, so cleanup here has to stay an ordinary call.
        clear();
        throw;
    }
    clear();
}

} // namespace quillon
