// The host's log as its front ends write it: severities, the debug lines of
// --verbose, and the journal's priority prefixes (POSIX).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "log_sink.h"

namespace oculatra::host {
namespace {

// Standard error into a file for the test's length.
struct CapturedStderr {
  CapturedStderr() : file(std::tmpfile()), saved(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file), STDERR_FILENO);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(file);
  }
  std::string journalStream() const {
    struct stat st;
    fstat(fileno(file), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string text() const {
    std::fflush(stderr);
    std::string all;
    char chunk[256];
    std::rewind(file);
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) all.append(chunk, n);
    return all;
  }
  std::FILE* file;
  int saved;
};

void writeEverySeverity(Log& log) {
  log.error("e");
  log.warning("w");
  log.info("i");
  log.debug("d");
}

TEST(LogSink, WritesEachSeverityAsAskedAndTheJournalsPrioritiesUnderIt) {
  const struct Row {
    LogOptions options;
    const char* atOnce;  // what is written before the log is flushed
    const char* expected;
  } rows[] = {
      {{false, false}, "P: e\nP: w\nP: i\n", "P: e\nP: w\nP: i\n"},
      {{true, false}, "P: e\nP: w\nP: i\n", "P: e\nP: w\nP: i\nP: d\n"},
      {{true, true}, "<3>P: e\n<4>P: w\n<6>P: i\n", "<3>P: e\n<4>P: w\n<6>P: i\n<7>P: d\n"},
  };
  for (const Row& row : rows) {
    CapturedStderr captured;
    {
      LogSink log("P", row.options);
      writeEverySeverity(log);
      // What the host did is written as it happens (a kill loses none of
      // it); debug lines wait for a batch.
      EXPECT_EQ(captured.text(), row.atOnce);
    }
    EXPECT_EQ(captured.text(), row.expected);
  }
}

TEST(LogSink, TheJournalIsKnownByTheStreamItGaveUs) {
  CapturedStderr captured;
  const std::string stream = captured.journalStream();
  const struct Row {
    const char* value;  // nullptr: unset
    bool journal;
  } rows[] = {
      {stream.c_str(), true},
      {"1:2", false},  // another stream: standard error was redirected since
      {"garbage", false},
      {nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
    if (row.value == nullptr) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", row.value, 1);
    }
    EXPECT_EQ(stderrIsJournal(), row.journal);
  }
  unsetenv("JOURNAL_STREAM");
}

TEST(LogSink, AStartUpFailureIsAnErrorLineWithItsPriorityUnderTheJournal) {
  for (const bool journal : {false, true}) {
    CapturedStderr captured;
    if (journal) setenv("JOURNAL_STREAM", captured.journalStream().c_str(), 1);
    LogSink::startupError("P", "another host is already running");
    EXPECT_EQ(captured.text(), journal ? "<3>P: another host is already running\n"
                                       : "P: another host is already running\n");
    unsetenv("JOURNAL_STREAM");
  }
}

}  // namespace
}  // namespace oculatra::host
