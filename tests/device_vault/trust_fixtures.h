#pragma once

// Owner keys, grants and pairing links as the main device and the owner
// would make them, for the vault, pairing and command-signing tests.

#include "async.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "go_json.h"
#include "json_types.h"

#include <QEventLoop>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace trust_fixtures {

using quillon::Json;

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &failure, bool &done,
                      QEventLoop &loop)
{
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr &failure, bool &done, QEventLoop &loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail

// Runs the task to its end on a nested loop and passes its failure on
// (QCoro::waitFor would wait for ever on a task that throws).
template <typename T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto waiting = detail::capture(std::move(task), result, failure, done, loop);
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run(QCoro::Task<> task)
{
    QEventLoop loop;
    std::exception_ptr failure;
    bool done = false;
    auto waiting = detail::capture(std::move(task), failure, done, loop);
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

// The user text of the failure; empty when the task succeeded.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        run(std::move(task));
    } catch (...) {
        return quillon::currentFailureText();
    }
    return {};
}

// The user text of a format failure; any other failure comes back marked,
// so a table of refusals checks their kind too. Empty on success.
template <typename T>
QString formatFailureOf(QCoro::Task<T> task)
{
    try {
        run(std::move(task));
    } catch (const quillon::FormatError &e) {
        return e.text();
    } catch (...) {
        return QStringLiteral("not a format failure: ") + quillon::currentFailureText();
    }
    return {};
}

// True when the task failed with a strict format error (a decoder or type check).
template <typename T>
bool failsWithFormatError(QCoro::Task<T> task)
{
    try {
        run(std::move(task));
    } catch (const quillon::FormatError &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

inline Json signedRecord(const QByteArray &seed, const Json &value)
{
    const QByteArray bytes = QByteArray::fromStdString(quillon::goJson(value));
    return Json{{"body", quillon::toBase64(bytes).toStdString()},
                {"signature", quillon::toBase64(quillon::ed25519Sign(seed, bytes)).toStdString()}};
}

inline Json bodyOf(const Json &record)
{
    return Json::parse(quillon::fromBase64(QByteArray::fromStdString(record.at("body").get<std::string>())).toStdString());
}

inline std::string base64Json(const Json &value)
{
    return quillon::toBase64(QByteArray::fromStdString(value.dump())).toStdString();
}

struct KeyPair {
    QByteArray seed = quillon::secureRandom(32);
    std::string publicKey() const { return quillon::toBase64(quillon::ed25519PublicKey(seed)).toStdString(); }
};

struct GrantTerms {
    std::string subject = "console-1";
    std::string subjectKey;
    std::string network = "net-1";
    std::string target = "host-1";
    qint64 revision = 1;
    qint64 notBefore = 0;
    qint64 expires = 0;
    Json actions = Json::array({"agent.turn.start", "agent.turn.stop", "agent.approval.answer"});
    Json resources = Json::array({"ai-workspace"});
};

inline Json grantBody(const GrantTerms &terms)
{
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "grant";
    body["id"] = "peer-" + terms.subject;
    body["subject"] = terms.subject;
    body["subject_key"] = terms.subjectKey;
    body["network"] = terms.network;
    body["target"] = terms.target;
    body["revision"] = terms.revision;
    body["not_before"] = terms.notBefore;
    body["expires"] = terms.expires;
    body["actions"] = terms.actions;
    body["resources"] = terms.resources;
    return body;
}

// The ten members of a pair response body around a grant made by `owner`.
inline Json responseBody(const std::string &invitation, const GrantTerms &terms, const KeyPair &owner,
                         const std::string &deviceKey, const Json &grant)
{
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "pair-response";
    body["invitation"] = invitation;
    body["network"] = terms.network;
    body["target"] = terms.target;
    body["peer"] = terms.subject;
    body["public_key"] = terms.subjectKey;
    body["owner_key"] = owner.publicKey();
    body["device_key"] = deviceKey;
    body["grant"] = grant;
    return body;
}

inline QString linkOf(const Json &offer)
{
    return QStringLiteral("pellicor://pair?data=") + quillon::toBase64Url(QByteArray::fromStdString(offer.dump()));
}

} // namespace trust_fixtures

// JSON values compared by their text: member order and 5 against 5.0 count.
#define COMPARE_JSON(actual, expected)                                                             \
    do {                                                                                           \
        const std::string actualText_ = quillon::Json(actual).dump();                              \
        const std::string expectedText_ = quillon::Json(expected).dump();                          \
        QVERIFY2(actualText_ == expectedText_, (actualText_ + " != " + expectedText_).c_str());    \
    } while (false)
