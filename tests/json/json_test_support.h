#pragma once

#include "json_metatype.h"
#include "json_types.h"

#include <QByteArray>

#include <string>

namespace json_test {

inline QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

inline std::string text(const QByteArray &bytes)
{
    return bytes.toStdString();
}

// Values no parser yields: only code can build them.
inline quillon::Json binaryValue()
{
    return quillon::Json::binary({1, 2, 3});
}

} // namespace json_test
