// OculatraSim on Win32: a hidden top-level window that handles the registered
// message, with the named section mapped for the host's whole life.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "command_channel.h"
#include "host_core.h"
#include "host_settings.h"
#include "log_sink.h"
#include "pictures_directory.h"
#include "sim_device.h"
#include "sim_startup.h"

using namespace oculatra;

namespace {

// With one id for every wake-up, SetTimer replaces a timer still pending instead of adding a
// second.
constexpr UINT_PTR kServiceTimer = 1;
HWND hostWindow = nullptr;  // for the console's Ctrl handler, which runs on a thread of its own

int fail(const std::string& message) {
  std::fprintf(stderr, "OculatraSim: %s\n", message.c_str());
  return 1;
}

// What the window procedure needs, reached through the window's user data. Apart from the id and
// the rules it holds references, so it must not outlive the objects in runHost.
struct Host {
  host::HostCore& core;
  CommandBlock& block;
  UINT messageId;
  host::FaultRules rules;
  host::LogSink& log;
};

// Asks the core again when it wants; the work runs on the message loop,
// never inside the handler.
void scheduleService(HWND window, const host::HostCore& core) {
  const auto wakeAt = core.wakeAt();
  // max() means the core wants no wake-up, so no timer is set.
  if (wakeAt == host::HostCore::Clock::time_point::max()) return;
  // Due already (min() among them, which no subtraction may take): at once.
  const auto now = host::HostCore::Clock::now();
  const auto left =
      wakeAt <= now ? 0
                    : std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
  // Short waits are raised to the system's minimum: 3 ms left becomes USER_TIMER_MINIMUM. A timer
  // that fires a little early does no harm, as the core is asked again after each service.
  const UINT delay = left < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : static_cast<UINT>(left);
  SetTimer(window, kServiceTimer, delay, nullptr);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null while CreateWindowExA sends its first messages and again after the loop has ended; those
  // messages fall through to the switch.
  auto* host = reinterpret_cast<Host*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (host != nullptr && message == host->messageId) {
    const host::Verdict verdict = host->rules.next();
    // Flushed before the verdict is acted on, because Hang does not return and nothing later would
    // do it.
    host->log.flush();
    if (verdict == host::Verdict::Stop) {
      // Ends the message loop; the sender gets 0, where a handled command returns 1.
      PostQuitMessage(0);
      return 0;
    }
    // This blocks the thread that runs the message loop, so timers and WM_CLOSE go unhandled as
    // well.
    if (verdict == host::Verdict::Hang) Sleep(INFINITE);
    host->core.handle(host->block);
    host->log.flush();
    scheduleService(window, host->core);
    return 1;
  }
  switch (message) {
    case WM_TIMER:
      if (host != nullptr && wParam == kServiceTimer) {
        // Win32 timers repeat until killed; this one is used once, and scheduleService sets the
        // next if the core wants it.
        KillTimer(window, kServiceTimer);
        host->core.service(host->block, host::HostCore::Clock::now());
        host->log.flush();
        scheduleService(window, host->core);
      }
      return 0;
    case WM_CLOSE:
      // Only ends the loop. The window stays until Resources destroys it, after the host's objects
      // are gone.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

BOOL WINAPI onConsoleEvent(DWORD) {
  // Posting hands the stop to the message loop's thread, so the core is not touched from the
  // handler's thread.
  PostMessageA(hostWindow, WM_CLOSE, 0, 0);
  // For Ctrl+C, TRUE keeps the default handler from ending the process before the loop has
  // stopped.
  return TRUE;
}

// Owns what the host opened; released in reverse order on every path.
struct Resources {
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
  // The mutex is not owned by anyone: its mere existence is the lock, held until the handle
  // closes.
  resources.instanceLock = CreateMutexA(nullptr, FALSE, "OculatraSim host");
  if (resources.instanceLock == nullptr) return fail("cannot create the host lock");
  // Must follow the creation directly, before another call can change the last error. An existing
  // mutex still yields a valid handle, so the null test alone would not notice the other host.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return fail("another host is already running");
  const host::PicturesDirectory pictures(options.host.outputDir);
  if (pictures.path().empty()) return fail("cannot create an output directory");

  // INVALID_HANDLE_VALUE asks for memory backed by the paging file, which other processes open by
  // its name.
  resources.section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         kBlockSize, kSectionName);
  if (resources.section == nullptr) return fail("cannot create the shared block");
  resources.view = MapViewOfFile(resources.section, FILE_MAP_WRITE, 0, 0, 0);
  if (resources.view == nullptr) return fail("cannot map the shared block");

  // Every process that registers the same name gets the same id, so clients and host agree on it
  // without exchanging it.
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

  std::string why;
  std::optional<host::OutputDirectory> output = host::OutputDirectory::open(pictures.path(), why);
  if (!output) return fail("output directory " + why);
  host::LogSink log("OculatraSim", {options.host.verbose, false});
  sim::SimDevice device(options.camera, host::localTimeOfDay);
  host::HostCore core(device, std::move(*output), log, options.host.faults,
                      host::PictureNamer(options.host.filename));
  // Declared after resources, core and log, and therefore destroyed before them.
  Host host{core, *static_cast<CommandBlock*>(resources.view), messageId,
            host::FaultRules(options.host, log), log};
  SetWindowLongPtrA(resources.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&host));
  // Set before the handler is installed, so that an early Ctrl+C finds a window to post to.
  hostWindow = resources.window;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);

  std::printf("OculatraSim ready: output directory %s\n", pictures.path().c_str());
  // When stdout is a pipe it is buffered, and a program waiting for the ready line would not see
  // it yet.
  std::fflush(stdout);

  MSG message;
  // Zero is the quit message and -1 an error; both end the loop.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  // Resources destroys the window after host has gone out of scope, and DestroyWindow still sends
  // messages to windowProcedure. Clearing the pointer keeps them from reaching a dead object.
  SetWindowLongPtrA(resources.window, GWLP_USERDATA, 0);
  log.info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return sim::startSimulatedHost(argc, argv, runHost);
}
