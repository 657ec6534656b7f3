// The power-transition journal: while remote wake has armed a sleep,
// hibernate or shutdown, or its outcome is unproven, no new work starts, and
// the block survives a crash or a reboot.
#include "workspace.h"

#include "atomic_file.h"
#include "errors.h"
#include "strict_json.h"

#include <QFileInfo>

namespace quillon {

namespace {

const QString kRecovery = QStringLiteral("power-recovery");
const QString kNeedsCheck = QStringLiteral("Журнал питания требует местной проверки");
const QString kEndNotSaved =
    QStringLiteral("Не удалось сохранить завершение проверки питания. Новые задачи пока заблокированы");
constexpr qint64 kMaxJournalBytes = 4096;

} // namespace

QString BrennikController::powerJournalPath() const { return _profileDirectory + QStringLiteral("/power-transition.json"); }

void BrennikController::_readPowerJournal()
{
    _powerTransitionRunning = false;
    const QString path = powerJournalPath();
    if (QFileInfo(path).isSymLink()) {
        _powerTestId = kRecovery;
        _error = kNeedsCheck;
        return;
    }
    if (!QFileInfo::exists(path))
        return;
    Json journal;
    try {
        const std::optional<QByteArray> bytes = readFileNoLinks(path, kMaxJournalBytes);
        if (!bytes)
            return;
        journal = parseStrictJson(bytes->toStdString(), kMaxJournalBytes);
    } catch (...) {
        journal = nullptr;
    }
    if (!journal.is_object() || !journal.contains("schema") || !journal["schema"].is_number_integer()
        || journal["schema"] != Json(1) || !journal.contains("pending") || !journal["pending"].is_boolean()) {
        _powerTestId = kRecovery;
        _error = kNeedsCheck;
        return;
    }
    if (!journal["pending"].get<bool>())
        return;
    const Json testId = journal.value("test_id", Json());
    _powerTestId = testId.is_string() ? QString::fromStdString(testId.get<std::string>()) : kRecovery;
}

void BrennikController::beginPowerTransition(const QString &testId)
{
    if (_disposed || _powerTestId || providerJournalPending() || _busy || _uncertain || _switchingProject || _connecting
        || _accountBusy || _confirmationRequired || journalPending()) {
        const QString refusal = QStringLiteral("Компьютер занят или результат прежней работы неизвестен");
        throw UserError(refusal);
    }
    const QString path = powerJournalPath();
    if (QFileInfo(path).isSymLink())
        throw UserError(QStringLiteral("Небезопасный журнал питания"));
    Json journal = Json::object();
    journal["schema"] = 1;
    journal["pending"] = true;
    journal["test_id"] = testId.toStdString();
    writeFileAtomically(path, QByteArray::fromStdString(journal.dump()));
    _powerTestId = testId;
    _powerTransitionRunning = true;
    notifyListeners();
}

void BrennikController::holdPowerTransition(const QString &testId)
{
    if (_powerTestId != testId)
        return;
    _powerTransitionRunning = false;
    _error = QStringLiteral("Результат проверки питания неизвестен. Завершите её на этом компьютере");
    notifyListeners();
}

void BrennikController::endPowerTransition(const QString &testId)
{
    if (_powerTestId != testId)
        return;
    const QString path = powerJournalPath();
    bool written = false;
    const QFileInfo info(path);
    if (!info.isSymLink()) {
        try {
            writeFileAtomically(path, QByteArrayLiteral("{\"schema\":1,\"pending\":false}"));
            written = true;
        } catch (...) {
            written = false;
        }
    }
    if (written) {
        _powerTestId = std::nullopt;
        _powerTransitionRunning = false;
    } else {
        _error = kEndNotSaved;
    }
    notifyListeners();
}

} // namespace quillon
