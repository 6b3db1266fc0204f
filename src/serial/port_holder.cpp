/*
 * Finds which process holds a lock on a serial port's device node. find_port_holder stats the path
 * to get the device numbers and inode of the filesystem entry, and passes the text of /proc/locks
 * to lock_holder_pid, which matches each listed lock against them. It then reads the owner's
 * program name from /proc/<pid>/comm. Off Linux it finds nothing.
 */
#include "src/serial/port_holder.h"

#include <QFile>

#if defined(Q_OS_LINUX)
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace kiv {

std::optional<qint64> lock_holder_pid(const QByteArray &proc_locks, unsigned dev_major, unsigned dev_minor,
                                      quint64 inode) {
    // "1: FLOCK  ADVISORY  WRITE 13567 fe:00:10952785 0 EOF"; a waiter's line
    // holds "->" after the number and is no holder.
    for (const QByteArray &line : proc_locks.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // simplified() collapses runs of spaces, so field 4 is the owner and field 5 is the
        // "major:minor:inode" triple. Lines with fewer than six fields are skipped, including the
        // empty one after the final newline.
        if (fields.size() < 6 || fields[1] == "->") continue;
        const QList<QByteArray> file = fields[5].split(':');
        if (file.size() != 3) continue;
        bool ok_major = false, ok_minor = false, ok_inode = false;
        // The device numbers are read as hex and the inode as decimal, so a file on a device with
        // major 254 is listed as "fe". Any unparsable part skips the line.
        if (file[0].toUInt(&ok_major, 16) != dev_major || file[1].toUInt(&ok_minor, 16) != dev_minor ||
            file[2].toULongLong(&ok_inode, 10) != inode || !ok_major || !ok_minor || !ok_inode)
            continue;
        bool ok_pid = false;
        const qint64 pid = fields[4].toLongLong(&ok_pid);
        // A zero or unreadable owner does not end the search; a later line for the same file may
        // still name one.
        if (ok_pid && pid > 0) return pid;
    }
    return std::nullopt;
}

std::optional<PortHolder> find_port_holder(const QString &port_name) {
#if defined(Q_OS_LINUX)
    struct stat st {};
    if (::stat(QFile::encodeName(port_name).constData(), &st) != 0) return std::nullopt;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return std::nullopt;
    // st_dev and st_ino identify the node's own directory entry, not the device it stands for,
    // which is how the kernel lists locks on it.
    const auto pid = lock_holder_pid(locks.readAll(), major(st.st_dev), minor(st.st_dev), quint64(st.st_ino));
    if (!pid) return std::nullopt;
    PortHolder holder;
    holder.pid = *pid;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(*pid));
    // When comm cannot be read, the holder is still returned with its pid and an empty program
    // name.
    if (comm.open(QIODevice::ReadOnly)) holder.program = QString::fromLocal8Bit(comm.readAll()).trimmed();
    return holder;
#else
    Q_UNUSED(port_name);
    return std::nullopt;
#endif
}

}  // namespace kiv
