#include "phone_controls_widgets.h"

#include <QLabel>
#include <QLayout>
#include <QWidget>

#include <algorithm>

namespace quillon::phone_page {

std::optional<QString> textOf(const Json &map, const char *key)
{
    if (!map.is_object() || !map.contains(key) || !map[key].is_string())
        return std::nullopt;
    return QString::fromStdString(map[key].get<std::string>());
}

QLabel *line(const QString &text, QWidget *parent, const char *name, bool small)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
    }
    return label;
}

void clearLayout(QLayout *layout, const std::vector<QWidget *> &keep)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Out of the tree at once, deleted once its own signals are over.
            if (std::find(keep.begin(), keep.end(), widget) == keep.end()) {
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner, keep);
        }
        delete item;
    }
}

const Json &listOf(const Json &view, const char *key)
{
    static const Json empty = Json::array();
    if (!view.is_object())
        return empty;
    const auto found = view.find(key);
    return found != view.end() && found->is_array() ? *found : empty;
}

std::vector<Json> vectorOf(const Json &list)
{
    std::vector<Json> out;
    for (const Json &item : list)
        out.push_back(item);
    return out;
}

} // namespace quillon::phone_page
