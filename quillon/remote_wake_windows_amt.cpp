// The AMT adapter over `brisolt` and the mediator's local AMT profile.

#include "remote_wake_windows_amt.h"

#include "async.h"
#include "clock.h"
#include "crypto.h"
#include "errors.h"
#include "local_resource_store.h"
#include "network.h"
#include "platform/folders.h"
#include "platform/program_file.h"
#include "remote_wake.h"
#include "remote_wake_checks.h"
#include "remote_wake_host.h"
#include "strict_json.h"
#include "toolkit_errors.h"
#include "update_manifest.h"
#include "workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace quillon {

namespace {

using wake_checks::kChanged;
using wake_checks::refuse;
using wake_checks::textOf;

const QString kUnconfirmed = QStringLiteral("Результат AMT не подтверждён. Автоматического повтора нет.");
bool accepted(const Json &reply, const QString &operation)
{
    const char *state = operation == QLatin1String("validate") ? "validated" : "signal_accepted";
    return reply.is_object() && reply.size() == 2 && reply.contains("protocol") && reply["protocol"].is_number_integer()
           && reply["protocol"] == Json(1) && reply.contains("state") && reply["state"] == Json(state);
}

} // namespace

AmtProgramSettings &amtProgramSettings()
{
    static AmtProgramSettings settings;
    return settings;
}

QString WindowsAMTAdapter::programPath()
{
    const QString folder = amtProgramSettings().programFolder.isEmpty() ? platform::programFolder()
                                                                        : amtProgramSettings().programFolder;
    return folder + QStringLiteral("/data/") + appAssetsFolderName() + QStringLiteral("/assets/wake_runtime/brisolt");
}

QCoro::Task<> WindowsAMTAdapter::call(QString operation, Json amt, qint64 deadline)
{
    if (operation != QLatin1String("validate") && operation != QLatin1String("power_on"))
        refuse(QStringLiteral("Защищённый адаптер AMT этой платформы недоступен"));
    const QString path = programPath();
    const QString missing = QStringLiteral("Проверенный компонент AMT отсутствует. Обновите приложение.");
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.canonicalFilePath() != QDir::cleanPath(info.absoluteFilePath()))
        refuse(missing);
    // Hashed and started through one descriptor: the bytes that were
    // checked are the ones that run, whatever is put at the path meanwhile.
    const platform::ProgramFile program(info.canonicalFilePath());
    const std::optional<QByteArray> content = program.readAll();
    if (!content || resourceHash(*content) != amtProgramSettings().digest)
        refuse(missing);
    if (amtProgramSettings().checked)
        amtProgramSettings().checked(path);
    Json request = Json::object();
    request["operation"] = operation.toStdString();
    request["deadline"] = deadline;
    request["amt"] = amt;
    const QByteArray bytes = QByteArray::fromStdString(request.dump());
    if (bytes.size() > kMaxRequestBytes)
        refuse(QStringLiteral("Настройка AMT слишком велика"));

    QProcess process;
    QByteArray out;
    QByteArray err;
    bool overLimit = false;
    bool over = false;
    QTimer wake;
    wake.setSingleShot(true);
    QTimer limit;
    limit.setSingleShot(true);
    const auto gather = [&process, &overLimit, &wake](QByteArray &into, QProcess::ProcessChannel channel) {
        process.setReadChannel(channel);
        const QByteArray chunk = process.readAll();
        if (into.size() + chunk.size() > kMaxStreamBytes)
            overLimit = true;
        else
            into += chunk;
        if (overLimit)
            wake.start(0);
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &wake,
                     [&] { gather(out, QProcess::StandardOutput); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &wake,
                     [&] { gather(err, QProcess::StandardError); });
    QObject::connect(&process, &QProcess::stateChanged, &wake, [&wake] { wake.start(0); });
    QObject::connect(&limit, &QTimer::timeout, &wake, [&wake, &over] {
        over = true;
        wake.start(0);
    });
    program.start(process, QStringList{QStringLiteral("--json")});
    while (process.state() == QProcess::Starting) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    if (process.error() == QProcess::FailedToStart)
        throw UserError(QStringLiteral("Не удалось запустить компонент AMT: ") + processErrorWording(process.error()));
    limit.start(int(limitMs));
    process.write(bytes);
    process.closeWriteChannel();
    while (process.state() != QProcess::NotRunning && !over && !overLimit) {
        SignalWait woken(&wake, &QTimer::timeout);
        co_await woken;
    }
    bool confirmed = false;
    if (!over && !overLimit && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        gather(out, QProcess::StandardOutput);
        gather(err, QProcess::StandardError);
        const std::string_view text(out.constData(), std::size_t(out.size()));
        if (!overLimit && isValidUtf8(text)) {
            try {
                confirmed = accepted(parseStrictJson(text, std::size_t(kMaxStreamBytes)), operation);
            } catch (const FormatError &) {
                confirmed = false;
            }
        }
    }
    if (confirmed)
        co_return;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        over = false;
        limit.start(int(killGraceMs));
        while (process.state() != QProcess::NotRunning && !over) {
            SignalWait woken(&wake, &QTimer::timeout);
            co_await woken;
        }
    }
    refuse(kUnconfirmed);
}

QCoro::Task<Json> RemoteWakeHost::configureLocalAMT(QString target, QStringList allowed, Json amt)
{
    QPointer<RemoteWakeHost> self(this);
    const QString scope = this->scope();
    check(scope);
    const QString notMediator = QStringLiteral("Разрешите этому компьютеру помогать пробуждать устройства");
    if (!accessFlag(_settings(), "wake_mediator") || allowed.isEmpty() || allowed.size() > 32)
        refuse(notMediator);
    QCoro::Task<QString> keying = _checkedPeerKey(target);
    const QString targetKey = co_await std::move(keying);
    if (!self)
        refuse(kChanged);
    Json allowedKeys = Json::object();
    for (const QString &id : allowed) {
        QCoro::Task<QString> peer = _checkedPeerKey(id);
        const QString key = co_await std::move(peer);
        if (!self)
            refuse(kChanged);
        allowedKeys[id.toStdString()] = key.toStdString();
    }
    QCoro::Task<> validating = _amt->call(QStringLiteral("validate"), amt, _nowSeconds() + 40);
    co_await std::move(validating);
    if (!self)
        refuse(kChanged);
    check(scope);
    QCoro::Task<QString> again = _checkedPeerKey(target);
    const QString targetNow = co_await std::move(again);
    if (!self)
        refuse(kChanged);
    if (!accessFlag(_settings(), "wake_mediator") || targetNow != targetKey)
        refuse(QStringLiteral("Разрешения устройства изменились"));
    for (const auto &[id, key] : allowedKeys.items()) {
        QCoro::Task<QString> peer = _checkedPeerKey(QString::fromStdString(id));
        const QString now = co_await std::move(peer);
        if (!self)
            refuse(kChanged);
        if (now.toStdString() != key.get<std::string>())
            refuse(QStringLiteral("Привязка пульта изменилась"));
    }

    const std::string network = _link->networkId().value_or(QString()).toStdString();
    Json which = Json::array({network, target.toStdString(), "amt"});
    const QString profileId = wakeDigest(which);
    const QString slot = QStringLiteral("profile-") + profileId;
    VaultWakeJournal journal = this->journal();
    QCoro::Task<std::optional<Json>> reading = journal.read(slot);
    std::optional<Json> record = co_await std::move(reading);
    if (!self)
        refuse(kChanged);
    Json configuration = Json::array({network, target.toStdString(), targetKey.toStdString(), allowedKeys, amt});
    const QString local = wakeDigest(configuration);
    if (!record || textOf(*record, "local_config_digest") != local) {
        QCoro::Task<std::optional<Json>> listing = journal.read(QStringLiteral("configured-profiles-v2"));
        const std::optional<Json> configured = co_await std::move(listing);
        if (!self)
            refuse(kChanged);
        Json items = configured && configured->contains("items") && (*configured)["items"].is_array()
                         ? (*configured)["items"]
                         : Json::array();
        const bool listed = std::find(items.begin(), items.end(), Json(profileId.toStdString())) != items.end();
        if (!listed && items.size() >= std::size_t(kMaxProfiles))
            refuse(QStringLiteral("Достигнут предел настроенных целей"));
        Json next = Json::object();
        next["network"] = network;
        next["target"] = target.toStdString();
        next["target_key"] = targetKey.toStdString();
        next["allowed"] = allowedKeys;
        next["method"] = "amt";
        next["configuration"] = "";
        next["revision"] = wakeDigest(Json(wakeNonce().toStdString())).toStdString();
        next["profile"] = profileId.toStdString();
        next["policy_generation"] = 0;
        next["policy_until"] = 0;
        next["amt"] = amt;
        next["local_config_digest"] = local.toStdString();
        QCoro::Task<> writing = journal.write(slot, next);
        co_await std::move(writing);
        if (!self)
            refuse(kChanged);
        if (!listed) {
            items.push_back(profileId.toStdString());
            Json list = Json::object();
            list["items"] = items;
            QCoro::Task<> saving = journal.write(QStringLiteral("configured-profiles-v2"), list);
            co_await std::move(saving);
            if (!self)
                refuse(kChanged);
        }
        check(scope);
        QCoro::Task<std::optional<Json>> back = journal.read(slot);
        record = co_await std::move(back);
        if (!self)
            refuse(kChanged);
        if (!record)
            refuse(QStringLiteral("wake_journal_corrupt"));
    }
    Json result = Json::object();
    result["configured"] = true;
    result["profile"] = profileId.toStdString();
    result["revision"] = record->value("revision", Json(""));
    result["verified"] = false;
    co_return result;
}

} // namespace quillon
