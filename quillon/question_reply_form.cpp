#include "question_reply_form.h"

#include "appearance_theme.h"
#include "async.h"
#include "question_sets.h"
#include "skin_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon {

namespace {

// The most height the questions take before they scroll.
constexpr int kTallestQuestions = 420;

QString textOf(const Json &map, const char *key)
{
    if (!map.is_object())
        return {};
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

} // namespace

const QString QuestionReplyForm::kDeliveryUnconfirmed = QStringLiteral(
    "Доставка ответа не подтверждена. Проверьте состояние задачи; повторная отправка отключена.");

QuestionReplyForm::QuestionReplyForm(const Json &questions, Submit onSubmit, const QString &doneMessage,
                                     const QString &submitLabel, QWidget *parent)
    : QWidget(parent), _questions(questions.is_array() ? questions : Json::array()), _onSubmit(std::move(onSubmit)),
      _doneMessage(doneMessage), _submitLabel(submitLabel)
{
    setObjectName(QStringLiteral("question-reply-form"));
    auto *column = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    body->setFixedWidth(560);
    auto *blocks = new QVBoxLayout(body);
    blocks->setContentsMargins(0, 0, 0, 0);
    blocks->setSpacing(4);
    int index = 0;
    for (const Json &question : _questions) {
        auto *text = new QLabel(textOf(question, "question"), body);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        blocks->addWidget(text);
        auto *field = new QPlainTextEdit(body);
        field->setObjectName(QStringLiteral("reply-field-%1").arg(index));
        field->setPlaceholderText(QStringLiteral("Выберите вариант или напишите свой"));
        field->setAccessibleName(QStringLiteral("Ваш ответ"));
        const Json options = question.is_object() && question.contains("options") && question["options"].is_array()
                                 ? question["options"]
                                 : Json::array();
        int optionIndex = 0;
        for (const Json &option : options) {
            const QString label = textOf(option, "label");
            const QString description = textOf(option, "description");
            auto *button = new QPushButton(description.isEmpty() ? label : label + QStringLiteral(" — ") + description, body);
            button->setObjectName(QStringLiteral("reply-option-%1-%2").arg(index).arg(optionIndex++));
            button->setFlat(true);
            button->setProperty("skin", QStringLiteral("text"));
            setButtonLayout(button, Qt::AlignLeft);
            connect(button, &QPushButton::clicked, field, [field, label] { field->setPlainText(label); });
            blocks->addWidget(button);
            _options.push_back(button);
        }
        auto *label = new QLabel(QStringLiteral("Ваш ответ"), body);
        blocks->addWidget(label);
        const int line = field->fontMetrics().lineSpacing();
        field->setMinimumHeight(line + 14);
        field->setMaximumHeight(4 * line + 14);
        blocks->addWidget(field);
        blocks->addSpacing(16);
        _fields.emplace_back(textOf(question, "id").toStdString(), field);
        ++index;
    }
    blocks->addStretch(1);
    scroll->setWidget(body);
    scroll->setMinimumWidth(580);
    // As tall as the questions up to a screenful; more of them scroll.
    const int content = blocks->hasHeightForWidth() ? blocks->totalHeightForWidth(body->width())
                                                    : body->sizeHint().height();
    scroll->setMinimumHeight(std::min(content, kTallestQuestions));
    column->addWidget(scroll, 1);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("reply-progress"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(3);
    column->addWidget(_progress);
    _statusLine = new QLabel(this);
    _statusLine->setObjectName(QStringLiteral("reply-status"));
    _statusLine->setWordWrap(true);
    column->addWidget(_statusLine);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _dismiss = new QPushButton(this);
    _dismiss->setObjectName(QStringLiteral("reply-dismiss"));
    _dismiss->setProperty("skin", QStringLiteral("text"));
    _submit = new QPushButton(_submitLabel, this);
    _submit->setObjectName(QStringLiteral("reply-submit"));
    buttons->addWidget(_dismiss);
    buttons->addWidget(_submit);
    column->addLayout(buttons);

    connect(_dismiss, &QPushButton::clicked, this, [this] {
        Q_EMIT dismissed();
        if (QDialog *d = dialog())
            d->reject();
    });
    connect(_submit, &QPushButton::clicked, this, [this] { runDetached(submit()); });
    refresh();
}

QuestionReplyForm::~QuestionReplyForm()
{
    *_alive = false;
}

QDialog *QuestionReplyForm::dialog() const
{
    return qobject_cast<QuestionReplyDialog *>(window());
}

void QuestionReplyForm::refresh()
{
    for (auto &[id, field] : _fields)
        field->setEnabled(!_submitted);
    for (QPushButton *option : _options)
        option->setEnabled(!_submitted);
    _progress->setVisible(_busy);
    _statusLine->setText(_status.value_or(QString()));
    _statusLine->setVisible(_status.has_value());
    _dismiss->setText(_submitted ? QStringLiteral("Закрыть") : QStringLiteral("Позже"));
    _submit->setEnabled(!_submitted);
}

QCoro::Task<> QuestionReplyForm::submit()
{
    if (_submitted)
        co_return;
    Json answers = Json::object();
    for (const auto &[id, field] : _fields)
        answers[id] = field->toPlainText().toStdString();
    try {
        questionAnswers(_questions, answers);
    } catch (...) {
        _status = currentFailureText();
        refresh();
        co_return;
    }
    _submitted = true;
    _busy = true;
    _status.reset();
    refresh();
    const std::shared_ptr<bool> alive = _alive;
    bool failed = false;
    try {
        if (const Submit deliver = _onSubmit)
            co_await deliver(answers);
    } catch (...) {
        failed = true;
    }
    if (!*alive)
        co_return;
    if (failed) {
        _status = kDeliveryUnconfirmed;
    } else if (QDialog *d = dialog()) {
        _busy = false;
        Q_EMIT delivered(_doneMessage);
        d->accept();
        co_return;
    } else {
        _status = _doneMessage;
    }
    _busy = false;
    refresh();
}

QuestionReplyDialog::QuestionReplyDialog(const Json &questions, QuestionReplyForm::Submit onSubmit,
                                         const QString &doneMessage, const QString &submitLabel, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("question-reply-dialog"));
    setWindowTitle(QStringLiteral("Уточнение по задаче"));
    setAttribute(Qt::WA_WindowPropagation);
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Уточнение по задаче"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    column->addWidget(title);
    _form = new QuestionReplyForm(questions, std::move(onSubmit), doneMessage, submitLabel, this);
    column->addWidget(_form, 1);
    // No empty space under a short question set.
    resize(620, sizeHint().height());
}

} // namespace quillon
