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

// A wrapped label, optionally named and a little smaller.
QLabel *line(const QString &text, QWidget *parent, const char *name = nullptr, bool small = false);
// Empties a layout, nested ones too, keeping the widgets in `keep`.
void clearLayout(QLayout *layout, const std::vector<QWidget *> &keep = {});

} // namespace quillon::phone_page
