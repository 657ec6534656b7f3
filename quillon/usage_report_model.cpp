/*
 * Formats usage replies as display text and fills two table models with it, one row per login and
 * one per usage record. setAccounts and setItems build a complete list of keyed rows, each with
 * its cells in column order, and hand it to setRows in one go. The free functions turn single JSON
 * values into text, with a dash or a fixed phrase where a value is missing or of the wrong type.
 * Column headings and cells are matched by position alone, so a change to one order needs the same
 * change in the other.
 */
#include "usage_report_model.h"

#include "json_at.h"

#include <cmath>

namespace quillon {

namespace {

// Gives empty text for anything but a string, so callers that need a visible placeholder must test
// for that themselves.
QString qtext(const Json &value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// Unlike qtext, keeps non-string values distinct in a row key: the number 5 becomes "5" and null
// becomes "null", where qtext would make both empty.
QString keyPart(const Json &value) { return value.is_string() ? qtext(value) : QString::fromStdString(value.dump()); }

const QStringList &accountColumns()
{
    // Built once on first use, so the returned reference stays valid for the life of the program.
    static const QStringList columns{QStringLiteral("Пользователь"), QStringLiteral("Записей за период"),
                                     QStringLiteral("Состояние учёта")};
    return columns;
}

QVariant header(const QStringList &columns, int section, Qt::Orientation orientation, int role)
{
    // Row headers, other roles and sections out of range get an empty QVariant, which Qt takes as
    // no data.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns.size())
        return {};
    return columns.at(section);
}

std::vector<QVariant> cells(const QStringList &texts) { return {texts.begin(), texts.end()}; }

} // namespace

QString usageNumber(const Json &value)
{
    // Integers are printed directly, as a detour through double would lose digits above 2^53.
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (!value.is_number_float())
        return QStringLiteral("—");
    const double number = value.get<double>();
    if (!std::isfinite(number))
        return QStringLiteral("—");
    // A whole number sent as a float loses its fraction, so 3.0 shows as "3", while 2.5 keeps one
    // decimal.
    if (number == std::trunc(number))
        return QString::number(number, 'f', 0);
    return QString::number(number, 'f', 1);
}

QString usageMoney(const Json &value)
{
    if (!value.is_number() || !std::isfinite(value.get<double>()))
        return QStringLiteral("—");
    // Six decimals keep very small costs visible: 0.000042 shows as "USD 0.000042", where two
    // decimals would show zero.
    return QStringLiteral("USD ") + QString::number(value.get<double>(), 'f', 6);
}

QString usageDate(const QDateTime &at)
{
    // Date and time are both taken from this one converted value, so they agree when the
    // conversion to local time crosses midnight.
    const QDateTime local = at.toLocalTime();
    const QDate day = local.date();
    const QTime time = local.time();
    return QString::asprintf("%02d.%02d.%d %02d:%02d", day.day(), day.month(), day.year(), time.hour(), time.minute());
}

QString aiAccountLabel(const Json &value)
{
    if (!value.is_object())
        return QStringLiteral("Не зафиксирован");
    const Json &state = jsonAt(value, "state");
    if (state == "mixed")
        return QStringLiteral("Аккаунт менялся / не подтверждён");
    // Every state but "mixed" and "observed" ends here, where only the kind decides between the
    // API wording and the undetermined one.
    if (state != "observed")
        return jsonAt(value, "kind") == "apiKey" ? QStringLiteral("API: аккаунт не передан")
                                                 : QStringLiteral("Не определён");
    // Only the first six characters of the id are shown, enough to tell apart accounts with the
    // same label: "abcdef1234" is cut to "abcdef".
    return qtext(jsonAt(value, "label")) + QStringLiteral(" · ") + qtext(jsonAt(value, "id")).left(6);
}

// ---- the logins ----------------------------------------------------------------

int UsageAccountsModel::columnCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(accountColumns().size());
}

QVariant UsageAccountsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header(accountColumns(), section, orientation, role);
}

// The slot equals the column because setAccounts lists its cells in the order of accountColumns();
// other roles have no slot and give -1.
int UsageAccountsModel::slotOf(int column, int role) const { return role == Qt::DisplayRole ? column : -1; }

void UsageAccountsModel::setAccounts(const std::vector<Json> &accounts)
{
    std::vector<KeyedRow> next;
    for (const Json &account : accounts) {
        const Json &state = jsonAt(account, "coverage_state");
        // A state not named here gets the last text, the same as a login whose counters have not
        // arrived.
        const QString stateText = state == "has_records"            ? QStringLiteral("Есть записи")
                                  : state == "no_records_in_period" ? QStringLiteral("Нет записей за период")
                                                                    : QStringLiteral("Счётчики ещё не поступали");
        // Rows are keyed by user id, not by the displayed name, so a renamed user keeps the same
        // key.
        next.push_back({keyPart(jsonAt(account, "user_id")),
                        cells({qtext(jsonAt(account, "username")), usageNumber(jsonAt(account, "requests")), stateText})});
    }
    setRows(std::move(next));
}

// ---- the records -----------------------------------------------------------------

const QStringList &UsageRecordsModel::columns()
{
    // The order must match the 14 cells built in setItems.
    static const QStringList names{
        QStringLiteral("Дата и время"), QStringLiteral("Пользователь Зельворы"), QStringLiteral("Аккаунт Codex"),
        QStringLiteral("Операция"),     QStringLiteral("Модель"),                QStringLiteral("Вход"),
        QStringLiteral("Из кэша"),      QStringLiteral("Запись кэша"),           QStringLiteral("Выход"),
        QStringLiteral("В т.ч. рассуждения"), QStringLiteral("Всего"),           QStringLiteral("Оценка API"),
        QStringLiteral("Учёт"),         QStringLiteral("Результат")};
    return names;
}

int UsageRecordsModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(columns().size()); }

QVariant UsageRecordsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header(columns(), section, orientation, role);
}

int UsageRecordsModel::slotOf(int column, int role) const { return role == Qt::DisplayRole ? column : -1; }

void UsageRecordsModel::setItems(const Json &items)
{
    std::vector<KeyedRow> next;
    // Anything but an array leaves the table empty. The conditional yields a temporary that lives
    // as long as the loop, so the references taken into item below stay valid within each pass.
    for (const Json &item : items.is_array() ? items : Json::array()) {
        const Json &started = jsonAt(item, "started_at");
        // The start comes in seconds, possibly fractional. Rounding matters: 1.001 * 1000.0 falls
        // just under 1001 in floating point, and plain truncation would give 1000 ms.
        const qint64 ms = started.is_number() ? qint64(std::llround(started.get<double>() * 1000.0)) : 0;
        const Json &counts = jsonAt(item, "counts");
        // Without a counts object all six token columns show a dash, which keeps unknown usage
        // apart from a real zero.
        const auto count = [&](const char *key) {
            return counts.is_object() ? usageNumber(jsonAt(counts, key)) : QStringLiteral("—");
        };
        const Json &quality = jsonAt(item, "quality");
        const Json &status = jsonAt(item, "status");
        const QString model = qtext(jsonAt(item, "model"));
        const QString user = jsonAt(item, "username").is_string() ? qtext(jsonAt(item, "username")) : QStringLiteral("—");
        // The relay's rows carry no id of their own; the moment, the user and
        // the model tell them apart.
        const QString key = QString::number(ms) + QLatin1Char('|') + user + QLatin1Char('|') + keyPart(jsonAt(item, "model"));
        // Operation and quality have a catch-all text for unlisted values. A status of "unknown"
        // has its own wording, while an unlisted status shows a dash.
        next.push_back(
            {key, cells({usageDate(QDateTime::fromMSecsSinceEpoch(ms)), user, aiAccountLabel(jsonAt(item, "ai_account")),
                         jsonAt(item, "operation") == "coding" ? QStringLiteral("кодинг") : QStringLiteral("бытовуха"),
                         model.isEmpty() ? QStringLiteral("неизвестна") : model, count("input_tokens"),
                         count("cached_input_tokens"), count("cache_write_input_tokens"), count("output_tokens"),
                         count("reasoning_output_tokens"), count("total_tokens"),
                         usageMoney(jsonAt(item, "api_equivalent_usd")),
                         quality == "reported"      ? QStringLiteral("полный")
                             : quality == "partial" ? QStringLiteral("частичный")
                                                    : QStringLiteral("нет данных"),
                         status == "running"           ? QStringLiteral("в работе")
                             : status == "completed"   ? QStringLiteral("завершено")
                             : status == "failed"      ? QStringLiteral("ошибка")
                             : status == "interrupted" ? QStringLiteral("отменено")
                             : status == "unknown"     ? QStringLiteral("не подтверждено")
                                                       : QStringLiteral("—")})});
    }
    setRows(std::move(next));
}

} // namespace quillon
