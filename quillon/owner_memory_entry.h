#pragma once

// The way to the protected memory: its tile on the network page, the tile of
// the saved conversation history below it, and the small parts the memory
// pages draw with.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>

#include <functional>

class QToolButton;

namespace quillon {

class NetworkLink;

// A label of at most a number of lines whose last shown line ends in an
// ellipsis when the text needs more.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(int lines, QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return _full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    int _lines;
    QString _full;
};

// A card that runs its action on a click or Enter while enabled; its rows
// may wrap, so it grows with its texts.
class TapCard : public QFrame {
    Q_OBJECT
public:
    explicit TapCard(const QString &name, QWidget *parent = nullptr);
    void onTap(std::function<void()> action) { _action = std::move(action); }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::function<void()> _action;
};

// The card "Защищённая память": the label below its title; a tap opens the
// page when an open action is given, else explains in a dialog.
class OwnerMemoryEntry : public QFrame {
    Q_OBJECT
public:
    OwnerMemoryEntry(QString label, std::function<void()> onOpen, QWidget *parent = nullptr);

    const QString &label() const { return _label; }
    bool opens() const { return bool(_onOpen); }
    void set(QString label, std::function<void()> onOpen);
    // What a tap does; the dialog when there is no open action.
    QDialog *open();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void paintIcons();

    QString _label;
    std::function<void()> _onOpen;
    QLabel *_lock = nullptr;
    QLabel *_subtitle = nullptr;
    QLabel *_end = nullptr;
    QString _iconsDrawn;
};

// The network page's place for the memory: the entry with the link's label,
// and the history tile while a memory scope and a local owner signer exist.
// Both follow the link's changes; the pages they open go out through
// pageRequested.
class OwnerMemorySection : public QWidget {
    Q_OBJECT
public:
    explicit OwnerMemorySection(NetworkLink &link, QWidget *parent = nullptr);

    void redraw();
    // The tiles' actions: a new controller or catalog reader each time; none
    // from the link opens nothing.
    void openMemory();
    void openHistory();

Q_SIGNALS:
    void pageRequested(QWidget *page);

private:
    bool memoryOpen() const;

    QPointer<NetworkLink> _link;
    OwnerMemoryEntry *_entry = nullptr;
    QWidget *_history = nullptr;
};

} // namespace quillon
