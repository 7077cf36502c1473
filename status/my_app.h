// CMyApp: KorStat's start-up and life.
//
// Start-up, in order:
//   1. the named mutex "KorStatPreventSecondInstance", owned; when it already existed, this is a
//      second KorStat: it lets go, broadcasts "Kor Restart Icon" and ends (exit 0);
//   then KorStat listens at once (a hidden window on the machine's bus): "Kor Close Message" ends
//   the program from here on, whatever is open; "Kor Restart Icon" shows the icon again (kept
//   until the main window exists when it comes earlier);
//   2. the edition: second when KOR_CMD_GET_EDITION answers 60;
//   3. the status: KOR_CMD_GET_STATUS; not protected now when it answers 0x23;
//   4. the wallpaper: the first .bmp (by name) of the product folder's "Protect" folder, or of its
//      "Not Protect" folder when not protected; none found, nothing changes;
//   5. by the status answer: 0x1F, 0x23, 0xFFDC, 0xFFDD create the main window and run; the
//      link's failures and the older systems' refusal get their box and end (exit 1); any other
//      answer gets the box "Korstat Error -  " + the answer widened to 32 bits in lower-case hex.
#pragma once
#include <memory>

#include "platform/win32/named_mutex.h"
#include "platform/win32/window.h"
#include "status/main_frame.h"
#include "status/status_program.h"

namespace korstat {

constexpr const char* kSingleInstanceMutex = "KorStatPreventSecondInstance";
constexpr const char* kCloseMessageName = "Kor Close Message";
constexpr const char* kRestartMessageName = "Kor Restart Icon";

class CMyApp {
 public:
  explicit CMyApp(StatusProgram& program);
  ~CMyApp();

  enum class Start { kRun, kExit };
  // Start-up; kRun when the main window exists and the program should run its loop; *exit_code
  // otherwise.
  Start InitInstance(int* exit_code);
  // InitInstance, then the event loop until the close message: the exit code.
  int Run();

  CMainFrame* frame() { return frame_.get(); }

 private:
  bool Listen();
  void OnCloseMessage();
  void ChooseWallpaper();
  int StartFailure(int16_t status_answer);

  StatusProgram& program_;
  std::unique_ptr<win32::NamedMutex> mutex_;
  std::unique_ptr<win32::Window> listener_;
  uint32_t close_message_ = 0;
  uint32_t restart_message_ = 0;
  std::unique_ptr<CMainFrame> frame_;
  bool pending_restart_ = false;
  bool closing_ = false;
};

}  // namespace korstat
