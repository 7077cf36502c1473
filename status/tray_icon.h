// CTrayIcon: KorStat's icon in the notification area (a QSystemTrayIcon) and its popup menu.
//
// The icon shows one of the four images of status_icons.h with a tooltip of at most 63 bytes.
// SetIcon with an icon number shows it (added the first time, changed afterwards); with
// kNoIcon it is removed. Each change is traced ("icon 133 \"...\"", "icon hidden"). When the
// notification area is restarted, Qt docks the icon again by itself.
//
// The menu is rebuilt each time it is about to show: the boot state is asked first (a failed
// answer keeps the previous one; before any answer the next boot counts as protected), then the
// rules of tray_menu.h pick the items and the first command becomes the default (bold) item.
// A double-click runs that default command without showing the menu; a single click does nothing.
// Commands go to the owner through `run_command`.
#pragma once
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status/status_program.h"
#include "status/tray_menu.h"

namespace korstat {

constexpr int kNoIcon = 0;
constexpr size_t kMaxTooltipBytes = 63;

class CTrayIcon final : public QObject {
 public:
  CTrayIcon(StatusProgram& program, std::function<void(int command)> run_command);
  ~CTrayIcon() override;  // the icon leaves the notification area

  // Copies the edition and protection state from start-up.
  void SetFlags(bool second_edition, bool protected_now);
  // Looks up the five menu texts (and Configure, a global text).
  void LoadMenuTexts();

  void SetIcon(int icon_id, const std::string& tooltip);
  int icon() const { return icon_; }
  const std::string& tooltip() const { return tooltip_; }

  // Asks KOR_CMD_GET_BOOT_STATE and keeps the answer when it is one.
  void UpdateNextBoot();
  bool next_boot_unprotected() const { return next_boot_unprotected_; }

  // Asks the boot state and builds the menu anew; the items that remain.
  std::vector<int> RebuildMenu();
  QMenu* menu() { return &menu_; }
  // A double-click: the default command of a menu built by the same rules.
  void RunDefaultCommand();
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

 private:
  std::string MenuText(int command) const;

  StatusProgram& program_;
  std::function<void(int)> run_command_;
  bool second_edition_ = false;
  bool protected_now_ = true;
  bool next_boot_unprotected_ = false;
  std::vector<std::pair<int, std::string>> texts_;
  int icon_ = kNoIcon;
  std::string tooltip_;
  QMenu menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace korstat
