/*
 * Keeps one Ed25519 seed and one JSON state per installation and server in a per-user store, and
 * signs and checks records. Vault work starts at alias(), which reads or creates the profile file,
 * makes sure that a seed exists and yields the name under which seed and state are stored.
 * Process-wide tables let several vault objects share that start and queue their exclusive
 * sections by folder; a file lock then keeps other processes out. The tables and waiter lists have
 * no mutex, so vault calls belong on one thread.
 */
#include "device_vault.h"
#include "toolkit_errors.h"

#include "atomic_file.h"
#include "crypto.h"
#include "errors.h"
#include "go_json.h"
#include "strict_json.h"

#include "desktop_host/channels.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon {

namespace {

constexpr std::size_t kMaxProfileBytes = 1 << 20;
// The host keeps values of at most this size.
constexpr std::size_t kMaxStateBytes = 1'048'576;

[[noreturn]] void refuse(const char16_t *text)
{
    throw UserError(QString::fromUtf16(text));
}

// Gives the tables one spelling per folder: /a/b/../c/ becomes /a/c. Links are not resolved, so a
// folder reached through a link has a separate queue, though the lock file is the same.
QString absoluteFolder(const QString &folder)
{
    return QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// Not following a link: a link in place of the file counts as "not a regular file".
enum class PathKind { Absent, Regular, Other };
PathKind pathKind(const QString &path)
{
    struct stat info {};
    // Absent means ENOENT alone. Other errors count as Other, so a folder that cannot be examined
    // is refused and not mistaken for a first start.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? PathKind::Absent : PathKind::Other;
    return S_ISREG(info.st_mode) ? PathKind::Regular : PathKind::Other;
}

[[noreturn]] void throwSystemError(const QString &path, int error)
{
    throw UserError(path + QStringLiteral(": ") + systemErrorWording(error));
}

desktop_host::ChannelException hostError(const QString &code, const QString &message)
{
    return desktop_host::ChannelException(desktop_host::ChannelResult::failure({code, message, {}}));
}

// Accepts Base64url with or without = padding. Bad text and a wrong length are refused with the
// same message.
QByteArray decodeSeed(const QString &text)
{
    QByteArray seed;
    try {
        QString unpadded = text;
        while (unpadded.endsWith(u'='))
            unpadded.chop(1);
        seed = fromBase64Url(unpadded.toLatin1());
    } catch (const FormatError &) {
        refuse(u"Защищённый ключ повреждён");
    }
    if (seed.size() != kEd25519SeedSize)
        refuse(u"Защищённый ключ повреждён");
    return seed;
}

// id first, phase second, every other member after them as it was.
Json profileInOrder(const Json &profile)
{
    // Throws when there is no id. Both calls of writeProfile pass a profile that has one, either
    // just made or already matched against the id pattern.
    Json ordered = Json::object();
    ordered["id"] = profile.at("id");
    ordered["phase"] = profile.contains("phase") ? profile.at("phase") : Json("creating");
    for (auto member = profile.begin(); member != profile.end(); ++member) {
        if (member.key() != "id" && member.key() != "phase")
            ordered[member.key()] = member.value();
    }
    return ordered;
}

void writeProfile(const QString &path, const Json &profile)
{
    AtomicWriteOptions options;
    options.siblingSuffix = QStringLiteral(".tmp");
    writeFileAtomically(path, QByteArray::fromStdString(profileInOrder(profile).dump()), options);
}

// ---- process-wide tables ---------------------------------------------------

// A computation others may wait for; it keeps its result for later callers.
struct AliasComputation {
    // Set once alias or failure holds the outcome; from then on new callers no longer join the
    // waiters.
    bool done = false;
    QString alias;
    std::exception_ptr failure;
    std::vector<std::coroutine_handle<>> waiters;
};

// Keyed by folder and server. A successful entry stays for the life of the process, so a later
// vault gets its alias without reading the profile; a failed one is removed, so the next call
// tries again.
std::map<QString, std::shared_ptr<AliasComputation>> &initializers()
{
    static std::map<QString, std::shared_ptr<AliasComputation>> table;
    return table;
}

// Resumes on the event loop, never inside the code that finished the wait.
void resumeLater(std::coroutine_handle<> handle)
{
    // With no application object the handle runs at once, inside the caller. Both callers
    // therefore mark themselves finished before they come here.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
    else
        handle.resume();
}

struct ComputationAwaiter {
    std::shared_ptr<AliasComputation> computation;
    bool await_ready() const noexcept { return computation->done; }
    void await_suspend(std::coroutine_handle<> handle) { computation->waiters.push_back(handle); }
    void await_resume() const {}
};

void finishComputation(AliasComputation &computation)
{
    computation.done = true;
    // Moved out first, so a coroutine that resumes at once cannot disturb the list being walked.
    auto waiters = std::move(computation.waiters);
    for (auto handle : waiters)
        resumeLater(handle);
}

// One place in a folder's queue: the next section waits on it, and the Section that owns it
// finishes it in its destructor.
struct Tail {
    bool finished = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish()
    {
        finished = true;
        auto pending = std::move(waiters);
        for (auto handle : pending)
            resumeLater(handle);
    }
};

std::map<QString, std::shared_ptr<Tail>> &tails()
{
    static std::map<QString, std::shared_ptr<Tail>> table;
    return table;
}

struct TailAwaiter {
    std::shared_ptr<Tail> tail;
    // A null tail means that the queue was empty, so the first section goes ahead without waiting.
    bool await_ready() const noexcept { return !tail || tail->finished; }
    void await_suspend(std::coroutine_handle<> handle) { tail->waiters.push_back(handle); }
    void await_resume() const {}
};

} // namespace

// ---- OSDeviceStore -----------------------------------------------------------

OSDeviceStore::OSDeviceStore(desktop_host::BinaryMessenger &messenger) : _messenger(&messenger) {}

OSDeviceStore::~OSDeviceStore() = default;

QCoro::Task<std::optional<QString>> OSDeviceStore::read(const QString &key)
{
    using desktop_host::ChannelValue;
    // Named locals: a braced temporary handed to a coroutine is destroyed twice by this compiler.
    desktop_host::MethodCall call;
    call.method = QStringLiteral("read");
    // The key is copied into the call before the first wait; the reference is not used after that.
    call.arguments = ChannelValue(ChannelValue::Map{{QStringLiteral("key"), ChannelValue(key)}});
    QString channel = QString::fromLatin1(kChannel);
    const desktop_host::ChannelResult result = co_await _messenger->invoke(std::move(channel), std::move(call));
    const ChannelValue value = result.valueOrThrow();
    if (value.isNull())
        co_return std::nullopt;
    co_return value.text();
}

QCoro::Task<> OSDeviceStore::write(const QString &key, const QString &value)
{
    using desktop_host::ChannelValue;
    desktop_host::MethodCall call;
    call.method = QStringLiteral("write");
    call.arguments = ChannelValue(ChannelValue::Map{{QStringLiteral("key"), ChannelValue(key)},
                                                    {QStringLiteral("value"), ChannelValue(value)}});
    QString channel = QString::fromLatin1(kChannel);
    const desktop_host::ChannelResult result = co_await _messenger->invoke(std::move(channel), std::move(call));
    // Called for its exception alone; without it a failed write would look like success.
    result.valueOrThrow();
}

QCoro::Task<std::optional<QString>> MemoryDeviceStore::read(const QString &key)
{
    if (!isDeviceStoreKey(key))
        throw hostError(QStringLiteral("invalid_vault_key"), QStringLiteral("Недопустимый ключ хранилища"));
    const auto found = _values.constFind(key);
    if (found == _values.constEnd())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<> MemoryDeviceStore::write(const QString &key, const QString &value)
{
    if (!isDeviceStoreKey(key))
        throw hostError(QStringLiteral("invalid_vault_key"), QStringLiteral("Недопустимый ключ хранилища"));
    // Counts UTF-8 bytes, not characters: a Cyrillic letter takes two. Exactly 1,048,576 bytes
    // still fit. A refused value leaves the old record and the write counter as they were.
    if (value.toUtf8().size() > qsizetype(kMaxStateBytes))
        throw hostError(QStringLiteral("device_vault_unavailable"),
                        QStringLiteral("Не удалось сохранить защищённую сессию"));
    _values.insert(key, value);
    ++_writes;
    co_return;
}

// ---- keys and signed records ------------------------------------------------

QString deviceKeyAlias(const QString &namespaceText)
{
    return QStringLiteral("pellicor-device-v1-") + resourceHash(namespaceText.toUtf8());
}

bool isDeviceStoreKey(const QString &key)
{
    // Must stay in step with deviceKeyAlias and the two suffixes used by DeviceVault; otherwise
    // MemoryDeviceStore would refuse the vault's own keys.
    static const TextPattern pattern(QStringLiteral("pellicor-device-v1-[a-f0-9]{64}\\.(seed|state)"));
    return pattern.matches(key);
}

bool verifySignedRecord(const Json &record, const QString &publicKey)
{
    if (!record.is_object())
        return false;
    const auto body = record.find("body");
    const auto signature = record.find("signature");
    if (body == record.end() || signature == record.end() || !body->is_string() || !signature->is_string())
        return false;
    // The signature covers the decoded bytes, not their Base64 text. Text that does not decode
    // throws FormatError, which becomes a plain false.
    try {
        const QByteArray key = fromBase64(publicKey.toLatin1());
        const QByteArray message = fromBase64(QByteArray::fromStdString(body->get<std::string>()));
        const QByteArray signatureBytes = fromBase64(QByteArray::fromStdString(signature->get<std::string>()));
        if (key.size() != kEd25519PublicKeySize || signatureBytes.size() != kEd25519SignatureSize)
            return false;
        return ed25519Verify(key, message, signatureBytes);
    } catch (const FormatError &) {
        return false;
    }
}

Json decodeRecordBody(const Json &body)
{
    // Does not look at the signature; a caller that needs the record proved must also use
    // verifySignedRecord.
    if (!body.is_string())
        throw FormatError(QStringLiteral("record body is not text"));
    const QByteArray bytes = fromBase64(QByteArray::fromStdString(body.get<std::string>()));
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!isValidUtf8(text))
        throw FormatError(QStringLiteral("record body is not UTF-8"));
    Json value = parseStrictJson(text, kMaxStateBytes);
    if (!value.is_object())
        throw FormatError(QStringLiteral("record body is not an object"));
    return value;
}

// ---- DeviceVault ---------------------------------------------------------------

// Holds the chain position and the OS lock of one exclusive section.
class DeviceVault::Section {
public:
    explicit Section(QString path) : _path(std::move(path)), _tail(std::make_shared<Tail>()) {}
    ~Section()
    {
        // The lock is released before the next section is let in. flock sets separately opened
        // descriptors against each other even within one process, so a successor that came earlier
        // would fail on this section's lock.
        if (_fd >= 0)
            ::close(_fd); // releases the lock
        auto &table = tails();
        const auto found = table.find(_path);
        // When a later section has queued, the slot holds its tail and must stay, or a newcomer
        // would start beside it.
        if (found != table.end() && found->second == _tail)
            table.erase(found);
        _tail->finish();
    }
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    const std::shared_ptr<Tail> &tail() const { return _tail; }
    void setLock(int fd) { _fd = fd; }

private:
    QString _path;
    std::shared_ptr<Tail> _tail;
    int _fd = -1;
};

DeviceVault::DeviceVault(QString profileFolder, QString serverBase, std::shared_ptr<OSDeviceStore> store)
    : _profileFolder(std::move(profileFolder)), _serverBase(std::move(serverBase)), _store(std::move(store))
{
}

QCoro::Task<std::shared_ptr<DeviceVault::Section>> DeviceVault::_enterExclusive()
{
    const QString folder = absoluteFolder(_profileFolder);
    auto section = std::make_shared<Section>(folder);
    std::shared_ptr<Tail> previous;
    {
        // The place is taken before the wait, so sections run in order of arrival. With A, B and C
        // in turn, B waits on A's tail, C waits on B's, and the slot holds C's. The reference ends
        // with this block because the table may change during the wait.
        auto &slot = tails()[folder];
        previous = std::exchange(slot, section->tail());
    }
    // Named: this compiler destroys a braced temporary inside co_await twice.
    TailAwaiter turn{previous};
    co_await turn;

    const QString lockPath = folder + u'/' + QLatin1String(kLockFile);
    if (pathKind(lockPath) == PathKind::Other)
        refuse(u"Блокировка профиля требует проверки");
    // O_NOFOLLOW catches a link put there after the check above. O_CLOEXEC keeps started programs
    // from inheriting the descriptor, which would hold the lock after this section had closed its
    // own.
    const int fd = ::open(QFile::encodeName(lockPath).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            refuse(u"Блокировка профиля требует проверки");
        throwSystemError(lockPath, errno);
    }
    // Handed over before locking, so a failed flock still closes the descriptor and passes the
    // turn on.
    section->setLock(fd);
    int locked;
    do {
        // LOCK_NB turns another process's lock into an immediate error instead of blocking the
        // event loop; an interrupted call is repeated.
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        throwSystemError(lockPath, errno);
    co_return section;
}

// The task's promise moves from a non-const lvalue given to co_return, so
// members are returned as copies.
QCoro::Task<QString> DeviceVault::alias()
{
    if (_alias)
        co_return QString(*_alias);
    const QString key = absoluteFolder(_profileFolder) + u'|' + _serverBase;
    auto &table = initializers();
    if (const auto found = table.find(key); found != table.end()) {
        // Copied because a failure erases the table entry before the waiters run. They then
        // receive the same exception as the caller that did the work.
        const std::shared_ptr<AliasComputation> computation = found->second;
        ComputationAwaiter done{computation};
        co_await done;
        if (computation->failure)
            std::rethrow_exception(computation->failure);
        _alias = computation->alias;
        co_return QString(computation->alias);
    }
    const auto computation = std::make_shared<AliasComputation>();
    // Entered before the first wait, so a call made meanwhile joins this one instead of starting a
    // second initialization.
    table.emplace(key, computation);
    try {
        computation->alias = co_await _initialize();
    } catch (...) {
        computation->failure = std::current_exception();
        auto &current = initializers();
        if (const auto found = current.find(key); found != current.end() && found->second == computation)
            current.erase(found);
        finishComputation(*computation);
        throw;
    }
    finishComputation(*computation);
    co_return QString(computation->alias);
}

QCoro::Task<QString> DeviceVault::_initialize()
{
    if (_alias)
        co_return QString(*_alias);
    const QString path = absoluteFolder(_profileFolder) + u'/' + QLatin1String(kProfileFile);
    Json profile;
    switch (pathKind(path)) {
    case PathKind::Other:
        refuse(u"Профиль устройства требует проверки");
    case PathKind::Absent:
        // "creating" reaches the disk before the seed is stored. If the program stops in between,
        // the next start finds that phase without a seed and may still make one. The pattern below
        // asks for 32 characters, the length of 24 bytes in Base64url.
        profile = Json{{"id", deviceRandom(24).toStdString()}, {"phase", "creating"}};
        writeProfile(path, profile);
        break;
    case PathKind::Regular: {
        const std::optional<QByteArray> bytes = readFileNoLinks(path, qint64(kMaxProfileBytes));
        if (!bytes)
            refuse(u"Профиль устройства требует проверки");
        profile = parseStrictJson(std::string_view(bytes->constData(), std::size_t(bytes->size())),
                                  kMaxProfileBytes);
        if (!profile.is_object())
            throw FormatError(QStringLiteral("installation profile is not an object"));
        break;
    }
    }

    static const TextPattern idPattern(QStringLiteral("[A-Za-z0-9_-]{32}"));
    const auto id = profile.find("id");
    if (id == profile.end() || !id->is_string()
        || !idPattern.matches(QString::fromStdString(id->get<std::string>())))
        refuse(u"Некорректный профиль установки");

    const QString alias = deviceKeyAlias(_serverBase + u'|' + QString::fromStdString(id->get<std::string>()));
    const QString seedKey = alias + QStringLiteral(".seed");
    std::optional<QString> seed = co_await _store->read(seedKey);
    if (!seed) {
        // After "creating", a missing seed means a lost key, and a new one would give the
        // installation another identity. A profile with no phase is refused here too.
        if (profile.value("phase", Json()) != "creating")
            refuse(u"Защищённый ключ устройства недоступен. Требуется восстановление владельцем");
        seed = deviceRandom(kEd25519SeedSize);
        co_await _store->write(seedKey, *seed);
    }
    // The result is dropped; the call is a check that keeps a damaged seed from being marked
    // "ready".
    decodeSeed(*seed);
    // Written after the seed is stored. If the program stops just before this, the next start
    // finds the seed and has the phase alone left to write.
    if (profile.value("phase", Json()) != "ready") {
        profile["phase"] = "ready";
        writeProfile(path, profile);
    }
    _alias = alias;
    co_return alias;
}

QCoro::Task<QByteArray> DeviceVault::_key()
{
    const QString alias = co_await this->alias();
    // The seed is read from the store for each use and not kept in the vault object.
    const std::optional<QString> seed = co_await _store->read(alias + QStringLiteral(".seed"));
    if (!seed)
        refuse(u"Ключ устройства недоступен");
    co_return decodeSeed(*seed);
}

QCoro::Task<std::optional<QByteArray>> DeviceVault::seedRecord()
{
    const QString alias = co_await this->alias();
    const std::optional<QString> seed = co_await _store->read(alias + QStringLiteral(".seed"));
    // A missing seed is an ordinary answer here, while _key() refuses it.
    if (!seed)
        co_return std::nullopt;
    try {
        co_return decodeSeed(*seed);
    } catch (const FormatError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> DeviceVault::publicKey()
{
    const QByteArray seed = co_await _key();
    co_return toBase64(ed25519PublicKey(seed));
}

QCoro::Task<Json> DeviceVault::sign(Json value)
{
    // Serialized once: the bytes that are signed are the bytes that are sent, so a verifier need
    // not reproduce goJson's output.
    const QByteArray bytes = QByteArray::fromStdString(goJson(value));
    const QByteArray seed = co_await _key();
    const QByteArray signature = ed25519Sign(seed, bytes);
    Json record = Json::object();
    record["body"] = toBase64(bytes).toStdString();
    record["signature"] = toBase64(signature).toStdString();
    co_return record;
}

QCoro::Task<bool> DeviceVault::verify(Json record, QString publicKey) const
{
    co_return verifySignedRecord(record, publicKey);
}

QCoro::Task<Json> DeviceVault::state()
{
    const QString alias = co_await this->alias();
    const std::optional<QString> text = co_await _store->read(alias + QStringLiteral(".state"));
    if (!text)
        co_return Json::object();
    const std::string bytes = text->toStdString();
    Json state = parseStrictJson(bytes, kMaxStateBytes);
    if (!state.is_object())
        throw FormatError(QStringLiteral("vault state is not an object"));
    co_return state;
}

QCoro::Task<> DeviceVault::save(Json state)
{
    // Replaces the whole state and takes no lock. Code that changes what state() returned should
    // read and save inside one exclusive() section, as endLogin does, or it may overwrite a change
    // made in between.
    const QString alias = co_await this->alias();
    co_await _store->write(alias + QStringLiteral(".state"), QString::fromStdString(state.dump()));
}

QCoro::Task<> DeviceVault::endLogin()
{
    // The coroutine reaches the captured pointer through the lambda object, so that object must
    // outlast the step. exclusive() takes it as a parameter and keeps it in its own frame until
    // then.
    auto step = [this]() -> QCoro::Task<> {
        Json state = co_await this->state();
        // The check comes before the state is changed, so a refusal leaves both "pending" and
        // "session" stored.
        if (state.contains("pending"))
            refuse(u"Сначала проверьте результат обновления входа");
        // Erasing an absent session does nothing; the state is saved all the same.
        state.erase("session");
        co_await save(std::move(state));
    };
    auto section = exclusive(std::move(step));
    co_await std::move(section);
}

} // namespace quillon
