#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QLabel;
class QPushButton;

namespace quillon {

class DesktopRecorder;
class NetworkLink;
class VoiceMessageSession;

// "Сказать на «device»": records a short message at this computer and has
// the device play it. The rules live in VoiceMessageSession; this only draws.
class VoiceMessageDialog : public QDialog {
    Q_OBJECT
public:
    VoiceMessageDialog(NetworkLink &link, QString deviceId, QString deviceName, QWidget *parent = nullptr);
    // Tests give the session's recorder and send.
    VoiceMessageDialog(NetworkLink &link, QString deviceId, QString deviceName, std::unique_ptr<VoiceMessageSession> session,
                       QWidget *parent = nullptr);
    ~VoiceMessageDialog() override;

    VoiceMessageSession &session() const { return *_session; }

    void reject() override;
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void redraw();
    void act();

    QString _name;
    std::unique_ptr<VoiceMessageSession> _session;
    QLabel *_intro;
    QLabel *_progress;
    QLabel *_ready;
    QLabel *_error;
    QPushButton *_close;
    QPushButton *_action;
};

} // namespace quillon
