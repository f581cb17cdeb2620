#include "support/scratch_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;
using quorvane::testing::ScratchDir;

namespace {

// Two folders asked for with the same prefix at the same moment are still two folders: a name
// drawn from a seed, a clock or the process alone would give both the same one.
TEST(ScratchDir, EachIsAFolderOfItsOwnRemovedWithItsContents) {
  fs::path first_path, second_path;
  {
    const ScratchDir first("qv_scratch_test_"), second("qv_scratch_test_");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    first_path = first.path();
    second_path = second.path();
    EXPECT_NE(first_path, second_path);
    for (const fs::path& p : {first_path, second_path}) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
      EXPECT_EQ(p.parent_path(), fs::temp_directory_path()) << p;
      EXPECT_EQ(p.filename().string().rfind("qv_scratch_test_", 0), 0u) << p;
    }
    fs::create_directories(first / "a" / "b");
    std::ofstream(first / "a" / "b" / "f") << "x";
    std::ofstream(first / "top") << "y";
  }
  EXPECT_FALSE(fs::exists(first_path)) << first_path;
  EXPECT_FALSE(fs::exists(second_path)) << second_path;
}

// The two ends of a pipe.
struct Pipe {
  int read = -1, write = -1;
};

// A forked process that makes a scratch folder, writes its path (empty when it made none) to
// `report` and keeps the folder until every writer of `hold` is gone.
pid_t scratch_in_child(const Pipe& report, const Pipe& hold) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(report.read);
  ::close(hold.write);
  {
    const ScratchDir dir("qv_scratch_test_");
    const std::string path = dir.ok() ? dir.path().string() + "\n" : "\n";
    const bool written = ::write(report.write, path.data(), path.size()) == static_cast<ssize_t>(path.size());
    char byte;
    while (written && ::read(hold.read, &byte, 1) > 0) {
    }
  }
  ::_exit(0);  // the parent's exit handlers and test state are not the child's to run
}

// Reads one line from `fd`; empty when the writer ends first.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(ScratchDir, ProcessesMakingOneAtOnceGetFoldersOfTheirOwn) {
  // Two copies of a test binary started side by side: the same code, the same counts, the same
  // prefix, each holding its folder while the other makes its own.
  int report_fds[2], hold_fds[2];
  ASSERT_EQ(::pipe(report_fds), 0);
  ASSERT_EQ(::pipe(hold_fds), 0);
  const Pipe report{report_fds[0], report_fds[1]}, hold{hold_fds[0], hold_fds[1]};
  const pid_t first = scratch_in_child(report, hold);
  const pid_t second = first > 0 ? scratch_in_child(report, hold) : -1;
  ::close(report.write);
  ::close(hold.read);
  const std::string one = read_line(report.read), other = read_line(report.read);
  const bool both_there = !one.empty() && fs::is_directory(one) && !other.empty() && fs::is_directory(other);
  ::close(hold.write);  // lets both go
  ::close(report.read);
  for (const pid_t pid : {first, second}) {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_FALSE(one.empty()) << "a process made no folder";
  ASSERT_FALSE(other.empty()) << "a process made no folder";
  EXPECT_TRUE(both_there) << one << ", " << other;
  EXPECT_NE(one, other);
}

TEST(ScratchDir, ClearEmptiesTheFolderAndKeepsIt) {
  ScratchDir dir("qv_scratch_test_");
  ASSERT_TRUE(dir.ok()) << dir.error();
  fs::create_directories(dir / "cg" / "a" / "b");
  std::ofstream(dir / "cg" / "a" / "b" / "memory.max") << "1";
  std::ofstream(dir / "meminfo") << "MemAvailable: 1 kB\n";
  ASSERT_TRUE(dir.clear()) << dir.error();
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  std::ofstream(dir / "again") << "z";
  EXPECT_TRUE(fs::exists(dir / "again"));
}

}  // namespace
