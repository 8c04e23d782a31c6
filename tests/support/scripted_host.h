// An in-process Oculatra for the fake platform: answers each command from a
// script and, after a release, saves the picture once the client has slept a
// given number of times.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "fake_platform.h"

namespace oculatra::testing {

struct ScriptedHost {
  std::int32_t pingReply = REPLY_READY;
  // The immediate answer to every other command.
  std::map<std::int32_t, std::int32_t> replies = {
      {CMD_RELEASE_SHUTTER, REPLY_CAPTURING}, {CMD_SET_ZOOM, REPLY_DONE},
      {CMD_SET_SHUTTER, REPLY_DONE},          {CMD_SET_APERTURE, REPLY_DONE},
      {CMD_SET_OUTPUT_PATH, REPLY_DONE},      {CMD_GET_OUTPUT_PATH, REPLY_DONE},
      {CMD_SET_COMMENT, REPLY_DONE}};
  std::string outputDir = "/pictures";
  std::string savedPath = "/pictures/IMG_0001.jpg";
  int saveAfterSleeps = 1;  // -1: never saves
  std::int32_t endReply = REPLY_SAVED;

  void install(FakePlatform& platform);

 private:
  bool capturing_ = false;
  int sleepsSeen_ = 0;
};

}  // namespace oculatra::testing
