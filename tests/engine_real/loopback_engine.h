#pragma once

#include "test_support.h"

#include "json_types.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <memory>
#include <vector>

namespace realengine {

using quillon::Json;

inline QString engineRoot() { return zelvora::test::sourcePath(QStringLiteral(".deps/engine")); }

inline QString enginePath()
{
    return engineRoot()
           + QStringLiteral("/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex");
}

// The pinned public engine, offline: its only model provider is our
// loopback stand-in, answering the scripted responses in order.
class LoopbackEngine {
public:
    explicit LoopbackEngine(const zelvora::test::TempHome &home, const Json &responses) : _home(home)
    {
        zelvora::test::writeFile(home.file(QStringLiteral("provider.json")),
                                 QByteArray::fromStdString(Json{{"responses", responses}}.dump()));
        _provider.start(zelvora::test::peerPath(QStringLiteral("model_provider")),
                        {home.file(QStringLiteral("provider.json")), recordPath()});
    }
    ~LoopbackEngine()
    {
        _provider.kill();
        _provider.waitForFinished();
        qunsetenv("CODEX_HOME");
        qunsetenv("LOOPBACK_PROVIDER_KEY");
    }

    // Waits for the provider's port and points CODEX_HOME at a config that
    // uses only it. False when the engine or the provider is missing.
    bool start()
    {
        if (!QFileInfo::exists(enginePath()) || !_provider.waitForStarted())
            return false;
        if (!QTest::qWaitFor([this] { return _provider.canReadLine(); }, 10000))
            return false;
        const QByteArray portLine = _provider.readLine().trimmed();
        if (!portLine.startsWith("PORT "))
            return false;
        _port = portLine.mid(5);
        const QString codexHome = _home.file(QStringLiteral("codex-home"));
        QDir().mkpath(codexHome);
        zelvora::test::writeFile(codexHome + QStringLiteral("/config.toml"),
                                 "model = \"loopback-model\"\nmodel_provider = \"loopback\"\n" + _settings
                                     + "[model_providers.loopback]\nname = \"loopback\"\nbase_url = \"http://127.0.0.1:"
                                     + _port + "/v1\"\nwire_api = \"responses\"\nenv_key = \"LOOPBACK_PROVIDER_KEY\"\n");
        qputenv("CODEX_HOME", codexHome.toUtf8());
        qputenv("LOOPBACK_PROVIDER_KEY", "test-only");
        return true;
    }

    // Further top-level engine settings (TOML lines), written by start().
    void setSettings(const QByteArray &lines) { _settings = lines; }

    QString recordPath() const { return _home.file(QStringLiteral("provider-record.jsonl")); }
    QByteArray record() const { return zelvora::test::readFile(recordPath()); }
    // The request bodies the provider received, oldest first. A last line
    // without its newline is still being written: it is left for later.
    std::vector<Json> requests() const
    {
        const QByteArray written = record();
        std::vector<Json> bodies;
        for (const QByteArray &line : written.left(written.lastIndexOf('\n') + 1).split('\n')) {
            if (!line.trimmed().isEmpty())
                bodies.push_back(Json::parse(line.toStdString()));
        }
        return bodies;
    }

private:
    const zelvora::test::TempHome &_home;
    QProcess _provider;
    QByteArray _port;
    QByteArray _settings;
};

// A model turn that runs one shell command outside the sandbox, so the
// engine must ask the owner first, then reports in words.
inline Json approvalTurn(const std::string &command, const std::string &answer)
{
    const Json arguments = {{"cmd", command},
                            {"sandbox_permissions", "require_escalated"},
                            {"justification", "Нужно записать файл проекта"}};
    return Json::array({
        Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Сейчас создам файл."}},
                                     Json{{"type", "function_call"},
                                          {"name", "exec_command"},
                                          {"arguments", arguments.dump()},
                                          {"call_id", "call-approve-1"}}})}},
        Json{{"output", Json::array({Json{{"type", "message"}, {"text", answer}}})}},
    });
}

// A model turn that asks the owner two questions with the engine's question
// tool, then reports in words once the answers came back.
inline Json questionTurn(const std::string &callId, const std::string &answer)
{
    const Json questions = Json::array(
        {Json{{"id", "color"},
              {"header", "Цвет"},
              {"question", "Какого цвета кнопка?"},
              {"options", Json::array({Json{{"label", "Синяя"}, {"description", "спокойно"}},
                                       Json{{"label", "Красная"}, {"description", "заметно"}}})}},
         Json{{"id", "title"},
              {"header", "Заголовок"},
              {"question", "Какой заголовок у страницы?"},
              {"options", Json::array({Json{{"label", "Пекарня"}, {"description", "коротко"}}})}}});
    return Json::array({
        Json{{"output", Json::array({Json{{"type", "message"}, {"text", "Уточню две детали."}},
                                     Json{{"type", "function_call"},
                                          {"name", "request_user_input"},
                                          {"arguments", Json{{"questions", questions}}.dump()},
                                          {"call_id", callId}}})}},
        Json{{"output", Json::array({Json{{"type", "message"}, {"text", answer}}})}},
    });
}

// What the engine handed back to the model for one tool call, or null.
inline Json toolOutput(const Json &body, const std::string &callId)
{
    for (const Json &item : body.value("input", Json::array())) {
        if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == callId)
            return item.value("output", Json());
    }
    return Json();
}

} // namespace realengine
