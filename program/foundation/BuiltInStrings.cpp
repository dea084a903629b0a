// The built-in English string table.
#include "program/foundation/StringTable.h"

#include <iterator>

namespace skv {
namespace {

// clang-format off
const char* const kEnglish[] = {
    "Sound", // 0
    "Message box", // 1
    "E-mail", // 2
    "Message to a computer's messenger service", // 3
    "Pager (through an e-mail gateway)", // 4
    "System log", // 5
    "Execute application", // 6
    "-", // 7
    "-", // 8
    "-", // 9
    "Local computer", // 10
    "Do you want to remove the selected item?", // 11
    "New item", // 12
    "System log", // 13
    "BETWEEN", // 14
    "LESS than", // 15
    "MORE than", // 16
    "EQUAL to", // 17
    "LESS than ... DURING", // 18
    "MORE than ... DURING", // 19
    "Received and sent", // 20
    "Received data", // 21
    "Sent data", // 22
    "Average speed", // 23
    "Maximum speed", // 24
    "Auto", // 25
    "Bytes", // 26
    "Kilobytes (KB)", // 27
    "Megabytes (MB)", // 28
    "Gigabytes (GB)", // 29
    "Min &value:", // 30
    "&Value:", // 31
    "Min value cannot be less than or equal to Max value", // 32
    "Diagram", // 33
    "Sorry, you can not use this notification type on Windows 9x/ME", // 34
    "Select &file:", // 35
    "Message &caption:", // 36
    "&E-mail address:", // 37
    "User &name:", // 38
    "Pa&ger number:", // 39
    "*.WAV file name", // 40
    "recipient's e-mail address", // 41
    "recipient's network name", // 42
    "pager number", // 43
    "name of file to open", // 44
    "Please enter the correct %s", // 45
    "Please specify main diagram settings", // 46
    "Please specify diagram colors && length", // 47
    "Diagram statistics view", // 48
    "Diagram notifications for specified conditions", // 49
    "Diagrams list", // 50
    "You can add and remove diagrams or edit their properties", // 51
    "Program settings", // 52
    "Please specify program behavior", // 53
    "Please specify common diagram behavior", // 54
    "To enable e-mail and pager notification, enter your SMTP server settings in the diagram Properties window | Notification | Advanced.", // 55
    "Additional text:", // 56
    "You have achieved the condition already. Do you still want to enable this notification anyway?", // 57
    "M&ax value:", // 58
    "&Period (secs):", // 59
    "Seconds", // 60
    "Bits per sec (bps)", // 61
    "Kilobits per sec (kbps)", // 62
    "Megabits per sec (mbps)", // 63
    "Gigabits per sec (gbps)", // 64
    "Do you want to exit %s?", // 65
    "Diagram should have a name.", // 66
    "Please close the %s program, then click the OK button.", // 67
    "Web site", // 68
    "-", // 69 (unused; keeps later positions)
    "Technical Support", // 70
    "Uninstall", // 71
    "-", // 72 (unused; keeps later positions)
    "-", // 73 (unused; keeps later positions)
    "-", // 74 (unused; keeps later positions)
    "-", // 75 (unused; keeps later positions)
    "-", // 76 (unused; keeps later positions)
    "-", // 77 (unused; keeps later positions)
    "-", // 78 (unused; keeps later positions)
    "-", // 79 (unused; keeps later positions)
    "-", // 80 (unused; keeps later positions)
    "-", // 81 (unused; keeps later positions)
    "-", // 82 (unused; keeps later positions)
    "-", // 83 (unused; keeps later positions)
    "For the latest information, visit our Web site at:", // 84
    "You need to restart your computer in order to finish installation. Reboot now?", // 85
    "Welcome", // 86
    "Choose Destination Location", // 87
    "Start Installation", // 88
    "Installing", // 89
    "Installation Complete", // 90
    "&Finish", // 91
    "&Next", // 92
    "A problem occurred during setup. Please make sure that you have enough free space, that the disk is not write-protected or the updated application is not currently loaded and run the installation again.", // 93
    "Do you really want to completely remove %s?", // 94
    "%s successfully removed from your system.", // 95
    "Setup is not complete. If you quit the setup program now, the program will not be installed.%sYou may run the setup program at a later time to complete installation.%sDo you really want to cancel installation?", // 96
    "Average", // 97
    "Interval", // 98
    "Max", // 99
    "Scale", // 100
    "Graph in the tray", // 101
    "Diagram Window", // 102
    "Tray Icon", // 103
    "Total bytes", // 104
    "Custom (seconds)", // 105
    "Milliseconds", // 106
    "Minute", // 107
    "Hour", // 108
    "Bits (b)", // 109
    "Kilobits (kb)", // 110
    "Auto", // 111
    "Auto - last minute", // 112
    "Auto - last 5 minutes", // 113
    "Auto - last 10 minutes", // 114
    "Auto - last 30 minutes", // 115
    "Auto - last hour", // 116
    "Auto - last day", // 117
    "Auto - last week", // 118
    "Auto - last month", // 119
    "KB", // 120
    "MB", // 121
    "GB", // 122
    "bps", // 123
    "kbps", // 124
    "mbps", // 125
    "gbps", // 126
    "In/Out", // 127
    "Name", // 128
    "Output", // 129
    "Input", // 130
    "Avg", // 131
    "-", // 132 (unused; keeps later positions)
    "Statistics data is not available. You need to check the program option 'Keep diagram statistics in files' to enable this function.", // 133
    "You must have at least one of the 'Received' or 'Sent' items selected", // 134
    "Do you want to reset the diagram counters?", // 135
    "Since", // 136
    "Sessions:", // 137
    "Current session:", // 138
    "No data", // 139
    "Cannot initiate modem statistics. Please make sure that you have dialup networking installed.", // 140
    "Cannot register hotkey combination. Please use the Skyvane Settings page to define the new unique combination. The old one is:", // 141
    "Do you want to delete this diagram?", // 142
    "Do you want to save the changes you made?", // 143
    "Modem connection", // 144
    "New Diagram", // 145
    "Left to Right", // 146
    "Right to Left", // 147
    "Advanced settings", // 148
    "When '%1' is %2 %3", // 149
    "When '%1' is between %2 and %3", // 150
    "When '%1' is less than %2 during %3 seconds", // 151
    "When '%1' is more than %2 during %3 seconds", // 152
    "'%1' = %2 which is %3 %4", // 153
    "'%1' = %2 which is between %3 and %4", // 154
    "'%1' is less than %2 during %3 seconds", // 155
    "'%1' is more than %2 during %3 seconds", // 156
    "Diagram Window (no text)", // 157
    "Statistics Window", // 158
    "Diagram traffic accounting rules", // 159
    "Incorrect port", // 160
    "Incorrect address", // 161
    "Warning! Statistics data related to the diagram will also be deleted.", // 162
    "Minutes", // 163
    "Hours", // 164
    "Day", // 165
    "Days", // 166
    "Never", // 167
    "Every time program starts", // 168
    "Every day at 12 AM", // 169
    "Every month on 1st at 12 AM", // 170
    "Every year on 1st of January at 12 AM", // 171
    "Sievra® can't be started.", // 172
    "It's switched off using command line parameter %s.", // 173
    "Your operating system is not supported by Sievra®.", // 174
    "Please reinstall application.", // 175
    "There will be no traffic filtering options in standard mode.", // 176
    "Do you really want to switch to standard mode?", // 177
    "Error switching to selected mode", // 178
    "Select folder", // 179
    "Can't write to %s.", // 180
    "Please select another directory.", // 181
    "You have selected a different folder for storing statistics.", // 182
    "Do you want to move statistics files from the old folder to the selected one?", // 183
    "There are no diagrams enabled.", // 184
    "All adapters", // 185
    "Invisible (statistics purpose)", // 186
    "TB", // 187
    "PB", // 188
    "EB", // 189
    "Do you want to delete all the %s settings including accumulated statistics database?", // 190
    "Time limited", // 191
    "notification", // 192
    "This message box appeared because SMTP server settings are not set properly.", // 193
    "To adjust SMTP server settings please open the Diagram properties dialog, Notification page, button 'Advanced'", // 194
    "Preview", // 195
    "Custom (use 'Advanced' button)", // 196
    "Second", // 197
    "To enable filtering, switch to Sievra® mode:", // 198
    "Go to the Settings dialog | Statistics tab and change the 'Statistics engine' to 'Sievra®'", // 199
    "-", // 200 (unused; keeps later positions)
    "-", // 201 (unused; keeps later positions)
    "-", // 202 (unused; keeps later positions)
    "-", // 203 (unused; keeps later positions)
    "-", // 204 (unused; keeps later positions)
    "-", // 205 (unused; keeps later positions)
    "All types of network traffic", // 206
    "Web traffic", // 207
    "Encrypted web traffic", // 208
    "File transfer traffic", // 209
    "Windows networks traffic", // 210
    "Domain name resolving", // 211
    "Email sending", // 212
    "Email receiving", // 213
    "Usenet traffic", // 214
    "Streaming audio and video", // 215
    "Windows Media® traffic", // 216
    "Internet relay chat traffic", // 217
    "Unknown", // 218
    "Establishing", // 219
    "Established", // 220
    "Closing", // 221
    "Closed", // 222
    "All protocols", // 223
    "protocol", // 224
    "protocols", // 225
    "Error initializing network statistics engine.", // 226
    "Error initializing WinSock.", // 227
    "Sorry, there are no network interfaces.", // 228
    "Socket processing is disabled.", // 229
    "Do you really want to delete the filter?", // 230
    "Warning! Statistics data related to selected filter will also be deleted.", // 231
    "b", // 232
    "Selection", // 233
    "Period", // 234
    "Filters", // 235
    "Filters (disabled in standard mode)", // 236
    "none", // 237
    "Filter:", // 238
    "Please wait...", // 239
    "Default", // 240
    "New scheme", // 241
    "Do you really want to delete this color scheme?", // 242
    "Done.", // 243
    "Please reboot system before installing %s", // 244
    "Please reboot system before running %s", // 245
    "%s Setup", // 246
    "Uninstall %s", // 247
    "You need to restart your computer in order to finish the uninstall process. Reboot now?", // 248
    "Warning! %s was unable to start in Sievra® mode.", // 249
    "This may be caused by improper installation of %s or system misconfiguration.", // 250
    "However you can still use %s in standard mode without the filtering features.", // 251
    "You can try to switch %s to Sievra® mode later using the Settings dialog.", // 252
    "Sorry, another user is running %s on your system.", // 253
    "Warning! Selected adapter is not available.", // 254
    "License Agreement", // 255
    "Preparing...", // 256
    "Nothing to unpack.", // 257
    "Monitor your computer network activity", // 258
    "Wi-Fi signal strength indicator", // 259
    "Wi-Fi signal strength", // 260
    "Warning! There are no Wi-Fi adapters found.", // 261
    "Warning! The 'Save diagram statistics' setting is disabled.", // 262
    "To enable it please go to the Settings dialog | Statistics tab and check the 'Save diagram statistics to folder' box.", // 263
    "This diagram type is available only when 'Sievra®' is selected in the Settings dialog | Statistics tab, 'Statistics engine'.", // 264
    "Warning! You may receive too many notifications if the notification condition is achieved.", // 265
    "Do you want to turn it off?", // 266
    "%s is running on your system.", // 267
    "You cannot continue with install while %s is running.", // 268
    "Do you want to close %s?", // 269
    "Another user is running %s.%sYou need to quit all %s instances and run the installation again.", // 270
    "You cannot continue with uninstall while %s is running.", // 271
    "Another user is running %s.%sYou need to quit all %s instances and run the uninstall program again.", // 272
    "From", // 273
    "To", // 274
    "b", // 275
    "kb", // 276
    "mb", // 277
    "gb", // 278
    "Host(s)", // 279
    "Local IP", // 280
    "Remote port", // 281
    "Local port", // 282
    "Megabits (mb)", // 283
    "-", // 284 (unused; keeps later positions)
    "-", // 285 (unused; keeps later positions)
    "-", // 286 (unused; keeps later positions)
    "-", // 287 (unused; keeps later positions)
    "-", // 288 (unused; keeps later positions)
    "To turn off the click-through mode, please select the \"Turn off the click-through mode\" item from Skyvane's system tray icon pop-up menu.", // 289
    "You can use the small square in the bottom right corner of a diagram window to move the window or to call a pop-up menu.", // 290
    "Do you want to turn on the diagram window click-through mode?", // 291
    "Statistics", // 292
    "Please specify statistics settings", // 293
    "Your user account may not use the Sievra® capture service. Join the group \"skyvane\" (for example: sudo adduser %s skyvane), then log out and in again.", // 294
    "This filter needs %s rule records of the Sievra® engine, but only %s are free. Please use fewer addresses or ports.", // 295
    "An address in a filtering rule cannot name a zone (%eth0): the rule counts on the adapters of its diagram. Please remove the zone.", // 296
    "B", // 297
    "KiB", // 298
    "MiB", // 299
    "GiB", // 300
    "TiB", // 301
    "PiB", // 302
    "EiB", // 303
    "bit/s", // 304
    "kbit/s", // 305
    "Mbit/s", // 306
    "Gbit/s", // 307
    "Skyvane's own (1024-based: KB, mbps)", // 308
    "SI and IEC (KiB, Mbit/s)", // 309
    "Quota of '%1': %2 % used", // 310
    "%1 of %2 used since %3.", // 311
    "At this pace: %1 by %2.", // 312
    "The limit is reached on %1.", // 313
    "At this pace the limit is not reached this period.", // 314
    "Applications", // 315
    "Application", // 316
    "Receiving", // 317
    "Sending", // 318
    "Received since start", // 319
    "Sent since start", // 320
    "Today", // 321
    "This month", // 322
    "Traffic per application needs the Sievra® engine (driver mode).", // 323
    "The Sievra® capture service does not count traffic per application (it is older than this program).", // 324
    "The Sievra® capture service cannot count traffic per application on this machine (no cgroup v2 or BPF); its log says why.", // 325
    "No application has used the network since the program started.", // 326
};
// clang-format on
static_assert(std::size(kEnglish) == BuiltInStringCount);

} // namespace

// Builds a new list on each call from the table above, so a caller may change its copy without
// touching the table or another caller's list. The position in the list is the number of the
// string: entry 65 comes out as "Do you want to exit %s?". Placeholders such as %s and %1 and the
// & marks are copied as they stand; nothing is filled in here.
QStringList BuiltInStrings() {
    QStringList list;
    // The static_assert ties the table's length to BuiltInStringCount, so this one reservation
    // fits the whole list and the appends below don't have to grow it.
    list.reserve(BuiltInStringCount);
    // Goes through the table in order and keeps the "-" entries too; skipping one would shift the
    // number of each string after it. The texts are read as UTF-8 because some hold characters
    // outside ASCII: "Sievra®" is 8 bytes but becomes 7 characters, where a Latin-1 reading would
    // make 8 and show a stray sign before the ®.
    for (const char* text : kEnglish)
        list.append(QString::fromUtf8(text));
    return list;
}

} // namespace skv
