/*
 * Keeps the data behind the messaging page and turns the owner's actions into requests to the
 * local service. An action passes through run(), which admits one at a time, catches its failure
 * and emits changed() before and after it. Requests go through call(), which stops an action whose
 * page has closed. Most actions end in refresh(), which rereads the status and the outbox and,
 * unless there are unsaved edits, copies the saved permissions into the editable ones. open()
 * starts the polling, and dispose() ends it for good.
 */
#include "messaging_settings_state.h"

#include "async.h"
#include "clock.h"
#include "desktop_platform.h"
#include "errors.h"
#include "json_at.h"
#include "json_members.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace quillon {

namespace {

const QString kTelegram = QStringLiteral("telegram");

// The first text names the fault and the second is in the owner's language. Being noreturn, it
// lets callers go on without a return of their own after a failed check.
[[noreturn]] void badReply() { throw FormatError(QStringLiteral("reply shape"), QStringLiteral("Некорректный ответ службы")); }

// Each element copied into a map; a list that holds anything else is not the reply the page relies on.
Json objectsOf(const Json &list)
{
    // An empty array passes and gives an empty list; null or any other type is an error, so a
    // malformed reply is not mistaken for having no items.
    if (!list.is_array())
        badReply();
    Json copies = Json::array();
    for (const Json &item : list) {
        if (!item.is_object())
            badReply();
        copies.push_back(item);
    }
    return copies;
}

} // namespace

// Only a JSON boolean true counts. The number 1, the string "true" and null all give false, so a
// malformed permission reads as not granted.
bool jsonIsTrue(const Json &object, const char *key)
{
    const Json &value = jsonAt(object, key);
    return value.is_boolean() && value.get<bool>();
}

QString jsonText(const Json &object, const char *key) { return jsonQString(object, key).value_or(QString()); }

QString jsonShown(const Json &value)
{
    if (value.is_null())
        return QString();
    // Strings are handled apart because dump() would put quotes around them. A number goes through
    // dump(), so 42 becomes the text 42.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Ids are compared as text throughout, so a numeric 42 and a string "42" count as the same
// recipient.
QString messagingRecipientId(const Json &recipient)
{
    return jsonShown(jsonAt(recipient, "id"));
}

QString messagingStateLine(const QString &providerName, const Json &provider)
{
    const QString state = jsonText(provider, "state");
    if (state == QLatin1String("ready")) {
        const Json &label = jsonAt(provider, "label");
        // A label that is not a string falls back to the provider's name, so the line still says
        // what is connected.
        return QStringLiteral("Подключён: ") + (label.is_string() ? jsonShown(label) : providerName);
    }
    if (state == QLatin1String("qr_required"))
        return providerName == kTelegram
                   ? QStringLiteral("Telegram на телефоне → Настройки → Устройства → Подключить устройство")
                   : QStringLiteral("Отсканируйте QR-код через WhatsApp → Связанные устройства");
    if (state == QLatin1String("qr_expired"))
        return QStringLiteral("QR-код истёк. Получите новый");
    if (state == QLatin1String("password_required"))
        return QStringLiteral("Введите пароль двухэтапной проверки");
    if (state == QLatin1String("login_failed"))
        return QStringLiteral("Не удалось войти. Получите новый QR-код");
    if (state == QLatin1String("connecting"))
        return QStringLiteral("Подключение…");
    if (state == QLatin1String("login_required"))
        return QStringLiteral("Нужен вход в аккаунт");
    // Also reached for a missing or unfamiliar state, so a new state shows as not connected until
    // it gets a branch above.
    return QStringLiteral("Аккаунт не подключён");
}

QString messagingOutboxStateText(const Json &item)
{
    const QString state = jsonText(item, "state");
    if (state == QLatin1String("sent"))
        return QStringLiteral("Мессенджер принял отправку. Прочтение получателем не подтверждено.");
    // This is a state the service reports by name. A state not listed here takes the last return
    // instead and reads as still being sent.
    if (state == QLatin1String("unknown"))
        return QStringLiteral("Результат неизвестен. Автоматического повтора нет.");
    if (state == QLatin1String("needs_confirmation"))
        return QStringLiteral("Ожидает вашего подтверждения");
    return QStringLiteral("Отправка выполняется");
}

QString messagingResultTitle(const Json &result)
{
    const Json &name = jsonAt(jsonAt(result, "attachment"), "name");
    // Only null falls through to the message text; a name that is present wins even when the
    // message also has text.
    if (!name.is_null())
        return jsonShown(name);
    return jsonShown(jsonAt(result, "text"));
}

QString messagingResultLine(const Json &result)
{
    return jsonShown(jsonAt(result, "date")) + QStringLiteral(" · сообщение ")
        + jsonShown(jsonAt(result, "message_id"));
}

// Creates the timer and connects it but does not start it, so no request is made until open() is
// called.
MessagingSettingsState::MessagingSettingsState(QString folder, Clock &clock, MessagingLimits limits, QObject *parent)
    : QObject(parent), _folder(std::move(folder)), _clock(clock), _limits(limits), _poll(clock.createTimer())
{
    connect(_poll.get(), &Timer::timeout, this, [this] {
        // A tick that lands during an action is skipped, not postponed; the next tick tries again.
        // Polls run quietly, so a failing one neither wipes the error of the owner's last action
        // nor puts up its own.
        if (!_busy && !_disposed)
            runDetachedAction([this] { return refresh(); }, true);
    });
}

MessagingSettingsState::~MessagingSettingsState() { dispose(); }

void MessagingSettingsState::open()
{
    // Loads at once, so that the page need not wait a whole polling interval for its first data.
    runDetachedAction([this] { return refresh(); });
    _poll->start(kMessagingPollMs, true);
}

// Raises the flag that the other methods test: new actions are refused, pending ones end without a
// redraw, and replies that come in later are dropped. Nothing here lowers it again. The destructor
// calls it too, so it must stay harmless when run twice.
void MessagingSettingsState::dispose()
{
    _disposed = true;
    if (_poll)
        _poll->stop();
}

MessagingLocalApi &MessagingSettingsState::api()
{
    // Built on first use and then kept, so later requests share the same client.
    if (!_api)
        _api = std::make_unique<MessagingLocalApi>(_folder, _clock, _limits);
    return *_api;
}

Json MessagingSettingsState::provider() const
{
    // The temporary std::string lasts until the end of this statement, which is long enough for
    // the lookup by its c_str().
    const Json &entry = jsonAt(jsonAt(_status, "providers"), _selectedProvider.toStdString().c_str());
    return entry.is_object() ? entry : Json::object();
}

// Accounts come as an array, so this searches by id, unlike the keyed lookup in provider(). It
// returns a copy, or an empty object when there is no match; callers use empty() to tell that no
// account exists.
Json MessagingSettingsState::account() const
{
    const Json &accounts = jsonAt(_status, "accounts");
    if (accounts.is_array()) {
        for (const Json &entry : accounts) {
            const Json &id = jsonAt(entry, "id");
            if (entry.is_object() && id.is_string() && id.get<std::string>() == _selectedProvider.toStdString())
                return entry;
        }
    }
    return Json::object();
}

bool MessagingSettingsState::canAllowAnyRecipient() const { return !account().empty(); }
bool MessagingSettingsState::canSearchHistory() const
{
    // Reads the account as the service last reported it, not the edited checkboxes. Ticking the
    // history box therefore enables searching only after the permissions are saved and the status
    // is read again.
    return _selectedRecipient.has_value() && jsonIsTrue(account(), "history_read");
}
bool MessagingSettingsState::canDownload() const { return jsonIsTrue(account(), "download_files"); }
bool MessagingSettingsState::canSavePermissions() const { return !account().empty(); }
bool MessagingSettingsState::canSend() const { return _selectedRecipient.has_value(); }

void MessagingSettingsState::redraw()
{
    if (!_disposed)
        Q_EMIT changed();
}

// Wraps every action with the busy flag, the error text and the redraws. The function object is
// taken by value, so it stays in this coroutine's frame and the lambda's captures remain valid
// while the action is suspended.
QCoro::Task<> MessagingSettingsState::run(std::function<QCoro::Task<>()> action, bool quiet)
{
    // A second action is dropped, not queued. This is what keeps two actions from interleaving
    // their changes to the shared fields.
    if (_disposed || _busy)
        co_return;
    // The object may be destroyed while the action is awaited. After that only this local guard
    // can be consulted, not a member.
    QPointer<MessagingSettingsState> self(this);
    _busy = true;
    if (!quiet)
        _error.reset();
    redraw();
    std::optional<QString> failure;
    try {
        QCoro::Task<> task = action();
        co_await std::move(task);
    } catch (...) {
        // Catches everything, including the exception call() throws for a closed page; the check
        // below then discards that one unseen.
        failure = currentFailureText();
    }
    if (!self || self->_disposed)
        co_return;
    // A quiet failure vanishes here, and the earlier error text stays as it was.
    if (failure && !quiet)
        _error = failure;
    _busy = false;
    redraw();
}

void MessagingSettingsState::runDetachedAction(std::function<QCoro::Task<>()> action, bool quiet)
{
    runDetached(run(std::move(action), quiet));
}

// Sends one request and hands back its reply only while the page is open. Actions rely on this to
// touch members after an awaited call without a check of their own.
QCoro::Task<Json> MessagingSettingsState::call(QString path, QString method, std::optional<Json> value,
                                               std::optional<QByteArray> bytes)
{
    QPointer<MessagingSettingsState> self(this);
    QCoro::Task<Json> pending = api().request(std::move(path), std::move(method), std::move(value), std::move(bytes));
    Json reply = co_await std::move(pending);
    // Throwing, rather than returning an empty reply, unwinds the calling action before it can
    // write to a destroyed object.
    if (!self || self->_disposed)
        throw UserError(QStringLiteral("Страница закрыта"));
    co_return reply;
}

// Overwrites the editable permissions, recipients and selection with the saved account, so it must
// not run over edits that should survive. With no account, the permissions come out false,
// confirmation stays required and the recipient list is empty.
void MessagingSettingsState::loadPermissions()
{
    const Json saved = account();
    _permissions.historyRead = jsonIsTrue(saved, "history_read");
    _permissions.downloadFiles = jsonIsTrue(saved, "download_files");
    _permissions.allowAnyRecipient = jsonIsTrue(saved, "allow_any_recipient");
    _permissions.contactsRead = jsonIsTrue(saved, "contacts_read");
    _permissions.sendText = jsonIsTrue(saved, "send_text");
    _permissions.sendFile = jsonIsTrue(saved, "send_file");
    const Json &confirmation = jsonAt(saved, "require_confirmation");
    // Confirmation is switched off only by an explicit false. A missing key, null or the string
    // "no" all leave it on, the opposite default to the permissions above.
    _permissions.requireConfirmation = !(confirmation.is_boolean() && !confirmation.get<bool>());
    _recipients = Json::array();
    const Json &listed = jsonAt(saved, "recipients");
    if (listed.is_array()) {
        // Entries that are not objects are skipped here, whereas objectsOf() would reject the
        // whole list.
        for (const Json &recipient : listed)
            if (recipient.is_object())
                _recipients.push_back(recipient);
    }
    bool found = false;
    for (const Json &recipient : _recipients)
        found = found || (_selectedRecipient && messagingRecipientId(recipient) == *_selectedRecipient);
    // Keeps a selection that is still listed and otherwise takes the first entry. With A and B
    // listed and C selected, A becomes the selection; with an empty list there is none.
    if (!found) {
        if (_recipients.empty())
            _selectedRecipient.reset();
        else
            _selectedRecipient = messagingRecipientId(_recipients.front());
    }
}

void MessagingSettingsState::addRecipient(const QString &id, const Json &title)
{
    // An id already in the list is left alone, including its old title, so resolving the same
    // contact twice adds one row.
    for (const Json &recipient : _recipients)
        if (messagingRecipientId(recipient) == id)
            return;
    Json added = Json::object();
    added["id"] = id.toStdString();
    added["title"] = title;
    _recipients.push_back(added);
}

void MessagingSettingsState::chooseProvider(const QString &provider)
{
    // The name later becomes part of request paths and a key into the status, so only the two
    // known values get through.
    if (_busy || _disposed || (provider != kTelegram && provider != QLatin1String("whatsapp")))
        return;
    _selectedProvider = provider;
    // Discards edits made for the previous provider; otherwise the flag would carry over and block
    // sending and reloading for the new one.
    _unsaved = false;
    _selectedRecipient.reset();
    setText(MessagingField::RecipientQuery, QString());
    // Fills the fields from the status already held, without a request. The selection was cleared
    // first, so the new provider's first recipient is picked.
    loadPermissions();
    redraw();
}

void MessagingSettingsState::setPermission(MessagingPermission which, bool value)
{
    if (_busy || _disposed)
        return;
    switch (which) {
    case MessagingPermission::ContactsRead: _permissions.contactsRead = value; break;
    case MessagingPermission::SendText: _permissions.sendText = value; break;
    case MessagingPermission::SendFile: _permissions.sendFile = value; break;
    case MessagingPermission::RequireConfirmation: _permissions.requireConfirmation = value; break;
    case MessagingPermission::AllowAnyRecipient: _permissions.allowAnyRecipient = value; break;
    case MessagingPermission::HistoryRead: _permissions.historyRead = value; break;
    case MessagingPermission::DownloadFiles: _permissions.downloadFiles = value; break;
    }
    // Keeps the next poll from overwriting the edit and makes send() refuse until it is saved. It
    // is raised even when the value did not change.
    _unsaved = true;
    redraw();
}

void MessagingSettingsState::removeRecipient(const QString &id)
{
    if (_busy || _disposed)
        return;
    Json kept = Json::array();
    for (const Json &recipient : _recipients)
        if (messagingRecipientId(recipient) != id)
            kept.push_back(recipient);
    _recipients = kept;
    _unsaved = true;
    // An empty optional equals no id, so this is false when nothing is selected. No replacement is
    // picked here; that waits for the next loadPermissions().
    if (_selectedRecipient == id)
        _selectedRecipient.reset();
    redraw();
}

void MessagingSettingsState::chooseSearchChat(const QString &id)
{
    if (_busy || _disposed)
        return;
    _selectedRecipient = id;
    // The old results belong to another chat. chooseRecipient() sets the same selection but keeps
    // them.
    _results = Json::array();
    _downloadNote.reset();
    redraw();
}

void MessagingSettingsState::chooseRecipient(const QString &id)
{
    if (_busy || _disposed)
        return;
    _selectedRecipient = id;
    redraw();
}

void MessagingSettingsState::removeAttachment()
{
    if (_busy || _disposed)
        return;
    _attachment.reset();
    redraw();
}

QCoro::Task<> MessagingSettingsState::refresh()
{
    QCoro::Task<Json> asking = call(QStringLiteral("/api/status"));
    // Stored before the outbox is requested, so if the second request fails the new status stays
    // while the outbox and the editable permissions keep their old values.
    _status = co_await std::move(asking);
    QCoro::Task<Json> listing = call(QStringLiteral("/api/outbox"));
    const Json outbox = co_await std::move(listing);
    _outbox = objectsOf(jsonAt(outbox, "items"));
    // Setters refuse to work while an action is busy, so no edit can slip in between the requests
    // and this test.
    if (!_unsaved)
        loadPermissions();
}

QCoro::Task<> MessagingSettingsState::startService()
{
    // Goes to the client directly, without the closed-page check in call(). No member is touched
    // after the wait, and code added there would need its own guard.
    QCoro::Task<> starting = api().start();
    co_await std::move(starting);
}

QCoro::Task<> MessagingSettingsState::connectTelegram()
{
    const QString apiId = text(MessagingField::ApiId);
    const QString apiHash = text(MessagingField::ApiHash);
    Json body = Json::object();
    // With both fields blank the body stays empty. If either is filled, both keys are sent.
    if (!apiId.isEmpty() || !apiHash.isEmpty()) {
        bool ok = false;
        const qint64 number = apiId.trimmed().toLongLong(&ok);
        // Text that is not a whole number is sent as 0: " 123 " gives 123 after trimming, while
        // "12a" gives 0.
        body["api_id"] = ok ? number : 0;
        body["api_hash"] = apiHash.trimmed().toStdString();
    }
    QCoro::Task<Json> connecting = call(QStringLiteral("/api/connect/telegram"), QStringLiteral("POST"), body);
    co_await std::move(connecting);
    // The hash is dropped once the service has accepted it. A failed connection throws before this
    // line and leaves it in the field for another try.
    setText(MessagingField::ApiHash, QString());
    const Json empty = Json::object();
    QCoro::Task<Json> qr = call(QStringLiteral("/api/telegram/qr"), QStringLiteral("POST"), empty);
    co_await std::move(qr);
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::renewQr()
{
    const Json empty = Json::object();
    QCoro::Task<Json> qr = call(QStringLiteral("/api/telegram/qr"), QStringLiteral("POST"), empty);
    co_await std::move(qr);
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::requestCode()
{
    Json body = Json::object();
    body["phone"] = text(MessagingField::Phone).trimmed().toStdString();
    QCoro::Task<Json> asking = call(QStringLiteral("/api/telegram/code"), QStringLiteral("POST"), body);
    co_await std::move(asking);
}

QCoro::Task<> MessagingSettingsState::finishLogin()
{
    Json body = Json::object();
    body["code"] = text(MessagingField::Code).trimmed().toStdString();
    // Unlike the code, the password is not trimmed, since spaces may belong to it.
    body["password"] = text(MessagingField::Password).toStdString();
    QCoro::Task<Json> login = call(QStringLiteral("/api/telegram/login"), QStringLiteral("POST"), body);
    const Json reply = co_await std::move(login);
    setText(MessagingField::Code, QString());
    setText(MessagingField::Password, QString());
    // The request itself succeeded, but the login is not complete. Throwing puts the prompt in the
    // error line through run() and skips the refresh, so the new state arrives with the next poll.
    if (jsonText(reply, "state") == QLatin1String("password_required"))
        throw FormatError(QStringLiteral("password required"), QStringLiteral("Введите пароль двухэтапной проверки"));
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::connectWhatsapp()
{
    const Json empty = Json::object();
    QCoro::Task<Json> connecting = call(QStringLiteral("/api/connect/whatsapp"), QStringLiteral("POST"), empty);
    co_await std::move(connecting);
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::savePermissions()
{
    Json record = Json::object();
    record["history_read"] = _permissions.historyRead;
    record["download_files"] = _permissions.downloadFiles;
    record["allow_any_recipient"] = _permissions.allowAnyRecipient;
    record["contacts_read"] = _permissions.contactsRead;
    record["send_text"] = _permissions.sendText;
    record["send_file"] = _permissions.sendFile;
    record["require_confirmation"] = _permissions.requireConfirmation;
    // The sum is in milliseconds and the result in seconds with a fraction. If the clock read 5500
    // and the period were 60 seconds, 5500 + 60000 = 65500 would give 65.5. Each save starts the
    // period anew.
    record["expires"] = double(_clock.wallMillis() + kMessagingPermissionSeconds * 1000) / 1000.0;
    record["recipients"] = _recipients;
    QCoro::Task<Json> saving =
        call(QStringLiteral("/api/permissions/") + _selectedProvider, QStringLiteral("PUT"), record);
    co_await std::move(saving);
    // Cleared only after the service took the record, so a failed save keeps the edits. It must
    // come before refresh(), which would otherwise not load the saved version.
    _unsaved = false;
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::revoke()
{
    QCoro::Task<Json> revoking = call(QStringLiteral("/api/revoke/") + _selectedProvider, QStringLiteral("POST"));
    co_await std::move(revoking);
    // Unsaved edits are given up, so that the refresh shows what the service holds after the
    // revocation.
    _unsaved = false;
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::signOut()
{
    QCoro::Task<Json> leaving = call(QStringLiteral("/api/disconnect/") + _selectedProvider, QStringLiteral("POST"));
    co_await std::move(leaving);
    _unsaved = false;
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::resolve()
{
    Json body = Json::object();
    body["query"] = text(MessagingField::RecipientQuery).trimmed().toStdString();
    QCoro::Task<Json> resolving = call(QStringLiteral("/api/resolve/") + _selectedProvider, QStringLiteral("POST"), body);
    const Json reply = co_await std::move(resolving);
    const Json &id = jsonAt(reply, "id");
    // Without a string id nothing is added, and the list and selection stay as they were.
    if (!id.is_string())
        badReply();
    const QString recipient = QString::fromStdString(id.get<std::string>());
    addRecipient(recipient, jsonAt(reply, "title"));
    _selectedRecipient = recipient;
    // The recipient is so far only in the local list; the service learns of it through
    // savePermissions().
    _unsaved = true;
}

QCoro::Task<> MessagingSettingsState::findContacts()
{
    // Needed besides the check in call(), because the wait for the owner's choice does not go
    // through call().
    QPointer<MessagingSettingsState> self(this);
    const QString path = QStringLiteral("/api/contacts/") + _selectedProvider + QStringLiteral("?query=")
                         + MessagingLocalApi::encodeComponent(text(MessagingField::RecipientQuery).trimmed());
    QCoro::Task<Json> searching = call(path);
    const Json reply = co_await std::move(searching);
    const Json items = objectsOf(jsonAt(reply, "items"));
    // With no chooser set, the search ends quietly and changes nothing.
    if (!_chooseContact)
        co_return;
    // The page stays busy while the owner chooses.
    QCoro::Task<std::optional<Json>> choosing = _chooseContact(items);
    const std::optional<Json> choice = co_await std::move(choosing);
    // The guard is tested before any member is used. Closing without a choice leaves the
    // recipients and the unsaved flag untouched.
    if (!self || self->_disposed || !choice)
        co_return;
    const QString id = messagingRecipientId(*choice);
    addRecipient(id, jsonAt(*choice, "title"));
    _selectedRecipient = id;
    _unsaved = true;
}

QCoro::Task<> MessagingSettingsState::searchHistory()
{
    const std::optional<QString> chat = _selectedRecipient;
    if (!chat)
        co_return;
    Json body = Json::object();
    body["account"] = "telegram";
    body["recipient_id"] = chat->toStdString();
    body["query"] = text(MessagingField::ChatSearch).trimmed().toStdString();
    body["limit"] = 10;
    QCoro::Task<Json> searching = call(QStringLiteral("/api/history/telegram"), QStringLiteral("POST"), body);
    const Json reply = co_await std::move(searching);
    const Json items = objectsOf(jsonAt(reply, "items"));
    // Set together with the results and only after the reply passed its checks, so a failed search
    // leaves the earlier pair matching.
    _searchedChat = chat;
    _results = items;
}

QCoro::Task<> MessagingSettingsState::download(int resultIndex)
{
    // An index outside the list is ignored without an error. With three results, 0 to 2 are
    // accepted.
    if (resultIndex < 0 || std::size_t(resultIndex) >= _results.size())
        co_return;
    const Json result = _results[std::size_t(resultIndex)];
    Json body = Json::object();
    body["account"] = "telegram";
    // Uses the chat that was searched, not the current selection, which chooseRecipient() can
    // change while the results remain on the page.
    body["recipient_id"] = _searchedChat ? Json(_searchedChat->toStdString()) : Json();
    body["message_id"] = jsonAt(result, "message_id");
    body["media_id"] = jsonAt(jsonAt(result, "attachment"), "media_id");
    QCoro::Task<Json> fetching = call(QStringLiteral("/api/download/telegram"), QStringLiteral("POST"), body);
    const Json reply = co_await std::move(fetching);
    _downloadNote = QStringLiteral("Скачано в зельвору: ") + jsonShown(jsonAt(jsonAt(reply, "attachment"), "name"));
}

QCoro::Task<> MessagingSettingsState::chooseFile()
{
    QPointer<MessagingSettingsState> self(this);
    QCoro::Task<std::optional<QString>> asking = DesktopPlatform::chooseFile();
    const std::optional<QString> path = co_await std::move(asking);
    if (!self || self->_disposed || !path)
        co_return;
    const QFileInfo info(*path);
    const QString tooLarge = QStringLiteral("Файл превышает 25 МиБ");
    // Turns away a large file before anything is read. The length is checked again after reading.
    if (info.size() > kMessagingAttachmentBytes)
        throw FormatError(QStringLiteral("file size"), tooLarge);
    // The worker shares ownership of these two values and captures no page pointer, so it can
    // finish even if the page has gone.
    auto bytes = std::make_shared<QByteArray>();
    auto readable = std::make_shared<bool>(false);
    const QString file = *path;
    QCoro::Task<> reading = runOffLoop([bytes, readable, file] {
        QFile source(file);
        // On a failed open the flag stays false, and the error is raised after the wait, back in
        // the coroutine.
        if (!source.open(QIODevice::ReadOnly))
            return;
        // The file may grow after its length was checked.
        *bytes = source.read(kMessagingAttachmentBytes + 1);
        *readable = source.error() == QFileDevice::NoError;
    });
    co_await std::move(reading);
    // The wait for the worker does not pass through call(), so the page must be checked again
    // here.
    if (!self || self->_disposed)
        co_return;
    if (!*readable)
        throw UserError(QStringLiteral("Не удалось прочитать файл: ") + file);
    if (bytes->size() > kMessagingAttachmentBytes)
        throw FormatError(QStringLiteral("file size"), tooLarge);
    const QString target = QStringLiteral("/api/attachments?name=") + MessagingLocalApi::encodeComponent(info.fileName());
    QCoro::Task<Json> uploading = call(target, QStringLiteral("POST"), std::nullopt, *bytes);
    const Json reply = co_await std::move(uploading);
    Json held = Json::object();
    held["id"] = jsonAt(reply, "id");
    held["name"] = jsonAt(reply, "name");
    // Only the id and name are kept, not the contents. An earlier attachment is replaced only once
    // the new upload has succeeded.
    _attachment = held;
}

QCoro::Task<> MessagingSettingsState::send()
{
    // The draft refers to the saved account, so permissions that exist only on the page must be
    // stored first.
    if (_unsaved)
        throw FormatError(QStringLiteral("unsaved"), QStringLiteral("Сначала сохраните разрешения"));
    Json body = Json::object();
    body["account"] = _selectedProvider.toStdString();
    body["recipient_id"] = _selectedRecipient ? Json(_selectedRecipient->toStdString()) : Json();
    body["text"] = text(MessagingField::Message).toStdString();
    body["attachment_id"] = _attachment ? jsonAt(*_attachment, "id") : Json("");
    // Ties the draft to the revision of the permissions in the last status read.
    body["permission_revision"] = jsonAt(account(), "revision");
    QCoro::Task<Json> drafting = call(QStringLiteral("/api/drafts"), QStringLiteral("POST"), body);
    co_await std::move(drafting);
    // The text and the attachment are cleared only after the draft is accepted; a failure leaves
    // both in place for another try.
    setText(MessagingField::Message, QString());
    _attachment.reset();
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

QCoro::Task<> MessagingSettingsState::confirm(QString itemId)
{
    QCoro::Task<Json> confirming =
        call(QStringLiteral("/api/confirm/") + MessagingLocalApi::encodeComponent(itemId), QStringLiteral("POST"));
    co_await std::move(confirming);
    // Rereads the outbox so that the item's new state shows without waiting for the next poll. A
    // failed confirmation skips this.
    QCoro::Task<> refreshing = refresh();
    co_await std::move(refreshing);
}

} // namespace quillon
