#pragma once

// One tool call of the assistant after validation, and the canonical text
// that every hash and content comparison of the service tools is taken over.

#include "json_types.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace quillon {

inline constexpr std::size_t kServiceArgsBytes = 98'304;

inline const QString kServiceNoAdmission = QStringLiteral("Нет текущего допуска к сервисам. Старое поручение остановлено");
inline const QString kServiceBadCall = QStringLiteral("Некорректный вызов сервисов");

// Object keys sorted recursively by UTF-16 code units, written by goJson.
std::string serviceCanonicalJson(const Json &value);

// A copy that no holder can change.
using FrozenJson = std::shared_ptr<const Json>;
FrozenJson serviceFreezeJson(const Json &value);

// The detailed-event check of a "calendar.create" draft that carries a
// recurrence: the checked details map, or a FormatError with its sentence.
using CalendarDetailsCheck = std::function<Json(const Json &payload)>;

class ServiceAgentCall {
public:
    // Throws FormatError with the sentence of the first failing rule. A draft
    // with a recurrence is checked by `calendarDetails`, the detailed-event
    // check unless a caller gives its own.
    ServiceAgentCall(const QString &account, const Json &args, const QString &operation, const QString &requestId,
                     const CalendarDetailsCheck &calendarDetails = {});

    const QString &operation() const { return _operation; }
    const QString &account() const { return _account; }
    const QString &requestId() const { return _requestId; }
    const Json &args() const { return *_args; }
    const QString &argsSha256() const { return _argsSha256; }

    // {"version": 1, "operation", "account", "request_id", "args_sha256"}.
    Json descriptor() const;

private:
    QString _operation;
    QString _account;
    QString _requestId;
    FrozenJson _args;
    QString _argsSha256;
};

// A tool call as the endpoint hands it over, for the task of the lease:
// exactly "version" 1, "lease", "operation", "account", "request_id" and
// "args". A FormatError with kServiceNoAdmission for another shape or
// lease, with kServiceBadCall for fields of the wrong kind, else with the
// sentence of the call's own checks.
ServiceAgentCall readServiceToolCall(const Json &call, const QString &lease);

} // namespace quillon
