// The Win32 backend against a host window of the test's own, which knows the
// protocol only by its names: the registered message "Oculatra IPC message",
// broadcast with wParam and lParam 0, and the section "Oculatra".
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "OculatraLib.h"
#include "command_block.h"

namespace oculatra::testing {
namespace {

// What one message carried, copied on arrival because the next command overwrites the shared
// block.
struct Seen {
  WPARAM wParam;
  LPARAM lParam;
  std::int32_t command;
  std::int32_t argument;
  std::uint32_t targetWindow;
};

struct TestHost {
  UINT message = 0;
  CommandBlock* block = nullptr;
  std::vector<Seen> seen;
};
// Set before the window thread starts and cleared after it has been joined, so the two threads
// need no lock for it.
TestHost* host = nullptr;  // the window procedure's way to the test

// Plays the host: records the command, writes the reply into the shared block and only then
// returns, which lets the waiting sender read it. A ping is answered with REPLY_READY, other
// commands with REPLY_DONE.
LRESULT CALLBACK hostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (host != nullptr && message == host->message) {
    CommandBlock& b = *host->block;
    host->seen.push_back({wParam, lParam, b.command, b.argument, b.targetWindow});
    b.reply = b.command == CMD_PING ? REPLY_READY : REPLY_DONE;
    if (b.command == CMD_GET_OUTPUT_PATH) std::strcpy(b.text, "C:\\pictures");
    return 1;
  }
  if (message == WM_CLOSE) {
    // Makes GetMessageA return 0, which ends the loop of the window thread.
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST(Win32Backend, SpeaksTheRegisteredMessageAndTheNamedSection) {
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1024, "Oculatra");
  ASSERT_NE(section, nullptr);
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  TestHost state;
  state.message = RegisterWindowMessageA("Oculatra IPC message");
  state.block = static_cast<CommandBlock*>(view);
  host = &state;

  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND window = nullptr;
  // Windows delivers a window's messages to the thread that created it. The window therefore gets
  // its own thread and loop, because the test thread is busy inside the library calls.
  std::thread loop([&] {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = hostProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "OculatraBackendTestHost";
    RegisterClassA(&windowClass);
    window = CreateWindowExA(0, windowClass.lpszClassName, "test host", WS_OVERLAPPEDWINDOW, 0, 0,
                             0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
    // Signalled even if the window could not be created, so the wait below always ends.
    SetEvent(ready);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    // Has to run here, since only the creating thread may destroy a window.
    DestroyWindow(window);
  });
  WaitForSingleObject(ready, INFINITE);
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(PingCamera(), STATUS_OK);
  EXPECT_EQ(SetZoomPosition(-7), STATUS_OK);
  char buffer[32] = "";
  EXPECT_EQ(GetOutputPath(buffer, sizeof buffer), STATUS_OK);
  EXPECT_STREQ(buffer, "C:\\pictures");

  PostMessageA(window, WM_CLOSE, 0, 0);
  // After the join nothing writes to state.seen any more, so it can be read freely.
  loop.join();
  host = nullptr;

  // Three calls make five messages: PingCamera sends one, while the zoom and path calls each send
  // a ping before their own command.
  ASSERT_EQ(state.seen.size(), 5u);
  const std::int32_t commands[] = {CMD_PING, CMD_PING, CMD_SET_ZOOM, CMD_PING, CMD_GET_OUTPUT_PATH};
  for (std::size_t i = 0; i < state.seen.size(); ++i) {
    EXPECT_EQ(state.seen[i].command, commands[i]);
    EXPECT_EQ(state.seen[i].wParam, 0u);
    EXPECT_EQ(state.seen[i].lParam, 0);
    // 0xFFFF is the value of HWND_BROADCAST, so the block names the broadcast and not a particular
    // window.
    EXPECT_EQ(state.seen[i].targetWindow, 0xFFFFu);
  }
  // Entry 2 is the zoom command; the negative position arrives with its sign.
  EXPECT_EQ(state.seen[2].argument, -7);
  CloseHandle(ready);
  UnmapViewOfFile(view);
  CloseHandle(section);
}

TEST(Win32Backend, NobodyListeningMeansNotRunning) {
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  char buffer[8] = "keep";
  EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), STATUS_HOST_NOT_RUNNING);
  // A failed release leaves the caller's buffer as it was.
  EXPECT_STREQ(buffer, "keep");
  // With no host running, an overlong path still gives STATUS_BAD_PATH, so the length check takes
  // precedence over the missing host.
  EXPECT_EQ(SetOutputPath(std::string(261, 'p').c_str()), STATUS_BAD_PATH);
}

}  // namespace
}  // namespace oculatra::testing
