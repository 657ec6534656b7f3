#include "test_support.h"
#include "skin_style.h"
#include "window_lifecycle.h"

#include <QApplication>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quillon::followWindowLifecycle();
    // The screens draw in the app's style from the start, as they do in the
    // program, a screen tested outside every root too.
    quillon::SkinStyle::install();
    return zelvora::test::runRegisteredTests(argc, argv);
}
