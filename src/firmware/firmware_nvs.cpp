// Writing the device's NVS partition (paired Bluetooth address, cloud token,
// Wi-Fi settings): the generator's CSV input with every value properly quoted,
// generated and flashed from a private working folder that never outlives the
// call. The token and the password never reach a log line.
#include "src/firmware/firmware.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "src/firmware/tool_runner.h"
#include "src/firmware/tool_settings.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

auto logger() {
    static auto log = get_logger("src.firmware.firmware");
    return log;
}

constexpr QFileDevice::Permissions kOwnerOnlyFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A JSON string literal: quotation marks, back-slashes and control characters escaped.
QString json_string(const QString &value) {
    QString out = QStringLiteral("\"");
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\b': out += QStringLiteral("\\b"); break;
        case '\f': out += QStringLiteral("\\f"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// A CSV field in quotation marks, quotation marks inside doubled.
QString csv_quoted(const QString &value) {
    QString doubled = value;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

// A CSV field: as it is unless it holds a separator, a quotation mark, a line
// break or white space at either end, which would change the row if left bare.
QString csv_field(const QString &value) {
    const bool needs_quotes = value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('"')) ||
                              value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
                              value != value.trimmed();
    return needs_quotes ? csv_quoted(value) : value;
}

QString wifi_settings_json(const QString &ssid, const QString &password) {
    return QStringLiteral("{\"settings\":[{\"ssid\":%1,\"password\":%2}]}").arg(json_string(ssid), json_string(password));
}

// Masks every form in which a secret could show up in a tool's output.
class Redactor {
public:
    explicit Redactor(const QStringList &secrets) {
        static const QRegularExpression line_break(QStringLiteral("[\r\n]+"));
        for (const QString &secret : secrets) {
            // Output is logged line by line, so each line of a secret is masked
            // too (unless it is so short that masking it would hide everything).
            QStringList pieces{secret};
            for (const QString &piece : secret.split(line_break, Qt::SkipEmptyParts))
                if (piece.size() >= 4) pieces.append(piece);
            for (const QString &piece : pieces) {
                const QString json = json_string(piece).mid(1).chopped(1);
                for (const QString &form : {piece, json, QString(json).replace(QLatin1Char('"'), QStringLiteral("\"\""))})
                    if (!form.isEmpty() && !forms_.contains(form)) forms_.append(form);
            }
        }
        // Longest first, so that no part of a longer form survives.
        std::sort(forms_.begin(), forms_.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    }
    std::string operator()(QString line) const {
        for (const QString &form : forms_) line.replace(form, QStringLiteral("********"));
        return line.trimmed().toStdString();
    }

private:
    QStringList forms_;
};

// Logs the run's standard output lines at DEBUG, then its standard error
// lines at WARNING, waits and logs the exit status.
int log_run(PopenLike &run, const Redactor &redact) {
    for (QString line = run.std_out.readline(); !line.isEmpty(); line = run.std_out.readline())
        logger()->debug("{}", redact(line));
    for (QString line = run.std_err.readline(); !line.isEmpty(); line = run.std_err.readline())
        logger()->warn("{}", redact(line));
    logger()->info("WAITING for process");
    const int status = run.wait();
    logger()->info("Process exited with status {}", status);
    return status;
}

}  // namespace

QByteArray nvs_csv(quint64 paired_address, const QString &ict_ssid, const QString &ict_pw, const QString &cloudtoken) {
    const QStringList lines{
        QStringLiteral("key,type,encoding,value"),
        QStringLiteral("boot-info,namespace,,"),
        QStringLiteral("tarlowen-app,namespace,,"),
        QStringLiteral("paired-tt,data,u64,") + QString::number(paired_address),
        QStringLiteral("no-setup,data,u8,1"),
        QStringLiteral("cloud-token,data,string,") + csv_field(cloudtoken),
        QStringLiteral("wifi-settings,data,string,") + csv_quoted(wifi_settings_json(ict_ssid, ict_pw)),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

bool write_nvs(const QString &port, const QString &btmac, const QString &ict_ssid, const QString &ict_pw,
               const QString &cloudtoken) {
    const QString hex = QString(btmac).remove(QLatin1Char(':'));
    bool ok = false;
    const quint64 address = hex.toULongLong(&ok, 16);
    if (!ok || hex.isEmpty() || hex.startsWith(QLatin1Char('+')) || hex.startsWith(QLatin1Char('-'))) {
        logger()->error("Not a Bluetooth address: {}", btmac.toStdString());
        return false;
    }
    logger()->info("hex string: {} {}", hex.toStdString(), address);

    // mkdtemp makes the folder private already; the permissions are set again
    // so that nothing depends on that. The folder goes when `work` does.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/kiv-nvs-XXXXXX"));
    if (!work.isValid() || !QFile::setPermissions(work.path(), kOwnerOnlyFolder)) {
        logger()->error("Cannot create a private working folder: {}", work.errorString().toStdString());
        return false;
    }
    const QString csv_path = work.filePath(QStringLiteral("dutnvs.csv"));
    const QString bin_path = work.filePath(QStringLiteral("dutnvs.bin"));
    {
        QFile csv(csv_path);
        if (!csv.open(QIODevice::WriteOnly | QIODevice::Truncate) || !csv.setPermissions(kOwnerOnlyFile) ||
            csv.write(nvs_csv(address, ict_ssid, ict_pw, cloudtoken)) < 0 || !csv.flush()) {
            logger()->error("Cannot write {}: {}", csv_path.toStdString(), csv.errorString().toStdString());
            return false;
        }
    }

    const Redactor redact({cloudtoken, ict_pw});
    auto generate = run_cli({tool_program(Tool::NvsPartitionGen), QStringLiteral("generate"), csv_path, bin_path,
                             QStringLiteral("20480")});
    if (log_run(*generate, redact) != 0) {
        logger()->error("Failed to generate NVS partition");
        return false;
    }

    auto flash = run_cli({tool_program(Tool::Esptool), QStringLiteral("-p"), port, QStringLiteral("-b"),
                          QStringLiteral("460800"), QStringLiteral("--before"), QStringLiteral("default_reset"),
                          QStringLiteral("--after"), QStringLiteral("hard_reset"), QStringLiteral("--chip"),
                          QStringLiteral("esp32s3"), QStringLiteral("write_flash"), QStringLiteral("--flash_mode"),
                          QStringLiteral("dio"), QStringLiteral("--flash_size"), QStringLiteral("64MB"),
                          QStringLiteral("--flash_freq"), QStringLiteral("80m"), QStringLiteral("0x9000"), bin_path});
    log_run(*flash, redact);
    flash->check_returncode();  // throws; `work` is removed on the way out
    return true;
}

}  // namespace kiv
