#include "platform/ui/desktop_session.h"

#include <QGuiApplication>
#include <cstdlib>

#include "machine/machine.h"

namespace ui {

DesktopSession DesktopSession::ForThisProcess(const std::string& machine_directory) {
  // Only the xcb platform has an X connection behind it; the offscreen platform hands out a null
  // one even when $DISPLAY is set.
  const char* display = std::getenv("DISPLAY");
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr &&
      QGuiApplication::platformName() == QLatin1String("xcb") && display != nullptr &&
      *display != '\0') {
    return OnDisplay(machine_directory, display);
  }
  return WithoutDisplay(machine_directory);
}

DesktopSession DesktopSession::OnDisplay(const std::string& machine_directory,
                                         std::string display_name) {
  DesktopSession session = WithoutDisplay(machine_directory);
  session.display_name_ = std::move(display_name);
  return session;
}

DesktopSession DesktopSession::WithoutDisplay(const std::string& machine_directory) {
  DesktopSession session;
  session.machine_directory_ = machine::ResolveMachineDirectory(machine_directory);
  return session;
}

std::string DesktopSession::RecordFolder() const { return machine_directory_ + "/run/desktop"; }

}  // namespace ui
