#pragma once

// The console's side of the remote services commands, for tests only: the
// system sends none. It builds the transfer frames of a request, signs each
// as a console's desktop command and reads the owner-signed answers.

#include "../device_vault/trust_fixtures.h"

#include "crypto.h"
#include "device_resources.h"
#include "device_vault.h"
#include "go_json.h"
#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace remote_owner_test {

using quillon::Json;

constexpr qsizetype kPart = 3'072;

// One transfer frame of each stage.
inline Json putFrame(const std::string &tx, int index, int count, const std::string &sha, const std::string &data)
{
    Json frame = Json::object();
    frame["stage"] = "put";
    frame["tx"] = tx;
    frame["index"] = index;
    frame["count"] = count;
    frame["sha"] = sha;
    frame["data"] = data;
    return frame;
}

inline Json stageFrame(const char *stage, const std::string &tx)
{
    Json frame = Json::object();
    frame["stage"] = stage;
    frame["tx"] = tx;
    return frame;
}

inline Json getFrame(const std::string &tx, Json index)
{
    Json frame = stageFrame("get", tx);
    frame["index"] = std::move(index);
    return frame;
}

inline std::string newTransfer() { return quillon::toHex(quillon::secureRandom(16)).toStdString(); }

// The request body the console sends.
inline QByteArray requestBody(const std::string &operation, const Json &args, const Json &epoch)
{
    Json body = Json::object();
    body["operation"] = operation;
    body["args"] = args;
    body["epoch"] = epoch;
    return QByteArray::fromStdString(body.dump());
}

// The puts that carry the body, in parts of 3,072 bytes.
inline std::vector<Json> putsOf(const std::string &tx, const QByteArray &body)
{
    const std::string sha = quillon::resourceHash(body).toStdString();
    const int count = int((body.size() + kPart - 1) / kPart);
    std::vector<Json> frames;
    for (int index = 0; index < count; ++index)
        frames.push_back(putFrame(tx, index, count, sha, quillon::toBase64(body.mid(index * kPart, kPart)).toStdString()));
    return frames;
}

// What the computer answered to one step.
struct StepAnswer {
    std::vector<Json> states;   // every job state sent
    std::string state;          // of the last one
    std::string detail;
    Json signedResult;          // the owner-signed record, when there is one
    Json result;                // its body: the resource result
    bool verified = false;      // the record verifies against the host key
};

// One console device of "net-1" that commands "host-1".
struct OwnerConsole {
    std::string device;
    trust_fixtures::KeyPair key;
    std::function<qint64()> now;
    std::string host = "host-1";
    std::string network = "net-1";

    // The "resource_command" frame the relay delivers for this step.
    Json command(const Json &step, std::string id = {}) const
    {
        if (id.empty())
            id = "remote-" + quillon::toHex(quillon::secureRandom(12)).toStdString();
        const Json intent = quillon::desktopCommandIntent(
            QString::fromStdString(network), QString::fromStdString(device), QString::fromStdString(host),
            QString::fromStdString(id), QStringLiteral("services.owner.remote"), step.dump(), now());
        Json frame = Json::object();
        frame["type"] = "resource_command";
        frame["job_id"] = "job-" + id;
        frame["command_id"] = id;
        frame["sender_id"] = device;
        frame["text"] = quillon::goJson(intent);
        frame["security"] = trust_fixtures::signedRecord(key.seed, intent).dump();
        frame["project_id"] = "resource-native-v1";
        frame["full_access"] = false;
        return frame;
    }
};

// Reads the job states of one command as the console would.
inline StepAnswer answerOf(std::vector<Json> states, const QString &hostKey)
{
    StepAnswer answer;
    answer.states = std::move(states);
    if (answer.states.empty())
        return answer;
    const Json &last = answer.states.back();
    answer.state = last.value("state", std::string());
    answer.detail = last.value("detail", std::string());
    const Json detail = Json::parse(answer.detail, nullptr, false);
    if (detail.is_object() && detail.contains("signed_resource_result")) {
        answer.signedResult = detail["signed_resource_result"];
        answer.verified = quillon::verifySignedRecord(answer.signedResult, hostKey);
        answer.result = quillon::decodeRecordBody(answer.signedResult.at("body"));
    }
    return answer;
}

} // namespace remote_owner_test

namespace remote_owner_test {

// The console as a real profile sends its commands: each step one signed
// device-resource request through the relay, its owner-signed answer
// verified by the console's own device resources.
struct LinkConsole {
    quillon::DeviceResources &resources;
    QString host = QStringLiteral("host-1");

    QCoro::Task<Json> step(Json frame)
    {
        QCoro::Task<Json> asking = resources.request(host, QStringLiteral("services.owner.remote"), std::move(frame));
        co_return co_await std::move(asking);
    }

    // One whole request; gives the result body.
    QCoro::Task<Json> send(std::string operation, Json args, Json epoch)
    {
        const std::string tx = newTransfer();
        for (const Json &put : putsOf(tx, requestBody(operation, args, epoch))) {
            QCoro::Task<Json> putting = step(put);
            co_await std::move(putting);
        }
        QCoro::Task<Json> running = step(stageFrame("run", tx));
        const Json summary = co_await std::move(running);
        QByteArray body;
        for (int index = 0; index < summary.at("parts").get<int>(); ++index) {
            QCoro::Task<Json> getting = step(getFrame(tx, index));
            const Json part = co_await std::move(getting);
            body += quillon::fromBase64(QByteArray::fromStdString(part.at("data").get<std::string>()));
        }
        if (quillon::resourceHash(body).toStdString() != summary.at("sha").get<std::string>())
            throw std::runtime_error("result damaged");
        QCoro::Task<Json> finishing = step(stageFrame("finish", tx));
        co_await std::move(finishing);
        co_return Json::parse(body.toStdString());
    }
};

} // namespace remote_owner_test
