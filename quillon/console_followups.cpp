// A console's follow-ups and question answers to a host's job. Each is
// journalled in the vault state before its one POST; every later call for the
// same record only reads the delivery's status, so nothing goes out twice.

#include "network.h"

#include "chat_attachments.h"
#include "crypto.h"
#include "device_vault.h"
#include "errors.h"
#include "go_json.h"
#include "peer_signer.h"
#include "question_sets.h"

#include <QPointer>
#include <QUrl>

namespace quillon {

namespace {

constexpr std::size_t kJournalLimit = 128;
constexpr char kFollowUps[] = "follow_up_attempts";
constexpr char kAnswers[] = "question_replies";

const QString kAccountChanged = QStringLiteral("Аккаунт изменился");

QString segment(const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

Json member(const Json &object, const char *key)
{
    if (!object.is_object() || !object.contains(key))
        return Json(nullptr);
    return object.at(key);
}

QString textOf(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// The journal under `name` of the state, an empty object when none.
Json journalOf(const Json &state, const char *name)
{
    const Json journal = member(state, name);
    return journal.is_object() ? journal : Json::object();
}

// Makes room for one more record: forwarded ones go first.
bool makeRoom(Json &journal)
{
    if (journal.size() < kJournalLimit)
        return true;
    Json kept = Json::object();
    for (const auto &[key, record] : journal.items()) {
        if (member(record, "state") != "forwarded")
            kept[key] = record;
    }
    journal = std::move(kept);
    return journal.size() < kJournalLimit;
}

struct Delivery {
    Json payload;
    bool resumed = false;
};

} // namespace

QCoro::Task<> NetworkLink::sendFollowUp(Json target, QString text, Json images)
{
    QPointer<NetworkLink> self(this);
    const Json manifest = followUpManifest(images);
    const std::optional<QString> scope = memoryScope();
    if (!_deviceId || !_networkId || !scope)
        throw UserError(QStringLiteral("Нет локального ключа для дополнения"));
    const QString jobId = textOf(member(target, "job_id"));
    const auto keyNow = [self, jobId]() -> std::optional<QString> {
        if (!self || !self->_deviceId)
            return std::nullopt;
        const std::optional<QString> current = self->memoryScope();
        if (!current)
            return std::nullopt;
        return *current + u'|' + *self->_deviceId + u'|' + jobId;
    };
    const QString key = *scope + u'|' + *_deviceId + u'|' + jobId;
    Json whole = Json::object();
    whole["target"] = target;
    whole["text"] = text.toStdString();
    whole["images"] = manifest;
    const QString hash = questionDigest(whole);
    Json textOnly = Json::object();
    textOnly["target"] = target;
    textOnly["text"] = text.toStdString();
    const QString textHash = questionDigest(textOnly);

    deviceVault();
    const std::shared_ptr<DeviceVault> vault = _vault;
    auto journalStep = [vault, key, hash, textHash, target, text, manifest]() -> QCoro::Task<Delivery> {
        Json state = co_await vault->state();
        Json journal = journalOf(state, kFollowUps);
        const std::string slot = key.toStdString();
        const Json record = member(journal, slot.c_str());
        if (record.is_object() && member(record, "state") != "forwarded") {
            const QString stored = textOf(member(record, "hash"));
            if (stored != hash && (!manifest.empty() || stored != textHash))
                throw UserError(QStringLiteral("Предыдущее дополнение не подтверждено. Проверьте задачу."));
            co_return Delivery{member(record, "payload"), true};
        }
        if (!makeRoom(journal))
            throw UserError(QStringLiteral("Есть неподтверждённые дополнения"));
        const Json previous = member(record, "sequence");
        const qint64 sequence = previous.is_number_integer() ? previous.get<qint64>() + 1 : 1;

        Json payload = target.is_object() ? target : Json::object();
        payload["text"] = text.toStdString();
        Json ids = Json::array();
        Json entries = Json::array();
        for (const Json &image : manifest) {
            ids.push_back(image.at("id"));
            Json entry = Json::object();
            for (const char *field : {"id", "name", "size", "sha256"})
                entry[field] = image.at(field);
            entries.push_back(std::move(entry));
        }
        payload["attachments"] = ids;
        payload["attachment_manifest"] = entries;
        payload["sequence"] = sequence;
        payload["request_id"] = followUpRequest(textOf(member(target, "job_id")), textOf(member(target, "turn_id")),
                                                sequence, manifest)
                                    .toStdString();
        payload["command_id"] = QString(QStringLiteral("followup-") + deviceRandom(18)).toStdString();
        Json asMessage = payload;
        asMessage["type"] = "follow_up";
        followUpIntent(asMessage);

        Json entry = Json::object();
        entry["hash"] = hash.toStdString();
        entry["sequence"] = sequence;
        entry["state"] = "pending";
        entry["payload"] = payload;
        journal[slot] = std::move(entry);
        state[kFollowUps] = journal;
        co_await vault->save(state);
        co_return Delivery{payload, false};
    };
    QCoro::Task<Delivery> journalling = vault->exclusive(journalStep);
    const Delivery delivery = co_await std::move(journalling);
    if (!self || keyNow() != key)
        throw UserError(kAccountChanged);

    const QString commandId = textOf(member(delivery.payload, "command_id"));
    const QString jobPath = QStringLiteral("/api/jobs/") + segment(jobId);
    Json reply;
    if (delivery.resumed) {
        QCoro::Task<Json> reading = call(jobPath + QStringLiteral("/follow-ups/") + segment(commandId));
        reply = co_await std::move(reading);
    } else {
        Json message = delivery.payload;
        message["type"] = "follow_up";
        const QString host = textOf(member(delivery.payload, "host_id"));
        const Json intent = securityIntent(message, *_networkId, *_deviceId, host);
        const std::unique_ptr<PeerSigner> signer = _security();
        QCoro::Task<Json> preparing = signer->prepare(intent);
        const Json envelope = co_await std::move(preparing);
        if (!self || keyNow() != key)
            throw UserError(kAccountChanged);
        Json body = delivery.payload;
        body["security"] = goJson(envelope);
        QCoro::Task<Json> posting = call(jobPath + QStringLiteral("/follow-up"), body);
        reply = co_await std::move(posting);
    }
    if (!self || keyNow() != key)
        throw UserError(kAccountChanged);

    const Json state = member(reply, "state");
    auto recordStep = [vault, key, state]() -> QCoro::Task<> {
        Json whole = co_await vault->state();
        Json journal = journalOf(whole, kFollowUps);
        const std::string slot = key.toStdString();
        if (journal.contains(slot) && journal[slot].is_object()) {
            journal[slot]["state"] = state;
            whole[kFollowUps] = journal;
            co_await vault->save(whole);
        }
    };
    QCoro::Task<> recording = vault->exclusive(recordStep);
    co_await std::move(recording);
    if (state != "forwarded")
        throw UserError(QStringLiteral("Передача дополнения не подтверждена. Повтор запрещён."));
}

QCoro::Task<> NetworkLink::answerQuestion(QString jobId, Json question, Json answers)
{
    QPointer<NetworkLink> self(this);
    if (!_deviceId || !_networkId)
        throw UserError(QStringLiteral("Нужен подключённый локальный модуль"));
    if (member(question, "job_id") != jobId.toStdString())
        throw UserError(QStringLiteral("Задача вопроса уже изменилась"));
    const auto principalNow = [self]() -> std::optional<QString> {
        if (!self || !self->_deviceId || !self->_networkId)
            return std::nullopt;
        return *self->_networkId + u'|' + *self->_deviceId + u'|' + self->_base.toString();
    };
    const QString principal = *principalNow();

    const Json questions = questionSet(member(question, "questions"));
    Json reply = Json::object();
    reply["version"] = 1;
    reply["turn_id"] = member(question, "turn_id");
    reply["question_set_hash"] = questionDigest(questions).toStdString();
    reply["answers_json"] = questionAnswers(questions, answers);
    Json body = Json::object();
    const Json id = member(question, "id");
    body["request_id"] = id.is_string() || id.is_null() ? id : Json(id.dump());
    body["project_id"] = member(question, "project_id");
    body["conversation_id"] = member(question, "conversation_id");
    body["native_thread_id"] = member(question, "native_thread_id");
    body["question_answer"] = reply;
    bool incomplete = member(question, "question_set_hash") != reply["question_set_hash"];
    for (const auto &[name, value] : body.items())
        incomplete = incomplete || value.is_null();
    if (incomplete)
        throw UserError(QStringLiteral("Обновите карточку вопроса"));

    Json keyParts = Json::object();
    keyParts["principal"] = principal.toStdString();
    keyParts["job"] = jobId.toStdString();
    keyParts["request"] = body["request_id"];
    const QString key = questionDigest(keyParts);

    deviceVault();
    const std::shared_ptr<DeviceVault> vault = _vault;
    auto journalStep = [vault, key, jobId, body]() -> QCoro::Task<Delivery> {
        Json state = co_await vault->state();
        Json journal = journalOf(state, kAnswers);
        const std::string slot = key.toStdString();
        const Json record = member(journal, slot.c_str());
        if (record.is_object()) {
            Json resumed = Json::object();
            resumed["command_id"] = member(record, "command_id");
            co_return Delivery{resumed, true};
        }
        if (!makeRoom(journal))
            throw UserError(QStringLiteral("Есть непроверенные ответы; нужна сверка состояния"));
        Json sent = body;
        sent["command_id"] = QString(QStringLiteral("answer-") + deviceRandom(18)).toStdString();
        Json entry = Json::object();
        entry["command_id"] = sent["command_id"];
        entry["job_id"] = jobId.toStdString();
        entry["payload_hash"] = questionDigest(sent).toStdString();
        entry["state"] = "pending";
        journal[slot] = std::move(entry);
        state[kAnswers] = journal;
        co_await vault->save(state);
        co_return Delivery{sent, false};
    };
    QCoro::Task<Delivery> journalling = vault->exclusive(journalStep);
    const Delivery delivery = co_await std::move(journalling);
    if (!self || principalNow() != principal)
        throw UserError(kAccountChanged);

    const QString jobPath = QStringLiteral("/api/jobs/") + segment(jobId);
    Json answer;
    if (delivery.resumed) {
        QCoro::Task<Json> reading = call(jobPath + QStringLiteral("/question-replies/")
                                         + segment(textOf(member(delivery.payload, "command_id"))));
        answer = co_await std::move(reading);
    } else {
        QCoro::Task<Json> posting = call(jobPath + QStringLiteral("/question-reply"), delivery.payload);
        answer = co_await std::move(posting);
    }
    if (!self || principalNow() != principal)
        throw UserError(kAccountChanged);

    const Json reported = member(answer, "state");
    const Json state = reported.is_null() ? Json("pending") : reported;
    auto recordStep = [vault, key, state]() -> QCoro::Task<> {
        Json whole = co_await vault->state();
        Json journal = journalOf(whole, kAnswers);
        const std::string slot = key.toStdString();
        if (journal.contains(slot) && journal[slot].is_object()) {
            journal[slot]["state"] = state;
            whole[kAnswers] = journal;
            co_await vault->save(whole);
        }
    };
    QCoro::Task<> recording = vault->exclusive(recordStep);
    co_await std::move(recording);
    if (reported != "forwarded")
        throw UserError(QStringLiteral("Доставка ответа не подтверждена. Не повторяйте отправку."));
}

} // namespace quillon
