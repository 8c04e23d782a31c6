// The rig's messages read as hostile input, its topics, the decision to fire
// a camera for a round, and the clock's trust, each against a table.
#include <gtest/gtest.h>

#include <string>

#include "broker_address.h"
#include "clock_state.h"
#include "fire_plan.h"
#include "rig_messages.h"

namespace oculatra::rig {
namespace {

TEST(RigMessages, ReleaseOrdersAreReadStrictlyAndOnlyTheirFields) {
  struct Row {
    std::string payload;
    bool ok;
    std::int64_t round;
    std::optional<std::int64_t> at;
    std::optional<std::string> comment;
  } rows[] = {
      {R"({"round": 7})", true, 7, std::nullopt, std::nullopt},
      {R"({"round": 8, "at": 1765000000123, "comment": "take 2", "extra": [1, 2]})", true, 8,
       1765000000123, "take 2"},
      {R"({"round": 9223372036854775807})", true, 9223372036854775807, std::nullopt, std::nullopt},
      {R"({"round": 0})", false, 0, {}, {}},
      {R"({"round": -1})", false, 0, {}, {}},
      {R"({"round": 1.5})", false, 0, {}, {}},
      {R"({"round": "1"})", false, 0, {}, {}},
      {R"({"round": 18446744073709551615})", false, 0, {}, {}},
      {R"({"at": 1})", false, 0, {}, {}},
      {R"({"round": 1, "at": -5})", false, 0, {}, {}},
      {R"({"round": 1, "comment": 3})", false, 0, {}, {}},
      {R"({"round": 1, "comment": ")" + std::string(256, 'c') + "\"}", false, 0, {}, {}},
      {R"({"round": 1, "comment": ")" + std::string(255, 'c') + "\"}", true, 1, std::nullopt,
       std::string(255, 'c')},
      {R"([1, 2])", false, 0, {}, {}},
      {R"({"round": 1)", false, 0, {}, {}},
      {R"({"round": 1} trailing)", false, 0, {}, {}},
      {"", false, 0, {}, {}},
      {std::string("{\"round\": 1, \"pad\": \"") + std::string(kMaxPayload, 'x') + "\"}",
       false,
       0,
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload.substr(0, 80));
    std::string why;
    const std::optional<ReleaseOrder> order = parseRelease(row.payload, why);
    ASSERT_EQ(order.has_value(), row.ok) << why;
    if (!order) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(order->round, row.round);
    EXPECT_EQ(order->atMs, row.at);
    EXPECT_EQ(order->comment, row.comment);
  }
}

TEST(RigMessages, SettingsNeedOneKnownFieldOfTheRightKind) {
  std::string why;
  const std::optional<SettingsOrder> all =
      parseSettings(R"({"shutter": 3, "aperture": 0, "zoom": 2, "comment": "", "x": null})", why);
  ASSERT_TRUE(all) << why;
  EXPECT_EQ(all->shutter, 3);
  EXPECT_EQ(all->aperture, 0);
  EXPECT_EQ(all->zoom, 2);
  EXPECT_EQ(all->comment, "");
  const std::optional<SettingsOrder> named =
      parseSettings(R"({"set": {"whitebalance": "Shade", "iso": 400}})", why);
  ASSERT_TRUE(named) << why;
  EXPECT_EQ(named->named, (std::vector<std::pair<std::string, std::string>>{
                              {"iso", "400"}, {"whitebalance", "Shade"}}));
  for (const char* bad :
       {R"({})", R"({"shutter": -1})", R"({"zoom": 2147483648})", R"({"aperture": true})",
        R"({"other": 1})", "null", R"({"set": []})", R"({"set": {"iso": [400]}})",
        R"({"set": {"": "1"}})", R"({"set": {}})"}) {
    EXPECT_FALSE(parseSettings(bad, why)) << bad;
  }
}

TEST(RigMessages, TopicsNameOnlyTheirRigAndPlainNames) {
  const Topics topics("studio");
  EXPECT_EQ(topics.camera("node-1", "left", Topics::Kind::CameraShot),
            "oculatra/studio/cameras/node-1/left/shot");
  EXPECT_EQ(topics.nodeStatus("node-1"), "oculatra/studio/nodes/node-1/status");
  struct Row {
    const char* topic;
    std::optional<Topics::Kind> kind;
    const char* node;
    const char* camera;
  } rows[] = {
      {"oculatra/studio/release", Topics::Kind::Release, "", ""},
      {"oculatra/studio/settings", Topics::Kind::Settings, "", ""},
      {"oculatra/studio/round", Topics::Kind::Round, "", ""},
      {"oculatra/studio/nodes/n1/status", Topics::Kind::NodeStatus, "n1", ""},
      {"oculatra/studio/cameras/n1/left/status", Topics::Kind::CameraStatus, "n1", "left"},
      {"oculatra/studio/cameras/n1/left/release", Topics::Kind::Release, "n1", "left"},
      {"oculatra/studio/cameras/n1/left/settings", Topics::Kind::Settings, "n1", "left"},
      {"oculatra/studio/cameras/n1/left/shot", Topics::Kind::CameraShot, "n1", "left"},
      {"oculatra/other/release", std::nullopt, "", ""},
      {"oculatra/studio/cameras/n1/left/other", std::nullopt, "", ""},
      {"oculatra/studio/cameras/n1/left/shot/more", std::nullopt, "", ""},
      {"oculatra/studio/cameras/n+1/left/shot", std::nullopt, "", ""},
      {"oculatra/studio/cameras//left/shot", std::nullopt, "", ""},
      {"oculatra/studio/nodes/n1", std::nullopt, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.topic);
    const std::optional<Topics::Parsed> parsed = topics.parse(row.topic);
    ASSERT_EQ(parsed.has_value(), row.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *row.kind);
    EXPECT_EQ(parsed->node, row.node);
    EXPECT_EQ(parsed->camera, row.camera);
  }
  EXPECT_TRUE(isTopicName("node-01.lab_2"));
  for (const char* bad : {"", "a/b", "a+", "#", "a b", "\xc3\xa9"}) EXPECT_FALSE(isTopicName(bad));
  EXPECT_FALSE(isTopicName(std::string(65, 'a')));
}

TEST(FirePlan, EachRoundOnceAtItsInstantNeverLate) {
  constexpr std::int64_t now = 1'765'000'000'000'000;  // µs
  const auto order = [](std::int64_t round, std::optional<std::int64_t> atMs) {
    return ReleaseOrder{round, atMs, std::nullopt};
  };
  struct Row {
    const char* what;
    ReleaseOrder order;
    std::optional<std::int64_t> lastRound;
    CameraReadiness camera;
    std::optional<std::int64_t> atUs;
    const char* error;
  } rows[] = {
      {"at once", order(1, {}), {}, CameraReadiness::Ready, now, ""},
      {"in a second", order(2, now / 1000 + 1000), 1, CameraReadiness::Ready, now + 1'000'000, ""},
      {"a moment past", order(2, now / 1000 - 900), 1, CameraReadiness::Ready, now, ""},
      {"too late",
       order(2, now / 1000 - 1500),
       1,
       CameraReadiness::Ready,
       {},
       "round 2 was due 1500 ms ago: not fired late"},
      {"replayed", order(2, {}), 2, CameraReadiness::Ready, {}, "round 2 was fired already"},
      {"older", order(1, {}), 2, CameraReadiness::Ready, {}, "round 1 was fired already"},
      {"a day ahead",
       order(3, now / 1000 + 25LL * 3600 * 1000),
       {},
       CameraReadiness::Ready,
       {},
       "round 3 is due more than a day from now: not fired"},
      {"busy", order(3, {}), {}, CameraReadiness::Busy, {}, "Camera is busy"},
      {"no camera", order(3, {}), {}, CameraReadiness::NotConnected, {}, "Camera is not connected"},
      {"no host", order(3, {}), {}, CameraReadiness::NotRunning, {}, "Oculatra is not running"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const FireDecision decision = decideFire(row.order, now, row.lastRound, row.camera);
    EXPECT_EQ(decision.atUs, row.atUs);
    EXPECT_EQ(decision.error, row.error);
  }
}

TEST(ClockState, TrustedOnlyWhenDisciplinedAndClose) {
  timex kernel{};
  kernel.esterror = 1200;  // µs
  EXPECT_TRUE(clockStateOf(TIME_OK, kernel).synced);
  EXPECT_DOUBLE_EQ(clockStateOf(TIME_OK, kernel).errorMs, 1.2);
  kernel.status = STA_UNSYNC;
  EXPECT_FALSE(clockStateOf(TIME_OK, kernel).synced);
  kernel.status = 0;
  EXPECT_FALSE(clockStateOf(TIME_ERROR, kernel).synced);
  EXPECT_FALSE(clockStateOf(-1, kernel).synced);
  kernel.esterror = 5001;
  EXPECT_FALSE(clockStateOf(TIME_OK, kernel).synced);
}

TEST(BrokerAddress, TakesAUserButNeverAPassword) {
  struct Row {
    const char* url;
    bool ok;
    bool tls;
    const char* user;
    const char* host;
    int port;
  } rows[] = {
      {"mqtt://broker.lab", true, false, "", "broker.lab", 1883},
      {"mqtts://node-1@10.0.0.5:8884", true, true, "node-1", "10.0.0.5", 8884},
      {"mqtts://broker/", true, true, "", "broker", 8883},
      {"mqtt://[::1]:1884", true, false, "", "::1", 1884},
      {"mqtt://[fe80::1]", true, false, "", "fe80::1", 1883},
      {"mqtt://user:secret@broker", false, false, "", "", 0},
      {"mqtt://@broker", false, false, "", "", 0},
      {"mqtt://broker:0", false, false, "", "", 0},
      {"mqtt://broker:65536", false, false, "", "", 0},
      {"mqtt://broker:", false, false, "", "", 0},
      {"mqtt://broker:x", false, false, "", "", 0},
      {"mqtt://", false, false, "", "", 0},
      {"mqtt://[::1", false, false, "", "", 0},
      {"mqtt://broker/path", false, false, "", "", 0},
      {"http://broker", false, false, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    std::string why;
    const std::optional<BrokerAddress> address = parseBrokerUrl(row.url, why);
    ASSERT_EQ(address.has_value(), row.ok) << why;
    if (!address) continue;
    EXPECT_EQ(address->tls, row.tls);
    EXPECT_EQ(address->user, row.user);
    EXPECT_EQ(address->host, row.host);
    EXPECT_EQ(address->port, row.port);
  }
}

}  // namespace
}  // namespace oculatra::rig
