/*
 * Holds the controller's project lookup, its change notices and its shutdown. Changes are noted
 * first and merged into one record, which notifyListeners() then hands out and clears. Once
 * dispose() has run, listeners hear nothing more.
 */
#include "workspace.h"

#include "automation_engine.h"
#include "codex_bridge.h"
#include "preview_server.h"

#include <algorithm>

namespace quillon {

const QString BrennikController::kInitialPhase = QStringLiteral("Начнём со связи с помощником");

BrennikController::BrennikController(const QString &profileDirectory, Clock &clock, QObject *parent)
    : QObject(parent), _profileDirectory(profileDirectory), _clock(clock),
      _bridge(std::make_unique<CodexBridge>(clock))
{
    _readPowerJournal();
}

BrennikController::~BrennikController() { dispose(); }

bool BrennikController::isIdle() const
{
    return !providerJournalPending() && !_busy && !_switchingProject && !_powerTestId;
}

const BrennikProject *BrennikController::project() const
{
    if (!_selectedId)
        return nullptr;
    // The result points into the project list, so it must not be kept across a change to that
    // list. A selected id that is not listed gives null.
    for (const BrennikProject &candidate : _projects) {
        if (candidate.id == *_selectedId)
            return &candidate;
    }
    return nullptr;
}

std::optional<QString> BrennikController::projectDirectory() const
{
    const BrennikProject *selected = project();
    if (!selected)
        return std::nullopt;
    if (selected->directory)
        return *selected->directory;
    return _profileDirectory + QStringLiteral("/projects/") + selected->id;
}

void ControllerChange::add(const ControllerChange &other)
{
    // An empty record takes the other whole, so that its own unused firstMessage does not enter
    // the minimum below.
    if (parts == 0) {
        *this = other;
        return;
    }
    // The earliest message wins: changes from 7 and then from 3 merge into one from 3.
    if (has(Messages) && other.has(Messages))
        firstMessage = std::min(firstMessage, other.firstMessage);
    else if (other.has(Messages))
        firstMessage = other.firstMessage;
    parts |= other.parts;
}

void BrennikController::noteMessagesChanged(std::size_t firstMessage)
{
    ControllerChange change;
    change.parts = ControllerChange::Messages;
    change.firstMessage = firstMessage;
    if (_noted)
        _noted->add(change);
    else
        _noted = change;
}

void BrennikController::notifyListeners()
{
    const ControllerChange change = _noted.value_or(ControllerChange{});
    // Cleared before the signals go out, so what a listener notes while handling them is kept for
    // the next notice.
    _noted.reset();
    if (_disposed)
        return;
    Q_EMIT changed();
    Q_EMIT changedParts(change);
}

void BrennikController::dispose()
{
    if (_disposed)
        return;
    // Set first, so that a second call returns at once and nothing in the shutdown below can
    // notify listeners.
    _disposed = true;
    // The program closes: what streamed since the last write goes to disk
    // before the engine goes with it.
    if (_streamSaveTimer && _streamSaveTimer->isActive())
        _writeStreamJournal();
    stopTimer(_streamSaveTimer);
    _wanted = false;
    ++_connectionGeneration;
    _connected = false;
    _quota = Json::object();
    // A tick after this point would talk to a link that is gone.
    stopTimer(_reconnectTimer);
    if (_automations)
        _automations->dispose();
    stopTimer(_backendTimer);
    stopTimer(_quotaTimer);
    _cancelNativeChatPoll();
    stopTimer(_historyTimer);
    stopTimer(_vscodeTimer);
    _bridge->close();
    closePreview();
}

} // namespace quillon
