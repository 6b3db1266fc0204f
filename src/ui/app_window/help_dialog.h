// The window's short help (F1, "?"): how to send a book, what the circles
// mean, where the log is and where to read more, with the version; and the
// question asked before quitting stops an upload.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

namespace kiv {

// The help's text, for the application's `version` and its log file.
QString help_text(const QString &version, const QString &log_file_path);

class HelpDialog : public QDialog {
    Q_OBJECT
public:
    HelpDialog(const QString &log_file_path, QWidget *parent = nullptr);

    QLabel *text_label = nullptr;
    QPushButton *close_button = nullptr;
};

// "An upload is running. Stop it and quit?": true when the user chose to stop
// it; Esc, closing the question or "Keep Uploading" keep it running.
bool ask_stop_upload_and_quit(QWidget *parent);

namespace quit_question {
inline const QString kText = QStringLiteral("An upload is running. Stop it and quit?");
inline const QString kTitle = QStringLiteral("Stop the upload?");
inline const QString kStop = QStringLiteral("Stop and Quit");
inline const QString kKeep = QStringLiteral("Keep Uploading");
}  // namespace quit_question

}  // namespace kiv
