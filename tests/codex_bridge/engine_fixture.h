#pragma once

#include "codex_bridge.h"
#include "json_types.h"
#include "test_support.h"
#include "await_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

// Json has no QTest printer: compare the compact texts.
#define JSON_COMPARE(actual, expected) \
    QCOMPARE(QString::fromStdString(::quillon::Json(actual).dump()), QString::fromStdString(::quillon::Json(expected).dump()))

namespace zelvora::test {

using quillon::Json;

// Points the stand-in engine at a scenario and a record file for one test.
class FakeEngineRun {
public:
    // The variables belong to the whole process: a second object alive at the same time would
    // redirect the first, and whichever ends first unsets them for both.
    explicit FakeEngineRun(const Json &scenario = Json::object())
    {
        _scenario = _home.file(QStringLiteral("scenario.json"));
        _record = _home.file(QStringLiteral("engine-record.jsonl"));
        setScenario(scenario);
        qputenv("FAKE_ENGINE_SCENARIO", _scenario.toUtf8());
        qputenv("FAKE_ENGINE_RECORD", _record.toUtf8());
    }
    void setScenario(const Json &scenario) { writeFile(_scenario, QByteArray::fromStdString(scenario.dump())); }
    ~FakeEngineRun()
    {
        qunsetenv("FAKE_ENGINE_SCENARIO");
        qunsetenv("FAKE_ENGINE_RECORD");
    }

    QString engine() const { return peerPath(QStringLiteral("fake_engine")); }
    QString folder() const { return _home.path(); }
    const TempHome &home() const { return _home; }

    // Every line the engine read, in order.
    QStringList recorded() const
    {
        QFile file(_record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // Text ending in a newline splits into one empty string too many: "a\nb\n" gives "a", "b"
        // and "". An unfinished last line is kept.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private:
    TempHome _home;
    QString _scenario;
    QString _record;
};

// Collects a link's events.
struct EventLog {
    std::vector<Json> events;
    // Declared after the vector, so the vector exists before the callback can run and is destroyed
    // after the subscription.
    quillon::EventSubscription subscription;

    // The callback holds this object's address, so the log must stay where it was made.
    explicit EventLog(quillon::CodexBridge &bridge)
        : subscription(bridge.subscribe([this](const Json &event) { events.push_back(event); }))
    {
    }
    int count(const std::string &method) const
    {
        int n = 0;
        // An event without a method yields null, which equals no string and is not counted.
        for (const Json &e : events)
            n += e.value("method", Json()) == Json(method);
        return n;
    }
};

} // namespace zelvora::test
