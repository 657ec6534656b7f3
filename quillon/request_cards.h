#pragma once

#include "json_types.h"

#include <QDialog>
#include <QFrame>
#include <QString>

#include <optional>

namespace quillon {

// The card of the first engine request waiting for the owner: an approval
// (allow once, decline, look at the action) or a question set.
class RequestCard : public QFrame {
    Q_OBJECT
public:
    // `chatFolder` is shown when the request names no folder of its own.
    RequestCard(const Json &request, const std::optional<QString> &chatFolder, QWidget *parent = nullptr);

    bool isQuestion() const { return _question; }
    const Json &request() const { return _request; }
    // What "Посмотреть действие" shows.
    QString actionDetails() const;
    // Opens the question dialog; nothing when the questions are not a list.
    QDialog *answerQuestions();

Q_SIGNALS:
    // The owner's decision, for the controller's answer.
    void answered(const Json &request, const Json &result);
    void detailsRequested(const QString &title, const QString &text);

private:
    void restyle();

    Json _request;
    Json _params;
    std::optional<QString> _chatFolder;
    bool _question;
};

// How a value the engine sent is shown as plain text.
QString requestValueText(const Json &value);

} // namespace quillon
