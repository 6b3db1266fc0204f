// The device link's timing table: every interval and every wait of the client,
// its command set, its transfers and the upload, in one place. The defaults are
// the product's; tests shorten the connection cadence and the transfer waits.
#pragma once

namespace kiv {

struct ClientTimings {
    // ---- connection life ----------------------------------------------------
    int keep_alive_ms = 10000;         // keep-alive interval while CONNECTED
    int retry_ms = 2000;               // pause before a new connect attempt ...
    double retry_after_s = 2.0;        // ... unless the last one began longer ago than this
    double search_timeout_s = 5.0;     // how long one attempt searches for the control port
    double permission_pause_s = 1.0;   // pause after asking for serial access
    double restart_gone_s = 5.0;       // after RESTART, the longest wait for the old port to go away

    // ---- answer waits of the command set (seconds) ------------------------------
    double battery_s = 1.0;            // BATT
    double bootreason_s = 3.0;         // BOOTREASON
    double connect_s = 3.0;            // CONNECT, the keep-alive
    double set_mirror_s = 1.0;         // MIRROR 1, MIRROR 0
    double get_mirror_s = 3.0;         // MIRROR
    double screenshot_s = 1.0;         // SCREENSHOT
    double remote_s = 1.0;             // UP, DOWN, LEFT, RIGHT, ENTER, BACK, UNPAIRPT
    double power_s = 1.0;              // ALLOWOFF, SLEEPOFF
    double restart_s = 1.0;            // RESTART
    double device_info_s = 10.0;       // DEVICE_INFO
    double version_s = 3.0;            // VERSION
    double logging_s = 1.0;            // LOGGING_ON, LOGGING_OFF
    double serial_number_s = 3.0;      // SERIAL
    double usb_power_s = 1.0;          // USBPWR
    double file_list_s = 1.0;          // FILE LS

    // ---- transfers (seconds) ------------------------------------------------------
    double transfer_book_s = 5.0;      // TRANSFER BOOK ack
    double file_put_s = 10.0;          // FILE PUT ack
    double continue_s = 5.0;           // ack of the client's CONTINUE
    double file_get_s = 3.0;           // FILE GET answer
    double line_wait_s = 15.0;         // the device's own CONTINUE, FILE PUT SUCCESS, TRANSFER BOOK SUCCESS
    double download_idle_s = 15.0;     // a download or screenshot gives up after this long without a byte
    double write_wait_s = 15.0;        // a write to the port fails when the device takes no data for this long

    // ---- firmware update and upload (seconds) --------------------------------------
    double jtag_wait_s = 10.0;         // the programming port's appearance after PROGRAM
    double upload_device_info_s = 10.0;  // the upload's wait for the device information
};

}  // namespace kiv
