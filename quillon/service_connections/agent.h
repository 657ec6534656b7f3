#pragma once

// One validated tool call of the assistant carried out on the owner's
// accounts: API-connected ones through the connection store and the
// provider APIs, browser-signed ones through the shared browser session.
// Reads come back marked untrusted; outward actions only become proposals
// that wait for the owner.

#include "json_types.h"
#include "service_connections/agent_request.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class BrowserServiceData;
class BrowserServiceSession;
class Clock;
class ConnectedServicesApi;
class ConnectionStore;
class ServiceNativeAdmission;

inline constexpr std::size_t kAgentPageBytes = 98'304;
inline constexpr qsizetype kAgentRowTextChars = 32'768;
inline constexpr int kAgentSelectionLimit = 20;

class ServiceAgentAdapter {
public:
    // The caller keeps the collaborators alive while `call` runs; the
    // browser folder is where the shared browser session of the owner lives.
    ServiceAgentAdapter(ConnectionStore &store, ConnectedServicesApi &api, ServiceNativeAdmission &admission,
                        QString browserFolder, Clock &clock);

    QCoro::Task<Json> call(ServiceAgentCall call);

    QCoro::Task<Json> _execute(ServiceAgentCall call, std::vector<Json> accounts);
    Json _proposal(const Json &proposal, const Json &account) const;
    static Json _safeRow(const QString &capability, const Json &row);
    // Canonical text of account id -> revision over the usable accounts.
    static std::string _grants(const std::vector<Json> &accounts);
    void _current();
    // The reply for an enabled browser account, none for any other account;
    // for "status" {"accounts": [...]} of the browser accounts.
    QCoro::Task<std::optional<Json>> _browserCall(ServiceAgentCall call);

private:
    // One browser-account call: the shared session, the account as listed
    // before the call, its connection and the assistant's task.
    struct BrowserTurn {
        std::shared_ptr<BrowserServiceSession> session;
        std::shared_ptr<BrowserServiceData> data;
        Json account;
        QString connection;
        QString task;
        Json args;
    };
    QCoro::Task<Json> _browserRead(BrowserTurn turn);
    QCoro::Task<Json> _browserBrowse(BrowserTurn turn, QString resource);
    QCoro::Task<Json> _browserFile(BrowserTurn turn);
    QCoro::Task<Json> _browserMessage(BrowserTurn turn);
    QCoro::Task<Json> _browserMailList(BrowserTurn turn, qint64 offset, qint64 limit);
    QCoro::Task<Json> _browserResourceList(BrowserTurn turn, QString resource, qint64 offset, qint64 limit);
    QCoro::Task<Json> _browserDraft(BrowserTurn turn, QString requestId);
    QCoro::Task<Json> _browserResult(BrowserTurn turn);

    QCoro::Task<Json> _read(ServiceAgentCall call, Json account);
    QCoro::Task<Json> _draft(ServiceAgentCall call, Json account);
    QCoro::Task<Json> _result(ServiceAgentCall call, Json account);

    ConnectionStore &_store;
    ConnectedServicesApi &_api;
    ServiceNativeAdmission &_admission;
    QString _browserFolder;
    Clock &_clock;
};

// Usable by the assistant: "assistant_allowed" exactly true and capabilities granted.
bool assistantUsable(const Json &account);

} // namespace quillon
