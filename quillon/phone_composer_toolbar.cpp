/*
 * Builds the two widgets around the message input: a panel that folds its child away under a
 * toggle row, and a strip of buttons that scrolls sideways when it outgrows the width. The panel's
 * constructor lays out both parts and ends in redraw(); a later click goes through flip(), which
 * changes the collapsed flag and redraws from it.
 */
#include "phone_composer_toolbar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

PhoneComposerPanel::PhoneComposerPanel(QWidget *child, QWidget *parent) : QWidget(parent), _child(child)
{
    setObjectName(QStringLiteral("phoneComposerPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto *row = new QWidget(this);
    row->setFixedHeight(32);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addStretch(1);
    _toggle = new QToolButton(row);
    _toggle->setObjectName(QStringLiteral("phone-composer-toggle"));
    _toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _toggle->setAutoRaise(true);
    rowLayout->addWidget(_toggle);
    column->addWidget(row);
    child->setParent(this);
    column->addWidget(child);
    connect(_toggle, &QToolButton::clicked, this, &PhoneComposerPanel::flip);
    redraw();
}

void PhoneComposerPanel::flip()
{
    if (!_collapsed) {
        // Only focus inside this panel is dropped, and before the child is hidden: Qt would
        // otherwise hand a hidden widget's focus on to another one.
        if (QWidget *focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
            focused->clearFocus();
    }
    _collapsed = !_collapsed;
    redraw();
}

void PhoneComposerPanel::redraw()
{
    _toggle->setText(_collapsed ? QStringLiteral("✎ Написать") : QStringLiteral("⌄ Свернуть ввод"));
    _child->setVisible(!_collapsed);
}

PhoneComposerToolbar::PhoneComposerToolbar(QWidget *voiceButton, std::vector<QWidget *> trailing,
                                           std::vector<QWidget *> tools, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("phoneComposerToolbar"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto *strip = new QWidget(scroll);
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    if (voiceButton)
        row->addWidget(voiceButton);
    for (QWidget *tool : tools)
        row->addWidget(tool);
    // The stretch takes the spare width, keeping the trailing buttons at the right edge until the
    // strip needs scrolling.
    row->addStretch(1);
    for (QWidget *button : trailing)
        row->addWidget(button);
    scroll->setWidget(strip);
    // Measured once the buttons are in the row, because the size hint depends on them.
    scroll->setFixedHeight(strip->sizeHint().height() + 4);
    outer->addWidget(scroll);
}

} // namespace quillon
