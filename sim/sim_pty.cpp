// Pseudo-terminal ports of the device simulator.
#include "sim/sim_pty.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

namespace kiv::sim {

bool SimPty::open(const QString &link, QString *error) {
    close();
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = QStringLiteral("openpty failed: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Like the device nodes under the udev rule the application installs:
    // open to every user, so that no access request is made for it.
    ::fchmod(slave, 0666);

    // Point the link at the slave in one step: a temporary link renamed over it.
    const QByteArray target = QByteArray(name);
    const QByteArray tmp = QFile::encodeName(link + QStringLiteral(".tmp%1").arg(::getpid()));
    ::unlink(tmp.constData());
    if (::symlink(target.constData(), tmp.constData()) != 0 ||
        ::rename(tmp.constData(), QFile::encodeName(link).constData()) != 0) {
        *error = QStringLiteral("cannot link %1: %2").arg(link, QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(tmp.constData());
        ::close(master);
        ::close(slave);
        return false;
    }
    master_ = master;
    slave_ = slave;
    slave_name_ = QString::fromLocal8Bit(name);
    link_ = link;
    return true;
}

void SimPty::close() {
    if (master_ < 0) return;
    // Remove the link only while it still points at this port.
    const QByteArray link = QFile::encodeName(link_);
    char buf[256] = {};
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
    if (n > 0 && QString::fromLocal8Bit(buf, int(n)) == slave_name_) ::unlink(link.constData());
    ::close(master_);
    ::close(slave_);
    master_ = slave_ = -1;
}

int SimPty::unread_by_user() const {
    if (slave_ < 0) return 0;
    int n = 0;
    if (::ioctl(slave_, TIOCINQ, &n) != 0) return 0;
    return n;
}

}  // namespace kiv::sim
