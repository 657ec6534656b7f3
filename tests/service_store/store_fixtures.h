#pragma once

#include "await_task.h"

#include "clock.h"
#include "device_vault.h"
#include "errors.h"
#include "service_connections/store.h"

#include <QStringList>
#include <QTest>

#include <memory>

// QCOMPARE cannot take records (its qfloat16 overload breaks on Json's
// conversions); they are compared by their text, member order included.
#define QCOMPARE_JSON(actual, expected)                                                                   \
    QCOMPARE(QString::fromStdString(::quillon::Json(actual).dump()),                                     \
             QString::fromStdString(::quillon::Json(expected).dump()))

namespace store_fixtures {

using quillon::Json;

inline const QString kScope = QStringLiteral("https://relay.example.test|network-1|device-1");

// The vault as the host keeps it, with a log of every value written; a chosen
// write can fail before it stores, or store and then stop the flow, as a
// crash right after the write would.
class LoggedStore final : public quillon::OSDeviceStore {
public:
    quillon::MemoryDeviceStore inner;
    QStringList log;
    int failWrite = 0;
    int stopAfterWrite = 0;
    int writeCalls = 0;

    QCoro::Task<std::optional<QString>> read(const QString &key) override { co_return co_await inner.read(key); }
    QCoro::Task<> write(const QString &key, const QString &value) override
    {
        const int call = ++writeCalls;
        if (call == failWrite)
            throw quillon::UserError(QStringLiteral("запись не удалась"));
        co_await inner.write(key, value);
        log << value;
        if (call == stopAfterWrite)
            throw quillon::UserError(QStringLiteral("остановлено после записи"));
    }

    // Stored as if an earlier run had written it; not logged.
    void put(const QString &key, const QString &value)
    {
        zelvora::test::awaitTask(inner.write(key, value));
    }
    std::optional<QString> text(const QString &key) const
    {
        const auto found = inner.values().constFind(key);
        return found == inner.values().constEnd() ? std::nullopt : std::optional<QString>(*found);
    }
    Json record(const QString &key) const { return Json::parse(text(key).value_or(QStringLiteral("null")).toStdString()); }
};

// One profile's vault and clock; stores are made over them as the app makes
// them, each with the scope in force given by `current`.
struct Bench {
    quillon::TestClock clock;
    LoggedStore vault;
    QString current = kScope;

    std::unique_ptr<quillon::ConnectionStore> open(const QString &scope = kScope)
    {
        return std::make_unique<quillon::ConnectionStore>(
            vault, scope, [this]() -> std::optional<QString> { return current; }, clock);
    }
    qint64 later(qint64 ms = 3'600'000) const { return clock.wallMillis() + ms; }
};

// The Russian text of the failure, empty when the task succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        zelvora::test::awaitTask(std::move(task));
    } catch (const quillon::UserError &error) {
        return error.text();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

template <typename T>
T await(QCoro::Task<T> task)
{
    return zelvora::test::awaitTask(std::move(task));
}
inline void await(QCoro::Task<> task) { zelvora::test::awaitTask(std::move(task)); }

inline QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

inline QString str(const Json &value) { return QString::fromStdString(value.get<std::string>()); }

} // namespace store_fixtures
