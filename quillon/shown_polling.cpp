#include "shown_polling.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace quillon {

namespace {

class ShownWatch : public QObject {
public:
    ShownWatch(QWidget *widget, std::function<void(bool)> poll)
        : QObject(widget), _widget(widget), _type(widget->metaObject()), _poll(std::move(poll))
    {
        widget->installEventFilter(this);
        if (widget->isVisible())
            turn(true);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A window closed by its destructor is hidden after its own class's
        // members are gone (the call then answers for a base class): no poll.
        if (watched == _widget && _widget->metaObject() == _type) {
            if (event->type() == QEvent::Show)
                turn(true);
            else if (event->type() == QEvent::Hide)
                turn(false);
        }
        return false;
    }

private:
    void turn(bool shown)
    {
        if (shown == _shown)
            return;
        _shown = shown;
        _poll(shown);
    }

    QWidget *_widget;
    const QMetaObject *_type;
    std::function<void(bool)> _poll;
    bool _shown = false;
};

} // namespace

void pollWhileShown(QWidget *widget, std::function<void(bool shown)> poll)
{
    new ShownWatch(widget, std::move(poll));
}

} // namespace quillon
