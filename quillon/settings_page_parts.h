#pragma once

// The parts the local helper services' settings pages (browser, messengers)
// share: their frame, their lines and buttons, and the tile that opens them.

#include <QPushButton>
#include <QString>

#include <functional>

class QHBoxLayout;
class QIcon;
class QLabel;
class QVBoxLayout;

namespace quillon {

// An app bar with the page's title and what `barEnd` makes at its right end,
// over one scrolling column at most 780 logical pixels wide and centred; the
// widgets are named after `prefix` ("Bar", "Title", "Scroll", "Column").
struct SettingsPageFrame {
    QWidget *content = nullptr;
    QVBoxLayout *column = nullptr;
};
SettingsPageFrame buildSettingsPageFrame(QWidget *page, const QString &prefix, const QString &title,
                                         const std::function<QWidget *(QWidget *bar)> &barEnd);

QLabel *settingsLine(const QString &text, QWidget *parent, const char *name = nullptr);
QLabel *settingsMuted(const QString &text, QWidget *parent, const char *name = nullptr);
QLabel *settingsHeading(const QString &text, QWidget *parent, const char *name = nullptr, double scale = 1.15);
QPushButton *settingsButton(const QString &text, const char *name, QWidget *parent, const char *skin = nullptr);
// Empties a list the page redraws; its widgets go later, as one of them may be
// the one whose click is being handled.
void clearSettingsRows(QVBoxLayout *layout);

// The outlined tile with an icon, a title, a subtitle and a chevron that asks
// for its page on the folder it was given.
class SettingsPageLink : public QPushButton {
    Q_OBJECT
public:
    const QString &folder() const { return _folder; }

Q_SIGNALS:
    // The host pushes the page on its navigation stack.
    void pageRequested(QWidget *page);

protected:
    struct Tile {
        QString prefix; // object names: prefix + "SettingsLink", "LinkTitle", "LinkSubtitle"
        QString title;
        QString subtitle;
        std::function<QIcon(const QColor &ink)> icon;
        std::function<QWidget *(const QString &folder)> page;
    };
    SettingsPageLink(const QString &folder, Tile tile, QWidget *parent);
    void changeEvent(QEvent *event) override;

private:
    void paintIcon();

    QString _folder;
    Tile _tile;
    QLabel *_icon = nullptr;
};

} // namespace quillon
