/*
 * Fills the label once, at construction, with text such as "v0.28.9+320", and spells out version
 * and build separately in the tooltip.
 */
#include "desktop_version_label.h"

namespace quillon {

DesktopVersionLabel::DesktopVersionLabel(QWidget *parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("desktopVersionLabel"));
    setText(u'v' + desktopVersionText());
    setToolTip(QStringLiteral("Версия клиента ") + kDesktopVersion + QStringLiteral(", сборка ")
               + QString::number(kDesktopBuild));
    setProperty("skin", QStringLiteral("muted"));
    setContentsMargins(6, 0, 6, 0);
}

} // namespace quillon
