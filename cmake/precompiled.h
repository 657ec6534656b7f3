// Toolkit and library headers that nearly every file reads, parsed once per
// precompiled set instead of once per file. Project headers stay out, so
// editing them never rebuilds a set, but for json_instances.h, which only
// says which library code is compiled once. CMake reads the list from this
// file (cmake/ZelvoraPrecompiled.cmake), one "#include <...>" per line.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <quillon/json_instances.h>
#include <qcoro/qcorotask.h>

#ifdef QT_WIDGETS_LIB
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#endif

#ifdef QT_TESTLIB_LIB
#include <QSignalSpy>
#include <QTest>
#endif
