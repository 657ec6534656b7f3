#include "request_cards.h"

#include "appearance_theme.h"
#include "skin_style.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <memory>

namespace quillon {

namespace {

const Json &member(const Json &map, const char *key)
{
    static const Json null;
    if (!map.is_object())
        return null;
    const auto it = map.find(key);
    return it == map.end() ? null : *it;
}

} // namespace

QString requestValueText(const Json &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_array()) {
        QStringList parts;
        for (const Json &item : value)
            parts << requestValueText(item);
        return parts.join(QLatin1Char(' '));
    }
    return QString::fromStdString(value.dump());
}

RequestCard::RequestCard(const Json &request, const std::optional<QString> &chatFolder, QWidget *parent)
    : QFrame(parent), _request(request), _chatFolder(chatFolder)
{
    setObjectName(QStringLiteral("request-card"));
    _params = member(request, "params");
    if (!_params.is_object())
        _params = Json::object();
    _question = member(request, "method") == "item/tool/requestUserInput";

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(6);
    auto *title = new QLabel(_question ? QStringLiteral("Codex уточняет задачу") : QStringLiteral("Codex просит разрешение"), this);
    title->setObjectName(QStringLiteral("request-title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto *text = new QLabel(_question ? QStringLiteral("Есть вопрос, без которого помощник не может продолжить.")
                                      : QStringLiteral("Это реальное действие на вашем компьютере. Посмотрите, что предлагается."),
                            this);
    text->setObjectName(QStringLiteral("request-text"));
    text->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(text);

    auto *buttons = new QHBoxLayout;
    const auto add = [&](const QString &label, const char *name) {
        auto *button = new QPushButton(label, this);
        button->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(button);
        return button;
    };
    if (_question) {
        QPushButton *answer = add(QStringLiteral("Ответить"), "request-answer");
        connect(answer, &QPushButton::clicked, this, [this] { answerQuestions(); });
    } else {
        QPushButton *look = add(QStringLiteral("Посмотреть действие"), "request-details");
        QPushButton *allow = add(QStringLiteral("Разрешить один раз"), "request-accept");
        QPushButton *decline = add(QStringLiteral("Отклонить"), "request-decline");
        allow->setProperty("skin", QStringLiteral("tonal"));
        connect(look, &QPushButton::clicked, this,
                [this] { Q_EMIT detailsRequested(QStringLiteral("Запрошенное действие"), actionDetails()); });
        connect(allow, &QPushButton::clicked, this, [this] { Q_EMIT answered(_request, Json{{"decision", "accept"}}); });
        connect(decline, &QPushButton::clicked, this, [this] { Q_EMIT answered(_request, Json{{"decision", "decline"}}); });
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    followAppearance(this, [this] { restyle(); });
}

void RequestCard::restyle()
{
    const QColor background = skinColor(this, QColor(defaultLook::paleWarm));
    const QColor ink = skinColor(this, QColor(defaultLook::darkInk));
    setSurface(this, background, 16);
    setForeground(this, ink);
}

QString RequestCard::actionDetails() const
{
    const Json &cwd = member(_params, "cwd");
    const QString folder = cwd.is_null() ? _chatFolder.value_or(QString()) : requestValueText(cwd);
    return requestValueText(member(_params, "reason")) + QStringLiteral("\n\n") + requestValueText(member(_params, "command"))
           + QStringLiteral("\n\nПапка: ") + folder;
}

QDialog *RequestCard::answerQuestions()
{
    const Json &questions = member(_params, "questions");
    if (!questions.is_array())
        return nullptr;
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("question-dialog"));
    dialog->setWindowTitle(QStringLiteral("Вопрос от Codex"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_WindowPropagation);
    auto *column = new QVBoxLayout(dialog);
    auto *heading = new QLabel(QStringLiteral("Вопрос от Codex"), dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    heading->setFont(bold);
    column->addWidget(heading);

    auto *scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget(scroll);
    auto *blocks = new QVBoxLayout(body);
    // One field per question, keyed by its id as text, in order.
    auto fields = std::make_shared<std::vector<std::pair<std::string, QLineEdit *>>>();
    int index = 0;
    for (const Json &question : questions) {
        blocks->addWidget(new QLabel(requestValueText(member(question, "question")), body));
        auto *field = new QLineEdit(body);
        field->setObjectName(QStringLiteral("question-field-%1").arg(index));
        const Json &options = member(question, "options");
        if (options.is_array()) {
            int optionIndex = 0;
            for (const Json &option : options) {
                const QString label = requestValueText(member(option, "label"));
                const QString description = requestValueText(member(option, "description"));
                auto *button = new QPushButton(description.isEmpty() ? label : label + QStringLiteral(" — ") + description, body);
                button->setObjectName(QStringLiteral("question-option-%1-%2").arg(index).arg(optionIndex++));
                button->setFlat(true);
                button->setProperty("skin", QStringLiteral("text"));
                setButtonLayout(button, Qt::AlignLeft | Qt::AlignVCenter);
                connect(button, &QPushButton::clicked, field, [field, label] { field->setText(label); });
                blocks->addWidget(button);
            }
        }
        blocks->addWidget(new QLabel(QStringLiteral("Ваш ответ"), body));
        blocks->addWidget(field);
        blocks->addSpacing(12);
        fields->emplace_back(requestValueText(member(question, "id")).toStdString(), field);
        ++index;
    }
    blocks->addStretch(1);
    scroll->setWidget(body);
    // As tall as the questions up to a screenful; more of them scroll.
    constexpr int kTallestQuestions = 420;
    scroll->setMinimumHeight(std::min(body->sizeHint().height(), kTallestQuestions));
    column->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *later = new QPushButton(QStringLiteral("Позже"), dialog);
    later->setObjectName(QStringLiteral("question-later"));
    later->setProperty("skin", QStringLiteral("text"));
    auto *answer = new QPushButton(QStringLiteral("Ответить"), dialog);
    answer->setObjectName(QStringLiteral("question-submit"));
    buttons->addWidget(later);
    buttons->addWidget(answer);
    column->addLayout(buttons);

    connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(answer, &QPushButton::clicked, dialog, [this, dialog, fields] {
        Json answers = Json::object();
        for (const auto &[id, field] : *fields)
            answers[id] = Json{{"answers", Json::array({field->text().toStdString()})}};
        const Json request = _request;
        dialog->accept();
        Q_EMIT answered(request, Json{{"answers", answers}});
    });
    // No empty space under a short question set.
    dialog->resize(560, dialog->sizeHint().height());
    dialog->open();
    return dialog;
}

} // namespace quillon
