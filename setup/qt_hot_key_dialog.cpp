// The hot-key probe and the "Create Hot Key" dialog of the desktop this process runs on.
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/ui/desktop_session.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/hot_keys.h"
#include "setup/hot_key_setup.h"
#include "setup/qt_storage_dialogs.h"

namespace setup {
namespace {

// The virtual-key code of a Qt key: letters, digits and function keys; 0 for the rest.
uint32_t VirtualKeyOf(int key) {
  // Letters and digits keep their offset from the first key of their run: Qt::Key_C gives 'A' + 2,
  // that is 'C'.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint32_t>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint32_t>('0' + (key - Qt::Key_0));
  // Function keys count up from 0x70: F1 gives 0x70 and F12 gives 0x7B.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<uint32_t>(0x70 + (key - Qt::Key_F1));
  return 0;
}

}  // namespace

// The probe tests a choice by registering it as a hot key under kHotKeyProbeId on this process's
// desktop session and unregistering it at once. It returns false when there is no widget
// application, no hot-key service, or the registration fails.
HotKeyProbe DesktopHotKeyProbe(const SetupMachine& machine) {
  // The directory is copied, and the lambda captures the copy by value, so the returned probe does
  // not need machine to outlive it.
  const std::string directory = machine.machine.directory;
  return [directory](const HotKeyChoice& choice) {
    if (!EnsureWidgetApplication()) return false;
    const ui::DesktopSession session = ui::DesktopSession::ForThisProcess(directory);
    std::unique_ptr<ui::HotKeys> keys = ui::OpenHotKeys(session);
    if (keys == nullptr || !keys->Available()) return false;
    if (keys->Register(nullptr, kHotKeyProbeId, choice.modifiers, choice.key, nullptr) != win32::kOk) {
      return false;
    }
    keys->Unregister(nullptr, kHotKeyProbeId);
    return true;
  };
}

HotKeyPrompt DesktopHotKeyPrompt() {
  // cancel_enabled decides whether Cancel can be pressed; nothing is returned on cancel or when no
  // widget application can exist.
  return [](bool cancel_enabled) -> std::optional<HotKeyChoice> {
    if (!EnsureWidgetApplication()) return std::nullopt;
    QDialog dialog;
    dialog.setWindowTitle("Create Hot Key");
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel("Create a hot key by pressing a combination of keys.  Valid keys "
                                 "include; SHIFT, CTRL, ALT and all function keys."));
    auto* field = new QKeySequenceEdit;
    field->setObjectName("hotKeyField");
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Cancel)->setEnabled(cancel_enabled);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    ui::PrepareDialog(&dialog, buttons->button(QDialogButtonBox::Ok));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    HotKeyChoice choice;
    const QKeySequence sequence = field->keySequence();
    // An accepted but empty field gives a default HotKeyChoice rather than nothing.
    if (sequence.isEmpty()) return choice;
    // Only the first combination of the sequence counts; any later ones are ignored.
    const QKeyCombination combination = sequence[0];
    const Qt::KeyboardModifiers mods = combination.keyboardModifiers();
    // Modifiers become bits, Shift 4, Control 2 and Alt 1: Ctrl+Shift+F5 gives modifiers 6 with
    // key 0x74.
    if (mods & Qt::ShiftModifier) choice.modifiers |= 4;
    if (mods & Qt::ControlModifier) choice.modifiers |= 2;
    if (mods & Qt::AltModifier) choice.modifiers |= 1;
    choice.key = VirtualKeyOf(combination.key());
    return choice;
  };
}

}  // namespace setup
