// The owner program's first run on a device and its protected start.
#include "owner_transport.h"

#include "native_credential_vault.h"
#include "strict_json.h"

#include <map>

namespace quillon {

namespace {

[[noreturn]] void refuse(const QString &text) { throw FormatError(text, text); }

const QString kWait = QStringLiteral("Дождитесь завершения текущей операции");
const QString kJoiningFailed = QStringLiteral("Привязка аккаунта не подтверждена. Исходные ключи сохранены");

// An empty guard refuses just as one that returns false.
void check(const std::function<bool()> &guard)
{
    if (!guard || !guard())
        refuse(kWait);
}

Json parseOutput(const QByteArray &output, qsizetype maxBytes)
{
    return parseStrictJson(std::string_view(output.constData(), std::size_t(output.size())), std::size_t(maxBytes));
}

// The owner program's refusals of a joining run, shown to the owner as they are.
const std::map<std::string, QString> &receiptRefusals()
{
    // Codes absent from this table are shown as the general kRejected text.
    static const std::map<std::string, QString> table{
        {"owner_profile_permissions", QStringLiteral("Каталог памяти требует закрытых прав доступа")},
        {"owner_profile_path", QStringLiteral("Не подтверждён каталог локальной памяти")},
        {"owner_profile_pending", QStringLiteral("Незавершённая подготовка памяти требует проверки")},
    };
    return table;
}

const QString kRejected = QStringLiteral("Подготовка защищённого профиля отклонена");

// A refusal the receipt itself names; these reach the owner unchanged.
class ReceiptRefusal : public FormatError {
public:
    // Its own type lets initializeAccountJoining() pass these texts on while it replaces other
    // errors with one general text.
    explicit ReceiptRefusal(const QString &text) : FormatError(text, text) {}
};

// Accepts the program's output only when it confirms this very setup. A named refusal is handled
// first, then the fixed fields, and last the key reference, which must match the one prepared in
// the setup.
NativeCredentialReference accountSetupReceipt(const QByteArray &output, const NativeAccountJoiningSetup &setup)
{
    const QString wrong = QStringLiteral("Неверный результат привязки аккаунта");
    Json receipt;
    try {
        receipt = parseOutput(output, kOwnerReceiptMaxBytes);
    } catch (const FormatError &) {
        refuse(wrong);
    }
    if (!receipt.is_object())
        refuse(wrong);
    // For example, initialized false with code owner_profile_path throws that code's text, while a
    // missing or numeric code throws kRejected.
    if (receipt.contains("initialized") && receipt["initialized"] == false) {
        const Json code = receipt.value("code", Json());
        const auto found = code.is_string() ? receiptRefusals().find(code.get<std::string>()) : receiptRefusals().end();
        throw ReceiptRefusal(found != receiptRefusals().end() ? found->second : kRejected);
    }
    // value() puts null in place of an absent member, and null equals neither true nor false, so a
    // missing flag is refused too.
    if (receipt.value("initialized", Json()) != true || receipt.value("execution_authorized", Json()) != false
        || receipt.value("network", Json()) != setup.network().toStdString()
        || receipt.value("peer", Json()) != setup.peer().toStdString() || !receipt.contains("reference")
        || !receipt["reference"].is_object())
        refuse(wrong);
    const NativeCredentialReference reference = NativeCredentialReference::parse(receipt["reference"]);
    if (!reference.matches(setup.setup.reference))
        refuse(QStringLiteral("Ключ устройства изменился"));
    return reference;
}

} // namespace

// Probes the program, has the vault prepare the setup, runs the program with it and checks the
// receipt. The credentials and clock are references held across suspensions, so the caller must
// keep both alive until the task ends.
QCoro::Task<NativeCredentialReference>
ProcessOwnerTransport::initializeAccountJoining(QString program, QString digest, QString profile,
                                                NativeCredentialVault &credentials, QString device,
                                                std::function<bool()> guard, QString network, Clock &clock)
{
    check(guard);
    verifyOwnerProgram(program, digest);
    const QString update = QStringLiteral("Обновите модуль привязки аккаунта");
    // Asked before the vault prepares anything, so a program without protocol 1 is refused before
    // the credentials are touched.
    QStringList capabilityArguments{QStringLiteral("--setup-capabilities")};
    const OwnerRun capabilities = co_await runOwnerProgram(program, capabilityArguments, std::nullopt,
                                                           kOwnerReceiptMaxBytes, clock);
    if (capabilities.exitCode != 0 || capabilities.oversize)
        refuse(update);
    const Json offered = parseOutput(capabilities.output, kOwnerReceiptMaxBytes);
    // The type is tested before get(), so a text such as "1" is refused and not converted.
    if (!offered.is_object() || !offered.contains("account_joining_setup_protocol")
        || !offered["account_joining_setup_protocol"].is_number_integer()
        || offered["account_joining_setup_protocol"].get<qint64>() != 1)
        refuse(update);

    // The guard is asked again around each suspension, because what it allowed earlier may have
    // changed while the coroutine waited.
    check(guard);
    QCoro::Task<NativeAccountJoiningSetup> preparing = credentials.prepareAccountJoining(device, network);
    const NativeAccountJoiningSetup setup = co_await std::move(preparing);
    check(guard);

    // From here on errors other than ReceiptRefusal become kJoiningFailed, the guard's own refusal
    // and the changed-key text included.
    try {
        QStringList arguments{QStringLiteral("--directory"), profile, QStringLiteral("--initialize-account-joining-stdio")};
        std::optional<QByteArray> frame = setup.constructorFrame().toUtf8();
        check(guard);
        const OwnerRun run = co_await runOwnerProgram(program, arguments, frame, kOwnerReceiptMaxBytes, clock);
        if (run.exitCode != 0 || run.oversize)
            refuse(kJoiningFailed);
        check(guard);
        co_return accountSetupReceipt(run.output, setup);
    } catch (const ReceiptRefusal &) {
        throw;
    } catch (...) {
        refuse(kJoiningFailed);
    }
}

// Verifies the program, lets it describe its protected reference, loads the secret for that
// reference from the vault and hands it to open(). The secret is loaded last, after a bad exit,
// oversized output or an unreadable description has already ended the start.
QCoro::Task<std::shared_ptr<ProcessOwnerTransport>>
ProcessOwnerTransport::openProtected(QString program, QString digest, QString profile,
                                     NativeCredentialVault &credentials, Clock &clock)
{
    verifyOwnerProgram(program, digest);
    QStringList arguments{QStringLiteral("--directory"), profile, QStringLiteral("--describe-protected")};
    const OwnerRun run = co_await runOwnerProgram(program, arguments, std::nullopt, kOwnerDescribeMaxBytes, clock);
    if (run.exitCode != 0 || run.oversize)
        refuse(QStringLiteral("Нет поддержки защищённого профиля"));
    const Json described = parseOutput(run.output, kOwnerDescribeMaxBytes);
    if (!described.is_object())
        throw FormatError(QStringLiteral("described reference is not an object"));
    const NativeCredentialReference reference = NativeCredentialReference::parse(described);
    QCoro::Task<QString> loading = credentials.load(reference);
    const QString secret = co_await std::move(loading);
    co_return co_await open(program, digest, profile, secret, clock);
}

} // namespace quillon
