#pragma once

// The palette chooser: one card per palette, applied with a single tap, and
// a sample conversation drawn in the selected palette.

#include "appearance_theme.h"
#include "clock.h"

#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <memory>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillon {

// Card columns for the width available, and the width of one card.
int galleryColumns(int availableWidth);
int galleryCardWidth(int availableWidth, int columns);
// The sample shows its side columns only in its wide form.
bool galleryPreviewWide(bool phonePreview, int availableWidth, double textScale = 1.0);

// A small swatch of one palette for the cards.
class _PaletteMiniature : public QWidget {
public:
    static constexpr int kHeight = 65;
    explicit _PaletteMiniature(const AppearancePalette &palette, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {120, kHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const AppearancePalette &_palette;
};

class AppearanceGallery : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 1200;
    static constexpr int kPhoneWidth = 390;
    static constexpr int kGap = 10;
    static constexpr qint64 kNoticeMillis = 4000;
    static const QString kNoScope;
    static const QString kNotSaved;

    explicit AppearanceGallery(QWidget *parent = nullptr, Clock *clock = nullptr);
    ~AppearanceGallery() override;

    int selectedIndex() const { return _selected; }
    bool phonePreview() const { return _phone; }
    bool progressShown() const { return _progressShown; }
    // The short notice while one is shown.
    std::optional<QString> notice() const;

    // Applies the palette at this position to the whole app.
    QCoro::Task<> choose(int index);
    void setPhonePreview(bool phone);
    void toggleProgress();
    QFrame *card(int index) const { return _cards.at(std::size_t(index)); }
    QFrame *preview() const { return _preview; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void follow();
    void refresh();
    void restyleCards();
    void placeCards();
    void buildPreview();
    void showNotice(const QString &text);

    Clock &_clock;
    int _selected = 0;
    bool _phone = false;
    bool _progressShown = true;
    QPointer<AppearanceController> _controller;
    QMetaObject::Connection _listening;
    QHBoxLayout *_centre;
    QWidget *_content;
    QVBoxLayout *_column;
    QWidget *_cardsHost;
    QGridLayout *_grid;
    int _columns = 0;
    std::vector<QFrame *> _cards;
    std::vector<QLabel *> _cardNames;
    QLabel *_selectedName;
    QLabel *_selectedDescription;
    QPushButton *_computer;
    QPushButton *_phoneChip;
    QWidget *_previewHost;
    QFrame *_preview = nullptr;
    QLabel *_notice;
    std::unique_ptr<Timer> _noticeTimer;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The gallery as a page of its own.
class AppearanceGalleryPage : public QWidget {
    Q_OBJECT
public:
    explicit AppearanceGalleryPage(QWidget *parent = nullptr);
    AppearanceGallery *gallery() const { return _gallery; }

private:
    AppearanceGallery *_gallery;
};

} // namespace quillon
