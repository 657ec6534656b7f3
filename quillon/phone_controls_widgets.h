#pragma once

// Small pieces both halves of the console page build with.

#include "json_types.h"

#include <QString>

#include <optional>
#include <vector>

class QLabel;
class QLayout;
class QWidget;

namespace quillon::phone_page {

// A text member of a map, if it is one.
std::optional<QString> textOf(const Json &map, const char *key);
// A wrapped label, optionally named and a little smaller.
QLabel *line(const QString &text, QWidget *parent, const char *name = nullptr, bool small = false);
// Empties a layout, nested ones too, keeping the widgets in `keep`.
void clearLayout(QLayout *layout, const std::vector<QWidget *> &keep = {});
// An array member of a view, empty where it is missing or not an array;
// the view's own, not a copy, so it lives as long as the view is unchanged.
const Json &listOf(const Json &view, const char *key);
std::vector<Json> vectorOf(const Json &list);

} // namespace quillon::phone_page
