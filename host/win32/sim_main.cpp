// OculatraSim on Win32: a hidden top-level window that handles the registered
// message, with the named section mapped for the host's whole life.
#include <windows.h>

#include <cstdio>
#include <string>

#include "command_channel.h"
#include "sim_camera.h"
#include "sim_startup.h"

using namespace oculatra;

namespace {

constexpr UINT_PTR kSaveTimer = 1;
// Set before the handler is registered, so the handler never posts to a null window, which would
// reach its own thread's queue instead.
HWND hostWindow = nullptr;  // for the console's Ctrl handler, which runs on a thread of its own

void log(const std::string& line) {
  std::fprintf(stderr, "OculatraSim: %s\n", line.c_str());
  std::fflush(stderr);
}

int fail(const std::string& message) {
  log(message);
  return 1;
}

// Lives in runHost() and is reached from the window procedure through the window's user data.
// `handled` counts answered commands only.
struct Host {
  sim::SimCamera& camera;
  CommandBlock& block;
  UINT messageId;
  long handled = 0;
};

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* host = reinterpret_cast<Host*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // The message's number is known only at run time, so it cannot be a case below. `host` is null
  // for messages sent while the window is being created or destroyed.
  if (host != nullptr && message == host->messageId) {
    const sim::SimOptions& options = host->camera.options();
    // With stopAfter 2 the first two commands are answered and the third ends the host; with 0 the
    // first one does. `hangAfter` counts the same way, but stopping is checked first.
    if (options.stopAfter >= 0 && host->handled >= options.stopAfter) {
      log("stopping without answering");
      PostQuitMessage(0);
      return 0;
    }
    if (options.hangAfter >= 0 && host->handled >= options.hangAfter) {
      log("no longer answering");
      // Blocks the thread that owns the window, so the sender gets no answer and a pending save
      // timer does not run either.
      Sleep(INFINITE);
    }
    const sim::CommandOutcome outcome = host->camera.handle(host->block);
    ++host->handled;
    log(outcome.log);
    if (outcome.captureStarted) {
      // Returning first lets the client read REPLY_CAPTURING; the timer message then finishes the
      // capture from the loop.
      SetTimer(window, kSaveTimer, static_cast<UINT>(outcome.captureMs), nullptr);
    }
    return 1;
  }
  switch (message) {
    case WM_TIMER:
      if (host != nullptr && wParam == kSaveTimer) {
        // The save runs here, on the message loop, never inside the handler.
        KillTimer(window, kSaveTimer);
        log(host->camera.finishCapture(host->block));
      }
      return 0;
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

// Posts rather than quits, because PostQuitMessage() ends the loop of the calling thread and this
// is not the window's thread.
BOOL WINAPI onConsoleEvent(DWORD) {
  PostMessageA(hostWindow, WM_CLOSE, 0, 0);
  return TRUE;
}

// Owns what the host opened; released in reverse order on every path.
struct Resources {
  // The destructor releases the lock last, so that another host cannot start while this one still
  // has its window or section.
  HANDLE instanceLock = nullptr;
  HANDLE section = nullptr;
  void* view = nullptr;
  HWND window = nullptr;
  ~Resources() {
    if (window != nullptr) DestroyWindow(window);
    if (view != nullptr) UnmapViewOfFile(view);
    if (section != nullptr) CloseHandle(section);
    if (instanceLock != nullptr) CloseHandle(instanceLock);
  }
};

int runHost(const sim::SimOptions& options) {
  Resources resources;
  resources.instanceLock = CreateMutexA(nullptr, FALSE, "OculatraSim host");
  if (resources.instanceLock == nullptr) return fail("cannot create the host lock");
  // CreateMutexA succeeds on an existing mutex as well; only the last error tells the two apart,
  // so it must be read before another call changes it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return fail("another host is already running");
  // Declared after `resources`, so an empty directory made here is removed while the lock is still
  // held.
  const sim::PicturesDirectory pictures(options.outputDir);
  if (pictures.path().empty()) return fail("cannot create an output directory");
  // The camera needs the directory really in use; `options.outputDir` is empty when a fresh one
  // was made.
  sim::SimOptions hostOptions = options;
  hostOptions.outputDir = pictures.path();

  // INVALID_HANDLE_VALUE asks for memory backed by the paging file, not by a file on disk.
  resources.section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         kBlockSize, kSectionName);
  if (resources.section == nullptr) return fail("cannot create the shared block");
  resources.view = MapViewOfFile(resources.section, FILE_MAP_WRITE, 0, 0, 0);
  if (resources.view == nullptr) return fail("cannot map the shared block");

  const UINT messageId = RegisterWindowMessageA(kMessageName);
  if (messageId == 0) return fail("cannot register the message");

  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = "OculatraSimHost";
  if (RegisterClassA(&windowClass) == 0) return fail("cannot register the window class");
  // Top-level (not message-only), so that broadcasts reach it; never shown.
  resources.window =
      CreateWindowExA(0, windowClass.lpszClassName, "OculatraSim", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                      nullptr, nullptr, instance, nullptr);
  if (resources.window == nullptr) return fail("cannot create the host window");

  sim::SimCamera camera(hostOptions, sim::localTimeOfDay);
  Host host{camera, *static_cast<CommandBlock*>(resources.view), messageId};
  // From here on commands are answered. `host` and `camera` must outlive this link.
  SetWindowLongPtrA(resources.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&host));
  hostWindow = resources.window;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);

  std::printf("OculatraSim ready: output directory %s\n", hostOptions.outputDir.c_str());
  std::fflush(stdout);

  MSG message;
  // GetMessageA gives 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // `host` is gone before `resources` destroys the window, and DestroyWindow() still sends
  // messages to the window procedure, which must then find null.
  SetWindowLongPtrA(resources.window, GWLP_USERDATA, 0);
  log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return sim::startSimulatedHost(argc, argv, runHost);
}
