/*
 * Shows what this computer lets other devices reach and offers a microphone check whose text stays
 * on the page. The constructor lays out the fixed parts and leaves two empty slots, one for the
 * access card and one for a voice button supplied from outside. redraw() then compares the state
 * of the link with what is on screen and creates or removes the card. Opening the microphone
 * settings runs as a detached coroutine that reports a failure back through _error and redraw().
 */
#include "local_device_access_page.h"
#include "skin_style.h"

#include "async.h"
#include "desktop_platform.h"
#include "desktop_recorder.h"
#include "device_resources.h"
#include "home_icons.h"
#include "local_resource_settings.h"
#include "network.h"
#include "resource_message.h"
#include "settings_page_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace quillon {

// Both conditions have to hold: a trusted device that is control-only gets false, just like an
// untrusted one.
bool localAccessOffered(bool trusted, bool controlOnly) { return trusted && !controlOnly; }

LocalDeviceAccessPage::LocalDeviceAccessPage(NetworkLink &link, QWidget *parent) : QWidget(parent), _link(&link)
{
    setObjectName(QStringLiteral("localDeviceAccessPage"));
    auto *layout = new QVBoxLayout(this);
    auto *title = settingsLine(QStringLiteral("Разрешения этого компьютера"), this, "localAccessTitle");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    layout->addWidget(title);
    layout->addWidget(settingsLine(QStringLiteral("Доступ к папкам и приёму голоса задаётся на этом компьютере. Полный доступ "
                                                  "в чате не заменяет эти настройки."),
                                   this, "localAccessLine"));
    _notice = settingsLine(QStringLiteral("Папки и приём голоса доступны на подтверждённом компьютере-исполнителе. Пульт не "
                                          "выдаёт себе эти права."),
                           this, "localAccessNotice");
    _notice->setProperty("skin", QStringLiteral("muted"));
    layout->addWidget(_notice);
    // Stays in the layout even while empty, so the access card returns to the same place each time
    // redraw() creates it.
    _accessSlot = new QVBoxLayout;
    layout->addLayout(_accessSlot);

    auto *separator = new QFrame(this);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    layout->addWidget(separator);

    const QColor ink = palette().color(QPalette::Text);
    auto *entry = new QHBoxLayout;
    auto *mic = new QLabel(this);
    mic->setObjectName(QStringLiteral("localAccessMicIcon"));
    mic->setPixmap(homeIcon(QStringLiteral("mic"), ink, 24).pixmap(24, 24));
    entry->addWidget(mic, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    auto *check = settingsLine(QStringLiteral("Проверка микрофона"), this, "localAccessCheckTitle");
    QFont bold = check->font();
    bold.setBold(true);
    check->setFont(bold);
    texts->addWidget(check);
    auto *hint = settingsLine(QStringLiteral("Запись и распознавание добавят текст ниже. Поручение помощнику не отправляется."),
                              this, "localAccessCheckLine");
    hint->setProperty("skin", QStringLiteral("muted"));
    texts->addWidget(hint);
    entry->addLayout(texts, 1);
    layout->addLayout(entry);

    _buttonSlot = new QVBoxLayout;
    layout->addLayout(_buttonSlot);

    _checkField = new QPlainTextEdit(this);
    _checkField->setObjectName(QStringLiteral("localAccessCheckText"));
    _checkField->setPlaceholderText(QStringLiteral("Текст проверки микрофона"));
    _checkField->setAccessibleName(QStringLiteral("Текст проверки микрофона"));
    const int lineHeight = _checkField->fontMetrics().lineSpacing();
    // Everything in the field's height that is not text, counted for top and bottom. With a frame
    // of 1, a document margin of 4 and lines of 16 pixels this is 10, so the field may be 42 to
    // 106 pixels high, or two to six lines.
    const int frame = 2 * (_checkField->frameWidth() + int(_checkField->document()->documentMargin()));
    _checkField->setMinimumHeight(2 * lineHeight + frame);
    _checkField->setMaximumHeight(6 * lineHeight + frame);
    layout->addWidget(_checkField);

    auto *settings = new QPushButton(QStringLiteral("Открыть настройки микрофона"), this);
    settings->setObjectName(QStringLiteral("localAccessSoundSettings"));
    settings->setProperty("skin", QStringLiteral("text"));
    settings->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    layout->addWidget(settings, 0, Qt::AlignLeft);
    _errorLine = settingsLine(QString(), this, "localAccessError");
    _errorLine->setProperty("skin", QStringLiteral("error"));
    setSkin(_errorLine, QStringLiteral("error"));
    layout->addWidget(_errorLine);
    layout->addStretch(1);

    connect(settings, &QPushButton::clicked, this, &LocalDeviceAccessPage::soundSettings);
    // Must stay after the layout is complete: redraw() uses _notice, _accessSlot and _errorLine,
    // which have no value before the constructor assigns them.
    redraw();
}

// Defined here and not in the header because destroying the unique_ptr needs the full
// DeviceResources type, which the header only declares.
LocalDeviceAccessPage::~LocalDeviceAccessPage() = default;

// Replaces whatever is in the slot, and a null button just empties it. The old button is deleted
// and the new one becomes a child of the page, so the caller must not delete it while the page
// owns it, nor pass in the button that is already there.
void LocalDeviceAccessPage::setVoiceButton(QWidget *button)
{
    while (QLayoutItem *item = _buttonSlot->takeAt(0)) {
        // takeAt() hands over the layout item alone, so the widget and the item are deleted
        // separately.
        delete item->widget();
        delete item;
    }
    if (button) {
        _buttonSlot->addWidget(button, 0, Qt::AlignLeft);
        // A widget added to a page that is already visible stays hidden until it is shown
        // explicitly.
        button->show();
    }
}

// Can be called at any time and repeatedly. The card is touched only when the answer changes, so a
// redraw caused by an error message does not rebuild the settings the user is working with.
void LocalDeviceAccessPage::redraw()
{
    // _link is a QPointer, so a link that has been destroyed counts as access not offered.
    const bool offered = _link && localAccessOffered(_link->trusted(), _link->controlOnly());
    _notice->setVisible(!offered);
    if (offered && !_settings) {
        // The settings widget works on a reference to these resources. They are therefore created
        // first here and released last in the branch below.
        _resources = std::make_unique<DeviceResources>(*_link);
        _settings = new LocalResourceSettings(*_resources, this);
        _accessSlot->addWidget(_settings);
    } else if (!offered && _settings) {
        delete _settings;
        _settings = nullptr;
        _resources.reset();
    }
    _errorLine->setText(_error.value_or(QString()));
    _errorLine->setVisible(_error.has_value());
}

void LocalDeviceAccessPage::soundSettings()
{
    // Created on first use and then kept, so pages that never open the settings need no recorder.
    if (!_recorder)
        _recorder = std::make_shared<DesktopRecorder>(DesktopPlatform::messenger());
    // The coroutine is static and receives its own hold on the recorder plus a guarded pointer to
    // the page. It can thus finish after the page has been closed, and the recorder lives as long
    // as the call needs it.
    runDetached(soundSettingsRun(QPointer<LocalDeviceAccessPage>(this), _recorder));
}

QCoro::Task<> LocalDeviceAccessPage::soundSettingsRun(QPointer<LocalDeviceAccessPage> self,
                                                      std::shared_ptr<DesktopRecorder> recorder)
{
    // Nobody awaits the detached run, so a failure of any type is turned into a message on the
    // page here, or dropped if the page has closed meanwhile.
    try {
        QCoro::Task<> opening = recorder->openMicrophoneSettings();
        co_await std::move(opening);
    } catch (...) {
        // Shown until the page closes: a later success does not clear it.
        if (self) {
            self->_error = currentResourceMessage();
            self->redraw();
        }
    }
}

} // namespace quillon
