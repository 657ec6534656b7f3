#pragma once

#include "desktop_version.h"

#include <QLabel>

namespace quillon {

// The small version label of page headers.
class DesktopVersionLabel : public QLabel {
    Q_OBJECT
public:
    explicit DesktopVersionLabel(QWidget *parent = nullptr);
};

} // namespace quillon
