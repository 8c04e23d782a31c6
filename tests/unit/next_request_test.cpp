// Which request the real host's camera device sends next when its worker is
// free: one row for each rule of the order, and the rows where two rules meet.
#include <gtest/gtest.h>

#include "gphoto2_device.h"

namespace oculatra::gphoto2 {
namespace {

// A connected camera with nothing due but what the row sets.
IdleState connected() {
  // Rows start from this state and switch on only the flags they are about, so what a row expects
  // follows from those flags alone.
  IdleState idle;
  idle.connected = true;
  return idle;
}

// Calls chooseNext() directly on plain states, with no device or worker. Each state is built by a
// lambda run on the spot, and setting several flags at once shows which request wins. Read
// together, the rows give the order with a camera: capture, end of preview, fetch, list, frame,
// delete, describe, check. Two flags bend it, fetchFirst and frameJustRan. A new rule needs a row
// of its own and one for each neighbour it can meet.
TEST(NextRequest, FollowsTheOrderOfItsRules) {
  const struct Row {
    const char* name;
    IdleState idle;
    Next next;
  } rows[] = {
      {"no camera, not yet time to look", IdleState{}, Next::Nothing},
      {"no camera, time to look",
       [] {
         IdleState s;
         s.openDue = true;
         s.releaseWaiting = true;  // fails elsewhere: nothing but opening without a camera
         return s;
       }(),
       Next::Open},
      {"idle, nothing due", connected(), Next::Nothing},
      {"a release before everything",
       [] {
         IdleState s = connected();
         s.releaseWaiting = s.fetchDue = s.endPreviewDue = s.listing = s.frameDue = true;
         s.deletesDue = s.checkDue = true;
         return s;
       }(),
       Next::Capture},
      {"after a capture, one owed file before the next release",
       [] {
         // The same release and owed file without fetchFirst would give Capture, as in the row
         // above. The flag lets one fetch in between, so that a run of releases does not hold back
         // the files for good.
         IdleState s = connected();
         s.releaseWaiting = s.fetchDue = s.fetchFirst = true;
         return s;
       }(),
       Next::Fetch},
      {"a capture ended, nothing owed: the release",
       [] {
         // fetchFirst alone changes nothing: with no fetch due there is nothing to let through,
         // and the release must not wait for it.
         IdleState s = connected();
         s.releaseWaiting = s.fetchFirst = true;
         return s;
       }(),
       Next::Capture},
      {"nobody watches: the live view ends before a fetch",
       [] {
         IdleState s = connected();
         s.endPreviewDue = s.fetchDue = true;
         return s;
       }(),
       Next::EndPreview},
      {"owed files before the listing",
       [] {
         IdleState s = connected();
         s.fetchDue = s.listing = s.frameDue = true;
         return s;
       }(),
       Next::Fetch},
      {"the listing before frames and deletes",
       [] {
         IdleState s = connected();
         s.listing = s.frameDue = s.deletesDue = s.checkDue = true;
         return s;
       }(),
       Next::List},
      {"a frame before deletes",
       [] {
         IdleState s = connected();
         s.frameDue = s.deletesDue = true;
         return s;
       }(),
       Next::Frame},
      {"a frame just ran: deletes first",
       [] {
         // Compare the row above, where the frame wins. After a frame the waiting work gets a
         // turn, or a live view with a frame always due would keep deletes and checks from ever
         // running.
         IdleState s = connected();
         s.frameDue = s.frameJustRan = s.deletesDue = true;
         return s;
       }(),
       Next::Delete},
      {"a frame just ran: the check first",
       [] {
         IdleState s = connected();
         s.frameDue = s.frameJustRan = s.checkDue = true;
         return s;
       }(),
       Next::Check},
      {"a frame just ran, nothing else due: the next frame",
       [] {
         // Giving way applies only when something else is due; otherwise the worker would idle
         // between frames.
         IdleState s = connected();
         s.frameDue = s.frameJustRan = true;
         return s;
       }(),
       Next::Frame},
      {"deletes before the check",
       [] {
         IdleState s = connected();
         s.deletesDue = s.checkDue = true;
         return s;
       }(),
       Next::Delete},
      {"deletes before the description",
       [] {
         IdleState s = connected();
         s.deletesDue = s.describeDue = true;
         return s;
       }(),
       Next::Delete},
      {"the description before the check",
       [] {
         IdleState s = connected();
         s.describeDue = s.checkDue = true;
         return s;
       }(),
       Next::Describe},
      {"the check",
       [] {
         IdleState s = connected();
         s.checkDue = true;
         return s;
       }(),
       Next::Check},
  };
  for (const Row& row : rows) {
    // The trace adds the row's name to a failure, and EXPECT lets the remaining rows run, so one
    // broken rule shows every row it affects.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chooseNext(row.idle), row.next);
  }
}

}  // namespace
}  // namespace oculatra::gphoto2
