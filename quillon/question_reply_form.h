#pragma once

#include "json_types.h"
#include "question_sets.h"

#include <QDialog>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillon {

// Answers to one question set: a free-text field per question with the
// engine's options as one-press choices. A validated answer is handed over
// once; a failed delivery is never offered again.
class QuestionReplyForm : public QWidget {
    Q_OBJECT
public:
    using Submit = QuestionSubmit;

    static const QString kDeliveryUnconfirmed;

    // `questions`: a normalised question set.
    QuestionReplyForm(const Json &questions, Submit onSubmit, const QString &doneMessage, const QString &submitLabel,
                      QWidget *parent = nullptr);
    ~QuestionReplyForm() override;

    bool submitted() const { return _submitted; }
    bool busy() const { return _busy; }
    std::optional<QString> status() const { return _status; }
    QCoro::Task<> submit();

Q_SIGNALS:
    // Delivered while shown in a dialog: the screen shows the text in its
    // snack bar; the dialog closes.
    void delivered(const QString &doneMessage);
    void dismissed();

private:
    void refresh();
    QDialog *dialog() const;

    Json _questions;
    Submit _onSubmit;
    QString _doneMessage;
    QString _submitLabel;
    std::vector<std::pair<std::string, QPlainTextEdit *>> _fields;
    std::vector<QPushButton *> _options;
    bool _submitted = false;
    bool _busy = false;
    std::optional<QString> _status;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QProgressBar *_progress;
    QLabel *_statusLine;
    QPushButton *_dismiss;
    QPushButton *_submit;
};

// The dialog "Уточнение по задаче" around a form.
class QuestionReplyDialog : public QDialog {
    Q_OBJECT
public:
    QuestionReplyDialog(const Json &questions, QuestionReplyForm::Submit onSubmit, const QString &doneMessage,
                        const QString &submitLabel, QWidget *parent = nullptr);
    QuestionReplyForm *form() const { return _form; }

private:
    QuestionReplyForm *_form;
};

} // namespace quillon
