#pragma once
// The agent's pictures, drawn at start rather than shipped as files.

#include <QIcon>

namespace orvadock {

QIcon running_icon();  // "ico1"
QIcon stopped_icon();  // "ico2"
// Menu pictures 0-3: web interface, start, stop, information.
QIcon menu_picture(int index);

}  // namespace orvadock
