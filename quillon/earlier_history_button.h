#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillon {

class ConversationScrollback;

// The control at the oldest end of a full-history list: earlier messages,
// the loading line, the retry after a failed page, or the start of the
// conversation.
class EarlierHistoryButton : public QWidget {
    Q_OBJECT
public:
    explicit EarlierHistoryButton(ConversationScrollback *model, QWidget *parent = nullptr);

    // Shows the state of the model now.
    void render();

private:
    QPointer<ConversationScrollback> _model;
    QWidget *_errorBox = nullptr;
    QLabel *_errorText = nullptr;
    QPushButton *_retry = nullptr;
    QWidget *_loadingBox = nullptr;
    QProgressBar *_spinner = nullptr;
    QPushButton *_earlier = nullptr;
    QLabel *_start = nullptr;
};

} // namespace quillon
