/*
 * Shows one voice-message session as a modal dialog and turns its buttons into session calls.
 * Everything drawn comes from voiceMessageView: the session emits changed, redraw() computes a new
 * view, and act() computes it again on a click to choose between recording, finishing and sending.
 * A delivered message closes the dialog through accept(). Rejecting and closing are refused while
 * a recording is being sent, and every route out ends in the session's close(), which has the host
 * drop the recording.
 */
#include "voice_message_dialog.h"
#include "skin_style.h"

#include "home_icons.h"
#include "network.h"
#include "voice_message_session.h"
#include "workspace.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quillon {

namespace {

QLabel *line(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

} // namespace

// The id is copied rather than moved because it is used twice in one argument list, whose
// evaluation order is not fixed.
VoiceMessageDialog::VoiceMessageDialog(NetworkLink &link, QString deviceId, QString deviceName, QWidget *parent)
    : VoiceMessageDialog(link, deviceId, std::move(deviceName),
                         std::make_unique<VoiceMessageSession>(link.controller().clock(), deviceId,
                                                               VoiceMessageSession::linkUpload(link)),
                         parent)
{
}

// The link and the id are ignored here, since the session already carries its target and upload
// function. The session must not be null: it is dereferenced without a check.
VoiceMessageDialog::VoiceMessageDialog(NetworkLink &, QString, QString deviceName,
                                       std::unique_ptr<VoiceMessageSession> session, QWidget *parent)
    : QDialog(parent), _name(std::move(deviceName)), _session(std::move(session))
{
    setObjectName(QStringLiteral("voiceMessageDialog"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    _intro = line(QStringLiteral("voiceMessageIntro"), this);
    _progress = line(QStringLiteral("voiceMessageProgress"), this);
    _ready = line(QStringLiteral("voiceMessageReady"), this);
    _error = line(QStringLiteral("voiceMessageError"), this);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _error->setProperty("skin", QStringLiteral("error"));
    setSkin(_error, QStringLiteral("error"));
    for (QLabel *label : {_intro, _progress, _ready, _error})
        layout->addWidget(label);
    layout->addStretch(1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    _close = new QPushButton(QStringLiteral("Закрыть"), this);
    _close->setObjectName(QStringLiteral("voiceMessageClose"));
    _close->setProperty("skin", QStringLiteral("text"));
    _action = new QPushButton(this);
    _action->setObjectName(QStringLiteral("voiceMessageAction"));
    // As the default button it also answers Enter, so the keyboard follows whichever action is
    // current.
    _action->setDefault(true);
    row->addWidget(_close);
    row->addWidget(_action);
    layout->addLayout(row);

    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(_action, &QPushButton::clicked, this, &VoiceMessageDialog::act);
    connect(_session.get(), &VoiceMessageSession::changed, this, &VoiceMessageDialog::redraw);
    // accept() ends in done(Accepted), the one result that done() lets through regardless of
    // sending.
    connect(_session.get(), &VoiceMessageSession::delivered, this, &QDialog::accept);
    // The session emits nothing until it is used, so the first texts, icon and button states have
    // to be drawn here.
    redraw();
}

// Covers a dialog destroyed without passing through done(). After done() this second close()
// returns at once.
VoiceMessageDialog::~VoiceMessageDialog() { _session->close(); }

void VoiceMessageDialog::act()
{
    // The action is derived from the session at the moment of the click, not remembered from the
    // last drawing.
    switch (voiceMessageView(*_session, _name).action) {
    case VoiceMessageView::Action::Record:
        _session->start();
        break;
    case VoiceMessageView::Action::Finish:
        _session->stop();
        break;
    case VoiceMessageView::Action::Send:
        _session->send();
        break;
    }
}

void VoiceMessageDialog::redraw()
{
    const VoiceMessageView view = voiceMessageView(*_session, _name);
    setWindowTitle(view.title);
    _intro->setText(view.intro);
    _progress->setText(view.progress);
    _progress->setVisible(!view.progress.isEmpty());
    _ready->setText(view.ready);
    _ready->setVisible(!view.ready.isEmpty());
    _error->setText(view.error);
    _error->setVisible(!view.error.isEmpty());
    _close->setEnabled(view.closeEnabled);
    _action->setText(view.actionText);
    _action->setEnabled(view.actionEnabled);
    const QColor ink = palette().color(QPalette::ButtonText);
    switch (view.action) {
    case VoiceMessageView::Action::Record:
        _action->setIcon(homeIcon(QStringLiteral("mic"), ink, 18));
        break;
    case VoiceMessageView::Action::Finish:
        _action->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
        break;
    case VoiceMessageView::Action::Send:
        _action->setIcon(QIcon());
        break;
    }
}

void VoiceMessageDialog::reject()
{
    // While the recording is on its way the dialog stays: its outcome is shown here.
    if (_session->sending())
        return;
    QDialog::reject();
}

void VoiceMessageDialog::done(int result)
{
    // Any result but Accepted is dropped during a send, so code that calls done() directly meets
    // the same rule as reject().
    if (_session->sending() && result != QDialog::Accepted)
        return;
    _session->close();
    QDialog::done(result);
}

void VoiceMessageDialog::closeEvent(QCloseEvent *event)
{
    // Ignoring the event keeps the window open, so a send in progress can still report its error
    // here.
    if (_session->sending()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace quillon
