// Text from outside (book titles and authors, file and entry names, device
// answers, history rows, log messages that quote them) shown on a terminal or
// in the window: control characters, and the marks that reorder or break
// lines, become visible escapes so that they cannot act on the display.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace kiv {

// Tab, line feed and carriage return become \t, \n and \r; every other C0 or
// C1 control character and DEL becomes \xHH; the line and paragraph
// separators and the bidirectional embedding, override, isolate and mark
// characters become \uHHHH. Everything else, backslashes included, is kept.
QString escape_control_characters(const QString &text);

// The same for UTF-8 bytes; a byte that does not belong to a well-formed
// UTF-8 sequence becomes \xHH as well.
std::string escape_control_characters(std::string_view utf8);

// For a block of lines meant for a terminal (a result line, help text): the
// line feeds between lines are kept, everything else is escaped as above.
QString escape_control_characters_in_lines(const QString &text);

}  // namespace kiv
