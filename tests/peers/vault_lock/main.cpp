// Holds the device vault's exclusive section of one profile folder, as a
// second app process would: prints "inside" once it holds it and leaves when
// a line arrives on standard input.
//   peer_vault_lock <profile folder>

#include "device_vault.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

QCoro::Task<> hold(quillon::DeviceVault &vault, int &code)
{
    try {
        co_await vault.exclusive([]() -> QCoro::Task<> {
            std::printf("inside\n");
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line); // the test says when to leave
            co_return;
        });
        code = 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: peer_vault_lock <profile folder>\n");
        return 2;
    }
    auto store = std::make_shared<quillon::MemoryDeviceStore>();
    quillon::DeviceVault vault(QString::fromLocal8Bit(argv[1]), QStringLiteral("https://relay.test"), store);
    int code = 1;
    QTimer::singleShot(0, &app, [&] { [[maybe_unused]] auto task = hold(vault, code); });
    app.exec();
    return code;
}
