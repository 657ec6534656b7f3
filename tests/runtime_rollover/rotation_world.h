/*
 * Builds rotations whose callbacks all end in one World, which plays the outside parties and keeps
 * their memory between rotation objects. The turns map ties the parts together: createThread adds
 * an empty entry, the start callback in stage adds a turn to it, and from then on isDurable
 * answers true. Receipts of accepted commits are kept by request id, so a later look-up can find
 * them. The journal on disk is read back to decide when a run is to stop, and drive reads it to
 * choose between running and staging.
 */
#pragma once

// A rotation among scripted outside parties (engine, relay, owner runtime)
// that count what each was asked, on a profile folder of the test's own.

#include "test_support.h"
#include "await_task.h"

#include "canonical_json.h"
#include "crypto.h"
#include "provider_session_rotation.h"

#include <QFile>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace rotation_world {

using quillon::Json;
using quillon::ProviderSessionRotation;
using quillon::RotationMissing;
using quillon::RotationOperations;
using quillon::RotationRejected;
using quillon::RotationUncertain;
using zelvora::test::awaitTask;


// Server address, network and device joined by a bar; the last two match the network and device in
// plan(). A journal with another scope is refused.
inline const QString kScope = QStringLiteral("http://127.0.0.1:1/brennik/|net-1|dev-1");
inline const QString kFirstText = QStringLiteral("Продолжим работу");

// The same plan on each call, so that a repeated run is recognised as the same move. Epoch 0 is
// the one before the move; the relay and the owner answer with 1.
inline Json plan()
{
    return Json{{"source", {{"provider", "codex"}, {"project", "p-1"}, {"thread", "thr-1"}}},
                {"relay_conversation", "conv-1"},
                {"epoch", 0},
                {"relay_revision", 7},
                {"last_item_id", "item-9"},
                {"memory_conversation", "mem-1"},
                {"checkpoint", {{"items", 3}}},
                {"network", "net-1"},
                {"device", "dev-1"}};
}

// Used both for staging and for the reply of inspect in stage, so the completed turn reports the
// hash that was staged.
inline QString inputHash() { return quillon::resourceHash(kFirstText.toUtf8()); }

// The three outside parties, with what each was asked.
struct World {
    explicit World(QString folder) : profile(std::move(folder)) {}
    QString profile;
    // Also numbers the threads: the first is thr-new-1, the second thr-new-2.
    int threadsCreated = 0;
    std::map<std::string, std::vector<std::string>> turns; // thread -> turn ids (all completed)
    int turnsStarted = 0;
    int posts = 0;       // commits the relay received
    // Look-ups by request id, counted even when nothing is found.
    int gets = 0;
    int ownerCalls = 0;
    std::vector<Json> ownerRequests;
    int activations = 0;
    std::map<std::string, Json> committed; // request id -> receipt
    int refuseStatus = 0;                  // the relay refuses commits with this
    bool dropNextPost = false;             // the next commit is lost on the way
    // Left null, either override has no items to loop over and the reply goes out as it was built.
    Json ownerOverride;                    // members replacing the owner's reply
    Json receiptOverride;                  // members replacing the relay's receipt
    int killAtWrite = 0;                   // the journal write (from 1) that stops the run before its rename
    // Stays at 0 while killAtWrite is 0, because the condition in isCurrent ends before the
    // increment.
    int journalWrites = 0;
    QByteArray killedSave;                 // what that write had put in the sibling

    // The rotation is given this same path, so the tests and the object under test work on one
    // file.
    QString file() const { return ProviderSessionRotation::statePath(profile, kScope, QStringLiteral("p-1")); }

    // Reads the file anew on each call. A missing file, broken JSON or a state without a phase
    // gives an empty string instead of an exception, since isCurrent may ask before the first
    // save.
    std::string phase() const
    {
        QFile in(file());
        if (!in.open(QIODevice::ReadOnly))
            return {};
        const Json state = Json::parse(in.readAll().toStdString(), nullptr, false);
        return state.is_object() && state.contains("phase") ? state["phase"].get<std::string>() : std::string();
    }

    // Moves the epoch on by one: an expected_epoch of 0 gives a receipt with epoch 1. The thread
    // of the receipt is the next thread of the commit.
    static Json receiptFor(const Json &body)
    {
        return Json{{"protocol", 1},
                    {"request_id", body["request_id"]},
                    {"conversation_id", "conv-1"},
                    {"epoch", body["expected_epoch"].get<int>() + 1},
                    {"previous_thread", body["previous_thread"]},
                    {"thread_id", body["next_thread"]}};
    }

    // stopAt: the state file in this phase counts as a crash at the next check.
    std::shared_ptr<ProviderSessionRotation> rotation(std::string stopAt = {})
    {
        // The callbacks hold the address of this world, so it must stay in place and outlive the
        // rotation.
        RotationOperations operations;
        operations.isCurrent = [this, stopAt] {
            // A save checks once more when its sibling is whole, just before the rename.
            if (killAtWrite && QFile::exists(file() + QStringLiteral(".tmp")) && ++journalWrites == killAtWrite) {
                // With killAtWrite at 2, the first whole sibling raises the count to 1 and passes;
                // the second makes it 2, is copied here and stops the run. The test is for
                // equality, so later saves pass again.
                killedSave = zelvora::test::readFile(file() + QStringLiteral(".tmp"));
                return false;
            }
            // The answer stays false for as long as the file shows this phase, so going on takes
            // another rotation made without stopAt.
            return stopAt.empty() || phase() != stopAt;
        };
        operations.createThread = [this]() -> QCoro::Task<Json> {
            ++threadsCreated;
            const std::string id = "thr-new-" + std::to_string(threadsCreated);
            // Naming the entry creates it with no turns, which isDurable treats like an unknown
            // thread.
            turns[id];
            co_return Json{{"thread", {{"id", id}, {"turns", Json::array()}}}};
        };
        operations.isDurable = [this](Json source) -> QCoro::Task<bool> {
            const auto it = turns.find(source.value("thread", std::string()));
            co_return it != turns.end() && !it->second.empty();
        };
        operations.relayCall = [this](QString path, std::optional<Json> body) -> QCoro::Task<Json> {
            // A body makes the call a commit; without one it is a look-up of an earlier commit.
            if (body) {
                if (path != QStringLiteral("/api/conversations/conv-1/runtime"))
                    throw std::runtime_error("wrong commit path");
                // Thrown before the commit is counted or stored, so to the relay it never
                // happened.
                if (dropNextPost) {
                    dropNextPost = false;
                    throw std::runtime_error("connection reset");
                }
                ++posts;
                // A refused commit is counted in posts but leaves no receipt behind.
                if (refuseStatus)
                    throw RotationRejected();
                Json receipt = receiptFor(*body);
                // Stored before the override is applied, so a later look-up returns the unchanged
                // receipt.
                committed[(*body)["request_id"].get<std::string>()] = receipt;
                for (const auto &[key, value] : receiptOverride.items())
                    receipt[key] = value;
                co_return receipt;
            }
            ++gets;
            const QString prefix = QStringLiteral("/api/conversations/conv-1/runtime/");
            if (!path.startsWith(prefix))
                throw std::runtime_error("wrong look-up path");
            const auto it = committed.find(path.mid(prefix.size()).toStdString());
            if (it == committed.end())
                throw RotationMissing();
            co_return it->second;
        };
        // Echoes the rotation part of the request, by which the caller can tell that the reply
        // belongs to its own request.
        operations.ownerCall = [this](Json request) -> QCoro::Task<Json> {
            ++ownerCalls;
            ownerRequests.push_back(request);
            Json reply{{"allowed", true},
                       {"conversation", "mem-1"},
                       {"epoch", 1},
                       {"execution_authorized", false},
                       {"network", "net-1"},
                       {"device", "dev-1"},
                       {"request", request["rotation"]}};
            for (const auto &[key, value] : ownerOverride.items())
                reply[key] = value;
            co_return reply;
        };
        operations.activate = [this](Json) -> QCoro::Task<> {
            ++activations;
            co_return;
        };
        return std::make_shared<ProviderSessionRotation>(file(), kScope, std::move(operations));
    }

    // Request id and hash are fixed, so staging again after a restart repeats the same request
    // rather than asking for another.
    QCoro::Task<bool> stage(std::shared_ptr<ProviderSessionRotation> rotation)
    {
        auto start = [this](Json source) -> QCoro::Task<Json> {
            ++turnsStarted;
            const std::string thread = source["thread"].get<std::string>();
            const std::string turn = "turn-" + std::to_string(turnsStarted);
            turns[thread].push_back(turn);
            co_return Json{{"thread_id", thread}, {"turn_id", turn}};
        };
        auto inspect = [this](Json source) -> QCoro::Task<Json> {
            const std::string thread = source["thread"].get<std::string>();
            const auto &list = turns[thread];
            // Completed is reported for exactly one turn. With none, or with two after a repeated
            // start, the state is unknown and not durable.
            if (list.size() != 1)
                co_return Json{{"state", "unknown"}, {"durable", false}};
            co_return Json{{"state", "completed"},
                           {"durable", true},
                           {"thread_id", thread},
                           {"turn_id", list.front()},
                           {"input_hash", inputHash().toStdString()}};
        };
        return rotation->stageFirstRequest(QStringLiteral("local-0123"), inputHash(), start, inspect);
    }

    // The whole move as the link and the controller drive it, from any phase.
    void drive(const std::shared_ptr<ProviderSessionRotation> &rotation)
    {
        // Read before the first run and again after it, because that run may turn an empty journal
        // into a prepared one that then needs staging.
        const std::string now = phase();
        if (now.empty() || now == "prepared" || now == "creating")
            awaitTask(rotation->run(plan()));
        const std::string staged = phase();
        // This takes in first_completed as well: staging must then answer true without starting
        // another turn.
        if (staged == "prepared" || staged.rfind("first_", 0) == 0)
            QVERIFY(awaitTask(stage(rotation)));
        QVERIFY(awaitTask(rotation->run(plan())));
    }

    // Unlike phase(), this throws when the text is not valid JSON.
    Json state() const { return Json::parse(zelvora::test::readFile(file()).toStdString()); }
    // Writes the journal directly, without sibling or rename, to plant a state for a test.
    void write(const Json &state) const { zelvora::test::writeFile(file(), QByteArray::fromStdString(state.dump())); }
};

// Lets other exceptions through, so a failure of another kind is not taken for uncertainty. A step
// that ends normally gives false.
inline bool throwsUncertain(const std::function<void()> &step)
{
    try {
        step();
    } catch (const RotationUncertain &) {
        return true;
    }
    return false;
}

} // namespace rotation_world
