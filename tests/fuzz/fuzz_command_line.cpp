// The command-line walk over arbitrary argument vectors, with a fake library.
// Holds: exit status 0 or 1; the usage text, exactly, when and only when the
// line is malformed; no library call with a value the tool may not pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "tool_fakes.h"

namespace {

using oculatra::testing::ToolFixture;

const char kUsageStart[] = "Usage: OculatraTest [-w [<shots>]";
constexpr std::size_t kUsageLines = 11;

// Looks at the first character only: "3x" passes, "-1" and "" do not.
bool digitFirst(const std::string& s) {
  return !s.empty() && s[0] >= '0' && s[0] <= '9';
}

// What the walk must do, worked out independently: true when the line is
// malformed before a setting fails.
bool expectUsage(const std::vector<std::string>& args, bool settingsFail, bool queryFails) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-w") {
      // The value of -w is optional: in "-w 5" both are consumed, while in "-w x" the x is judged
      // next as an option and makes the line malformed.
      if (i + 1 < args.size() && digitFirst(args[i + 1])) ++i;
    } else if (a == "-n") {
    } else if (a == "-q") {
      // A failed library call ends the walk, so a malformed argument further on no longer brings
      // the usage text.
      if (queryFails) return false;
    } else if (a == "-c" || a == "-o") {
      if (i + 1 >= args.size()) return true;
      ++i;
      if (settingsFail) return false;
    } else if (a == "-i" || a == "-z" || a == "-a" || a == "-s") {
      if (i + 1 >= args.size() || !digitFirst(args[i + 1])) return true;
      ++i;
      // -i is left out because a failing setting does not end the walk there.
      if (a != "-i" && settingsFail) return false;
    } else {
      return true;
    }
  }
  return false;
}

// Aborts so that the fuzzer reports the input as a crash; unlike assert, it stays active when
// NDEBUG is defined.
void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

void checkCall(const std::string& call) {
  long a = 0;
  long b = 0;
  if (std::sscanf(call.c_str(), "SetZoomPosition(%ld)", &a) == 1) {
    check(a >= 0, "zoom is never negative");
  } else if (std::sscanf(call.c_str(), "SetShutterAperture(%ld,%ld)", &a, &b) == 2) {
    // Exactly one of the two is -1: (2,-1) and (-1,5) pass, (2,5) and (-1,-1) do not.
    check((a == -1 && b >= 0) || (b == -1 && a >= 0), "one exposure value per call");
  } else if (call.rfind("ReleaseShutter(", 0) == 0) {
    check(call == "ReleaseShutter(60,260)" || call == "ReleaseShutter(60,1024)",
          "release with 60 s and its buffer");
  } else if (call.rfind("GetOutputPath(", 0) == 0) {
    check(call == "GetOutputPath(260)", "query with the 260-byte buffer");
  } else {
    check(call.rfind("SetComment(", 0) == 0 || call.rfind("SetOutputPath(", 0) == 0,
          "only the six functions");
  }
}

}  // namespace

// Byte 0 is the control byte, and the rest is split at NULs into arguments: "-w", NUL, "3" gives
// two.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 1; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // Adds the text after the last NUL, even when empty, so a trailing NUL gives an empty last
  // argument. A lone control byte gives no arguments.
  if (size > 1) args.push_back(current);

  ToolFixture f;
  const bool settingsFail = control & 1;
  const bool queryFails = control & 2;
  if (settingsFail) {
    for (const char* name :
         {"SetZoomPosition", "SetShutterAperture", "SetComment", "SetOutputPath"}) {
      // The high four bits pick a status from 1 to 9, never 0; for example 15 gives 1 + 15 % 9 =
      // 7.
      f.camera.statuses[name] = static_cast<CameraStatus>(1 + (control >> 4) % 9);
    }
  }
  if (queryFails) f.camera.statuses["GetOutputPath"] = STATUS_HOST_NOT_RUNNING;
  f.camera.releasesLeft = control & 4 ? 0 : 12;

  const int status = oculatra::tool::RunOculatraTest(f.services, args);
  check(status == 0 || status == 1, "exit status 0 or 1");
  for (const std::string& call : f.camera.calls) checkCall(call);

  const bool usage = f.console.err.find(kUsageStart) != std::string::npos;
  check(usage == expectUsage(args, settingsFail, queryFails), "usage exactly when malformed");
  if (usage) {
    check(status == 0, "usage ends with 0");
    check(f.console.err.rfind(kUsageStart, 0) == 0, "usage alone on standard error");
    std::size_t lines = 0;
    for (char c : f.console.err) lines += c == '\n';
    check(lines == kUsageLines, "eleven usage lines");
    // Settings read before the malformed argument may already have reached the library; only a
    // release is ruled out.
    for (const std::string& call : f.camera.calls) {
      check(call.rfind("ReleaseShutter", 0) != 0, "no release after the usage text");
    }
  }
  return 0;
}
