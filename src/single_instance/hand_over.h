// The message a later start sends to the running window: the books it was
// given, or none (then the window only comes to the front). What arrives is
// checked before anything uses it: its size is bounded and the paths are
// plain data (absolute, no NUL, bounded length), never interpreted.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv::hand_over {

// "KIVU", the length of the rest (4 bytes, big-endian), then a JSON object
// {"books": ["/abs/path", ...]}.
inline constexpr char kMagic[] = "KIVU";
inline constexpr int kHeaderBytes = 8;
inline constexpr int kMaxBodyBytes = 1 << 20;
inline constexpr int kMaxBooks = 10000;
inline constexpr int kMaxPathBytes = 4096;
// The running window's answer once it took the books.
inline constexpr char kAccepted[] = "OK";

QByteArray encode(const QStringList &books);

struct Decoded {
    enum class State { NeedMore, Complete, Invalid } state = State::NeedMore;
    QStringList books;  // Complete
    QString problem;    // Invalid: why, in words
};

// Looks at everything received so far.
Decoded decode(const QByteArray &received);

}  // namespace kiv::hand_over
