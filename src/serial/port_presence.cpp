#include "src/serial/port_presence.h"

#include "src/serial/ports.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace kiv {

#ifndef Q_OS_WIN
namespace {

void append_stat(QByteArray &out, const struct stat &st) {
    out += QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' +
           QByteArray::number(qulonglong(st.st_rdev)) + ':' + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) +
           '.' + QByteArray::number(qlonglong(st.st_ctim.tv_nsec)) + ';';
}

}  // namespace
#endif

PortPresence port_presence(const QString &port_name) {
    PortPresence p;
#ifndef Q_OS_WIN
    // The node the name leads to, and the name itself when it is a link (a
    // link made anew for a new port changes even when its target's name is
    // reused). A node made anew has a new change time.
    const QByteArray path = port_name.toLocal8Bit();
    struct stat target {};
    if (::stat(path.constData(), &target) != 0) return p;
    p.present = true;
    append_stat(p.identity, target);
    struct stat link {};
    if (::lstat(path.constData(), &link) == 0 && S_ISLNK(link.st_mode)) append_stat(p.identity, link);
#else
    for (const PortInfo &info : list_serial_ports()) {
        if (info.device.compare(port_name, Qt::CaseInsensitive) == 0) {
            p.present = true;
            break;
        }
    }
#endif
    return p;
}

}  // namespace kiv
