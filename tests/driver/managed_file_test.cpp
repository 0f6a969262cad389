#include "base/managed_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "base/alloc.h"
#include "support/run_fixture.h"

using testing_support::RunTest;

class ManagedFileTest : public RunTest {};

TEST_F(ManagedFileTest, WritesDosLineEnds) {
  char name[] = "out.txt";
  ManagedTextFile* f = open_managed_file(name, "wt");
  ASSERT_NE(f, nullptr);
  name[0] = 'X';
  EXPECT_STREQ(f->name, "out.txt") << "the name is an independent copy";
  EXPECT_EQ(f->line_count, 0);
  EXPECT_EQ(f->at_end, 0);
  write_text(f, "\nControl file summary\n");
  EXPECT_EQ(f->line_count, 0) << "write_text does not count";
  write_text(f, "k1         00003");
  write_newline(f);
  write_newline(f);
  EXPECT_EQ(f->line_count, 2);
  // A record is one line however long, each LF in it written as CR LF.
  const std::string wide(30000, 'w');
  write_record(f, "a\nb\n");
  write_record(f, wide);
  write_text(f, "\n\n");
  EXPECT_EQ(f->line_count, 4);
  EXPECT_EQ(close_managed_file(f), nullptr);
  EXPECT_EQ(read_file("out.txt"), "\r\nControl file summary\r\nk1         00003\r\n\r\na\r\nb\r\n\r\n" + wide +
                                      "\r\n\r\n\r\n");
}

// Whole lines end at LF, CR LF or a lone CR; a line over the limit is
// reported with limit + 1 of its characters taken.
TEST_F(ManagedFileTest, WholeLines) {
  write_file("in.txt", std::string("a\r\nb\rc\n\r\rd\0e\r", 13) + std::string(300, 'x') + "\nlast");
  ManagedTextFile* f = open_managed_file("in.txt", "rt");
  ASSERT_NE(f, nullptr);
  struct Want {
    LineRead read;
    std::string line;
    size_t taken;
  };
  const Want wants[] = {
      {LineRead::Line, "a", 3},  {LineRead::Line, "b", 2},   {LineRead::Line, "c", 2},
      {LineRead::Line, "", 1},   {LineRead::Line, "", 1},    {LineRead::Line, std::string("d\0e", 3), 4},
      {LineRead::TooLong, std::string(101, 'x'), 101},       {LineRead::Line, std::string(199, 'x'), 200},
      {LineRead::Line, "last", 4}, {LineRead::End, "", 0},
  };
  std::string line;
  for (const Want& w : wants) {
    size_t taken = 99;
    EXPECT_EQ(read_whole_line(f, line, 200 - 100 * (w.read == LineRead::TooLong), &taken), w.read);
    EXPECT_EQ(line, w.line);
    EXPECT_EQ(taken, w.taken);
  }
  close_managed_file(f);
}

TEST_F(ManagedFileTest, MissingFileOrDirectoryGivesNullAndAllocatesNothing) {
  size_t before = bytes_held();
  EXPECT_EQ(open_managed_file("does-not-exist.dat", "rt"), nullptr);
  std::filesystem::create_directory("sub.d");
  EXPECT_EQ(open_managed_file("sub.d", "rt"), nullptr);
  EXPECT_EQ(open_managed_file("sub.d", "wt"), nullptr);
  EXPECT_EQ(bytes_held(), before);
}

// A file opened for writing is created new: a link or a second name in its
// place is removed (its target kept), while a pipe, like a folder, is left
// as it is and cannot be written.
TEST_F(ManagedFileTest, WrittenFileIsCreatedNew) {
  namespace fs = std::filesystem;
  write_file("target", "kept");
  fs::create_symlink("target", "link.tmp");
  fs::create_hard_link("target", "second.tmp");
  for (const char* name : {"link.tmp", "second.tmp"}) {
    SCOPED_TRACE(name);
    ManagedTextFile* f = open_managed_file(name, "wt");
    ASSERT_NE(f, nullptr);
    write_record(f, "new");
    close_managed_file(f);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
    EXPECT_EQ(read_file(name), "new\r\n");
    EXPECT_EQ(read_file("target"), "kept");
  }
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  EXPECT_EQ(open_managed_file("pipe", "wt"), nullptr);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status("pipe")));
}

TEST_F(ManagedFileTest, HoldsItsBufferAndNameAsBlocks) {
  size_t before = bytes_held();
  ManagedTextFile* f = open_managed_file("abc", "wt");
  EXPECT_EQ(bytes_held(), before + sizeof(ManagedTextFile) + 4 + MANAGED_BUFFER_SIZE);
  close_managed_file(f);
  EXPECT_EQ(bytes_held(), before);
}

// A result file is written beside its name and takes it only when
// committed; the file it replaces keeps its permissions. Closed without a
// commit, it leaves the earlier file as it was and no temporary.
TEST_F(ManagedFileTest, ResultFileTakesItsNameOnlyWhenCommitted) {
  namespace fs = std::filesystem;
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "closed");
    write_file("study.gam", "earlier\r\n");
    fs::permissions("study.gam", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ManagedTextFile* f = open_result_file("study.gam");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "study.gam");
    ASSERT_STREQ(temporary_name(f), "study.gam.tmp");
    write_record(f, "new");
    ASSERT_TRUE(flush_managed_file(f));
    EXPECT_EQ(read_file("study.gam"), "earlier\r\n");
    EXPECT_EQ(read_file("study.gam.tmp"), "new\r\n");
    if (commit) {
      ASSERT_TRUE(finish_result_file(f));
      ASSERT_TRUE(commit_result_file(f));
      EXPECT_EQ(temporary_name(f), nullptr);
    }
    close_managed_file(f);
    EXPECT_EQ(read_file("study.gam"), commit ? "new\r\n" : "earlier\r\n");
    EXPECT_FALSE(fs::exists("study.gam.tmp"));
    EXPECT_EQ(fs::status("study.gam").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

TEST_F(ManagedFileTest, ResultFileRefusesAFolderAndReplacesAStaleTemporary) {
  std::filesystem::create_directory("study.cel");
  EXPECT_EQ(open_result_file("study.cel"), nullptr);
  write_file("study.lam.tmp", "left by a killed run");
  ManagedTextFile* f = open_result_file("study.lam");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(flush_managed_file(f));
  EXPECT_EQ(read_file("study.lam.tmp"), "");
  close_managed_file(f);
}

// The log's lock is held by the open file: a second opening, even in the
// same process, is refused and leaves the content as it is.
TEST_F(ManagedFileTest, LockedFileRefusesASecondOpeningAndKeepsItsContent) {
  write_file("study.log", "earlier log\r\n");
  bool held = true;
  ManagedTextFile* first = open_locked_file("study.log", &held);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(held);
  EXPECT_EQ(read_file("study.log"), "") << "emptied once locked";
  ASSERT_TRUE(append_whole_line(first, "one\ntwo"));
  ManagedTextFile* second = open_locked_file("study.log", &held);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(held);
  EXPECT_EQ(read_file("study.log"), "one\r\ntwo\r\n");
  ASSERT_TRUE(close_written_file(first));
  EXPECT_EQ(first, nullptr);
  second = open_locked_file("study.log", &held);
  EXPECT_NE(second, nullptr) << "free again once closed";
  close_managed_file(second);
}
