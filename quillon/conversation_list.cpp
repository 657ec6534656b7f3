#include "conversation_list.h"

#include "question_sets.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quillon {

namespace {

// Box margins, header, gaps and the card's own margins, roughly.
constexpr int kCardFrame = 86;
constexpr int kTypingLine = 16;
constexpr double kLineHeight = 1.6;

// Converts a text that still waits in UTF-8.
void takeText(ConversationListItem &item)
{
    if (!item.utf8Text)
        return;
    item.message.text = QString::fromUtf8(item.utf8Text->data(), qsizetype(item.utf8Text->size()));
    item.utf8Text.reset();
}

// Compares in UTF-8 while both texts wait; else converts the one that waits.
bool sameItem(ConversationListItem &shown, ConversationListItem &newer)
{
    if (shown.utf8Text && newer.utf8Text)
        return *shown.utf8Text == *newer.utf8Text && shown.message == newer.message;
    takeText(shown);
    takeText(newer);
    return shown.message == newer.message;
}

bool isWork(const ConversationMessage &message)
{
    return !message.fromOwner && message.phase
           && (*message.phase == QLatin1String("commentary") || *message.phase == QLatin1String("partial_answer"));
}

} // namespace

// The length of each line in characters, of UTF-16 text or of UTF-8 bytes.
void lineLengths(QStringView text, QVarLengthArray<int, 8> &lines)
{
    for (qsizetype start = 0; !text.isEmpty() && start <= text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        lines.push_back(int(end - start));
        start = end + 1;
    }
}

// One pass over the bytes, sixteen or eight at a time: a long chat's texts are all read
// on opening. Characters, not bytes: continuation bytes (10xxxxxx) do not count.
void lineLengths(std::string_view text, QVarLengthArray<int, 8> &lines)
{
    if (text.empty())
        return;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const char *bytes = text.data();
    const std::size_t size = text.size();
    int line = 0;
    auto takeByte = [&](unsigned char byte) {
        if (byte == '\n') {
            lines.push_back(line);
            line = 0;
        } else {
            line += (byte & 0xC0) != 0x80;
        }
    };
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen at a time where the processor has it: bytes above 0xBF or below
    // 0x80 start a character, which as signed bytes is all above -65. A
    // chunk's newlines end lines at their bit in the mask.
    const __m128i newlines = _mm_set1_epi8('\n');
    const __m128i lastContinuation = _mm_set1_epi8(-65);
    while (i + 16 <= size) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const __m128i startBytes = _mm_cmpgt_epi8(chunk, lastContinuation);
        unsigned ends = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newlines)));
        i += 16;
        if (ends == 0) {
            // Ones where a character starts, summed in each half.
            const __m128i sums = _mm_sad_epu8(_mm_and_si128(startBytes, _mm_set1_epi8(1)), _mm_setzero_si128());
            line += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
            continue;
        }
        const unsigned starts = unsigned(_mm_movemask_epi8(startBytes)) & ~ends;
        unsigned counted = 0; // the chunk's bits already in a line
        while (ends != 0) {
            const unsigned upTo = (2u << std::countr_zero(ends)) - 1;
            line += std::popcount(starts & upTo & ~counted);
            lines.push_back(line);
            line = 0;
            counted = upTo;
            ends &= ends - 1;
        }
        line += std::popcount(starts & ~counted);
    }
#endif
    while (i + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        const std::uint64_t newline = word ^ (ones * '\n');
        if (((newline - ones) & ~newline & high) != 0) {
            // A newline somewhere in these eight: byte by byte.
            for (const std::size_t stop = i + 8; i < stop; ++i)
                takeByte(static_cast<unsigned char>(bytes[i]));
            continue;
        }
        // Bytes that are not continuations, summed across the word.
        const std::uint64_t starts = ((~word | (word << 1)) & high) >> 7;
        line += int((starts * ones) >> 56);
        i += 8;
    }
    for (; i < size; ++i)
        takeByte(static_cast<unsigned char>(bytes[i]));
    lines.push_back(line);
}

void ConversationListItem::setUtf8Text(std::string_view text)
{
    utf8Text = std::string(text);
    lines.clear();
    lineLengths(text, lines);
    linesKnown = true;
}

ConversationList::ConversationList(CardFactory factory, QWidget *parent)
    : QAbstractScrollArea(parent), _factory(std::move(factory))
{
    setObjectName(QStringLiteral("messageArea"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setObjectName(QStringLiteral("messageList"));
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(48);
}

ConversationList::~ConversationList()
{
    for (Entry &entry : _items) {
        if (entry.card)
            entry.card->removeEventFilter(this);
    }
}

bool ConversationList::takeNewer(Entry &entry, ConversationListItem &item)
{
    const bool same = sameItem(entry.item, item);
    if (!same) {
        // A card that cannot take the newer state is made again when in sight.
        if (entry.card) {
            takeText(item);
            if (!entry.card->update(item.message))
                dropCard(entry);
        }
        entry.height = -1;
        entry.estimate = -1;
    }
    entry.item = std::move(item);
    return !same;
}

void ConversationList::replaceFrom(std::size_t first, std::vector<ConversationListItem> tail)
{
    first = std::min(first, _items.size());
    // The common case: the same messages in the same order, some of them newer.
    bool changed = false;
    std::size_t kept = 0;
    for (; first + kept < _items.size() && kept < tail.size(); ++kept) {
        Entry &entry = _items[first + kept];
        if (entry.item.key != tail[kept].key)
            break;
        changed = takeNewer(entry, tail[kept]) || changed;
    }
    first += kept;
    if (!changed && first == _items.size() && kept == tail.size())
        return;

    QHash<QString, Entry> old;
    old.reserve(qsizetype(_items.size() - first));
    for (std::size_t i = first; i < _items.size(); ++i) {
        Entry &entry = _items[i];
        if (old.contains(entry.item.key))
            dropCard(entry);
        else
            old.insert(entry.item.key, std::move(entry));
    }
    _items.resize(first);
    for (auto item = tail.begin() + qsizetype(kept); item != tail.end(); ++item) {
        const auto found = old.find(item->key);
        if (found == old.end()) {
            Entry entry;
            entry.item = std::move(*item);
            _items.push_back(std::move(entry));
            continue;
        }
        Entry entry = std::move(found.value());
        old.erase(found);
        takeNewer(entry, *item);
        _items.push_back(std::move(entry));
    }
    for (Entry &gone : old)
        dropCard(gone);
    _offsetsDirty = true;
    relayout();
}

void ConversationList::prepend(std::vector<ConversationListItem> older)
{
    if (older.empty())
        return;
    for (auto item = older.rbegin(); item != older.rend(); ++item) {
        Entry entry;
        entry.item = std::move(*item);
        _items.push_front(std::move(entry));
    }
    // Away from the end the view keeps to the item it shows.
    _anchor += older.size();
    _offsetsDirty = true;
    relayout();
}

std::vector<ConversationMessageCard *> ConversationList::cards() const
{
    std::vector<ConversationMessageCard *> built;
    for (const Entry &entry : _items) {
        if (entry.card)
            built.push_back(entry.card);
    }
    return built;
}

void ConversationList::scrollToItem(std::size_t index)
{
    if (_items.empty())
        return;
    _atEnd = false;
    _anchor = std::min(index, _items.size() - 1);
    _anchorShift = 0;
    relayout();
}

void ConversationList::scrollToEnd()
{
    _atEnd = true;
    relayout();
}

void ConversationList::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    relayout();
}

void ConversationList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void ConversationList::scrollContentsBy(int, int)
{
    if (_laying)
        return;
    // The owner scrolled: stay at the end only when taken there.
    const QScrollBar *bar = verticalScrollBar();
    const int value = bar->value();
    _atEnd = value >= bar->maximum();
    if (!_items.empty()) {
        computeOffsets();
        _anchor = firstBelow(value);
        _anchorShift = value - _offsets[_anchor];
    }
    relayout();
}

bool ConversationList::eventFilter(QObject *watched, QEvent *event)
{
    // A card's content changed its size (fold, theme, a late layout).
    if (event->type() == QEvent::LayoutRequest && watched->parent() == viewport()) {
        for (Entry &entry : _items) {
            if (entry.card == watched)
                entry.height = -1;
        }
        _offsetsDirty = true;
        schedule();
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

bool ConversationList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint && !_painted) {
        _painted = true;
        schedule();
        Q_EMIT firstPainted();
    }
    if (event->type() == QEvent::Resize)
        schedule();
    if (event->type() == QEvent::LayoutRequest) {
        for (Entry &entry : _items) {
            if (entry.card)
                entry.height = -1;
        }
        _offsetsDirty = true;
        schedule();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void ConversationList::schedule()
{
    if (_scheduled)
        return;
    _scheduled = true;
    QMetaObject::invokeMethod(this, [this] { relayout(); }, Qt::QueuedConnection);
}

int ConversationList::estimateOf(const Entry &entry) const
{
    const ConversationMessage &message = entry.item.message;
    if (message.workCollapsed && isWork(message)
        && (message.questions.is_null() || asyncQuestionMetadata(message.questions).empty()))
        return 0;
    const bool commentary = message.phase && *message.phase == QLatin1String("commentary");
    // Metrics are looked up once per font, not once per message, and a size
    // only when a message needs it: each loads a font engine of its own.
    if (_metricsFont != font()) {
        _metricsFont = font();
        _charWidths[0] = _charWidths[1] = 0;
    }
    int &charWidth = _charWidths[commentary ? 0 : 1];
    if (charWidth <= 0) {
        QFont sized = _metricsFont;
        sized.setPixelSize(commentary ? 14 : 16);
        charWidth = std::max(1, QFontMetrics(sized).averageCharWidth());
    }
    if (!entry.item.linesKnown) {
        ConversationListItem &known = const_cast<Entry &>(entry).item;
        known.lines.clear();
        if (known.utf8Text)
            lineLengths(std::string_view(*known.utf8Text), known.lines);
        else
            lineLengths(QStringView(message.text), known.lines);
        known.linesKnown = true;
    }
    const double width = std::max(80.0, (message.fromOwner ? 0.86 : 1.0) * _width - 36);
    const double perLine = std::max(1.0, width / _charWidths[commentary ? 0 : 1]);
    qsizetype lines = 0;
    for (int length : entry.item.lines)
        lines += std::max<qsizetype>(1, qsizetype(std::ceil(double(length) / perLine)));
    const int line = int(std::ceil((commentary ? 14 : 16) * kLineHeight));
    const int marks = message.fromOwner ? 0 : int(message.streaming) + int(message.cutOff);
    return kCardFrame + int(lines) * line + marks * kTypingLine;
}

int ConversationList::heightOf(const Entry &entry) const
{
    if (entry.height >= 0)
        return entry.height;
    if (entry.estimate < 0)
        const_cast<Entry &>(entry).estimate = estimateOf(entry);
    return entry.estimate;
}

void ConversationList::computeOffsets()
{
    if (!_offsetsDirty && _offsets.size() == _items.size() + 1)
        return;
    _offsets.resize(_items.size() + 1);
    int y = 0;
    for (std::size_t i = 0; i < _items.size(); ++i) {
        _offsets[i] = y;
        const int height = heightOf(_items[i]);
        if (height > 0)
            y += height + kSpacing;
    }
    _offsets[_items.size()] = y;
    _offsetsDirty = false;
}

// Whether the items together are higher than `height`, as the offsets would
// tell, estimating only as many as it takes.
bool ConversationList::higherThan(int height) const
{
    int y = 0;
    for (const Entry &entry : _items) {
        const int entryHeight = heightOf(entry);
        if (entryHeight > 0)
            y += entryHeight + kSpacing;
        if (y > height)
            return true;
    }
    return false;
}

std::size_t ConversationList::firstBelow(int y) const
{
    // The first item whose bottom lies below y.
    if (_items.empty())
        return 0;
    const auto it = std::upper_bound(_offsets.begin() + 1, _offsets.end(), y);
    const std::size_t index = std::size_t(it - _offsets.begin()) - 1;
    return std::min(index, _items.size() - 1);
}

void ConversationList::makeCard(Entry &entry)
{
    takeText(entry.item);
    entry.card = _factory(entry.item, viewport());
    entry.card->installEventFilter(this);
    entry.card->show();
    ++_cardsMade;
}

void ConversationList::dropCard(Entry &entry)
{
    if (!entry.card)
        return;
    ConversationMessageCard *card = entry.card;
    entry.card = nullptr;
    card->removeEventFilter(this);
    card->hide();
    // Later: the card may be in the middle of one of its own signals.
    card->deleteLater();
}

void ConversationList::relayout()
{
    _scheduled = false;
    if (_laying)
        return;
    // A hidden list has no width worth measuring against: it is laid out
    // when it is shown, and measured once at the size it is shown with.
    if (!isVisible())
        return;
    _laying = true;
    int width = viewport()->width();
    const int height = viewport()->height();
    auto useWidth = [this](int newWidth) {
        if (newWidth == _width)
            return;
        _width = newWidth;
        for (Entry &entry : _items) {
            entry.height = -1;
            entry.estimate = -1;
        }
        _offsetsDirty = true;
    };
    // The scroll bar shows up only after this pass: a list that first shows
    // more than fits is measured at the width the bar leaves, not once more
    // then. Guessed once: a wrong guess is laid out again the usual way.
    QScrollBar *bar = verticalScrollBar();
    if (bar->isVisible())
        _awaitingBar = false;
    if (!_barGuessed && !bar->isVisible() && verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded && !_items.empty()) {
        _barGuessed = true;
        useWidth(width);
        _awaitingBar = higherThan(height);
    }
    // Until the bar comes, the width it leaves: the viewport's own would
    // measure everything anew, and the bar's width once more.
    if (_awaitingBar)
        width = std::max(1, width - bar->sizeHint().width());
    useWidth(width);
    auto measure = [this](Entry &entry) {
        ConversationMessageCard *card = entry.card;
        const int measured = card->takesNoSpace()           ? 0
                             : card->hasHeightForWidth()    ? card->heightForWidth(_width)
                                                            : card->sizeHint().height();
        if (measured != heightOf(entry))
            _offsetsDirty = true;
        entry.height = measured;
    };
    for (Entry &entry : _items) {
        if (entry.card && entry.height < 0)
            measure(entry);
    }
    computeOffsets();

    // Until the list is first painted only what is in sight is made; the
    // margin follows right after that frame.
    const int margin = _painted ? kBuildMargin : 0;
    int value = 0;
    int top = 0;
    for (int pass = 0; pass < 4; ++pass) {
        const int total = _offsets.back();
        const int maxValue = std::max(0, total - height);
        if (_atEnd || _items.empty()) {
            value = maxValue;
        } else {
            _anchor = std::min(_anchor, _items.size() - 1);
            value = std::clamp(_offsets[_anchor] + _anchorShift, 0, maxValue);
        }
        // A short chat sits at the bottom, next to the composer.
        top = std::max(0, height - total);
        bool moved = false;
        for (std::size_t i = firstBelow(value - margin); i < _items.size(); ++i) {
            if (_offsets[i] > value + height + margin)
                break;
            Entry &entry = _items[i];
            if (!entry.card) {
                makeCard(entry);
                measure(entry);
                moved = moved || _offsetsDirty;
            }
        }
        computeOffsets();
        if (!moved)
            break;
    }

    for (std::size_t i = 0; i < _items.size(); ++i) {
        Entry &entry = _items[i];
        if (!entry.card)
            continue;
        const int y = _offsets[i];
        const int h = entry.height;
        if (y + h < value - kKeepMargin || y > value + height + kKeepMargin) {
            dropCard(entry);
            continue;
        }
        const QRect rect(0, top + y - value, width, h);
        if (entry.card->geometry() != rect) {
            entry.card->setGeometry(rect);
            ++_geometryChanges;
        }
    }

    bar->setPageStep(std::max(1, height));
    bar->setRange(0, std::max(0, _offsets.back() - height));
    bar->setValue(value);
    if (!_atEnd && !_items.empty()) {
        _anchor = firstBelow(value);
        _anchorShift = value - _offsets[_anchor];
    }
    _laying = false;
    // The scroll bar came or went meanwhile, took another width than its
    // hint, or is not coming after all.
    if (_awaitingBar && _offsets.back() <= height)
        _awaitingBar = false;
    if (viewport()->width() - (_awaitingBar ? bar->sizeHint().width() : 0) != _width)
        schedule();
}

} // namespace quillon
