// The console's state: set-up, the 2 s refresh, the host, folder and chat
// selection and the two small files it keeps.

#include "phone_controls.h"

#include "async.h"
#include "atomic_file.h"
#include "clock.h"
#include "conversation_scrollback.h"
#include "crypto.h"
#include "desktop_platform.h"
#include "desktop_voice_service.h"
#include "errors.h"
#include "local_speech.h"
#include "network.h"
#include "relay_client.h"
#include "remote_wake_client.h"
#include "strict_json.h"
#include "usage_accounting.h"
#include "workspace.h"
#include "workspace_layout.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <random>

namespace quillon {

const QString PhoneControlsState::kSelectionFile = QStringLiteral("phone-selection.json");
const QString PhoneControlsState::kAccessFile = QStringLiteral("phone-access.json");

namespace {

using phone_page::textOf;

// Reads an integer without coercion: a missing key, the string "7" or the fraction 7.5 all give
// nullopt, so an absent revision can be told from revision 0.
std::optional<qint64> integerOf(const Json &map, const char *key)
{
    if (!map.is_object() || !map.contains(key) || !map[key].is_number_integer())
        return std::nullopt;
    return map[key].get<qint64>();
}

// The word "null" stands for an absent id inside composed keys, as in "null/null"; JSON bodies go
// through textOrNull instead, which writes a real null.
QString orNull(const std::optional<QString> &value) { return value.value_or(QStringLiteral("null")); }

Json textOrNull(const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(nullptr); }

// The view has to be an object, since value() throws on other kinds of JSON. Entries that are not
// objects or have no text id are passed over by textOf.
bool hasProject(const Json &view, const QString &id)
{
    const Json projects = view.value("projects", Json::array());
    if (!projects.is_array())
        return false;
    for (const Json &project : projects)
        if (textOf(project, "id") == id)
            return true;
    return false;
}

QString refreshFailureText(const std::exception_ptr &failure)
{
    try {
        // Rethrowing lets the handlers sort the stored failure by type. A transport error of kind
        // Other matches its handler but returns nothing there, so it falls through to the general
        // text at the end.
        std::rethrow_exception(failure);
    } catch (const RelayFailure &relay) {
        return QStringLiteral("Сервер ответил ошибкой ") + QString::number(relay.status())
               + QStringLiteral(". Состояние пока не подтверждено");
    } catch (const RelayTransportError &transport) {
        if (transport.kind() != RelayTransportError::Kind::Other)
            return QStringLiteral("Не удалось проверить связь с сервером. Повторяем подключение…");
    } catch (const TimeoutFailure &) {
        return QStringLiteral("Не удалось проверить связь с сервером. Повторяем подключение…");
    } catch (...) {
    }
    return QStringLiteral("Не удалось обновить состояние. Повторяем подключение…");
}

// The view's own editor chats by id, each catalogue entry merged over the
// entry of its id (catalogue fields win), in first-seen order.
Json mergedEditorChats(const Json &own, const std::vector<Json> &catalog)
{
    // A plain list of pairs instead of a map, because the result has to keep first-seen order; the
    // linear search is the price for it.
    std::vector<std::pair<std::string, Json>> merged;
    const auto idText = [](const Json &entry) {
        const Json id = entry.value("id", Json());
        // An id that is not text is compared by its JSON form, so the number 7 and the string "7"
        // name the same entry, and entries without an id share the key "null".
        return id.is_string() ? id.get<std::string>() : id.dump();
    };
    const auto put = [&](const Json &entry, bool over) {
        const std::string id = idText(entry);
        for (auto &[known, value] : merged) {
            if (known != id)
                continue;
            // Among the view's own entries the first of an id wins, while a catalogue entry
            // overwrites field by field. Own {id: a, title: x, busy: true} and catalogue {id: a,
            // title: y} give {id: a, title: y, busy: true}.
            if (over)
                for (const auto &[k, v] : entry.items())
                    value[k] = v;
            return;
        }
        merged.emplace_back(id, entry);
    };
    if (own.is_array())
        for (const Json &entry : own)
            if (entry.is_object())
                put(entry, false);
    for (const Json &entry : catalog)
        if (entry.is_object())
            put(entry, true);
    Json chats = Json::array();
    for (const auto &[id, entry] : merged)
        chats.push_back(entry);
    return chats;
}

quint32 secureBelow30Bits()
{
    // deviceRandom hands out text, so it is decoded back to bytes before they are folded into a
    // number, first byte highest.
    const QByteArray bytes = QByteArray::fromBase64(deviceRandom(4).toLatin1(), QByteArray::Base64UrlEncoding
                                                                                     | QByteArray::OmitTrailingEquals);
    quint32 value = 0;
    for (char byte : bytes)
        value = (value << 8) | quint8(byte);
    // The mask keeps the low 30 bits, giving 0 to 1073741823: the bytes FF 00 00 01 make
    // 0xFF000001, which becomes 0x3F000001.
    return value & ((1u << 30) - 1);
}

// A failed write leaves the previous choice; the page works on without it.
void writeQuietly(const QString &path, const Json &value)
{
    try {
        writeFileAtomically(path, QByteArray::fromStdString(value.dump()));
    } catch (...) {
    }
}

} // namespace

// Slashes are encoded too, so an id such as "a/b" becomes "a%2Fb" and stays one segment of the
// path.
QString phonePathSegment(const QString &id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

QString phoneQueryValue(const QString &value)
{
    // Spaces are left out of the encoding and then turned into plus signs. A plus in the value has
    // already become %2B by then, so the two stay apart: "a b+c" gives "a+b%2Bc".
    return QString::fromLatin1(QUrl::toPercentEncoding(value, " ")).replace(u' ', u'+');
}

QString phoneCommandRoute(const std::optional<QString> &conversation)
{
    if (!conversation)
        return QStringLiteral("/api/commands");
    return QStringLiteral("/api/conversations/") + phonePathSegment(*conversation) + QStringLiteral("/commands");
}

// Builds the body of a command from the page's choice. An absent host or folder is sent as an
// explicit null, the text loses its outer blanks, and of each attached file only the id goes
// along; with no files the "attachments" key is left out.
Json phoneCommandFields(const std::optional<QString> &host, const std::optional<QString> &project,
                        const QString &text, const std::vector<Json> &attached, bool fullAccess, const Json &view)
{
    Json body = Json::object();
    body["host_id"] = textOrNull(host);
    body["project_id"] = textOrNull(project);
    body["text"] = text.trimmed().toStdString();
    if (!attached.empty()) {
        Json ids = Json::array();
        for (const Json &file : attached)
            ids.push_back(file.value("id", Json()));
        body["attachments"] = ids;
    }
    // Full access is sent as true only when the owner's switch is on and both flags of the view
    // are exactly true. With the switch on and "relay_full_access" missing, the command goes out
    // with false.
    body["full_access"] = fullAccess && view.value("full_access", Json()) == true
                          && view.value("relay_full_access", Json()) == true;
    return body;
}

QString phoneCommandId() { return deviceRandom(24); }

// Wires the page to its helpers, then reads the stored choice, and only after that starts polling,
// so that the first pass already works from the remembered host, folder and chat. With pollNow
// false nothing is asked for until setPolling or refresh is called.
PhoneControlsState::PhoneControlsState(NetworkLink &link, QObject *parent, bool pollNow) : QObject(parent), _link(link)
{
    chooseFile = [] { return FileExchange::choose(); };
    _usage = UsageAccounting::acquire(link);
    _remoteWake = &RemoteWakeClient::acquire(link);
    connect(_remoteWake, &RemoteWakeClient::changed, this, &PhoneControlsState::_rebuild);
    // The callbacks below are handed to other objects and can run after the page is gone, so they
    // hold a QPointer, which turns null when the page is destroyed, instead of a bare pointer.
    QPointer<PhoneControlsState> self(this);
    _scrollback = new ConversationScrollback(
        [self]() -> std::optional<QString> { return self ? self->historyScope() : std::nullopt; },
        [self](QString path) -> QCoro::Task<Json> {
            if (!self)
                throw UserError(QStringLiteral("Пульт закрыт"));
            // The flag is appended with an ampersand, so the path given here must already carry a
            // query.
            if (self->view.value("vscode_history", Json()) == 1)
                path += QStringLiteral("&include_pending=1");
            return self->_link.call(path);
        },
        this);
    connect(_scrollback, &ConversationScrollback::changed, this, &PhoneControlsState::_rebuild);
    link.registerAccountGuard(this, [self] { return self && self->workInProgress(); });
    _layout = new WorkspaceLayout(this);
    connect(_layout, &WorkspaceLayout::changed, this, &PhoneControlsState::_rebuild);
    _readFiles();
    _refreshTimer = clock().createTimer();
    connect(_refreshTimer.get(), &Timer::timeout, this, [self] {
        if (self && !self->_disposed)
            runDetached(self->refresh());
    });
    if (pollNow)
        setPolling(true);
}

// Does nothing when polling is already in the wanted state, so a repeated call starts no extra
// pass. Switching on refreshes at once instead of waiting for the first tick.
void PhoneControlsState::setPolling(bool on)
{
    if (_disposed || !_refreshTimer || on == _refreshTimer->isActive())
        return;
    if (!on) {
        _refreshTimer->stop();
        return;
    }
    _refreshTimer->start(kRefreshMs, true);
    runDetached(refresh());
}

bool PhoneControlsState::polling() const { return _refreshTimer && _refreshTimer->isActive(); }

PhoneControlsState::~PhoneControlsState() { dispose(); }

// Can be called early by the owner and runs again from the destructor, where the flag makes it a
// no-op. Everything taken in the constructor is given back here.
void PhoneControlsState::dispose()
{
    if (_disposed)
        return;
    // Set before anything is released: a coroutine that resumes later tests this flag and leaves
    // without touching the released helpers.
    _disposed = true;
    if (_remoteWake) {
        disconnect(_remoteWake, nullptr, this, nullptr);
        _remoteWake->release();
        _remoteWake = nullptr;
    }
    if (_usage) {
        _usage->release();
        _usage = nullptr;
    }
    disconnect(_scrollback, nullptr, this, nullptr);
    _scrollback->dispose();
    _link.unregisterAccountGuard(this);
    disconnect(_layout, nullptr, this, nullptr);
    _refreshTimer.reset();
    _noticeTimer.reset();
    if (_speech)
        _speech->dispose();
}

Clock &PhoneControlsState::clock() const { return _link.controller().clock(); }

QString PhoneControlsState::_profile() const { return _link.controller().profileDirectory(); }

bool PhoneControlsState::workInProgress() const
{
    // A command id that is still held counts as work even when no request is running. The folder
    // command, for one, keeps its id from the post until _settleControlCommand finds its job
    // finished.
    return sending || uploading || controlPending || commandId.has_value() || controlCommandId.has_value();
}

void PhoneControlsState::_rebuild()
{
    if (!_disposed)
        Q_EMIT changed();
}

void PhoneControlsState::setComposer(const QString &text)
{
    // Unchanged text emits nothing, so an input field that writes back the text it was just given
    // by changed() does not start a loop.
    if (composer == text)
        return;
    composer = text;
    _rebuild();
}

// Made on first use. changeHost and setInForeground test _speech directly, so they do not create
// the object merely to stop it.
LocalSpeech &PhoneControlsState::speech()
{
    if (!_speech)
        _speech = std::make_shared<LocalSpeech>();
    return *_speech;
}

std::shared_ptr<VoiceInputService> PhoneControlsState::voiceService()
{
    // The service is kept for one host and made anew once chosenHost differs. A caller still
    // holding the earlier shared pointer keeps that service alive.
    if (_voice && _voiceHost == chosenHost)
        return _voice;
    _voiceHost = chosenHost;
    // Called for its effect only: _speech may still be null, and it is passed to the new service
    // just below.
    speech();
    _voice = std::make_shared<SpeechAwareVoice>(std::make_shared<DesktopVoiceService>(DesktopPlatform::messenger()),
                                                _speech);
    return _voice;
}

namespace {

// Both files hold a few short ids; anything bigger is not ours.
constexpr qint64 kStoredChoiceMaxBytes = 16 * 1024;

// A stored choice through the strict reader; a missing, linked, oversized or
// malformed file reads as null, so the page starts from its defaults.
Json storedChoice(const QString &folder, const QString &name)
{
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(folder + u'/' + name, kStoredChoiceMaxBytes, folder);
        if (!bytes)
            return Json();
        return parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                               std::size_t(kStoredChoiceMaxBytes));
    } catch (const std::exception &) {
        return Json();
    }
}

} // namespace

void PhoneControlsState::_readFiles()
{
    const QString folder = _profile();
    {
        const Json stored = storedChoice(folder, kSelectionFile);
        // Each key in turn; the first that is not of its form ends the read.
        if (stored.is_object()) {
            // A missing key reads as null and counts as "not chosen". A value of another kind
            // stops the read but keeps what came before: with a number under "project" the host
            // stays set, while folder and chat keep their defaults.
            const Json host = stored.value("host", Json());
            if (host.is_string() || host.is_null()) {
                chosenHost = host.is_string() ? std::optional(QString::fromStdString(host.get<std::string>())) : std::nullopt;
                const Json project = stored.value("project", Json());
                if (project.is_string() || project.is_null()) {
                    projectId = project.is_string() ? std::optional(QString::fromStdString(project.get<std::string>()))
                                                    : std::nullopt;
                    chosenConversation = textOf(stored, "conversation_id");
                }
            }
        }
    }
    {
        const Json stored = storedChoice(folder, kAccessFile);
        // Only a stored false turns the switch off; with a missing or malformed file it is on.
        // phoneCommandFields still asks for both flags of the view before it sends true.
        fullAccess = !(stored.is_object() && stored.value("full_access", Json()) == false);
    }
}

// The key under which drafts and attachments are kept: "conversation:c1" once a chat is known,
// otherwise host and folder, as in "h1/p1" or "h1/null". It follows the current selection, so a
// draft has to be stored before the selection fields change.
QString PhoneControlsState::_conversationKey() const
{
    if (chosenConversation)
        return QStringLiteral("conversation:") + *chosenConversation;
    return orNull(chosenHost) + u'/' + orNull(projectId);
}

// Asking for the list creates an empty one for a new key. The reference belongs to the key of this
// moment, so it must be fetched again after the selection changes.
std::vector<Json> &PhoneControlsState::attached() { return attachments[_conversationKey()]; }

// Names the history that the scrollback may load, or nothing while the view on screen belongs to
// another folder than the selected one. The parts are server, owner, chat, host, folder and
// thread; if any of them changes, the scope is a different one.
std::optional<QString> PhoneControlsState::historyScope() const
{
    if (!_link.signedIn() || !_link.trusted() || !chosenConversation || !projectId
        || textOf(view, "selected_id") != projectId)
        return std::nullopt;
    // The first of network, user name and device id that is present stands for the owner; with
    // none of them the part is empty.
    const QString owner = _link.networkId().value_or(_link.username().value_or(_link.deviceId().value_or(QString())));
    const Json thread = view.value("thread_id", Json());
    const QString threadText = thread.is_string() ? QString::fromStdString(thread.get<std::string>())
                                                  : QString::fromStdString(thread.dump());
    return QStringList{_link.serverBase(), owner, *chosenConversation, *chosenHost, *projectId, threadText}.join(u'|');
}

std::vector<Json> PhoneControlsState::hosts() const
{
    std::vector<Json> out;
    // The tests are strict in opposite ways: a device without "trusted" is left out, whereas one
    // without "revoked" stays in.
    for (const Json &device : _link.devices())
        if (device.value("kind", Json()) == "host" && device.value("trusted", Json()) == true
            && device.value("revoked", Json()) != true && device.value("id", Json()).is_string())
            out.push_back(device);
    return out;
}

QString PhoneControlsState::_newSelectionRequestId() const
{
    // The clock only moves in milliseconds, the factor of 1000 adding no precision, so the random
    // part is what separates two ids made within the same millisecond.
    return QStringLiteral("selection-") + QString::number(clock().wallMillis() * 1000) + u'-'
           + QString::number(secureBelow30Bits());
}

// Leaving the foreground stops speech but not the refresh timer. Coming back asks for the state at
// once instead of waiting for the next tick.
void PhoneControlsState::setInForeground(bool resumed)
{
    inForeground = resumed;
    if (!resumed && _speech)
        runDetached(_speech->stop());
    _rebuild();
    if (resumed)
        runDetached(refresh());
}

QCoro::Task<> PhoneControlsState::refresh()
{
    // One pass at a time. A call made during a pass returns at once without waiting for it, so
    // awaiting refresh() does not by itself promise newer state.
    if (refreshing || _disposed)
        co_return;
    refreshing = true;
    partialNotice.reset();
    QPointer<PhoneControlsState> self(this);
    std::exception_ptr failure;
    try {
        auto awaited1_ = _refreshPass();
        co_await std::move(awaited1_);
    } catch (...) {
        // The failure is held back instead of thrown on, because the flag below has to be cleared
        // in every case; left set, it would turn all later refreshes into no-ops.
        failure = std::current_exception();
    }
    // Comes before any member is written: the page may have been destroyed while the pass was
    // waiting.
    if (!self)
        co_return;
    refreshing = false;
    (void)failure;
    _rebuild();
}

// One pass; a failure that reaches the end is reported by the pass itself.
// Each step that waits checks the page is still there (and still on the same
// pass) before it touches the state; a false step ends the pass.
QCoro::Task<> PhoneControlsState::_refreshPass()
{
    QPointer<PhoneControlsState> self(this);
    // Choices made by the owner raise the generation, and a pass compares it with this number
    // before it adopts a reply. If a pass starts at 4 and changeHost makes it 5, the shared
    // conversation that arrives afterwards is dropped.
    const int start = generation;
    bool hostReached = false;
    try {
        auto linkRefreshed_ = _link.refresh();
        co_await std::move(linkRefreshed_);
        if (!self || _disposed)
            co_return;
        // A device that is not yet trusted stops here, after the link's own refresh; neither the
        // host nor the queue is asked.
        if (!_link.trusted())
            co_return;

        std::optional<Json> adopted;
        // While this page's own choice is still unpublished, the shared conversation is not
        // followed, since adopting it would overwrite what the owner just picked.
        if (!selecting) {
            auto followed_ = _followCurrentConversation(start, adopted);
            if (!co_await std::move(followed_))
                co_return;
        }
        _checkHostList();
        auto hostRead_ = _readChosenHost(adopted, hostReached);
        if (!co_await std::move(hostRead_))
            co_return;
        _restoreDraftOnce();
        auto chats_ = _refreshEditorChats(start);
        if (!co_await std::move(chats_))
            co_return;
        // Has to precede observe() and the rebuild, which both work from this view.
        if (view.is_object() && view.value("vscode_history", Json()) == 1 && view.value("history_total", Json()).is_number_integer())
            view["archive_total"] = view["history_total"];

        _scrollback->observe(historyScope(), view);

        rememberSelection();
        // The host's snapshot is on screen before the side checks and the job
        // list below, not a few round trips later.
        _rebuild();
        auto health_ = _checkHostHealth();
        if (!co_await std::move(health_))
            co_return;
        auto jobs_ = _readJobQueue();
        if (!co_await std::move(jobs_))
            co_return;
        // Both steps look up their command in the job list, so they come after it is read. When
        // that read failed they work from the last list, which _readJobQueue leaves in place.
        _settleControlCommand();
        _settleSentAssignment();
        if (generation == start)
            refreshProblem.reset();
    } catch (...) {
        if (!self || _disposed)
            co_return;
        if (generation == start) {
            // hostReached was set as soon as the host's view had been adopted, so a failure after
            // that, such as one in publishing the selection, is shown as incomplete data and not
            // as a lost connection.
            if (hostReached) {
                partialNotice = QStringLiteral("Не все данные обновлены. Связь с ПК подтверждена");
                refreshProblem.reset();
            } else {
                refreshProblem = refreshFailureText(std::current_exception());
            }
        }
    }
}

// The shared current conversation: followed unless this page is busy on its
// own one; a reply naming a conversation, host and folder is adopted.
QCoro::Task<bool> PhoneControlsState::_followCurrentConversation(int start, std::optional<Json> &adopted)
{
    QPointer<PhoneControlsState> self(this);
    std::optional<Json> reply;
    try {
        auto awaited3_ = _link.call(QStringLiteral("/api/conversations/current"));
        reply = co_await std::move(awaited3_);
    } catch (const RelayFailure &relay) {
        // A 404 means there is no shared conversation. The reply stays empty and the pass goes on
        // with this page's own selection; other statuses end the pass.
        if (relay.status() != 404)
            throw;
    }
    if (!self || _disposed || generation != start)
        co_return false;
    if (!reply)
        co_return true;
    // Remembered for the next choice made here: changeHost and _chooseDirectory copy it, and
    // _publishSelection sends it as the expected revision.
    if (const auto revision = integerOf(*reply, "selection_revision"))
        knownRevision = revision;
    const std::optional<QString> shared = textOf(*reply, "conversation_id");
    // A page with a send, an upload or a folder command under way stays on its own chat. That chat
    // is read by its id instead, so the view keeps moving while the switch waits.
    if (chosenConversation && shared != chosenConversation
        && (sending || uploading || controlPending || commandId)) {
        selectionNotice = QStringLiteral(
            "На другом устройстве открыт другой чат. Переход после завершения текущей операции.");
        reply.reset();
        try {
            auto awaited4_ = _link.call(QStringLiteral("/api/conversations/")
                                        + phonePathSegment(*chosenConversation));
            reply = co_await std::move(awaited4_);
        } catch (const RelayFailure &relay) {
            if (relay.status() != 404)
                throw;
        }
        if (!self || _disposed || generation != start)
            co_return false;
    } else {
        selectionNotice.reset();
        if (shared && shared != chosenConversation) {
            // The composer is swapped while chosenConversation still names the old chat. Done
            // after the assignment below, the old text would be filed under the new chat's key.
            drafts[_conversationKey()] = composer;
            const auto found = drafts.find(QStringLiteral("conversation:") + *shared);
            composer = found == drafts.end() ? QString() : found->second;
            if (_speech)
                runDetached(_speech->stop());
        }
    }
    // All three ids are needed for an adoption. A reply lacking one leaves the selection alone,
    // and _readChosenHost then asks the host itself; an adopted reply spares that request.
    if (reply && textOf(*reply, "conversation_id") && textOf(*reply, "host_id")
        && textOf(*reply, "selected_id")) {
        chosenConversation = textOf(*reply, "conversation_id");
        chosenHost = textOf(*reply, "host_id");
        projectId = textOf(*reply, "selected_id");
        view = *reply;
        adopted = *reply;
    }
    co_return true;
}

// A chosen host the device list no longer names is dropped; without one the
// first host is taken, unless the last one was dropped.
void PhoneControlsState::_checkHostList()
{
    const std::vector<Json> hostList = hosts();
    const auto listed = [&](const QString &id) {
        for (const Json &host : hostList)
            if (textOf(host, "id") == id)
                return true;
        return false;
    };
    // Applies only without a chosen conversation. With one, an unlisted host stays selected.
    if (!chosenConversation && chosenHost && !listed(*chosenHost)) {
        chosenHost.reset();
        projectId.reset();
        view = Json::object();
        // Stays set until changeHost clears it, so that the next pass does not silently move the
        // owner to another computer.
        hostDropped = true;
        ++generation;
    }
    if (!chosenHost && !hostDropped && !hostList.empty())
        chosenHost = textOf(hostList.front(), "id");
}

// The chosen host's view, used only while the host and the pass's generation
// stay the same; then the selection is published and the folder checked.
QCoro::Task<bool> PhoneControlsState::_readChosenHost(std::optional<Json> adopted, bool &hostReached)
{
    // Taken afresh instead of using the number the pass began with, because _checkHostList may
    // just have raised it by dropping a host.
    const int current = generation;
    const std::optional<QString> host = chosenHost;
    if (!host) {
        view = Json::object();
        projectId.reset();
        co_return true;
    }
    Json hostView;
    if (adopted) {
        hostView = *adopted;
    } else {
        auto read_ = _askHostView(*host);
        const std::optional<Json> asked = co_await std::move(read_);
        if (!asked)
            co_return false;
        hostView = *asked;
    }
    // The owner may have picked another host or folder while the view was on its way; used now,
    // the reply would put the old host's state under the new choice.
    if (generation != current || chosenHost != host)
        co_return false;
    view = hostView;
    hostReached = true;
    if (const auto conversation = textOf(view, "conversation_id")) {
        chosenConversation = conversation;
        // Publishing waits until the view has named the conversation, because the choice is made
        // by host and folder while the server is told a conversation id. A refused publication
        // ends the pass before the folder check.
        if (selecting) {
            auto published_ = _publishSelection(*conversation);
            if (!co_await std::move(published_))
                co_return false;
        }
    }
    _checkProject(*host);
    co_return true;
}

// The host's view, then its folder's conversation over it; none when the
// page went meanwhile.
QCoro::Task<std::optional<Json>> PhoneControlsState::_askHostView(QString host)
{
    QPointer<PhoneControlsState> self(this);
    Json hostView;
    try {
        auto awaited5_ = _link.call(QStringLiteral("/api/hosts/") + phonePathSegment(host)
                                    + QStringLiteral("/view"));
        hostView = co_await std::move(awaited5_);
    } catch (const RelayFailure &relay) {
        // The page may have gone while the view was asked for.
        if (!self || _disposed || relay.status() != 404 || !projectId)
            throw;
        hostView = Json::parse(R"({"online": false, "projects": []})");
    }
    if (!self || _disposed)
        co_return std::nullopt;
    // The page's own folder goes first; the host's selected one is used only when the page has
    // none.
    const std::optional<QString> project = projectId ? projectId : textOf(hostView, "selected_id");
    if (project && !project->isEmpty()) {
        try {
            auto awaited6_ = _link.call(
                QStringLiteral("/api/conversations/resolve?host_id=") + phoneQueryValue(host)
                + QStringLiteral("&project_id=") + phoneQueryValue(*project));
            const Json resolved = co_await std::move(awaited6_);
            // The resolved conversation replaces the whole host view, so it must be for the folder
            // asked about. Otherwise the plain host view stays, as it does after a 404.
            if (textOf(resolved, "conversation_id") && textOf(resolved, "selected_id") == project)
                hostView = resolved;
        } catch (const RelayFailure &relay) {
            if (relay.status() != 404)
                throw;
        }
        if (!self || _disposed)
            co_return std::nullopt;
    }
    co_return hostView;
}

// This page's choice of conversation becomes the shared one; a 409 means
// another device changed it first, and the pass ends.
QCoro::Task<bool> PhoneControlsState::_publishSelection(QString conversation)
{
    QPointer<PhoneControlsState> self(this);
    Json body = Json::object();
    // The revision is the one known when the owner chose. If that was 12 and another device has
    // since moved the selection to 13, the request still expects 12. The id is also made at the
    // time of choice, so a retry in a later pass repeats it.
    if (awaitedRevision) {
        body["expected_revision"] = *awaitedRevision;
        body["request_id"] = textOrNull(selectionRequestId);
    }
    try {
        auto awaited7_ = _link.call(QStringLiteral("/api/conversations/") + phonePathSegment(conversation)
                                        + QStringLiteral("/select"),
                                    body);
        const Json reply = co_await std::move(awaited7_);
        if (!self || _disposed)
            co_return false;
        if (const auto revision = integerOf(reply, "selection_revision"))
            knownRevision = revision;
        selecting = false;
    } catch (const RelayFailure &relay) {
        // Any other failure is thrown on with "selecting" still set, so the next pass tries to
        // publish again.
        if (relay.status() != 409)
            throw;
        if (!self || _disposed)
            co_return false;
        // The local choice is given up here: with the flag cleared, the next pass follows the
        // shared conversation.
        selecting = false;
        selectionNotice = QStringLiteral("Выбор чата изменился. Синхронизируем с другими устройствами…");
        refreshProblem.reset();
        co_return false;
    }
    co_return true;
}

// A folder the view does not list is replaced, unless a send to an offline
// host is under way.
void PhoneControlsState::_checkProject(const QString &host)
{
    if (projectId && hasProject(view, *projectId))
        return;
    // An offline host can answer with an empty folder list, which would otherwise clear the folder
    // while a message for it is still being sent.
    const bool keep = sending && chosenHost == host && projectId && view.value("online", Json()) != true;
    if (keep)
        return;
    // The host's selected folder is taken if it is listed, else the first one, else none. With
    // folders a and c, a selected c gives c, while a selected d that is not listed gives a.
    const std::optional<QString> selected = textOf(view, "selected_id");
    const Json projects = view.value("projects", Json::array());
    if (selected && hasProject(view, *selected))
        projectId = selected;
    else if (projects.is_array() && !projects.empty() && textOf(projects.front(), "id"))
        projectId = textOf(projects.front(), "id");
    else
        projectId.reset();
}

void PhoneControlsState::_restoreDraftOnce()
{
    // changeHost clears the folder, so the draft's key is only known after a pass has found one;
    // until then the request for a draft stays open. Text typed in the meantime is kept in place
    // of the stored draft.
    if (!restoreDraft || !projectId)
        return;
    if (composer.isEmpty()) {
        const auto found = drafts.find(_conversationKey());
        composer = found == drafts.end() ? QString() : found->second;
    }
    restoreDraft = false;
}

// The editor-chat catalogue, read at most every side-check period per
// account and host, merged over the view's own editor chats.
QCoro::Task<bool> PhoneControlsState::_refreshEditorChats(int start)
{
    QPointer<PhoneControlsState> self(this);
    if (!_link.signedIn() || !_link.trusted() || !chosenHost)
        co_return true;
    const QString key = _link.historyIdentity() + u'|' + *chosenHost;
    // Another account or host empties the catalogue at once and makes it due, so chats of the
    // previous host are not merged into this view.
    if (catalogKey != key) {
        catalog.clear();
        catalogCheckedAt.reset();
        catalogKey = key;
    }
    const qint64 now = clock().monotonicMillis();
    if (!catalogCheckedAt || now - *catalogCheckedAt >= kSideChecksMs) {
        // Stamped before the request, so a failed read also waits a full period before it is tried
        // again. The failure itself is swallowed and the last catalogue stays in use.
        catalogCheckedAt = now;
        const QString catalogHost = *chosenHost;
        std::optional<Json> loaded;
        try {
            auto awaited8_ = _link.vscodeCatalog(catalogHost);
            loaded = co_await std::move(awaited8_);
        } catch (...) {
        }
        if (!self || _disposed || generation != start)
            co_return false;
        // The key is built again after the wait; the reply counts only if account and host are
        // still those it was asked for.
        if (loaded && chosenHost && key == _link.historyIdentity() + u'|' + *chosenHost) {
            catalog.clear();
            // Both an object with "items" and a bare list are accepted.
            const Json items = loaded->is_object() ? loaded->value("items", *loaded) : *loaded;
            if (items.is_array())
                for (const Json &item : items)
                    catalog.push_back(item);
        }
    }
    // Merged on every pass, not only after a new catalogue, because _readChosenHost has just
    // replaced the view with one that lacks the merged entries.
    const Json chats = mergedEditorChats(view.value("vscode_chats", Json::array()), catalog);
    if (view.is_object())
        view["vscode_chats"] = chats;
    co_return true;
}

QCoro::Task<bool> PhoneControlsState::_checkHostHealth()
{
    QPointer<PhoneControlsState> self(this);
    if (!chosenHost)
        co_return true;
    const qint64 now = clock().monotonicMillis();
    if (healthCheckedAt && now - *healthCheckedAt < kSideChecksMs)
        co_return true;
    // Stamped before the call so that failures keep to the same period. Unlike the job list, a
    // failed check discards the old result instead of showing it further.
    healthCheckedAt = now;
    try {
        auto awaited9_ = _link.call(QStringLiteral("/api/network/health?host_id=") + phoneQueryValue(*chosenHost));
        health = co_await std::move(awaited9_);
    } catch (...) {
        // The page may have gone while the check was out.
        if (self && !_disposed)
            health.reset();
    }
    co_return self && !_disposed;
}

// A failed read keeps the last list and says the queue is not confirmed.
QCoro::Task<bool> PhoneControlsState::_readJobQueue()
{
    QPointer<PhoneControlsState> self(this);
    try {
        auto awaited10_ = _link.call(QStringLiteral("/api/jobs"));
        const Json list = co_await std::move(awaited10_);
        if (!self || _disposed)
            co_return false;
        // Cleared only once the new list has arrived. Entries that are not objects are left out,
        // since the settling steps call value() on each job and that throws on other kinds.
        jobs.clear();
        const Json items = list.value("items", Json::array());
        if (items.is_array())
            for (const Json &job : items)
                if (job.is_object())
                    jobs.push_back(job);
        queueConfirmed = true;
        queueNotice.reset();
    } catch (...) {
        if (!self || _disposed)
            co_return false;
        queueConfirmed = false;
        queueNotice = QStringLiteral("Очередь поручений пока не подтверждена");
    }
    co_return true;
}

// The host took the assignment, or refused it: a refusal is shown where the
// owner wrote it, and what was written goes back into the composer (or the
// draft of the chat it was written in) unless the owner has typed anew.
void PhoneControlsState::_settleSentAssignment()
{
    if (!awaitingHost)
        return;
    // A job that is not listed yet, or is still queued, leaves the assignment waiting for a later
    // pass. Any state other than "queued" and "failed" means the host took it, so it is simply
    // forgotten.
    for (const Json &job : jobs) {
        if (textOf(job, "command_id") != awaitingHost->commandId)
            continue;
        const Json state = job.value("state", Json());
        if (state == "queued")
            return;
        if (state == "failed") {
            const std::optional<QString> detail = textOf(job, "detail");
            error = detail && !detail->isEmpty() ? *detail : QStringLiteral("ПК не принял поручение. Текст сохранён.");
            const SentAssignment &sent = *awaitingHost;
            // If the owner has moved on, text and files go to the key stored with the assignment,
            // not to the chat now on screen.
            const bool here = sent.host == chosenHost && sent.project == projectId;
            QString &text = here ? composer : drafts[sent.key];
            if (text.trimmed().isEmpty())
                text = sent.text;
            // Text and files are restored independently: newly typed text does not stop the files
            // from coming back, nor the other way round.
            std::vector<Json> &files = here ? attached() : attachments[sent.key];
            if (files.empty())
                files = sent.attachments;
        }
        // The reset comes last because "sent" refers into this value.
        awaitingHost.reset();
        return;
    }
}

// The folder command this page sent ends when its job has finished.
void PhoneControlsState::_settleControlCommand()
{
    if (!controlCommandId)
        return;
    for (const Json &job : jobs) {
        if (textOf(job, "command_id") != controlCommandId)
            continue;
        const Json state = job.value("state", Json());
        // A job in another state, such as "queued", leaves the page locked for the next pass.
        // "unknown" counts as an end, as waiting on would keep controlPending set.
        if (state != "completed" && state != "failed" && state != "interrupted" && state != "unknown")
            continue;
        controlPending = false;
        if (state == "completed") {
            error.reset();
        } else {
            const std::optional<QString> detail = textOf(job, "detail");
            error = detail && !detail->isEmpty() ? *detail : QStringLiteral("Не удалось открыть папку");
        }
        controlCommandId.reset();
        break;
    }
}

// Switches to another host with no folder or chat yet; the following pass finds both and publishes
// the result. Speech is stopped even when the change is then refused because work is under way.
void PhoneControlsState::changeHost(QString host)
{
    if (_speech)
        runDetached(_speech->stop());
    if (sending || controlPending || uploading || (_remoteWake && _remoteWake->busy))
        return;
    // Stored first, while the key still names the chat being left, for example "h1/p1".
    drafts[_conversationKey()] = composer;
    // Makes a pass already under way discard what it reads for the old host.
    ++generation;
    hostDropped = false;
    restoreDraft = true;
    chosenHost = host;
    chosenConversation.reset();
    // These three belong together: the flag keeps the pass from following the shared chat and
    // makes it publish, and _publishSelection sends the revision and id.
    selecting = true;
    awaitedRevision = knownRevision;
    selectionRequestId = _newSelectionRequestId();
    projectId.reset();
    view = Json::object();
    error.reset();
    controlCommandId.reset();
    composer.clear();
    _rebuild();
    runDetached(refresh());
}

QCoro::Task<> PhoneControlsState::chooseDirectory(QString projectId) { return _chooseDirectory(std::move(projectId)); }

QCoro::Task<> PhoneControlsState::_chooseDirectory(QString id)
{
    QPointer<PhoneControlsState> self(this);
    auto awaited11_ = speech().stop();
    co_await std::move(awaited11_);
    // Tested after the wait for speech to stop, since a send or another folder command may have
    // begun meanwhile.
    if (!self || _disposed || !chosenHost || controlPending || sending || uploading || view.value("busy", Json()) == true)
        co_return;
    const QString host = *chosenHost;
    drafts[_conversationKey()] = composer;
    ++generation;
    projectId = id;
    chosenConversation.reset();
    selecting = true;
    awaitedRevision = knownRevision;
    selectionRequestId = _newSelectionRequestId();
    // With the chat just reset, this is the same key that _conversationKey() would now give.
    const auto draft = drafts.find(host + u'/' + id);
    composer = draft == drafts.end() ? QString() : draft->second;
    error.reset();
    _rebuild();
    // The host already has this folder open, so no command is needed; the next pass publishes the
    // choice.
    if (textOf(view, "selected_id") == id)
        co_return;
    // Without this mark in the view no folder command is sent. The folder stays chosen on the
    // page, and controlPending stays false.
    if (view.value("project_selection", Json()) != true) {
        error = QStringLiteral("Обновите компьютерный хост: пока папка переключается только при отправке поручения.");
        _rebuild();
        co_return;
    }
    const QString command = QStringLiteral("select-") + QString::number(clock().wallMillis() * 1000) + u'-'
                            + QString::number(secureBelow30Bits());
    // Set before the post, so that a pass running during the request can already match the job to
    // this id.
    controlPending = true;
    controlCommandId = command;
    _rebuild();
    auto awaited12_ = _postSelectProject(command, host, id);
    co_await std::move(awaited12_);
}

// Parameters are taken by value because a coroutine keeps its own copies across waits, while a
// reference could outlive the string it names.
QCoro::Task<> PhoneControlsState::_postSelectProject(QString command, QString host, QString project)
{
    QPointer<PhoneControlsState> self(this);
    std::optional<QString> failure;
    try {
        Json body = Json::object();
        body["command_id"] = command.toStdString();
        body["host_id"] = host.toStdString();
        body["project_id"] = project.toStdString();
        body["action"] = "select_project";
        auto awaited13_ = _link.call(QStringLiteral("/api/commands"), body);
        co_await std::move(awaited13_);
        if (!self || _disposed)
            co_return;
        // A successful post does not yet mean the folder is open: controlPending stays set until
        // _settleControlCommand sees the job end. This pass only makes that come sooner.
        auto awaited14_ = refresh();
        co_await std::move(awaited14_);
    } catch (...) {
        // refresh() holds back what its pass throws, so a failure arriving here comes from the
        // post. The command may still have reached the server, which is why the text asks to check
        // the state before repeating.
        failure = currentFailureText();
    }
    if (!self || _disposed || !failure)
        co_return;
    controlPending = false;
    controlCommandId.reset();
    error = QStringLiteral("Не подтверждено открытие папки: ") + *failure
            + QStringLiteral(". Обновите состояние перед повтором.");
    _rebuild();
}

// Gives false when the page is busy or the host offline and nothing was started, true when the
// view confirms the folder, and throws in the remaining cases with a text for the owner.
QCoro::Task<bool> PhoneControlsState::openSidebarChat(Json entry)
{
    QPointer<PhoneControlsState> self(this);
    if (controlPending || sending || uploading || view.value("busy", Json()) == true
        || view.value("online", Json()) != true)
        co_return false;
    // Only entries with an editor id need the confirmation; a plain folder chat passes without
    // "can_continue".
    if (entry.contains("vscode_id") && !entry["vscode_id"].is_null() && entry.value("can_continue", Json()) != true)
        throw FormatError(QStringLiteral("editor_chat_unconfirmed"),
                          QStringLiteral("Сначала подтвердите папку этого чата в Зельворе на компьютере"));
    const std::optional<QString> host = chosenHost;
    const QString id = textOf(entry, "id").value_or(QString());
    auto awaited15_ = chooseDirectory(id);
    co_await std::move(awaited15_);
    const qint64 deadline = clock().monotonicMillis() + kOpenWaitMs;
    // Drives the refreshes itself, so it also works with polling off. The loop is skipped when
    // chooseDirectory needed no command, and it ends at the deadline or when another host is
    // chosen.
    while (self && !_disposed && controlPending) {
        if (chosenHost != host || clock().monotonicMillis() >= deadline)
            break;
        auto awaited16_ = clock().sleep(kOpenPollMs);
        co_await std::move(awaited16_);
        if (!self || _disposed)
            break;
        auto awaited17_ = refresh();
        co_await std::move(awaited17_);
    }
    if (!self || _disposed)
        throw FormatError(QStringLiteral("page_gone"),
                          QStringLiteral("Открытие ещё не подтверждено. Проверьте состояние без повторной отправки"));
    // The absence of an error is not enough: the view itself has to name the folder as selected.
    if (chosenHost == host && textOf(view, "selected_id") == id && !controlPending && !error)
        co_return true;
    const QString text =
        error.value_or(QStringLiteral("Открытие ещё не подтверждено. Проверьте состояние без повторной отправки"));
    throw FormatError(text, text);
}

QCoro::Task<bool> PhoneControlsState::openEditorChat(Json chat)
{
    QPointer<PhoneControlsState> self(this);
    const QString unconfirmed = QStringLiteral("Сначала подтвердите папку этого чата в Зельворе на компьютере");
    std::optional<QString> target;
    bool matched = false;
    const Json projects = view.value("projects", Json::array());
    if (projects.is_array())
        for (const Json &project : projects)
            if (project.is_object() && project.value("thread_id", Json()) == chat.value("id", Json())
                && project.value("directory", Json()) == chat.value("directory", Json()) && textOf(project, "id")) {
                target = textOf(project, "id");
                matched = true;
                break;
            }
    if (!matched)
        target = textOf(chat, "project_id");
    if (!target || (!matched && chat.value("can_continue", Json()) != true))
        throw FormatError(unconfirmed, unconfirmed);
    auto choosing = chooseDirectory(*target);
    co_await std::move(choosing);
    const qint64 deadline = clock().monotonicMillis() + kOpenWaitMs;
    while (self && !_disposed && controlPending && clock().monotonicMillis() < deadline) {
        auto pause = clock().sleep(kOpenPollMs);
        co_await std::move(pause);
        if (!self || _disposed)
            break;
        auto refreshing = refresh();
        co_await std::move(refreshing);
    }
    const QString pending = QStringLiteral("Открытие ещё не подтверждено. Проверьте состояние без повторной отправки");
    if (!self || _disposed)
        throw FormatError(pending, pending);
    // Same test as in openSidebarChat: the view must show the wanted folder, since the loop can
    // also end by running out of time.
    if (textOf(view, "selected_id") == target && !controlPending && !error)
        co_return true;
    const QString text = error.value_or(pending);
    throw FormatError(text, text);
}

void PhoneControlsState::historyScrolled(int fromTop)
{
    // Older messages load once the position is within 100 of the top, so 101 does nothing. A load
    // under way or an error still shown blocks another request, which keeps a failing one from
    // repeating with each scroll movement.
    if (fromTop > 100 || !historyScope() || !_scrollback->hasOlder() || _scrollback->loading()
        || _scrollback->errorText())
        return;
    runDetached(_scrollback->older());
}

void PhoneControlsState::setFullAccess(bool value)
{
    fullAccess = value;
    _rebuild();
    const QString folder = _profile();
    // The switch has already taken effect on the page; without a profile folder it just lasts no
    // longer than the page. The folder is not created here.
    if (!QDir(folder).exists())
        return;
    Json stored = Json::object();
    stored["full_access"] = value;
    writeQuietly(folder + u'/' + kAccessFile, stored);
}

void PhoneControlsState::rememberSelection()
{
    const QString text = orNull(chosenHost) + u'/' + orNull(projectId) + u'/' + orNull(chosenConversation);
    const QString folder = _profile();
    // Runs in every pass, so the comparison spares a write each time nothing has changed. With no
    // profile folder the remembered text stays as it was, and a later pass tries again.
    if (text == rememberedSelection || !QDir(folder).exists())
        return;
    // Noted before the write, so a failed write is not repeated until the selection changes.
    rememberedSelection = text;
    Json stored = Json::object();
    stored["host"] = textOrNull(chosenHost);
    stored["project"] = textOrNull(projectId);
    stored["conversation_id"] = textOrNull(chosenConversation);
    writeQuietly(folder + u'/' + kSelectionFile, stored);
}

namespace phone_page {

// An empty string counts as present and is returned as such; callers that need real text test for
// emptiness themselves, as _askHostView does.
std::optional<QString> textOf(const Json &map, const char *key)
{
    if (!map.is_object() || !map.contains(key) || !map[key].is_string())
        return std::nullopt;
    return QString::fromStdString(map[key].get<std::string>());
}

// Returns a reference into the view or to one shared empty list. It holds only as long as that
// view is neither replaced nor destroyed, so do not pass a temporary or keep it across a refresh.
const Json &listOf(const Json &view, const char *key)
{
    static const Json empty = Json::array();
    if (!view.is_object())
        return empty;
    const auto found = view.find(key);
    return found != view.end() && found->is_array() ? *found : empty;
}

// Copies the items, so the result stays valid when the view behind the list is replaced.
std::vector<Json> vectorOf(const Json &list)
{
    std::vector<Json> out;
    for (const Json &item : list)
        out.push_back(item);
    return out;
}

} // namespace phone_page

} // namespace quillon
