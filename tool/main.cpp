// OculatraTest: camera settings from the command line, then one picture or a
// webcam run.
#include <string>
#include <vector>

#include "command_line.h"
#include "framework_application.h"
#include "library_camera.h"
#include "standard_console.h"
#include "system_services.h"

using namespace oculatra::tool;

FrameworkApplication theApp;

int main(int argc, char** argv) {
  LibraryCamera camera;
  SystemFramework framework;
  SystemClock clock;
  StandardConsole console;
  ToolServices services{camera, framework, clock, console};
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunOculatraTest(services, args);
}
