#pragma once

#include "json_types.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;

namespace quillon {

// The efforts a model entry of the engine's model list offers, in order.
QStringList modelEfforts(const Json *entry);
// The Russian name of an effort; "По умолчанию" for none.
QString effortLabel(const std::optional<QString> &effort);

// The model and reasoning-effort selectors for the next tasks. It stores
// nothing: a choice goes to onChanged.
class ModelControls : public QWidget {
    Q_OBJECT
public:
    using Changed = std::function<void(const QString &model, const std::optional<QString> &effort)>;

    ModelControls(std::vector<Json> models, std::optional<QString> model, std::optional<QString> effort, bool enabled,
                  Changed onChanged, QWidget *parent = nullptr);

    // Rebuilds the selectors when the model or effort in force changed.
    void setState(std::vector<Json> models, std::optional<QString> model, std::optional<QString> effort, bool enabled);

    QComboBox *modelSelector() const { return _modelSelector; }
    QComboBox *effortSelector() const { return _effortSelector; }

private:
    void rebuild();

    std::vector<Json> _models;
    std::optional<QString> _model;
    std::optional<QString> _effort;
    bool _enabled;
    Changed _onChanged;
    QComboBox *_modelSelector;
    QComboBox *_effortSelector;
    QLabel *_hint;
};

} // namespace quillon
