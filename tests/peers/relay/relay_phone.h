#pragma once

// The relay stand-in's console routes (action "phone"): host views made of
// the host's last bridge snapshot, the shared conversations and their
// selection, the job queue and the posts that go on to a host's bridge.
//
//   GET  /api/hosts/<id>/view            the host's last "snapshot" frame with
//                                        "host_id", "online" (a bridge is open),
//                                        "relay_full_access", "relay_model_selection"
//                                        (state "phone" members, default true) and
//                                        "selection_revision"; 404 before a snapshot
//   A conversation's view is its host's view with "conversation_id".
//   GET  /api/conversations/current      the current conversation's view, else 404
//   GET  /api/conversations/<id>         that conversation's view, else 404
//   GET  /api/conversations/resolve?host_id=&project_id=
//                                        the conversation of that folder (made
//                                        on first use) over the host's view
//   POST /api/conversations/<id>/select  {} or {"expected_revision", "request_id"}:
//                                        409 when the revision moved on; else
//                                        current and {"selection_revision"}
//   POST /api/commands, /api/conversations/<id>/commands
//                                        a job per "command_id" (a repeated id
//                                        gets its job, nothing is pushed again);
//                                        {"type": "command", "job_id", "sender_id",
//                                        ...body} goes to the host's bridge now,
//                                        or when it opens
//   GET  /api/jobs                       the jobs [{"id", "host_id", "project_id",
//                                        "state", "command_id", "detail"}]
//   POST /api/jobs/<id>/stop|reply|question-reply|follow-up
//                                        pushed as "stop", "approval",
//                                        "question_answer" or "follow_up";
//                                        question replies and follow-ups answer
//                                        {"state": "forwarded"}
//   GET  /api/jobs/<id>/follow-ups/<command id>, .../question-replies/<command id>
//                                        {"state": "forwarded"} for a pushed one
//   GET  /api/network/health?host_id=    {"observed": true, "close_reason": null,
//                                        "disconnects": 0}
//   A bridge "job_state" frame moves its job's "state" and "detail".
//   State "phone": {"conversations": {<id>: {"id", "host_id", "project_id"}},
//   "current", "revision", "jobs", "snapshots" {<device>: frame},
//   "relay_full_access", "relay_model_selection"}.

#include "json_types.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

namespace relay_phone {

struct Reply {
    int status = 200;
    quillon::Json body;
};

// Sends a frame to every open bridge of a device; the count of them.
using Push = std::function<int(const std::string &device, const quillon::Json &frame)>;

Reply handle(quillon::Json &state, const QString &method, const QString &path, const QString &fullPath,
             const QByteArray &body, const std::string &sender, const Push &push);
// A text frame from a device's bridge.
void bridgeFrame(quillon::Json &state, const std::string &device, const quillon::Json &frame, const Push &push);

} // namespace relay_phone
