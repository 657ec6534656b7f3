// Voice notes that consoles dictated for this host, transcribed by the
// speech recognizer running on this computer.

#include "network.h"

#include "async.h"
#include "clock.h"
#include "errors.h"
#include "file_exchange.h"
#include "local_recognizer.h"
#include "relay_client.h"
#include "strict_json.h"
#include "workspace.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace quillon {

namespace {

// Posted to the relay as the error of a note that got no transcript. One fixed text serves each
// failure, so the cause itself is not sent.
const QString kNotTranscribed =
    QStringLiteral("Не удалось распознать запись на ПК. Повторите или проверьте локальное распознавание.");

// Item ids become path segments and folder names here.
const TextPattern &dictationIdPattern()
{
    // Built on first use and then shared. It describes forty lowercase hex digits, so an id of
    // that form holds no slash, dot or character that needs escaping in a path.
    static const TextPattern pattern(QStringLiteral("[a-f0-9]{40}"));
    return pattern;
}

// A post that failed is certainly not stored only when the relay answered
// and refused it; a lost connection or a time-out may have delivered it.
bool certainlyRefused(const std::exception_ptr &failure)
{
    // Rethrowing lets the handlers sort the failure by type. A 404 in either relay exception gives
    // true; a 503, or an exception of another type, gives false and counts as possibly delivered.
    try {
        std::rethrow_exception(failure);
    } catch (const RelayFailure &e) {
        return e.status() >= 400 && e.status() < 500;
    } catch (const RelayDecodeError &e) {
        return e.status() >= 400 && e.status() < 500;
    } catch (...) {
    }
    return false;
}

} // namespace

QUrl NetworkLink::_asrBase() const { return recognizerBase(); }

QCoro::Task<> NetworkLink::receiveDictations()
{
    // The running flag is tested and set with no suspension between, so a call that arrives during
    // a pass returns at once and two passes never overlap.
    if (_controlOnly || _dictationsRunning || !_bridgeReady || !_trusted || !_deviceId)
        co_return;
    // The link can be destroyed while a coroutine is suspended, so members are touched after an
    // await only once this pointer has been tested.
    QPointer<NetworkLink> self(this);
    _dictationsRunning = true;
    try {
        QCoro::Task<> pass = _dictationPass();
        co_await std::move(pass);
    } catch (...) {
        // A failed list or claim ends the pass quietly; the rest waits.
    }
    if (self)
        _dictationsRunning = false;
}

QCoro::Task<> NetworkLink::_dictationPass()
{
    QPointer<NetworkLink> self(this);
    // A copy, because the link's device id may change during the awaits below; the pass compares
    // against it and stops when they differ.
    const QString device = *_deviceId;
    const std::optional<QString> tokenFile = recognizerTokenFile();
    const QUrl base = _asrBase();
    if (!tokenFile || !QFileInfo::exists(*tokenFile) || !recognizerBaseAccepted(base))
        co_return;

    const qint64 now = clock().monotonicMillis();
    if (!_asrCheckedAt || now - *_asrCheckedAt >= kRecognizerCheckMs) {
        // Stamped before the await, so a check that fails also counts. Until kRecognizerCheckMs
        // has passed, later passes reuse the last _dictationAvailable instead of asking the
        // recognizer again.
        _asrCheckedAt = now;
        LocalRecognizer recognizer(clock(), base);
        QCoro::Task<bool> checking = recognizer.healthy();
        const bool available = co_await std::move(checking);
        if (!self || _disposed)
            co_return;
        if (available != _dictationAvailable) {
            _dictationAvailable = available;
            publish();
            notifyListeners();
        }
    }
    if (!_dictationAvailable || _deviceId != device)
        co_return;

    const QString query = QString::fromLatin1(QUrl::toPercentEncoding(device));
    QCoro::Task<Json> listing = call(QStringLiteral("/api/dictations?host_id=") + query);
    const Json reply = co_await std::move(listing);
    if (!self || _disposed)
        co_return;
    // A reply of another shape counts as an empty list, so the loop below does nothing and no
    // error is raised.
    const Json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                 : Json::array();
    for (const Json &item : items) {
        // Tested again for each item, since handling the previous one awaited the relay and the
        // recognizer.
        if (_deviceId != device || !_trusted)
            co_return;
        const Json idValue = item.is_object() ? item.value("id", Json()) : Json();
        // An item that is no object, or whose id is missing or not a string, yields an empty id,
        // which the pattern refuses; it is skipped without being claimed.
        const QString id = idValue.is_string() ? QString::fromStdString(idValue.get<std::string>()) : QString();
        if (!dictationIdPattern().matches(id))
            continue;
        const Json nothing = Json::object();
        QCoro::Task<Json> claiming = call(QStringLiteral("/api/dictations/") + id + QStringLiteral("/claim"), nothing);
        co_await std::move(claiming);
        if (!self || _disposed)
            co_return;
        // Items are handled one after another. Failures of download, recognition or posting are
        // caught inside, so one bad recording does not keep the next from its turn.
        QCoro::Task<> answering = _answerDictation(item, id, base);
        co_await std::move(answering);
        if (!self || _disposed)
            co_return;
    }
}

// Fetches the audio, transcribes it and posts the text, or posts one error instead. The arguments
// are taken by value because the coroutine uses them after suspensions.
QCoro::Task<> NetworkLink::_answerDictation(Json item, QString id, QUrl base)
{
    QPointer<NetworkLink> self(this);
    const auto gone = [&] { return !self || _disposed; };
    _recognizing = true;
    publish();
    const QString resultPath = QStringLiteral("/api/dictations/") + id + QStringLiteral("/result");
    std::optional<QString> audio;
    // Cleared once the transcript went out: from then on only a certain
    // refusal may be followed by the error, which must not overwrite it.
    bool errorOwed = true;
    try {
        const QString folder = _controller.profileDirectory() + QStringLiteral("/voice_audio");
        // A linked folder would put the recording outside the profile directory, so it is refused
        // before the download.
        if (QFileInfo(folder).isSymLink())
            throw UserError(QStringLiteral("Папка аудио не должна быть ссылкой"));
        FileExchange exchange(*this);
        QCoro::Task<QString> fetching = exchange.fetch(item, folder + u'/' + id);
        audio = co_await std::move(fetching);
        // Thrown rather than returned, so that a link which is disposed but still exists reaches
        // the file removal and the flag reset at the end.
        if (gone())
            throw UserError(QStringLiteral("Связь с сервером закрыта"));
        const std::optional<QString> tokenFile = recognizerTokenFile();
        if (!tokenFile)
            throw UserError(QStringLiteral("Локальное распознавание не настроено в хосте"));
        const QString token = readRecognizerToken(*tokenFile);
        LocalRecognizer recognizer(clock(), base);
        QCoro::Task<QString> transcribing = recognizer.transcribe(*audio, token);
        const QString text = co_await std::move(transcribing);
        if (gone())
            throw UserError(QStringLiteral("Связь с сервером закрыта"));
        Json result = Json::object();
        result["text"] = text.toStdString();
        errorOwed = false;
        try {
            QCoro::Task<Json> posting = call(resultPath, result);
            co_await std::move(posting);
        } catch (...) {
            // A 422 to the text makes the error due again, and it is posted below. After a dropped
            // connection it stays false, because the relay may already hold the transcript.
            errorOwed = certainlyRefused(std::current_exception());
            if (!errorOwed)
                qWarning().noquote() << QStringLiteral("Диктовка ") + id
                                            + QStringLiteral(": доставка текста не подтверждена, автоматического повтора нет");
        }
    } catch (...) {
    }
    if (!self)
        co_return;
    if (errorOwed && !_disposed) {
        Json error = Json::object();
        error["error"] = kNotTranscribed.toStdString();
        try {
            QCoro::Task<Json> posting = call(resultPath, error);
            co_await std::move(posting);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    // The recording is removed after success and failure alike; audio is empty when the fetch did
    // not finish, and then there is nothing to remove.
    if (audio && QFileInfo::exists(*audio))
        QFile::remove(*audio);
    _recognizing = false;
    publish();
}

} // namespace quillon
