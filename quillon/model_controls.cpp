/*
 * Fills a model selector and a reasoning-effort selector from a list of JSON model entries and
 * hands the user's picks to a callback. The constructor and setState both store their inputs and
 * end in rebuild, which fills the selectors. A pick doesn't change the stored model or effort;
 * those change only through setState, so the owner of the widget must pass an accepted choice back
 * that way. The small readers at the top tolerate missing or mistyped members, so a malformed
 * entry costs a label or an effort, not the whole list.
 */
#include "model_controls.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

namespace quillon {

namespace {

std::optional<QString> textMember(const Json &map, const char *key)
{
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A missing or null id becomes an empty string, and a non-string id becomes its JSON text, so 5
// turns into "5". The selector's rows and the lookup after a pick both go through here, which
// keeps their ids comparable.
QString modelId(const Json &entry)
{
    const auto it = entry.find("model");
    if (it == entry.end() || it->is_null())
        return {};
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

// Only a boolean true hides an entry; a number or a string in "hidden" leaves it visible.
bool hiddenEntry(const Json &entry)
{
    const auto it = entry.find("hidden");
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

// Null stands for no current model and gives an empty list. Items without a string effort are
// skipped, while order and duplicates stay as they came.
QStringList modelEfforts(const Json *entry)
{
    QStringList efforts;
    if (!entry || !entry->is_object())
        return efforts;
    const auto list = entry->find("supportedReasoningEfforts");
    if (list == entry->end() || !list->is_array())
        return efforts;
    for (const Json &item : *list) {
        if (const std::optional<QString> effort = textMember(item, "reasoningEffort"))
            efforts << *effort;
    }
    return efforts;
}

QString effortLabel(const std::optional<QString> &effort)
{
    if (!effort)
        return QStringLiteral("По умолчанию");
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("none"), QStringLiteral("Без рассуждения")},
        {QStringLiteral("minimal"), QStringLiteral("Минимальный")},
        {QStringLiteral("low"), QStringLiteral("Быстрый")},
        {QStringLiteral("medium"), QStringLiteral("Обычный")},
        {QStringLiteral("high"), QStringLiteral("Глубокий")},
        {QStringLiteral("xhigh"), QStringLiteral("Очень глубокий")},
        {QStringLiteral("max"), QStringLiteral("Максимальный")},
    };
    for (const auto &[key, label] : labels) {
        if (key == *effort)
            return label;
    }
    // An effort missing from the table is shown under its own key, so it can still be chosen.
    return *effort;
}

ModelControls::ModelControls(std::vector<Json> models, std::optional<QString> model, std::optional<QString> effort,
                             bool enabled, Changed onChanged, QWidget *parent)
    : QWidget(parent), _models(std::move(models)), _model(std::move(model)), _effort(std::move(effort)),
      _enabled(enabled), _onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("model-controls"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new QLabel(QStringLiteral("Модель"), this));
    column->addSpacing(4);
    _modelSelector = new QComboBox(this);
    _modelSelector->setObjectName(QStringLiteral("model-selector"));
    // The width comes from the minimum contents length and not from the longest item, so a long
    // model name can't stretch the column.
    _modelSelector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _modelSelector->view()->setTextElideMode(Qt::ElideRight);
    column->addWidget(_modelSelector);
    column->addSpacing(12);
    column->addWidget(new QLabel(QStringLiteral("Уровень рассуждения"), this));
    column->addSpacing(4);
    _effortSelector = new QComboBox(this);
    _effortSelector->setObjectName(QStringLiteral("effort-selector"));
    column->addWidget(_effortSelector);
    column->addSpacing(8);
    auto *note = new QLabel(QStringLiteral("Для следующих поручений. Глубина рассуждения не гарантирует качество ответа."), this);
    note->setObjectName(QStringLiteral("model-note"));
    note->setWordWrap(true);
    QFont small = note->font();
    small.setPixelSize(12);
    note->setFont(small);
    column->addWidget(note);
    column->addSpacing(4);
    _hint = new QLabel(QStringLiteral("Список моделей появится после подключения обновлённого хоста."), this);
    _hint->setObjectName(QStringLiteral("model-hint"));
    _hint->setWordWrap(true);
    column->addWidget(_hint);
    // Held at the top when the owner gives them more room than they need.
    column->addStretch(1);

    // QComboBox emits activated only for a user's pick, so the index changes in rebuild never
    // reach the callback.
    connect(_modelSelector, &QComboBox::activated, this, [this](int index) {
        const QString id = _modelSelector->itemData(index).toString();
        for (const Json &entry : _models) {
            if (!hiddenEntry(entry) && modelId(entry) == id) {
                // A new model brings its own default effort, or none, in place of the effort
                // chosen before.
                if (_onChanged)
                    _onChanged(id, textMember(entry, "defaultReasoningEffort"));
                // Leave the loop at once: the callback may lead to setState, which replaces the
                // list being walked.
                return;
            }
        }
    });
    connect(_effortSelector, &QComboBox::activated, this, [this](int index) {
        if (_onChanged && _model)
            _onChanged(*_model, _effortSelector->itemData(index).toString());
    });
    rebuild();
}

void ModelControls::setState(std::vector<Json> models, std::optional<QString> model, std::optional<QString> effort,
                             bool enabled)
{
    _models = std::move(models);
    _model = std::move(model);
    _effort = std::move(effort);
    _enabled = enabled;
    rebuild();
}

void ModelControls::rebuild()
{
    const Json *current = nullptr;
    int visible = 0;
    _modelSelector->clear();
    int selected = -1;
    for (const Json &entry : _models) {
        if (!entry.is_object() || hiddenEntry(entry))
            continue;
        const QString id = modelId(entry);
        _modelSelector->addItem(textMember(entry, "displayName").value_or(id), id);
        // With duplicate ids the first visible entry wins. The pointer refers into _models, which
        // stays unchanged for the rest of this method.
        if (!current && _model && id == *_model) {
            current = &entry;
            selected = visible;
        }
        // Counts rows, not entries, because skipped entries get no row. With A hidden and B, C
        // visible, model C is selected as row 1, though it's entry 2.
        ++visible;
    }
    // Needed even for -1: a combo box selects its first item when filled from empty, which would
    // show a model that isn't in force.
    _modelSelector->setCurrentIndex(selected);
    _modelSelector->setEnabled(_enabled && visible > 0);

    const QStringList efforts = modelEfforts(current);
    _effortSelector->clear();
    for (const QString &effort : efforts)
        _effortSelector->addItem(effortLabel(effort), effort);
    // An effort the current model doesn't list gives -1 from indexOf, so the selector stays blank.
    _effortSelector->setCurrentIndex(_effort ? efforts.indexOf(*_effort) : -1);
    _effortSelector->setEnabled(_enabled && current && !efforts.isEmpty());
    _hint->setVisible(visible == 0);
}

} // namespace quillon
