#include "test_support.h"

#include <QCoreApplication>

// The main of the tests of the logic: no window system, as the logic needs none.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return zelvora::test::runRegisteredTests(argc, argv);
}
