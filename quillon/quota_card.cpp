#include "quota_card.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quillon {

namespace {

QLabel *addLine(QVBoxLayout *column, const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    column->addWidget(label);
    return label;
}

QLabel *smallLine(QVBoxLayout *column, const QString &text, const QString &name, QWidget *parent)
{
    QLabel *label = addLine(column, text, name, parent);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    return label;
}

std::optional<qint64> checkedAt(const Json &quota)
{
    const auto found = quota.find("checked_at");
    if (found == quota.end() || !found->is_string())
        return std::nullopt;
    const QDateTime at = QDateTime::fromString(QString::fromStdString(found->get<std::string>()), Qt::ISODateWithMs);
    if (!at.isValid())
        return std::nullopt;
    return at.toMSecsSinceEpoch();
}

} // namespace

QString quotaWindow(const Json &minutes)
{
    if (!minutes.is_number())
        return QStringLiteral("Окно");
    const double value = minutes.get<double>();
    if (value >= 1440)
        return QString::number(qint64(std::llround(value / 1440))) + QStringLiteral(" дн.");
    if (value >= 60) {
        const bool whole = std::fmod(value, 60.0) == 0.0;
        return QString::number(value / 60, 'f', whole ? 0 : 1) + QStringLiteral(" ч.");
    }
    return (minutes.is_number_integer() ? QString::number(minutes.get<qint64>()) : QString::number(value))
        + QStringLiteral(" мин.");
}

QString quotaMoment(qint64 unixMillis)
{
    return QDateTime::fromMSecsSinceEpoch(unixMillis).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

bool quotaReadingStale(qint64 checkedMillis, qint64 nowMillis) { return (nowMillis - checkedMillis) / 60'000 > 2; }

const QString QuotaCard::kNotConnected = QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.");
const QString QuotaCard::kNotReported =
    QStringLiteral("Codex подключён, но ещё не сообщил лимиты. Обновите позже.");

const QString QuotaCard::kKeySignIn = QStringLiteral("Лимиты для входа по API-ключу Codex не сообщает.");

QuotaCard::QuotaCard(const Json &quota, std::function<void()> onRefresh, qint64 nowMillis, QWidget *parent,
                     bool engineConnected, bool keySignIn)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("quotaCard"));
    setProperty("skin", QStringLiteral("card"));
    auto *column = new QVBoxLayout(this);
    QLabel *title = addLine(column, QStringLiteral("Остаток лимитов Codex"), QStringLiteral("quotaTitle"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);

    const Json record = quota.is_object() ? quota : Json::object();
    const Json buckets = record.value("buckets", Json::array());
    // A failed reading of limits that this sign-in never has is no news.
    if (keySignIn && (!buckets.is_array() || buckets.empty())) {
        addLine(column, kKeySignIn, QStringLiteral("quotaEmpty"), this);
        return;
    }
    if (!buckets.is_array() || buckets.empty())
        addLine(column, engineConnected ? kNotReported : kNotConnected, QStringLiteral("quotaEmpty"), this);
    if (buckets.is_array()) {
        for (const Json &bucket : buckets) {
            if (!bucket.is_object())
                continue;
            const Json name = bucket.value("name", Json());
            QLabel *heading = addLine(column, name.is_string() ? QString::fromStdString(name.get<std::string>()) : QString(),
                                      QStringLiteral("quotaBucket"), this);
            heading->setFont(bold);
            bool any = false;
            for (const char *key : {"primary", "secondary"}) {
                const Json window = bucket.value(key, Json());
                if (!window.is_object() || !window.value("usedPercent", Json()).is_number())
                    continue;
                any = true;
                const double left = 100 - window["usedPercent"].get<double>();
                addLine(column,
                        quotaWindow(window.value("windowDurationMins", Json())) + QStringLiteral(": осталось ")
                            + QString::number(qint64(std::llround(left))) + QLatin1Char('%'),
                        QStringLiteral("quotaWindow"), this);
                auto *bar = new QProgressBar(this);
                bar->setObjectName(QStringLiteral("quotaBar"));
                bar->setRange(0, 1000);
                bar->setValue(int(std::llround(std::clamp(left, 0.0, 100.0) * 10)));
                bar->setTextVisible(false);
                bar->setMaximumHeight(8);
                column->addWidget(bar);
                const Json resets = window.value("resetsAt", Json());
                if (resets.is_number())
                    smallLine(column,
                              QStringLiteral("Обновление: ") + quotaMoment(std::llround(resets.get<double>() * 1000)),
                              QStringLiteral("quotaResets"), this);
            }
            if (!any)
                addLine(column, QStringLiteral("Остаток для этого лимита не сообщён"), QStringLiteral("quotaUnknown"),
                        this);
        }
    }
    const Json error = record.value("error", Json());
    if (error.is_string())
        addLine(column, QString::fromStdString(error.get<std::string>()), QStringLiteral("quotaError"), this);
    if (const std::optional<qint64> checked = checkedAt(record)) {
        smallLine(column,
                  (quotaReadingStale(*checked, nowMillis) ? QStringLiteral("Данные устарели. ") : QString())
                      + QStringLiteral("Проверено: ") + quotaMoment(*checked),
                  QStringLiteral("quotaChecked"), this);
    }
    if (onRefresh) {
        auto *refresh = new QPushButton(QStringLiteral("Обновить лимиты"), this);
        refresh->setObjectName(QStringLiteral("quotaRefresh"));
        refresh->setProperty("skin", QStringLiteral("text"));
        connect(refresh, &QPushButton::clicked, this, [onRefresh] { onRefresh(); });
        column->addWidget(refresh, 0, Qt::AlignLeft);
    }
}

} // namespace quillon
