/*
 * Checks a small JSON file for a stop command meant for this node run and deletes it once
 * accepted. The checks go from file type and size to content, target and age, and the first that
 * fails returns false with the file still in place.
 */
#include "node_stop_request.h"

#include "clock.h"
#include "strict_json.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

namespace quillon {

NodeStopRequest::NodeStopRequest(const QString &profileFolder, const QString &instanceId, const Clock &clock)
    : _path(profileFolder + QStringLiteral("/node-stop.json")), _instanceId(instanceId), _clock(clock)
{
}

bool NodeStopRequest::consume() const
{
    try {
        // lstat does not follow links, so a symbolic link fails the regular-file test, as does a
        // pipe, which could block on opening.
        struct stat info {};
        if (::lstat(QFile::encodeName(_path).constData(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_size > kMaxBytes)
            return false;
        QFile file(_path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        // One byte past the limit is read so that a file grown since the size check shows as 2,049
        // bytes instead of being cut to fit.
        const QByteArray bytes = file.read(kMaxBytes + 1);
        file.close();
        const Json request = parseStrictJson(std::string_view(bytes.constData(), bytes.size()), kMaxBytes);
        if (!request.is_object())
            return false;
        const auto schema = request.find("schema");
        const auto command = request.find("command");
        const auto instance = request.find("instance_id");
        const auto issued = request.find("issued_at");
        if (schema == request.end() || !schema->is_number_integer() || schema->get<qint64>() != 1)
            return false;
        if (command == request.end() || !command->is_string() || command->get<std::string>() != "stop")
            return false;
        // A request left for an earlier run names another instance and cannot stop this one.
        if (instance == request.end() || !instance->is_string()
            || QString::fromStdString(instance->get<std::string>()) != _instanceId)
            return false;
        if (issued == request.end() || !issued->is_string())
            return false;
        const QDateTime issuedAt =
            QDateTime::fromString(QString::fromStdString(issued->get<std::string>()), Qt::ISODateWithMs);
        if (!issuedAt.isValid())
            return false;
        // Both ends are inclusive: ages 0 and 60,000 ms pass, while 60,001 ms or a time in the
        // future does not.
        const qint64 age = _clock.wallMillis() - issuedAt.toMSecsSinceEpoch();
        if (age < 0 || age > kMaxAgeMillis)
            return false;
        // Success depends on the deletion, so a request that cannot be removed is not acted on and
        // cannot stop the node repeatedly.
        return QFile::remove(_path);
    } catch (...) {
        // A half-written request fails to parse; the next status step retries.
        return false;
    }
}

} // namespace quillon
