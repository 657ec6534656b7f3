// The app library of the host program's tests: it reports what the host
// gave it and what the host's channels answered, one JSON object a line.
#include "desktop_host/app_entry.h"
#include "desktop_host/channels.h"
#include "quillon/async.h"
#include "quillon/json_types.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <csignal>

using desktop_host::ChannelResult;
using desktop_host::ChannelValue;
using desktop_host::MethodCall;
using quillon::Json;

namespace {

void report(const Json &record)
{
    QFile file(qEnvironmentVariable("ZELVORA_TEST_APP_REPORT"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::Append))
        return;
    file.write(QByteArray::fromStdString(record.dump()) + '\n');
}

bool sigpipeIgnored()
{
    struct sigaction current {};
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

Json rectangle(const QRect &r) { return Json::array({r.x(), r.y(), r.width(), r.height()}); }

Json describe(const ChannelResult &result)
{
    Json out = Json::object();
    if (result.isNotImplemented()) {
        out["kind"] = "not_implemented";
    } else if (result.isError()) {
        out["kind"] = "error";
        out["code"] = result.error().code.toStdString();
        out["message"] = result.error().message.toStdString();
    } else {
        out["kind"] = "success";
        const ChannelValue &value = result.value();
        if (value.isText()) {
            out["value"] = value.text().toStdString();
        } else if (value.isMap()) {
            Json map = Json::object();
            for (const auto &entry : value.map())
                map[entry.key.toStdString()] = entry.value.isText() ? Json(entry.value.text().toStdString())
                                                                    : Json(entry.value.isInt() ? entry.value.toInt() : 0);
            out["value"] = map;
        }
    }
    return out;
}

class ActivationWatch : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate)
            report(Json{{"event", "activated"}});
        return false;
    }
};

QCoro::Task<Json> ask(desktop_host::Messenger *messenger, QString channel, QString method, ChannelValue argument)
{
    MethodCall call{method, argument};
    QCoro::Task<ChannelResult> pending = messenger->invoke(channel, std::move(call));
    const ChannelResult result = co_await std::move(pending);
    co_return describe(result);
}

QCoro::Task<> callChannels(desktop_host::Messenger *messenger, QWidget *content)
{
    struct Call {
        const char *name;
        QString channel;
        QString method;
        ChannelValue argument;
    };
    const std::vector<Call> table{
        {"owner_runtime", QStringLiteral("pellicor_pult/owner_runtime"), QStringLiteral("paths"), {}},
        {"open_bare_loopback", QStringLiteral("zelvora/desktop"), QStringLiteral("openUrl"),
         QStringLiteral("http://127.0.0.1")},
        {"voice_state", QStringLiteral("pellicor_pult/voice"), QStringLiteral("state"), {}},
        {"vault_bad_key", QStringLiteral("pellicor_pult/device_vault"), QStringLiteral("read"),
         ChannelValue::Map{{QStringLiteral("key"), QStringLiteral("x")}}},
        {"resources", QStringLiteral("pellicor_pult/resources"), QStringLiteral("list"), {}},
        {"account_browser", QStringLiteral("pellicor_pult/account_browser"), QStringLiteral("open"), {}},
    };
    Json calls = Json::object();
    for (const Call &call : table) {
        Json answer = co_await ask(messenger, call.channel, call.method, call.argument);
        calls[call.name] = answer;
    }
    Json record = Json::object();
    record["calls"] = calls;
    report(record);
    if (qEnvironmentVariable("ZELVORA_TEST_APP_CLOSE") == QLatin1String("1"))
        content->window()->close();
}

} // namespace

extern "C" __attribute__((visibility("default"))) int zelvora_app_main(desktop_host::Messenger *messenger,
                                                                      QWidget *content, const QStringList *arguments)
{
    Json words = Json::array();
    for (const QString &word : *arguments)
        words.push_back(word.toStdString());
    report(Json{{"arguments", words},
                {"cwd", QDir::currentPath().toStdString()},
                {"title", content->window()->windowTitle().toStdString()},
                {"visible_on_start", content->window()->isVisible()},
                {"sigpipe_ignored", sigpipeIgnored()}});
    content->window()->installEventFilter(new ActivationWatch(content));
    QTimer::singleShot(0, content, [messenger, content] {
        QWidget *window = content->window();
        const QScreen *screen = window->screen();
        report(Json{{"shown", window->isVisible()},
                    {"title", window->windowTitle().toStdString()},
                    {"frame", rectangle(window->frameGeometry())},
                    {"client", rectangle(window->geometry())},
                    {"work", rectangle(screen->availableGeometry())},
                    {"ratio", screen->devicePixelRatio()}});
        if (qEnvironmentVariable("ZELVORA_TEST_APP_CALLS") == QLatin1String("1"))
            quillon::runDetached(callChannels(messenger, content));
    });
    return qEnvironmentVariable("ZELVORA_TEST_APP_FAIL") == QLatin1String("1") ? 1 : 0;
}

static_assert(std::is_same_v<decltype(&zelvora_app_main), desktop_host::AppEntry>);
