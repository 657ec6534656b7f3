#pragma once

#include "workspace_panels.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QString>
#include <QVarLengthArray>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The length of each line of a text in characters, for estimates of its
// height: of UTF-16 text, or of UTF-8 bytes without converting them.
void lineLengths(QStringView text, QVarLengthArray<int, 8> &lines);
void lineLengths(std::string_view text, QVarLengthArray<int, 8> &lines);

// Line lengths that an item owns. Qt 6.4's move assignment of a
// QVarLengthArray takes the other's heap buffer without freeing its own, so
// an item that took a newer one leaked the lengths it held: this frees them
// first.
class LineLengths : public QVarLengthArray<int, 8> {
public:
    LineLengths() = default;
    LineLengths(const LineLengths &) = default;
    LineLengths(LineLengths &&) noexcept = default;
    LineLengths &operator=(const LineLengths &) = default;
    LineLengths &operator=(LineLengths &&other) noexcept
    {
        if (this != &other) {
            clear();
            squeeze(); // back to the inline buffer, the heap one freed
            QVarLengthArray::operator=(std::move(other));
        }
        return *this;
    }
};

// One message of the list under the key its card is kept by. Its text may
// wait in UTF-8 until a card shows it: a long chat converts only what it shows.
struct ConversationListItem {
    QString key;
    ConversationMessage message; // text empty while `utf8Text` holds it
    std::optional<std::string> utf8Text;
    // Lengths of the text's lines, for estimates at any width; measured when
    // first needed, or with the text while it is at hand.
    LineLengths lines;
    bool linesKnown = false;

    void setUtf8Text(std::string_view text);
};

// The messages of a chat as a lazily built list: cards exist only for the
// visible part and a margin around it, the others are known by an estimated
// or last measured height. It starts at the newest message and stays at the
// end while the end is in sight.
class ConversationList : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kSpacing = 8;
    static constexpr int kBuildMargin = 600; // pixels beyond the viewport built ahead
    static constexpr int kKeepMargin = 1800; // pixels beyond it kept before a card goes

    // Makes the card of an item; the list places it and destroys it again.
    using CardFactory = std::function<ConversationMessageCard *(const ConversationListItem &, QWidget *parent)>;
    explicit ConversationList(CardFactory factory, QWidget *parent = nullptr);
    ~ConversationList() override;

    // The items from `first` on are `tail`; those before it stay as they are.
    void replaceFrom(std::size_t first, std::vector<ConversationListItem> tail);
    // Older items put before the first: what is in sight stays where it is.
    void prepend(std::vector<ConversationListItem> older);
    std::size_t count() const { return _items.size(); }
    const QString &key(std::size_t index) const { return _items[index].item.key; }

    // The cards that exist now, in message order.
    std::vector<ConversationMessageCard *> cards() const;
    // Cards made since the list was created, and card moves or resizes.
    int cardsMade() const { return _cardsMade; }
    int geometryChanges() const { return _geometryChanges; }
    bool atEnd() const { return _atEnd; }
    // Whether the list has drawn its first frame.
    bool painted() const { return _painted; }
    // Shows the item at the top of the viewport (or the end).
    void scrollToItem(std::size_t index);
    void scrollToEnd();

Q_SIGNALS:
    // Once, when the list's first frame is being drawn.
    void firstPainted();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    struct Entry {
        ConversationListItem item;
        int height = -1; // measured at _width; -1: not measured
        int estimate = -1;
        ConversationMessageCard *card = nullptr;
    };

    // The entry takes the newer item; true when what it shows changed.
    bool takeNewer(Entry &entry, ConversationListItem &item);
    void schedule();
    void relayout();
    int heightOf(const Entry &entry) const;
    int estimateOf(const Entry &entry) const;
    bool higherThan(int height) const;
    void computeOffsets();
    void makeCard(Entry &entry);
    void dropCard(Entry &entry);
    std::size_t firstBelow(int y) const;

    CardFactory _factory;
    std::deque<Entry> _items; // a long chat's older items come in front
    std::vector<int> _offsets; // top of each item; one more entry: the total
    bool _offsetsDirty = true;
    int _width = -1;
    bool _atEnd = true;
    std::size_t _anchor = 0; // first item in sight while not at the end
    int _anchorShift = 0;    // scroll value minus the anchor's top
    bool _laying = false;
    bool _painted = false;
    bool _scheduled = false;
    bool _barGuessed = false;
    bool _awaitingBar = false;
    int _cardsMade = 0;
    int _geometryChanges = 0;
    // Average character widths of the 14 and 16 pixel texts in _metricsFont.
    mutable QFont _metricsFont;
    mutable int _charWidths[2] = {0, 0};
};

} // namespace quillon
