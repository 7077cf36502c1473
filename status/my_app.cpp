/*
 * Takes KorStat from start-up to its event loop: InitInstance either returns kExit with an exit
 * code or leaves a created CMainFrame for Run to serve. The listener window's procedure shares
 * state with start-up. A restart message that comes before the frame exists is held in
 * pending_restart_ and replayed after Create. The close message sets closing_, which turns any
 * later exit code into 0.
 */
#include "status/my_app.h"

#include <QApplication>
#include <cstdio>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/ui/wallpaper.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_paths.h"
#include "status/status_texts.h"

namespace korstat {

CMyApp::CMyApp(StatusProgram& program) : program_(program) {}

// The frame goes before the listener, and the mutex is released last, so a KorStat started
// meanwhile still steps aside until both are gone.
CMyApp::~CMyApp() {
  frame_.reset();
  listener_.reset();
  if (mutex_) mutex_->Release();
}

bool CMyApp::Listen() {
  close_message_ = win32::RegisterWindowMessageName(kCloseMessageName);
  restart_message_ = win32::RegisterWindowMessageName(kRestartMessageName);
  auto procedure = [this](win32::Window& window, uint32_t message, uint64_t wparam,
                          int64_t lparam) -> int64_t {
    // Both checks skip 0, which is treated here as an unregistered name (as at the restart
    // broadcast), so message 0 never matches.
    if (message != 0 && message == close_message_) {
      OnCloseMessage();
      return 0;
    }
    if (message != 0 && message == restart_message_) {
      if (frame_) {
        frame_->OnRestartMessage();
      } else {
        pending_restart_ = true;
      }
      return 0;
    }
    return win32::DefaultWindowProcedure(window, message, wparam, lparam);
  };
  return win32::Window::Create("KorStat", "KorStat", procedure, &listener_) == win32::kOk;
}

void CMyApp::OnCloseMessage() {
  closing_ = true;
  if (frame_) {
    frame_->SetExiting();
    frame_->close();
  }
  // Ends every loop of the thread: the main one and those of open boxes and dialogs.
  QCoreApplication::exit(0);
}

void CMyApp::ChooseWallpaper() {
  const std::string folder = win32::ProductFolder(program_.machine.windows_directory) +
                             (program_.unprotected_now ? "\\Not Protect\\" : "\\Protect\\");
  win32::WindowsPaths paths(program_.machine);
  std::vector<win32::FoundFile> found;
  if (paths.Find(folder + "*.bmp", &found) != win32::kOk) return;
  for (const win32::FoundFile& file : found) {
    // Directories are skipped and only the first file found is used; wallpaper_path keeps that
    // path even when setting the wallpaper fails, which only prints the reason.
    if (file.is_directory) continue;
    program_.wallpaper_path = folder + file.name;
    std::string why;
    if (ui::SetWallpaper(ui::DesktopSession::ForThisProcess(program_.machine.directory),
                         program_.wallpaper_path, &why) != win32::kOk) {
      std::fprintf(stderr, "korstat: the wallpaper stays as it was: %s\n", why.c_str());
    }
    return;
  }
}

int CMyApp::StartFailure(int16_t answer) {
  kor::ConsumerTexts texts(program_.table, GlobalTexts());
  BoxRequest box;
  if (answer == kor::KOR_DEVICE_NOT_OPEN) {
    box = {texts.Get("NOCDRIVEHDR:"), texts.Get("NOCDRIVE:")};
  } else if (answer == kor::KOR_DEVICE_CALL_FAILED) {
    box = {texts.Get("NODRIVERHDR:"), texts.Get("NODRIVER:")};
  } else if (answer == KOR_WIN9X_REFUSED) {
    box = {"No Win-9X", "Sorry, this program will not work in Win-9X!"};
  } else {
    char caption[64];
    // The 16-bit answer is sign-extended before printing, so an answer of -5 reads fffffffb and
    // 0x40 reads 40.
    std::snprintf(caption, sizeof caption, "Korstat Error -  %x",
                  static_cast<uint32_t>(static_cast<int32_t>(answer)));
    box = {caption,
           "Enable Status invalid from service or service not running - please call technical "
           "support."};
  }
  program_.boxes->Ask(box);
  // A close message that comes while the box is up ends its loop and turns the exit code 1 into 0.
  return closing_ ? 0 : 1;
}

CMyApp::Start CMyApp::InitInstance(int* exit_code) {
  bool existed = false;
  const win32::ErrorCode made = win32::NamedMutex::Create(
      program_.machine.directory, kSingleInstanceMutex, true, &mutex_, &existed);
  // Only a successful create that found the mutex already there sends this instance away: it drops
  // its handle and broadcasts the restart message so the running KorStat shows its icon again.
  if (made == win32::kOk && existed) {
    mutex_.reset();
    const uint32_t restart = win32::RegisterWindowMessageName(kRestartMessageName);
    if (restart != 0) win32::PostWindowMessage(win32::kAllTopLevelWindows, restart, 0, 0);
    *exit_code = 0;
    return Start::kExit;
  }
  if (!Listen()) {
    std::fprintf(stderr, "korstat: cannot join the machine's message bus; the close message "
                         "will not reach this program\n");
  }

  program_.second_edition =
      program_.driver->Send(kor::KOR_CMD_GET_EDITION) == kSecondEditionAnswer;
  const int16_t status = program_.driver->Send(kor::KOR_CMD_GET_STATUS);
  program_.unprotected_now = status == 0x23;
  ChooseWallpaper();

  // Any status outside these four ends start-up here, after the wallpaper has already been chosen.
  if (status != 0x1F && status != 0x23 && status != KOR_RECORD_CODE_23 &&
      status != KOR_RECORD_DAMAGED) {
    *exit_code = StartFailure(status);
    return Start::kExit;
  }
  frame_ = std::make_unique<CMainFrame>(program_);
  frame_->Create();
  // A restart message taken before the frame existed is replayed once, after Create has set the
  // icon up.
  if (pending_restart_) {
    pending_restart_ = false;
    frame_->OnRestartMessage();
  }
  // A close message handled during Create or during the replay ends start-up without entering the
  // loop.
  if (closing_) {
    *exit_code = 0;
    return Start::kExit;
  }
  return Start::kRun;
}

int CMyApp::Run() {
  int exit_code = 0;
  if (InitInstance(&exit_code) == Start::kExit) return exit_code;
  const int code = QApplication::exec();
  // An exit caused by the close message always reports 0, whatever code the loop returned.
  return closing_ ? 0 : code;
}

}  // namespace korstat
