// Where tray icons go on a desktop without a tray host: a small floating strip in the bottom
// right corner of the work area, one cell per icon identifier, newest on the left as in the
// tray. Clicks reach the main window as the tray callback message, exactly as the tray's own
// icons send them, so the diagrams' menus and the program's menu work the same.
#pragma once

#include "program/display/TrayHost.h"

#include <QPointer>
#include <QWidget>

#include <map>

class QHBoxLayout;
class QLabel;

namespace skv {

class TTrayStandIn : public QWidget, public TTrayHost {
    Q_OBJECT
public:
    explicit TTrayStandIn(QObject* callbackReceiver);
    ~TTrayStandIn() override;

    bool Add(int32_t id, const QImage& picture, const QString& tip) override;
    bool Modify(int32_t id, const QImage& picture, const QString& tip) override;
    bool ModifyTip(int32_t id, const QString& tip) override;
    bool Delete(int32_t id) override;

    int Count() const { return static_cast<int>(FCells.size()); }
    QLabel* Cell(int32_t id) const;

    // Each picture is shown at this scale: a 16-pixel icon alone on the desktop is too small.
    static constexpr int Zoom = 2;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void SetPicture(QLabel* cell, const QImage& picture);
    void Place();

    QPointer<QObject> FReceiver;
    QHBoxLayout* FLayout;
    std::map<int32_t, QLabel*> FCells;
};

// True when the desktop has a tray host for icons.
bool SystemTrayAvailable();

} // namespace skv
