// One book's upload from the command line, as a piece that a single upload
// and a batch both drive: the progress display follows the transfer, and the
// result tells what reached the device.
#pragma once

#include <QString>

#include "cli/device_session.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"

namespace kiv::cli {

// Uploads the book at `path` through `session` (whose progress callback it
// takes over for the run), showing its progress on `progress`.
BookResult upload_one_book(DeviceSession &session, ProgressDisplay &progress, const QString &path);

// The result's line on standard output: "<file>: <message>", with the reason
// in parentheses after a failure whose message does not say it.
QString book_result_line(const BookResult &result);

}  // namespace kiv::cli
