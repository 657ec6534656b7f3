#include "earlier_history_button.h"

#include "async.h"
#include "conversation_scrollback.h"
#include "home_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillon {

EarlierHistoryButton::EarlierHistoryButton(ConversationScrollback *model, QWidget *parent)
    : QWidget(parent), _model(model)
{
    setObjectName(QStringLiteral("earlier-history"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);

    _errorBox = new QWidget(this);
    auto *errorColumn = new QVBoxLayout(_errorBox);
    errorColumn->setContentsMargins(0, 0, 0, 0);
    _errorText = new QLabel(_errorBox);
    _errorText->setObjectName(QStringLiteral("history-error"));
    _errorText->setAlignment(Qt::AlignCenter);
    _errorText->setWordWrap(true);
    _errorText->setTextFormat(Qt::PlainText);
    _retry = new QPushButton(QStringLiteral("Повторить загрузку истории"), _errorBox);
    _retry->setObjectName(QStringLiteral("history-retry"));
    _retry->setFlat(true);
    errorColumn->addWidget(_errorText);
    errorColumn->addWidget(_retry, 0, Qt::AlignHCenter);
    column->addWidget(_errorBox);

    _loadingBox = new QWidget(this);
    auto *loadingRow = new QHBoxLayout(_loadingBox);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    _spinner = new QProgressBar(_loadingBox);
    _spinner->setRange(0, 0);
    _spinner->setTextVisible(false);
    _spinner->setFixedSize(18, 4);
    auto *loadingText = new QLabel(QStringLiteral("Загружаем историю…"), _loadingBox);
    loadingText->setObjectName(QStringLiteral("history-loading"));
    loadingRow->addStretch(1);
    loadingRow->addWidget(_spinner);
    loadingRow->addWidget(loadingText);
    loadingRow->addStretch(1);
    column->addWidget(_loadingBox);

    _earlier = new QPushButton(QStringLiteral("Ранние сообщения"), this);
    _earlier->setObjectName(QStringLiteral("history-earlier"));
    _earlier->setFlat(true);
    _earlier->setIcon(homeIcon(QStringLiteral("arrow-up"), palette().color(QPalette::ButtonText), 18));
    column->addWidget(_earlier, 0, Qt::AlignHCenter);

    _start = new QLabel(QStringLiteral("Начало разговора"), this);
    _start->setObjectName(QStringLiteral("history-start"));
    _start->setAlignment(Qt::AlignCenter);
    QFont small = _start->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    _start->setFont(small);
    column->addWidget(_start);

    QObject::connect(_retry, &QPushButton::clicked, this, [this] {
        if (_model)
            runDetached(_model->retry());
    });
    QObject::connect(_earlier, &QPushButton::clicked, this, [this] {
        if (_model)
            runDetached(_model->older());
    });
    if (model)
        QObject::connect(model, &ConversationScrollback::changed, this, &EarlierHistoryButton::render);
    render();
}

void EarlierHistoryButton::render()
{
    enum class Shown { Nothing, Error, Loading, Earlier, Start } shown = Shown::Nothing;
    if (_model && _model->paging()) {
        if (_model->errorText())
            shown = Shown::Error;
        else if (_model->loading())
            shown = Shown::Loading;
        else if (_model->hasOlder())
            shown = Shown::Earlier;
        else if (_model->anchored())
            shown = Shown::Start;
    }
    _errorText->setText(_model && _model->errorText() ? *_model->errorText() : QString());
    _errorBox->setVisible(shown == Shown::Error);
    _loadingBox->setVisible(shown == Shown::Loading);
    _earlier->setVisible(shown == Shown::Earlier);
    _start->setVisible(shown == Shown::Start);
}

} // namespace quillon
