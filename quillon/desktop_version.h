#pragma once

#include <QLabel>
#include <QLatin1StringView>
#include <QString>

namespace quillon {

// The version and build of this client, as the update service compares them.
inline constexpr QLatin1StringView kDesktopVersion{"0.28.9"};
inline constexpr qint64 kDesktopBuild = 320;

// "0.28.9+320"
QString desktopVersionText();

// The small version label of page headers.
class DesktopVersionLabel : public QLabel {
    Q_OBJECT
public:
    explicit DesktopVersionLabel(QWidget *parent = nullptr);
};

} // namespace quillon
