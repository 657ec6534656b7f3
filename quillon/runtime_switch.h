#pragma once

#include <QObject>

#include <exception>

namespace quillon {

// The completion of a switch of the engine runtime that the network link
// runs for the controller. It settles once; a failed switch stays failed, so
// every later wait fails with it.
class RuntimeSwitch : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool settled() const { return _settled; }
    const std::exception_ptr &failure() const { return _failure; }
    void complete();
    void fail(std::exception_ptr failure);

Q_SIGNALS:
    void done();

private:
    bool _settled = false;
    std::exception_ptr _failure;
};

} // namespace quillon
