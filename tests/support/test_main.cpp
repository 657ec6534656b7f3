#include "test_support.h"
#include "window_lifecycle.h"

#include <QApplication>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quillon::followWindowLifecycle();
    return zelvora::test::runRegisteredTests(argc, argv);
}
