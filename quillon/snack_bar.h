#pragma once

#include <QLabel>

#include <optional>

class QTimer;

namespace quillon {

// A short message over the bottom of a widget (a window or a page): it
// takes no room of the page, so nothing the owner points at moves when it
// appears. A longer message stays longer; a new one replaces the old.
class SnackBar : public QLabel {
    Q_OBJECT
public:
    static constexpr int kShortestMs = 4'000;
    static constexpr int kLongestMs = 15'000;
    // How long a message of this length stays: time to read it.
    static int durationFor(const QString &text);

    explicit SnackBar(QWidget *host);

    void showText(const QString &text);
    // The message while one is shown.
    std::optional<QString> shownText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    void restyle();

    QTimer *_timer;
};

} // namespace quillon
