// The real host's ledger of the camera's files: what is owed, how files
// group into shots, when a delete may go, and what survives a restart.
#include "shot_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oculatra::gphoto2 {
namespace {

using namespace std::chrono_literals;
using Clock = ShotLedger::Clock;
const Clock::time_point t0 = Clock::time_point() + 1000h;

// Shot `number`'s place, in a directory that is there (0: not saved).
std::optional<host::ShotPlace> placeOf(long number) {
  if (number == 0) return std::nullopt;
  return host::ShotPlace{number, nullptr, "/tmp", "IMG_" + std::to_string(number)};
}

// The number the file's shot was saved under; 0 while it has none.
long numberOf(const ShotLedger& ledger, const std::string& cameraPath) {
  const host::ShotPlace* place = ledger.placeFor(cameraPath);
  return place != nullptr ? place->number : 0;
}

std::vector<long> numbersOf(const std::vector<host::ShotPlace>& places) {
  std::vector<long> numbers;
  for (const host::ShotPlace& place : places) numbers.push_back(place.number);
  return numbers;
}

// Fetches and saves the next owed file as shot `number` (0: it could not be saved).
std::string fetchAndSave(ShotLedger& ledger, long number, Clock::time_point now = t0) {
  const std::optional<ShotLedger::File> next = ledger.nextFetch(now);
  if (!next) return "";
  ledger.fetching(next->cameraPath);
  ledger.handedOver(next->cameraPath);
  ledger.saveEnded(next->cameraPath, placeOf(number), now);
  return next->cameraPath;
}

TEST(ShotLedger, AFileIsOwedUntilSavedAndDeletedOnlyAfterItsSave) {
  ShotLedger ledger;
  ledger.announce("/s1/DCIM/IMG_1.JPG", FileOrigin::Release, "", t0);
  EXPECT_TRUE(ledger.takeDeletes(64).empty());
  ledger.fetching("/s1/DCIM/IMG_1.JPG");
  EXPECT_FALSE(ledger.nextFetch(t0));  // fetched once at a time
  ledger.handedOver("/s1/DCIM/IMG_1.JPG");
  ledger.workerEnded();  // the host has it: a new worker does not fetch it again
  EXPECT_FALSE(ledger.nextFetch(t0));
  EXPECT_TRUE(ledger.takeDeletes(64).empty());
  ledger.saveEnded("/s1/DCIM/IMG_1.JPG", placeOf(1), t0);
  const std::vector<CardFile> deletes = ledger.takeDeletes(64);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/s1/DCIM/IMG_1.JPG");
  EXPECT_TRUE(ledger.takeDeletes(64).empty());  // being deleted: once
  ledger.deleteEnded("/s1/DCIM/IMG_1.JPG", ShotLedger::Deleted::Yes);
  EXPECT_TRUE(ledger.empty());
}

TEST(ShotLedger, FilesOfOneNameAreOneShotHoweverLateAndInWhicheverFolder) {
  const struct Row {
    const char* name;
    const char* second;  // announced after the first was saved as 7
    std::chrono::seconds after;
    long number;  // the second file's number: 7 beside the first, 0 a shot of its own
  } rows[] = {
      {"a RAW 1.5 s late", "/s1/DCIM/IMG_1.CR2", 1s, 7},
      {"a RAW 10 s late", "/s1/DCIM/IMG_1.CR2", 10s, 7},
      {"the other slot's RAW", "/s2/DCIM/IMG_1.CR2", 1s, 7},
      {"a name of another case", "/s1/DCIM/img_1.cr2", 1s, 7},
      {"an hour late", "/s1/DCIM/IMG_1.CR2", 3600s, 7},
      {"a second JPEG of that name: a new shot", "/s2/DCIM/IMG_1.JPG", 1s, 0},
      {"another name", "/s1/DCIM/IMG_2.CR2", 1s, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShotLedger ledger;
    ledger.announce("/s1/DCIM/IMG_1.JPG", FileOrigin::Release, "", t0);
    fetchAndSave(ledger, 7);
    ledger.announce(row.second, FileOrigin::Body, "", t0 + row.after);
    EXPECT_EQ(numberOf(ledger, row.second), row.number);
    // Announced by an idle check, a late RAW is still the release's.
    EXPECT_EQ(ledger.find(row.second)->origin,
              row.number != 0 ? FileOrigin::Release : FileOrigin::Body);
  }
}

TEST(ShotLedger, AShotIsKeptForItsLateFilesWhileItIsAmongTheNewest) {
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  fetchAndSave(ledger, 1);
  ledger.takeDeletes(64);
  ledger.deleteEnded("/D/IMG_1.JPG",
                     ShotLedger::Deleted::Yes);  // its JPEG is saved and gone from the card
  for (std::size_t i = 2; i <= ShotLedger::kKeptShots; ++i) {
    ledger.announce("/D/BDY_" + std::to_string(i) + ".JPG", FileOrigin::Body, "", t0);
  }
  ledger.announce("/D/IMG_1.DNG", FileOrigin::Body, "", t0 + 24h);
  EXPECT_EQ(numberOf(ledger, "/D/IMG_1.DNG"), 1) << "the 1000th newest shot";
  ShotLedger older;
  older.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  fetchAndSave(older, 1);
  older.takeDeletes(64);
  older.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Yes);
  for (std::size_t i = 1; i <= ShotLedger::kKeptShots; ++i) {
    older.announce("/D/BDY_" + std::to_string(i) + ".JPG", FileOrigin::Body, "", t0);
  }
  older.announce("/D/IMG_1.DNG", FileOrigin::Body, "", t0);
  EXPECT_EQ(numberOf(older, "/D/IMG_1.DNG"), 0) << "forgotten: a shot of its own";
}

TEST(ShotLedger, ABurstIsFetchedInOrderEachShotWithItsNumber) {
  ShotLedger ledger;
  for (int i = 1; i <= 500; ++i) {
    ledger.announce("/D/BDY_" + std::to_string(i) + ".JPG", FileOrigin::Body, "", t0);
  }
  for (int i = 1; i <= 500; ++i) {
    const std::string path = "/D/BDY_" + std::to_string(i) + ".JPG";
    EXPECT_EQ(numberOf(ledger, path), 0);
    ASSERT_EQ(fetchAndSave(ledger, i), path);
  }
  EXPECT_FALSE(ledger.nextFetch(t0));
  EXPECT_EQ(ledger.deletable(), 500u);
  EXPECT_EQ(ledger.takeDeletes(64).size(), 64u);  // deletes go in bounded batches
}

TEST(ShotLedger, WhatFailsIsTriedAgainAfterGrowingPausesOrSoonerAfterARelease) {
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  ledger.announce("/D/IMG_2.JPG", FileOrigin::Release, "", t0);
  EXPECT_EQ(fetchAndSave(ledger, 0), "/D/IMG_1.JPG");  // a full disk
  EXPECT_EQ(ledger.nextFetch(t0)->cameraPath, "/D/IMG_2.JPG");
  ledger.fetching("/D/IMG_2.JPG");
  ledger.fetchFailed("/D/IMG_2.JPG", false, t0);  // the camera was busy
  ledger.fetchFailed("/D/IMG_2.JPG", false, t0);
  EXPECT_FALSE(ledger.nextFetch(t0 + 4s));
  EXPECT_EQ(ledger.nextFetch(t0 + 5s)->cameraPath, "/D/IMG_1.JPG");
  EXPECT_EQ(ledger.nextFetchAt(), t0 + 5s);
  EXPECT_EQ(fetchAndSave(ledger, 0, t0 + 5s), "/D/IMG_1.JPG");  // still full: 10 s now
  EXPECT_FALSE(ledger.nextFetch(t0 + 9s));
  ledger.retryNow(t0 + 9s);
  EXPECT_EQ(ledger.nextFetch(t0 + 9s)->cameraPath, "/D/IMG_1.JPG");
  // A file the camera no longer has is forgotten.
  ledger.fetchFailed("/D/IMG_2.JPG", true, t0);
  EXPECT_EQ(ledger.size(), 1u);
}

TEST(ShotLedger, DeletesThatFailAndNamesTheCameraUsesAgain) {
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  fetchAndSave(ledger, 1);
  ASSERT_EQ(ledger.takeDeletes(64).size(), 1u);
  ledger.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Again);  // busy: asked again later
  ASSERT_EQ(ledger.takeDeletes(64).size(), 1u);
  ledger.workerEnded();  // the worker died deleting: asked again later
  ASSERT_EQ(ledger.takeDeletes(64).size(), 1u);
  // Refused for good (write-protected): it stays on the card, known, never
  // fetched nor deleted again, and a listing does not take it for new.
  ledger.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Never);
  EXPECT_TRUE(ledger.takeDeletes(64).empty());
  EXPECT_FALSE(ledger.nextFetch(t0));
  // The listing that sets the mark sees it on the card.
  EXPECT_EQ(ledger.listed("/D/IMG_1.JPG", {}, 50, "", t0), ShotLedger::Listed::Known);
  ledger.cardListed({50, {"/D/IMG_1.JPG"}}, true);
  ShotLedger again = ShotLedger::fromText(ledger.text(), t0);
  EXPECT_EQ(again.listed("/D/IMG_1.JPG", CardIdentity{7}, 100, "", t0), ShotLedger::Listed::Known);
  again.cardListed({100, {"/D/IMG_1.JPG"}}, true);
  EXPECT_EQ(again.records(), 1u);
  again.cardListed({100, {}}, true);  // a whole listing without it: gone from the card
  EXPECT_EQ(again.records(), 0u);
  // A name announced again is a new file; one saved and not yet deleted is
  // gone from the camera then, and is never deleted.
  ledger.announce("/D/IMG_2.JPG", FileOrigin::Release, "", t0);
  fetchAndSave(ledger, 2);
  ledger.announce("/D/IMG_2.JPG", FileOrigin::Release, "", t0 + 70s);
  EXPECT_TRUE(ledger.takeDeletes(64).empty());
  EXPECT_EQ(numberOf(ledger, "/D/IMG_2.JPG"), 0);
  EXPECT_EQ(ledger.nextFetch(t0 + 70s)->cameraPath, "/D/IMG_2.JPG");
}

TEST(ShotLedger, ADeleteTheCameraSaidItDidIsCheckedByTheNextListing) {
  // Each row: what the next listings find under the deleted file's name.
  const struct Row {
    const char* name;
    int listings;  // that find it, each after its delete was done again
    CardIdentity identity;
    ShotLedger::Listed last;
    std::size_t records;  // the ledger holds afterwards
    bool deleteOwed, fetchOwed;
  } rows[] = {
      {"gone, as the camera said", 0, {}, ShotLedger::Listed::Known, 0, false, false},
      {"there still (a delete that never reached it): deleted again", 1, CardIdentity{7},
       ShotLedger::Listed::DeleteAgain, 1, true, false},
      {"there still after every try (write-protected): kept, never fetched again",
       ShotLedger::kDeleteTries, CardIdentity{7}, ShotLedger::Listed::StillThere, 1, false, false},
      {"another file under the name: a new shot", 1, CardIdentity{8}, ShotLedger::Listed::New, 1,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShotLedger ledger;
    ledger.cardListed({50, {}}, true);
    ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
    ledger.fetching("/D/IMG_1.JPG");
    ledger.handedOver("/D/IMG_1.JPG", CardIdentity{7});
    ledger.saveEnded("/D/IMG_1.JPG", placeOf(1), t0);
    ledger.takeDeletes(64);
    ledger.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Yes);
    EXPECT_TRUE(ledger.empty());  // nothing owed
    // A restart between: the journal has it.
    ShotLedger again = ShotLedger::fromText(ledger.takeJournal(), t0);
    ShotLedger::Listed seen = ShotLedger::Listed::Known;
    for (int i = 0; i < row.listings; ++i) {
      if (i > 0) {  // its delete done again, and again not done
        ASSERT_EQ(again.takeDeletes(64).size(), 1u);
        again.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Yes);
      }
      seen = again.listed("/D/IMG_1.JPG", row.identity, 100, "", t0);
      again.cardListed({100, {}}, true);
    }
    if (row.listings == 0) again.cardListed({100, {}}, true);
    EXPECT_EQ(seen, row.last);
    EXPECT_EQ(again.records(), row.records);
    EXPECT_EQ(again.nextFetch(t0).has_value(), row.fetchOwed);
    EXPECT_EQ(again.takeDeletes(64).size(), row.deleteOwed ? 1u : 0u);
  }
}

TEST(ShotLedger, WhatItOwesSurvivesARestartFromItsJournalOrItsWholeText) {
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  ledger.announce("/D/IMG_1.CR2", FileOrigin::Release, "", t0);
  ledger.announce("/D/BDY 2.JPG", FileOrigin::Body, "lab\nbench \xff", t0);
  ledger.announce("/D/IMG_3.JPG", FileOrigin::Release, "", t0);
  // The JPEG, saved but not yet deleted.
  ledger.fetching("/D/IMG_1.JPG");
  ledger.handedOver("/D/IMG_1.JPG", {100});
  ledger.saveEnded("/D/IMG_1.JPG", placeOf(4), t0);
  ledger.fetching("/D/IMG_1.CR2");               // under way when the host stopped
  ledger.fetchFailed("/D/IMG_3.JPG", true, t0);  // gone from the card
  const std::string journal = ledger.takeJournal();
  EXPECT_EQ(ledger.takeJournal(), "") << "each change once";
  for (const std::string& text :
       {journal + "garbage\nowed x 0 x /y\nowed 1 0 x rel\nfile lost 0 0 x x x 0 /z\n",
        ledger.text()}) {
    ShotLedger again = ShotLedger::fromText(text, t0);
    ASSERT_EQ(again.size(), 3u);
    // The saved JPEG: its delete is owed, with what it was on the card.
    EXPECT_EQ(again.deletable(), 1u);
    const std::vector<CardFile> deletes = again.takeDeletes(64);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].path, "/D/IMG_1.JPG");
    EXPECT_TRUE(deletes[0].identity == (CardIdentity{100}));
    EXPECT_EQ(numberOf(again, "/D/IMG_1.CR2"), 4);
    // Its shot's place: the directory opened again, the name it was saved under.
    const host::ShotPlace* place = again.placeFor("/D/IMG_1.CR2");
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->directoryPath, "/tmp");
    EXPECT_EQ(place->stem, "IMG_4");
    EXPECT_NE(place->directory, nullptr);
    ASSERT_NE(again.find("/D/BDY 2.JPG"), nullptr);
    EXPECT_EQ(again.find("/D/BDY 2.JPG")->origin, FileOrigin::Body);
    EXPECT_EQ(again.find("/D/BDY 2.JPG")->comment,
              "lab\nbench \xff");  // its own, whatever is set now
    EXPECT_EQ(again.find("/D/IMG_3.JPG"), nullptr);
    EXPECT_EQ(again.nextFetch(t0)->cameraPath, "/D/IMG_1.CR2");
  }
  // Deleted: it leaves the journal too.
  ledger.takeDeletes(64);
  ledger.deleteEnded("/D/IMG_1.JPG", ShotLedger::Deleted::Yes);
  EXPECT_EQ(ShotLedger::fromText(journal + ledger.takeJournal(), t0).size(), 2u);
}

TEST(ShotLedger, AShotWhoseDirectoryIsGoneAfterARestartKeepsItsPlaceWithoutIt) {
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  ledger.announce("/D/IMG_1.CR2", FileOrigin::Release, "", t0);
  ledger.fetching("/D/IMG_1.JPG");
  ledger.handedOver("/D/IMG_1.JPG");
  ledger.saveEnded("/D/IMG_1.JPG",
                   host::ShotPlace{3, nullptr, "/nonexistent/oculatra-gone", "2026/IMG_0003"}, t0);
  const ShotLedger again = ShotLedger::fromText(ledger.takeJournal(), t0);
  const host::ShotPlace* place = again.placeFor("/D/IMG_1.CR2");
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(place->number, 3);
  EXPECT_EQ(place->stem, "2026/IMG_0003");
  EXPECT_EQ(place->directory, nullptr);  // the host keeps its file on the camera and says so
  // A line as hosts before kept them: the number alone.
  const ShotLedger old = ShotLedger::fromText("owed 5 0 x /D/IMG_9.CR2\n", t0);
  EXPECT_NE(old.find("/D/IMG_9.CR2"), nullptr);
}

TEST(ShotLedger, AShotIsWholeOnceItsRequestEndedItsFilesAreSavedAndItSettled) {
  constexpr auto settle = ShotLedger::kShotSettle;
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  EXPECT_EQ(fetchAndSave(ledger, 1), "/D/IMG_1.JPG");
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty()) << "the capture may still announce its RAW";
  EXPECT_EQ(ledger.nextWholeAt(), Clock::time_point::max());
  ledger.requestEnded();
  EXPECT_EQ(ledger.nextWholeAt(), t0 + settle);
  // Its RAW comes in the next check, a moment later.
  ledger.announce("/D/IMG_1.NEF", FileOrigin::Release, "", t0 + 1s);
  EXPECT_EQ(ledger.nextWholeAt(), Clock::time_point::max());
  ledger.requestEnded();
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty()) << "its RAW is not saved yet";
  EXPECT_EQ(fetchAndSave(ledger, 0, t0 + 2s), "/D/IMG_1.NEF");  // could not be saved
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty());
  EXPECT_EQ(fetchAndSave(ledger, 1, t0 + 10s), "/D/IMG_1.NEF");
  EXPECT_EQ(ledger.nextWholeAt(), t0 + 1s + settle);
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1s + settle - 1ms).empty());
  EXPECT_EQ(numbersOf(ledger.takeSavedShots(t0 + 1s + settle)), std::vector<long>{1});
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty());  // told once
  EXPECT_EQ(ledger.nextWholeAt(), Clock::time_point::max());
  // A file that joins it later makes it told again, once saved.
  ledger.takeDeletes(64);
  ledger.announce("/D/IMG_1.DNG", FileOrigin::Release, "", t0 + 20s);
  ledger.requestEnded();
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty());
  EXPECT_EQ(fetchAndSave(ledger, 1, t0 + 21s), "/D/IMG_1.DNG");
  EXPECT_EQ(numbersOf(ledger.takeSavedShots(t0 + 1h)), std::vector<long>{1});
}

TEST(ShotLedger, AShotSettlesOnlyWhenTheCamerasEventsWereReadAfterItsSettleTime) {
  constexpr auto settle = ShotLedger::kShotSettle;
  ShotLedger ledger;
  ledger.announce("/D/IMG_1.JPG", FileOrigin::Release, "", t0);
  EXPECT_EQ(fetchAndSave(ledger, 1), "/D/IMG_1.JPG");
  // Its capture ended, then requests that read no events, or began too
  // soon to see a RAW the camera announces up to `settle` later.
  ledger.requestEnded(t0 - 1s);
  ledger.requestEnded(Clock::time_point::min());
  ledger.requestEnded(t0 + settle - 1ms);
  EXPECT_TRUE(ledger.takeSavedShots(t0 + 1h).empty()) << "the camera's events were not read";
  EXPECT_EQ(ledger.nextWholeAt(), Clock::time_point::max());
  // A check that began after it: whole.
  ledger.requestEnded(t0 + settle);
  EXPECT_EQ(ledger.nextWholeAt(), t0 + settle);
  EXPECT_EQ(numbersOf(ledger.takeSavedShots(t0 + settle + 10ms)), std::vector<long>{1});
}

}  // namespace
TEST(ShotLedger, AListingOwesWhatIsNewerThanTheMarkAndNothingTheFirstTime) {
  // Each row: the card as listed twice (path and time), the second listing
  // after a restart from the journal; what the second owes.
  struct OnCard {
    const char* path;
    std::int64_t time;
  };
  const struct Row {
    const char* name;
    std::vector<OnCard> first, second;
    std::vector<std::string> owed;
  } rows[] = {
      {"the first listing owes nothing", {{"/D/OLD_1.JPG", 100}}, {{"/D/OLD_1.JPG", 100}}, {}},
      {"newer files are owed, as body shots",
       {{"/D/OLD_1.JPG", 100}},
       {{"/D/OLD_1.JPG", 100}, {"/D/NEW_2.JPG", 101}, {"/D/NEW_2.DNG", 101}},
       {"/D/NEW_2.JPG", "/D/NEW_2.DNG"}},
      {"a file of the mark's second that the mark does not name is new",
       {{"/D/A.JPG", 100}},
       {{"/D/A.JPG", 100}, {"/D/B.JPG", 100}},
       {"/D/B.JPG"}},
      {"an older file that appears is not",
       {{"/D/A.JPG", 100}},
       {{"/D/A.JPG", 100}, {"/D/OLDER.JPG", 50}},
       {}},
      {"an empty card: everything after it is new", {}, {{"/D/A.JPG", 1}}, {"/D/A.JPG"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShotLedger ledger;
    ShotLedger::CardMark newest;
    for (const OnCard& file : row.first) {
      EXPECT_EQ(ledger.listed(file.path, {}, file.time, "", t0), ShotLedger::Listed::Known);
      if (file.time > newest.time) newest = {file.time, {}};
      newest.paths.push_back(file.path);
    }
    ledger.cardListed(newest, true);
    ShotLedger again = ShotLedger::fromText(ledger.takeJournal(), t0);
    for (const OnCard& file : row.second) again.listed(file.path, {}, file.time, "c", t0);
    std::vector<std::string> owed;
    while (const std::optional<ShotLedger::File> next = again.nextFetch(t0)) {
      EXPECT_EQ(next->origin, FileOrigin::Body);
      EXPECT_EQ(next->comment, "c");
      owed.push_back(fetchAndSave(again, 1));
    }
    EXPECT_EQ(owed, row.owed);
  }
}

TEST(ShotLedger, AListingLeavesKnownFilesAsTheyAreAndMovesTheMarkOnlyWhenWhole) {
  ShotLedger ledger;
  ledger.cardListed({100, {"/D/A.JPG"}}, true);
  ledger.announce("/D/OWED.JPG", FileOrigin::Release, "", t0);
  ledger.announce("/D/SAVED.JPG", FileOrigin::Release, "", t0);
  ledger.fetching("/D/SAVED.JPG");
  ledger.handedOver("/D/SAVED.JPG", CardIdentity{10});
  ledger.saveEnded("/D/SAVED.JPG", placeOf(1), t0);
  // Known files are neither owed twice nor forgotten.
  EXPECT_EQ(ledger.listed("/D/OWED.JPG", {}, 200, "", t0), ShotLedger::Listed::Known);
  EXPECT_EQ(ledger.listed("/D/SAVED.JPG", CardIdentity{10}, 200, "", t0),
            ShotLedger::Listed::Known);
  EXPECT_EQ(ledger.size(), 2u);
  // A saved file of another size under its name: the card reused the name.
  EXPECT_EQ(ledger.listed("/D/SAVED.JPG", CardIdentity{11}, 200, "", t0), ShotLedger::Listed::New);
  EXPECT_EQ(ledger.find("/D/SAVED.JPG")->state, ShotLedger::State::Owed);
  // A listing that missed folders keeps the mark where it was.
  ledger.cardListed({300, {"/D/X.JPG"}}, false);
  EXPECT_EQ(ledger.mark()->time, 100);
  ledger.cardListed({100, {"/D/B.JPG"}}, true);
  EXPECT_EQ(ledger.mark()->paths, (std::vector<std::string>{"/D/A.JPG", "/D/B.JPG"}));
  const ShotLedger again = ShotLedger::fromText(ledger.text(), t0);
  ASSERT_TRUE(again.mark());
  EXPECT_EQ(again.mark()->paths, ledger.mark()->paths);
}

}  // namespace oculatra::gphoto2
