#pragma once

// The owner reads every failure in Russian: the toolkit's and the system's
// own error strings are English, so a failure that carries one of their
// errors names it through this one table instead.

#include <QAbstractSocket>
#include <QFileDevice>
#include <QNetworkReply>
#include <QProcess>
#include <QString>

namespace quillon {

QString networkErrorWording(QNetworkReply::NetworkError error);
// A request that changes something went out whole and the connection ended
// before any reply: whether the server acted on it is not known.
QString unansweredWording();
QString socketErrorWording(QAbstractSocket::SocketError error);
QString processErrorWording(QProcess::ProcessError error);
QString fileErrorWording(QFileDevice::FileError error);
// An errno value of a system call.
QString systemErrorWording(int error);
// A file of the owner's that this computer could not write or read, by the
// errno of the failing call: the failure is this computer's, not a service's.
QString fileSaveFailure(int error);
QString fileReadFailure(QFileDevice::FileError error);

} // namespace quillon
